#!/usr/bin/env bash
# End to end with the real tools: switch Codex and Claude Code onto a stand-in gateway through
# orvane-invoke, run one real turn of each, switch both off, and show that the homes are as the
# user had them. Everything runs in a network namespace with only loopback (run_tool.sh), so
# the local proxy on 127.0.0.1:18737 and the gateway live there and nothing leaves the machine.
#
# usage: switch_e2e.sh PATH/TO/orvane-invoke
# Each scenario is one user: "fresh" has no tool files at all, "lived_in" has its own settings
# for both tools. orvane-invoke stays running (commands through a FIFO) from switch-on to
# switch-off, because the proxy Codex talks to lives inside that process.
set -euo pipefail
e2e_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$e2e_dir/tools.sh"
check="python3 $e2e_dir/e2e_check.py"
# ORVANE_E2E_SCENARIOS narrows the run, e.g. "lived_in".
read -r -a SCENARIOS <<<"${ORVANE_E2E_SCENARIOS:-fresh lived_in}"
REPLY_TIMEOUT=${ORVANE_E2E_REPLY_TIMEOUT:-60}
# Exit status of a scenario when orvane-invoke does not know the switch commands yet.
NO_SWITCH_COMMANDS=3

say() { echo "switch e2e: $*" >&2; }

# ---------------------------------------------------------------- outside the namespace
if [ "${1:-}" != "--inner" ] && [ "${1:-}" != "--scenario" ]; then
  invoke=${1:-}
  [ -n "$invoke" ] || { say "usage: switch_e2e.sh PATH/TO/orvane-invoke"; exit 2; }
  [ -x "$invoke" ] || { say "orvane-invoke not found or not executable: $invoke"; exit 2; }
  invoke=$(cd "$(dirname "$invoke")" && pwd)/$(basename "$invoke")
  require_tools
  work=$(mktemp -d "${ORVANE_E2E_WORK_ROOT:-/var/tmp}/orvane-e2e.XXXXXX")
  rc=0
  "$e2e_dir/run_tool.sh" --gateway-log "$work/gateway.log" -- "$0" --inner "$work" "$invoke" || rc=$?
  if [ "$rc" -eq 0 ] && [ -z "${ORVANE_E2E_KEEP:-}" ]; then rm -rf "$work"; else say "files kept in $work"; fi
  exit "$rc"
fi

# ---------------------------------------------------------------- inside: all scenarios
if [ "$1" = "--inner" ]; then
  work=$2 invoke=$3
  passed=0 failed=0
  for s in "${SCENARIOS[@]}"; do
    rc=0
    "$0" --scenario "$s" "$work/$s" "$invoke" || rc=$?
    if [ "$rc" -eq 0 ]; then
      passed=$((passed + 1)); say "scenario $s: passed"
    else
      failed=$((failed + 1)); say "scenario $s: FAILED"
      if [ "$rc" -eq "$NO_SWITCH_COMMANDS" ]; then
        say "stopping: orvane-invoke has no switch commands yet"
        break
      fi
    fi
  done
  echo "switch e2e: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
fi

# ---------------------------------------------------------------- one scenario
scenario=$2 dir=$3 invoke=$4
home="$dir/home"          # ORVANE_TEST_HOME: the Codex home; Claude Code's is home/.claude
data="$dir/data"          # ORVANE_DATA_DIR
scratch="$dir/scratch"    # HOME of every process, so nothing reaches a real home folder
cwd="$dir/cwd"            # where the tools run
mkdir -p "$home" "$data" "$scratch" "$cwd"

codex_key="sk-e2e-stored-codex-$RANDOM$RANDOM$RANDOM"
claude_key="sk-ant-e2e-stored-claude-$RANDOM$RANDOM"
user_codex_key=""
forbidden_model=""
codex_model=""

seed_lived_in() {
  user_codex_key="sk-user-own-codex-key-000000000000"
  codex_model="gpt-5-codex"
  forbidden_model="user-pinned-model"
  # model_provider and openai_base_url come last among the top-level keys, in the order
  # switch-off puts them back (it appends them, without the comment lines above a key), so a
  # correct round trip gives back these exact bytes.
  cat >"$home/config.toml" <<EOF
# My Codex settings
model = "$codex_model"   # the one I like
model_reasoning_effort = "low"
model_provider = "corp"
openai_base_url = "https://relay.corp.invalid/v1"   # the team's relay — ünïcödé ✓

[model_providers.corp]
name = "Corp relay"
base_url = "https://relay.corp.invalid/v1"
env_key = "CORP_RELAY_KEY"

[profiles.deep]
model = "gpt-5"
model_reasoning_effort = "high"

[projects."$cwd"]
trust_level = "trusted"
EOF
  printf '{\n  "OPENAI_API_KEY": "%s",\n  "tokens": null\n}\n' "$user_codex_key" >"$home/auth.json"
  chmod 600 "$home/auth.json"
  mkdir -p "$home/.claude"
  # The model overrides stand last in env, in the order switch-off puts them back (it appends
  # them), so a correct round trip gives back these exact bytes.
  cat >"$home/.claude/settings.json" <<EOF
{
  "model": "sonnet",
  "env": {
    "DISABLE_AUTOUPDATER": "1",
    "ANTHROPIC_MODEL": "$forbidden_model",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL": "user-pinned-haiku"
  },
  "permissions": {
    "allow": [
      "Bash(ls:*)"
    ]
  }
}
EOF
  printf 'Answer briefly.\n' >"$home/.claude/CLAUDE.md"
}

case "$scenario" in
  fresh) ;;
  lived_in) seed_lived_in ;;
  *) say "unknown scenario $scenario"; exit 2 ;;
