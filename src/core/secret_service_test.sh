#!/usr/bin/env bash
# Runs the key-store tests that need a Secret Service inside a private session bus with
# an unlocked keyring; the keyring lives in a temporary home that is removed afterwards.
set -euo pipefail
bin="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
export XDG_RUNTIME_DIR="$work/run" XDG_CACHE_HOME="$work/home/.cache"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
out="$work/out"
status=0
dbus-run-session -- bash -c '
  echo -n orvane-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
  ORVANE_SECRET_SERVICE_TEST=1 exec "$0" --gtest_filter="KeyStoreSecretService.*"
' "$bin" >"$out" 2> >(grep -v "Failed to set fd limit" >&2) || status=$?
cat "$out"
[ "$status" -eq 0 ] || exit "$status"
# A skipped or missing test would pass silently: insist that it ran.
if ! grep -q '^\[  PASSED  \] 1 test' "$out" || grep -q 'SKIPPED' "$out"; then
  echo "the Secret Service test did not run" >&2
  exit 1
fi
