#!/usr/bin/env bash
# Proves the rig without Orvane: each real tool, configured by hand the way a switch-on
# configures it, completes one turn against the stand-in gateway and shows its answer, and the
# gateway records the credential that tool was given. When this fails the fault is in the rig
# or the tools, not in Orvane.
set -euo pipefail
e2e_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$e2e_dir/tools.sh"
check="python3 $e2e_dir/e2e_check.py"

if [ "${1:-}" != "--inner" ]; then
  require_tools
  work=$(mktemp -d "${ORVANE_E2E_WORK_ROOT:-/var/tmp}/orvane-rig.XXXXXX")
  if "$e2e_dir/run_tool.sh" --gateway-log "$work/gateway.log" -- "$0" --inner "$work"; then
    rm -rf "$work"; echo "rig check: 1 passed, 0 failed"
  else
    echo "rig check: 0 passed, 1 failed (files kept in $work)"; exit 1
  fi
  exit 0
fi

work=$2
codex_key="sk-rig-codex-$RANDOM$RANDOM"
claude_key="sk-ant-rig-claude-$RANDOM$RANDOM"
mkdir -p "$work/codex" "$work/home/.claude" "$work/scratch" "$work/cwd"

printf 'openai_base_url = "%s/v1"\n' "$STAND_IN_BASE_URL" >"$work/codex/config.toml"
printf '{"OPENAI_API_KEY": "%s"}\n' "$codex_key" >"$work/codex/auth.json"
printf '{"env": {"ANTHROPIC_BASE_URL": "%s", "ANTHROPIC_AUTH_TOKEN": "%s"}}\n' \
  "$STAND_IN_BASE_URL" "$claude_key" >"$work/home/.claude/settings.json"

rc=0; codex_turn "$work/codex" "$work/scratch" "$work/cwd" "$work/codex.out" "$work/codex.err" || rc=$?
expect_marker codex "$rc" "$work/codex.out" "$work/codex.err" "$CODEX_MARKER"
# Unproxied, Codex first tries a WebSocket on GET /v1/responses and falls back after the 426.
$check request "$STAND_IN_LOG" --method GET --path /v1/responses --auth "Bearer $codex_key"
$check request "$STAND_IN_LOG" --method POST --path /v1/responses --auth "Bearer $codex_key"

mark=$($check lines "$STAND_IN_LOG")
rc=0; claude_turn "$work/home" "$work/cwd" "$work/claude.out" "$work/claude.err" || rc=$?
expect_marker claude "$rc" "$work/claude.out" "$work/claude.err" "$CLAUDE_MARKER"
$check request "$STAND_IN_LOG" --from "$mark" --method POST --path /v1/messages --auth "Bearer $claude_key"
