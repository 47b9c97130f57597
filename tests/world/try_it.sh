#!/bin/bash
# A world to try the test build in by hand: the stand-in gateway and portal with the scripted
# account of account.json, and the application with a fresh data folder, fresh Codex and
# Claude Code homes, a planted environment conflict and a leftover Codex key. Everything lives
# in one temporary folder (printed), removed at the end unless --keep is given; the user's own
# home, keyring and session are never touched (the application gets a session bus of its own).
#
#   tests/world/try_it.sh [--keep] [--build DIR] [-- application arguments]
#   tests/world/try_it.sh --prepare DIR    only write the world into DIR and print its facts as JSON
#
# The real-window test prepares its world with --prepare, so both use the same one.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
account="$here/account.json"
build="$root/build/test"

die() { echo "try_it: $*" >&2; exit 1; }

# What account.json says, by a Python expression over the document `a`.
account_value() { python3 -c 'import json, sys; a = json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$account" "$1"; }

write_new() {  # FILE: its content from stdin; never over something already there
  [ -e "$1" ] && die "$1 exists already: --prepare wants a fresh folder"
  mkdir -p "$(dirname "$1")"
  cat > "$1"
}

prepare() {
  local dir=$1
  [ -d "$dir" ] || die "no folder $dir"
  dir=$(cd "$dir" && pwd)
  local codex_key
  codex_key=$(account_value 'a["sign_in"]["keys"]["codex"]')
  mkdir -p "$dir"/{home,config,cache,share,data,tools/.claude}
  mkdir -p "$dir/run" && chmod 0700 "$dir/run"

  # The tools' own small configurations.
  write_new "$dir/tools/config.toml" <<'EOF'
# my Codex settings
model = "gpt-5"
approval_policy = "on-request"

[profiles.review]
model = "gpt-5-codex"
EOF
  # A gateway key left in auth.json while Codex is off: the signed-in account's own key.
  write_new "$dir/tools/auth.json" <<EOF
{
  "OPENAI_API_KEY": "$codex_key",
  "tokens": {"id_token": "world-id-token", "access_token": "world-access-token", "refresh_token": "world-refresh-token", "account_id": "world-account"},
  "last_refresh": "2026-11-02T09:30:00Z"
}
EOF
  write_new "$dir/tools/.claude/settings.json" <<'EOF'
{
  "model": "opus",
  "env": {"DISABLE_TELEMETRY": "1"},
  "permissions": {"allow": ["Bash(git status)"]}
}
EOF

  # The planted conflicts: one in the session's environment.d (its fix cannot reach the
  # running session, which has no service manager here), one simple line and one inside a
  # block in the shell's start-up file (the fix keeps that one and says why).
  write_new "$dir/config/environment.d/60-openai.conf" <<'EOF'
OPENAI_BASE_URL=https://api.openai.example/v1
EOF
  write_new "$dir/home/.profile" <<'EOF'
# ~/.profile of the world's user
export ANTHROPIC_BASE_URL=https://api.anthropic.example
if [ -n "$BASH_VERSION" ]; then
    export OPENAI_API_KEY="sk-personal-old-9Hd3"
fi
EOF

  # The desktop's browser: it only notes the addresses it is asked to open.
  write_new "$dir/share/applications/url-recorder.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=URL recorder
Exec=$dir/record-url %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
NoDisplay=true
EOF
  write_new "$dir/record-url" <<EOF
#!/bin/sh
printf '%s\n' "\$1" >> '$dir/opened-urls.txt'
EOF
  chmod 0755 "$dir/record-url"
  write_new "$dir/config/mimeapps.list" <<'EOF'
[Default Applications]
x-scheme-handler/http=url-recorder.desktop
x-scheme-handler/https=url-recorder.desktop
EOF

  python3 - "$dir" "$account" <<'EOF'
import json, sys
d, account_file = sys.argv[1], sys.argv[2]
a = json.load(open(account_file))
keys = a["keys"]
print(json.dumps({
    "folder": d,
    "account": account_file,
    "env": {
        "HOME": d + "/home", "XDG_CONFIG_HOME": d + "/config", "XDG_CACHE_HOME": d + "/cache",
        "XDG_DATA_HOME": d + "/share", "XDG_RUNTIME_DIR": d + "/run",
        "ORVANE_DATA_DIR": d + "/data", "ORVANE_TEST_HOME": d + "/tools",
    },
    "data_dir": d + "/data",
    "codex_home": d + "/tools",
    "claude_home": d + "/tools/.claude",
    "opened_urls": d + "/opened-urls.txt",
    "email": a["sign_in"]["email"],
    "keys": a["sign_in"]["keys"],
    "approve_after_polls": a["sign_in"]["approve_after_polls"],
    "unlimited_key": next(k for k, v in keys.items() if v.get("usage", {}).get("subscriptions") == []),
    "revoked_key": next(k for k, v in keys.items() if v["vendor"] == "invalid"),
    "plans": [p["plan_name"] for v in keys.values() for p in v.get("usage", {}).get("subscriptions", [])],
}, indent=2))
EOF
}

keep=0
app_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --prepare) [ $# -ge 2 ] || die "--prepare needs a folder"; prepare "$2"; exit 0 ;;
    --keep) keep=1 ;;
    --build) [ $# -ge 2 ] || die "--build needs a folder"; build=$2; shift ;;
    --) shift; app_args=("$@"); break ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument $1 (see --help)" ;;
  esac
  shift
