#!/usr/bin/env bash
# Runs key-store tests that need a session bus, in a private one, with a temporary home
# that is removed afterwards.
#   secret_service_test.sh BINARY keyring   an unlocked keyring answers as the Secret Service
#   secret_service_test.sh BINARY silent    a Secret Service that never answers
#   secret_service_test.sh BINARY proxy-silent   the proxy's tests with one that never answers
set -euo pipefail
bin="$1"
mode="$2"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
export XDG_RUNTIME_DIR="$work/run" XDG_CACHE_HOME="$work/home/.cache"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
case "$mode" in
  keyring) filter="KeyStoreSecretService.*" ;;
  silent) filter="KeyStoreSilentSecretService.*" ;;
  proxy-silent) filter="ProxySilentSecretService.*"; mode=silent ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
out="$work/out"
status=0
dbus-run-session -- bash -c '
  bin="$1" mode="$2" filter="$3" here="$4"
  if [ "$mode" = keyring ]; then
    echo -n orvane-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
    ORVANE_SECRET_SERVICE_TEST=keyring exec "$bin" --gtest_filter="$filter"
  fi
  coproc SILENT { exec /usr/bin/python3 "$here/secret_service_hang.py"; }
  silent_pid=$SILENT_PID
  read -r ready <&"${SILENT[0]}"
  [ "$ready" = ready ] || exit 1
  rc=0
  ORVANE_SECRET_SERVICE_TEST=silent "$bin" --gtest_filter="$filter" || rc=$?
  kill "$silent_pid" 2>/dev/null || true
  wait "$silent_pid" 2>/dev/null || true
  exit $rc
' _ "$bin" "$mode" "$filter" "$here" >"$out" 2> >(grep -v "Failed to set fd limit" >&2) || status=$?
cat "$out"
[ "$status" -eq 0 ] || exit "$status"
# A skipped or missing test would pass silently: insist that it ran.
if ! grep -q '^\[  PASSED  \] 1 test' "$out" || grep -q 'SKIPPED' "$out"; then
  echo "the Secret Service test did not run" >&2
  exit 1
fi
