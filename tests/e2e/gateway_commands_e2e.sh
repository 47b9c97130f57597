#!/usr/bin/env bash
# The four gateway commands (refresh_remote_config, get_effective_config, test_connection,
# get_usage) through the built orvane-invoke, against the stand-in on the test build's
# built-in addresses, inside a network namespace with nothing but loopback (so the fixed
# ports never collide with anything else running here).
#
# usage: gateway_commands_e2e.sh ORVANE_INVOKE STAND_IN_LAUNCHER
set -euo pipefail
invoke=${1:?orvane-invoke}
launcher=${2:?the stand-in launcher of the test build (build/test/stand-in)}

if [ "${ORVANE_E2E_NETNS:-}" != "1" ]; then
  command -v unshare >/dev/null || { echo "gateway e2e: unshare (util-linux) is missing" >&2; exit 2; }
  if [ "$(id -u)" -eq 0 ]; then ns=(unshare --net); else ns=(unshare --map-root-user --net); fi
  ORVANE_E2E_NETNS=1 exec "${ns[@]}" -- "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d)
stand_in_pid=""
cleanup() {
  if [ -n "$stand_in_pid" ]; then kill "$stand_in_pid" 2>/dev/null || true; wait "$stand_in_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$launcher" --info-file "$work/info.json" >/dev/null 2>"$work/stand-in.err" &
stand_in_pid=$!
for _ in $(seq 1200); do
  [ -s "$work/info.json" ] && break
  kill -0 "$stand_in_pid" 2>/dev/null || { cat "$work/stand-in.err" >&2; echo "gateway e2e: the stand-in did not start" >&2; exit 1; }
  sleep 0.05
done

export ORVANE_DATA_DIR="$work/data" HOME="$work/home"
unset ORVANE_REMOTE_URL ORVANE_PORTAL_BASE DBUS_SESSION_BUS_ADDRESS
mkdir -p "$ORVANE_DATA_DIR" "$HOME"
printf 'sk-e2e-codex-key\n' >"$ORVANE_DATA_DIR/secret-codex"

INVOKE="$invoke" python3 - "$work" <<'PY'
import json, os, subprocess, sys, time, urllib.request
work = sys.argv[1]
info = json.load(open(f"{work}/info.json"))
control = f"http://127.0.0.1:{info['control']}"
gateway = info["listeners"]["gateway"]["base_url"]
usage = {"name": "e2e key", "total_granted": 1000000, "total_used": 500000, "total_available": 500000,
         "unlimited_quota": False, "expires_at": 0, "subscriptions": []}
req = urllib.request.Request(control + "/keys", json.dumps({"sk-e2e-codex-key": {"vendor": "codex", "usage": usage}}).encode(),
                             method="POST")
urllib.request.urlopen(req).read()

calls = [("refresh_remote_config", {}), ("get_effective_config", {}),
         ("test_connection", {"baseUrl": gateway}), ("get_usage", {"baseUrl": gateway, "forceRefresh": False})]
stdin = "".join(json.dumps({"cmd": c, "args": a}) + "\n" for c, a in calls)
# The refresh asks the portal-hosted endpoint too once the primary has not answered within
# 400 ms, which a loaded machine may well cause: that request cannot have left before then.
started = time.time()
out = subprocess.run([os.environ["INVOKE"]], input=stdin, capture_output=True,
                     text=True, timeout=120)
lines = [l for l in out.stdout.splitlines() if l.startswith(("ok ", "err "))]
problems = []
if len(lines) != len(calls):
    problems.append(f"expected {len(calls)} answers, got: {out.stdout!r} (stderr {out.stderr!r})")
else:
    answers = {}
    for (cmd, _), line in zip(calls, lines):
        if not line.startswith("ok "):
            problems.append(f"{cmd}: {line}")
        else:
            answers[cmd] = json.loads(line[3:])
    want = {
        "refresh_remote_config": lambda a: a["source"] == "remote" and a["base_url"] == gateway and a["fetched_at"],
        "get_effective_config": lambda a: a["source"] == "cache" and a["base_url"] == gateway,
        "test_connection": lambda a: a["ok"] is True and a["status"] == 200 and a["usage"]["token_name"] == "e2e key",
        "get_usage": lambda a: a["live"] is True and a["error"] is None and a["summary"]["total_used_usd"] == 1.0,
    }
    for cmd, check in want.items():
        if cmd in answers and not check(answers[cmd]):
            problems.append(f"{cmd}: unexpected answer {answers[cmd]}")
log = json.loads(urllib.request.urlopen(control + "/log").read())["requests"]
HEDGE_DELAY_S = 0.4
# The fallback is the built-in portal endpoint, which passes the trusted-host rule: the key may
# go with it. Asked at most once, for the configuration only, and never before the hedge delay.
fallback = [e for e in log if e["listener"] == "portal"]
if len(fallback) > 1:
    problems.append(f"the portal was asked {len(fallback)} times: {[e['path'] for e in fallback]}")
for e in fallback:
    what = (e["method"], e["path"], e["headers"].get("authorization"))
    if what != ("GET", "/clients/orvane.json", "Bearer sk-e2e-codex-key"):
        problems.append(f"the portal was asked {what}, only the configuration (with the key) may be")
    # Sooner only once the primary has failed, which the stand-in's answer would show.
    primary_failed = any(g["listener"] == "gateway" and g["path"] == "/clients/orvane.json" and g.get("status", 200) >= 400
                         for g in log)
    if e["time"] < started + HEDGE_DELAY_S and not primary_failed:
        problems.append(f"the portal was asked {e['time'] - started:.3f} s after the start, before the hedge delay")
seen = [(e["listener"], e["method"], e["path"], e["headers"].get("authorization")) for e in log if e["listener"] != "portal"]
expected = [("gateway", "GET", "/clients/orvane.json", "Bearer sk-e2e-codex-key"),
            ("gateway", "GET", "/api/usage/token/", "Bearer sk-e2e-codex-key"),
            ("gateway", "GET", "/api/usage/token/", "Bearer sk-e2e-codex-key")]
if seen != expected:
    problems.append(f"the stand-in saw {seen}, expected {expected}")
for p in problems:
    print("gateway e2e:", p, file=sys.stderr)
print("gateway e2e:", "passed" if not problems else "FAILED")
sys.exit(1 if problems else 0)
PY