done

if [ ! -x "$build/orvane" ] || [ ! -x "$build/stand-in" ]; then
  die "no test build in $build: run make build (or make test) first"
fi
[ -n "${DISPLAY:-}" ] || die "no X display (DISPLAY is empty): the window needs one; under Wayland, XWayland's works"
command -v dbus-daemon > /dev/null || die "dbus-daemon is missing (apt-get install dbus)"

world=$(mktemp -d "${TMPDIR:-/tmp}/orvane-world.XXXXXX")
pids=()
cleanup() {
  trap - EXIT INT TERM
  # The application first: at its end it gives the tools their files back.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2> /dev/null || true
    wait "${pids[i]}" 2> /dev/null || true
    # Each leads its own session: the window's helper processes may still be writing their
    # caches into the world a moment after the application has ended.
    for _ in $(seq 100); do kill -0 -- "-${pids[i]}" 2> /dev/null || break; sleep 0.1; done
    kill -KILL -- "-${pids[i]}" 2> /dev/null || true
  done
  if [ -s "$world/bus.pid" ]; then kill "$(cat "$world/bus.pid")" 2> /dev/null || true; fi
  if [ $keep = 1 ]; then
    echo "try_it: the world stays in $world"
  else
    for _ in 1 2 3; do rm -rf "$world" 2> /dev/null && break; sleep 0.5; done
    [ ! -e "$world" ] || rm -rf "$world"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

prepare "$world" > "$world/world.json"

# Each in a session of its own: Ctrl-C reaches only this script, which ends them in order.
setsid "$build/stand-in" --script "$account" --info-file "$world/stand-in.json" --log "$world/stand-in-requests.jsonl" \
  > "$world/stand-in.out" 2>&1 &
pids+=($!)
# Until it is up or has ended: a loaded machine may take long to start it.
while [ ! -f "$world/stand-in.json" ] && kill -0 "${pids[0]}" 2> /dev/null; do sleep 0.1; done
[ -f "$world/stand-in.json" ] || die "the stand-in did not start (its fixed ports may be taken): $(cat "$world/stand-in.out")"

# A session bus of the world's own: the keyring and the session's service manager stay out of it.
dbus-daemon --session --fork --print-address=3 --print-pid=4 3> "$world/bus.address" 4> "$world/bus.pid"
bus=$(head -n 1 "$world/bus.address")

control=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["control"])' "$world/stand-in.json")
python3 - "$world/world.json" "$control" <<'EOF'
import json, sys
w = json.load(open(sys.argv[1]))
c = sys.argv[2]
print(f"""The world is in {w['folder']}
  Codex home        {w['codex_home']}   (config.toml, and auth.json holding a leftover gateway key,
                    reported once Codex has been switched after the sign-in)
  Claude Code home  {w['claude_home']}
  data folder       {w['data_dir']}
  conflicts         {w['folder']}/config/environment.d/60-openai.conf and {w['folder']}/home/.profile
Sign in: the portal approves by itself after {w['approve_after_polls']} polls, as {w['email']};
  the browser is not started, the addresses it would open are printed below.
Keys to paste: {w['keys']['codex']} (Codex), {w['keys']['claude']} (Claude Code),
  {w['unlimited_key']} (unlimited, no plans), {w['revoked_key']} (rejected).
The plan "Trial week" ends five minutes after the start and leaves the panel.
The stand-in's control channel: http://127.0.0.1:{c} (GET /log; POST /expire to end a sign-in,
  POST /reset for a fresh start). The application's output goes to {w['folder']}/app.log.
Close with Ctrl-C here: the application gives the tools their files back as it ends.""")
EOF

touch "$world/opened-urls.txt"
tail -n 0 -F --pid=$$ "$world/opened-urls.txt" 2> /dev/null | sed -u 's/^/browser asked to open: /' &

app_env=(PATH="$PATH" DISPLAY="$DISPLAY" GDK_BACKEND=x11 DBUS_SESSION_BUS_ADDRESS="$bus" LANG="${LANG:-C.UTF-8}")
[ -n "${XAUTHORITY:-}" ] && app_env+=(XAUTHORITY="$XAUTHORITY")
[ -n "${LANGUAGE:-}" ] && app_env+=(LANGUAGE="$LANGUAGE")
while IFS= read -r kv; do app_env+=("$kv"); done < <(python3 -c '
import json, sys
for k, v in json.load(open(sys.argv[1]))["env"].items(): print(f"{k}={v}")' "$world/world.json")

setsid env -i "${app_env[@]}" "$build/orvane" "${app_args[@]}" > "$world/app.log" 2>&1 &
pids+=($!)
app=$!
status=0
wait "$app" || status=$?
echo "try_it: the application ended ($status)"