esac

printf '%s' "$codex_key" >"$data/secret-codex"
printf '%s' "$claude_key" >"$data/secret-claude"
chmod 600 "$data/secret-codex" "$data/secret-claude"
$check snapshot "$home" "$dir/home-before.json"

# ---- orvane-invoke, kept alive behind a FIFO
mkfifo "$dir/invoke.in" "$dir/invoke.out"
exec 3<>"$dir/invoke.in"
env "${TOOL_ENV_UNSET[@]}" -u CLAUDE_HOME -u APPDATA -u XDG_DATA_HOME -u XDG_CONFIG_HOME \
  ORVANE_DATA_DIR="$data" ORVANE_TEST_HOME="$home" HOME="$scratch" LANG=C.UTF-8 LC_ALL=C.UTF-8 \
  PATH="$tools_bin:$PATH" \
  "$invoke" <"$dir/invoke.in" >"$dir/invoke.out" 2>"$dir/invoke.err" 3>&- &
invoke_pid=$!
exec 4<"$dir/invoke.out"
stop_invoke() {
  { exec 3>&- 4<&-; } 2>/dev/null || true
  if [ -n "${invoke_pid:-}" ]; then
    for _ in $(seq 50); do kill -0 "$invoke_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$invoke_pid" 2>/dev/null || true
    wait "$invoke_pid" 2>/dev/null || true
    invoke_pid=""
  fi
}
trap stop_invoke EXIT

show_invoke_err() {
  if [ -s "$dir/invoke.err" ]; then echo "---- orvane-invoke stderr" >&2; tail -n 20 "$dir/invoke.err" >&2; fi
}

# call CMD [ARGS_JSON]: sends one command, sets $status to the JSON of an "ok" answer.
call() {
  local cmd=$1 args=${2:-"{}"} line
  printf '{"cmd":"%s","args":%s}\n' "$cmd" "$args" >&3
  while :; do
    if ! IFS= read -r -t "$REPLY_TIMEOUT" line <&4; then
      say "$scenario: no answer to $cmd within ${REPLY_TIMEOUT}s (orvane-invoke ended, or does not flush each answer line)"
      show_invoke_err; exit 1
    fi
    case "$line" in
      ok|ok\ *) status=${line#ok}; status=${status# }; return 0 ;;
      err|err\ *)
        local text=${line#err}; text=${text# }
        if [[ $text == *"Command $cmd not found"* ]]; then
          say "$scenario: orvane-invoke answered \"$text\": the switch commands are not wired into the dispatcher yet"
          exit "$NO_SWITCH_COMMANDS"
        fi
        say "$scenario: $cmd failed: $text"; show_invoke_err; exit 1 ;;
      *) echo "$line" >>"$dir/invoke.stray" ;;   # not an answer line; kept for inspection
    esac
  done
}

# ---- switch both on
call deduzi_codex_on "{\"baseUrl\":\"$STAND_IN_BASE_URL\"}"
$check status "$status" --tool codex --active true --base-url "$STAND_IN_BASE_URL" --key-suffix "${codex_key: -4}"
call deduzi_claude_on "{\"baseUrl\":\"$STAND_IN_BASE_URL\"}"
$check status "$status" --tool claude --active true --base-url "$STAND_IN_BASE_URL" --key-suffix "${claude_key: -4}"

grep -qF 'openai_base_url = "http://127.0.0.1:18737/v1"' "$home/config.toml" || {
  say "$scenario: config.toml does not point at the local proxy after switch-on:"; cat "$home/config.toml" >&2; exit 1; }
# Whatever key Codex holds now (the placeholder, or the user's own) must never reach the gateway.
codex_held_key=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("OPENAI_API_KEY") or "")' \
  "$home/auth.json" 2>/dev/null || true)
[ -n "$codex_held_key" ] || { say "$scenario: auth.json holds no API key after switch-on"; exit 1; }

# ---- one Codex turn, through the proxy inside orvane-invoke
mark=$($check lines "$STAND_IN_LOG")
rc=0; codex_turn "$home" "$scratch" "$cwd" "$dir/codex.out" "$dir/codex.err" 3>&- 4<&- || rc=$?
expect_marker codex "$rc" "$dir/codex.out" "$dir/codex.err" "$CODEX_MARKER" || { show_invoke_err; exit 1; }
codex_checks=(--from "$mark" --method POST --path /v1/responses --auth "Bearer $codex_key"
  --never-auth "$codex_held_key" --absent-header accept-encoding --forbid GET:/v1/responses)
[ -z "$codex_model" ] || codex_checks+=(--model "$codex_model")
$check request "$STAND_IN_LOG" "${codex_checks[@]}"

# ---- one Claude Code turn, straight to the gateway
mark=$($check lines "$STAND_IN_LOG")
rc=0; claude_turn "$home" "$cwd" "$dir/claude.out" "$dir/claude.err" 3>&- 4<&- || rc=$?
expect_marker claude "$rc" "$dir/claude.out" "$dir/claude.err" "$CLAUDE_MARKER"
claude_checks=(--from "$mark" --method POST --path /v1/messages --auth "Bearer $claude_key")
[ -z "$forbidden_model" ] || claude_checks+=(--model-not "$forbidden_model")
$check request "$STAND_IN_LOG" "${claude_checks[@]}"

# ---- switch both off; the homes must be as before, less the tools' own run files
call deduzi_codex_off
$check status "$status" --tool codex --active false
call deduzi_claude_off
$check status "$status" --tool claude --active false
stop_invoke
$check compare "$home" "$dir/home-before.json"
