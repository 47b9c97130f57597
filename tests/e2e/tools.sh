# Sourced by the end-to-end scripts: where the two coding tools are, and how to run one turn.
# Expects $e2e_dir (this folder).

tools_bin="$e2e_dir/node_modules/.bin"
CODEX_BIN="$tools_bin/codex"
CLAUDE_BIN="$tools_bin/claude"

CODEX_MARKER="ORVANE-E2E-CODEX-OK"
CLAUDE_MARKER="ORVANE-E2E-CLAUDE-OK"
TURN_TIMEOUT=${ORVANE_E2E_TURN_TIMEOUT:-180}

require_tools() {
  local missing=0
  for b in "$CODEX_BIN" "$CLAUDE_BIN"; do
    if ! "$b" --version >/dev/null 2>&1; then
      echo "e2e: $b does not run; install the tools with: (cd $e2e_dir && npm ci)" >&2
      missing=1
    fi
  done
  return $missing
}

# Variables a developer's or CI's environment may hold that would send a tool elsewhere or
# change how it authenticates; every turn runs without them.
TOOL_ENV_UNSET=(
  -u OPENAI_API_KEY -u OPENAI_BASE_URL -u CODEX_HOME -u CODEX_API_KEY
  -u ANTHROPIC_API_KEY -u ANTHROPIC_AUTH_TOKEN -u ANTHROPIC_BASE_URL -u ANTHROPIC_MODEL
  -u CLAUDE_CONFIG_DIR -u CLAUDE_CODE_USE_BEDROCK -u CLAUDE_CODE_USE_VERTEX
  -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY -u http_proxy -u https_proxy -u all_proxy
  -u DBUS_SESSION_BUS_ADDRESS
)

# codex_turn CODEX_HOME SCRATCH_HOME WORKDIR OUT ERR: one non-interactive Codex turn.
codex_turn() {
  (cd "$3" && env "${TOOL_ENV_UNSET[@]}" CODEX_HOME="$1" HOME="$2" \
     timeout "$TURN_TIMEOUT" "$CODEX_BIN" exec --skip-git-repo-check "say hi" </dev/null >"$4" 2>"$5")
}

# claude_turn HOME WORKDIR OUT ERR: one non-interactive Claude Code turn; its home is HOME/.claude.
claude_turn() {
  (cd "$2" && env "${TOOL_ENV_UNSET[@]}" HOME="$1" CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 \
     timeout "$TURN_TIMEOUT" "$CLAUDE_BIN" -p "say hi" </dev/null >"$3" 2>"$4")
}

# expect_marker NAME RC OUT ERR MARKER: the turn ended well and printed the gateway's answer.
expect_marker() {
  local name=$1 rc=$2 out=$3 err=$4 marker=$5
  if [ "$rc" -ne 0 ] || ! grep -qF "$marker" "$out"; then
    echo "e2e: $name turn failed (exit $rc) or did not print $marker" >&2
    echo "---- $name stdout" >&2; tail -n 20 "$out" >&2
    echo "---- $name stderr" >&2; tail -n 30 "$err" >&2
    return 1
  fi
}
