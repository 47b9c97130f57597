#!/usr/bin/env bash
# Runs a command inside a fresh network namespace that has nothing but loopback, with the
# stand-in gateway listening on 127.0.0.1 in the same namespace. Nothing the command does can
# leave the machine, and ports it binds (the local proxy's 18737 among them) cannot collide
# with anything else running here.
#
# usage: run_tool.sh --gateway-log FILE -- COMMAND [ARG...]
# The command sees STAND_IN_PORT, STAND_IN_BASE_URL (http://127.0.0.1:PORT, no path) and
# STAND_IN_LOG. The command's exit status is returned; the gateway is stopped afterwards.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

die() { echo "run_tool: $*" >&2; exit 2; }

gateway_log=""
while [ $# -gt 0 ]; do
  case "$1" in
    --gateway-log) gateway_log=${2:?}; shift 2 ;;
    --) shift; break ;;
    *) die "unknown option $1 (usage: run_tool.sh --gateway-log FILE -- COMMAND...)" ;;
  esac
done
[ -n "$gateway_log" ] || die "--gateway-log FILE is required"
[ $# -gt 0 ] || die "no command given"
case "$gateway_log" in /*) ;; *) gateway_log="$PWD/$gateway_log" ;; esac

if [ "${ORVANE_E2E_NETNS:-}" != "1" ]; then
  command -v unshare >/dev/null || die "unshare (util-linux) is missing"
  command -v ip >/dev/null || die "ip (iproute2) is missing"
  if [ "$(id -u)" -eq 0 ]; then ns=(unshare --net); else ns=(unshare --map-root-user --net); fi
  ORVANE_E2E_NETNS=1 exec "${ns[@]}" -- "$0" --gateway-log "$gateway_log" -- "$@"
fi

# Inside the namespace from here on.
ip link set lo up
others=$(ip -o link show | awk -F': ' '$2 != "lo" {print $2}')
[ -z "$others" ] || die "network namespace has interfaces besides loopback: $others"

state=$(mktemp -d)
gw_pid=""
cleanup() {
  if [ -n "$gw_pid" ]; then kill "$gw_pid" 2>/dev/null || true; wait "$gw_pid" 2>/dev/null || true; fi
  rm -rf "$state"
}
trap cleanup EXIT

python3 "$here/../support/stand_in.py" --log "$gateway_log" --port-file "$state/port" \
  >"$state/gateway.out" 2>"$state/gateway.err" &
gw_pid=$!
for _ in $(seq 100); do
  [ -s "$state/port" ] && break
  kill -0 "$gw_pid" 2>/dev/null || { cat "$state/gateway.err" >&2; die "stand-in gateway did not start"; }
  sleep 0.1
done
[ -s "$state/port" ] || die "stand-in gateway did not report its port"

STAND_IN_PORT=$(cat "$state/port")
export STAND_IN_PORT STAND_IN_BASE_URL="http://127.0.0.1:$STAND_IN_PORT" STAND_IN_LOG="$gateway_log"

set +e
"$@"
rc=$?
set -e
if [ -s "$state/gateway.err" ]; then
  echo "run_tool: the stand-in gateway wrote to stderr:" >&2
  cat "$state/gateway.err" >&2
fi
exit "$rc"
