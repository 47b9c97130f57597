#!/usr/bin/env bash
# Checks the checker: runs switch_e2e.sh against fake_invoke.py, once switching correctly and
# once per planted fault, and expects a pass for the first and, for each fault, a failure that
# names it. Run this after changing the rig; it needs the tools installed (npm ci), not Orvane.
set -uo pipefail
e2e_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# fault | scenarios | text switch_e2e.sh must print (for "none": its closing line)
CASES=(
  "none|fresh lived_in|switch e2e: 2 passed, 0 failed"
  "no_switch|fresh lived_in|the switch commands are not wired into the dispatcher yet"
  "forward_client_auth|fresh|carried authorization 'Bearer sk-proj-fakeinvokeplaceholder'"
  "forward_websocket|fresh|gateway received GET /v1/responses, which must not reach it here"
  "leave_skill|fresh|skills/orvane-image-api/SKILL.md: new file left behind"
  "keep_model_override|lived_in|asked for model 'user-pinned-model', which should have been removed"
  "lose_auth|lived_in|auth.json: deleted"
  "config_mode|lived_in|config.toml: mode 600, was 644"
  "reformat_settings|lived_in|.claude/settings.json: content differs from before"
)

passed=0 failed=0
for c in "${CASES[@]}"; do
  IFS='|' read -r fault scenarios expected <<<"$c"
  out=$(FAKE_INVOKE_FAULT=${fault/none/} ORVANE_E2E_SCENARIOS="$scenarios" \
        "$e2e_dir/switch_e2e.sh" "$e2e_dir/fake_invoke.py" 2>&1)
  rc=$?
  ok=1
  if [ "$fault" = none ]; then [ "$rc" -eq 0 ] || ok=0; else [ "$rc" -ne 0 ] || ok=0; fi
  grep -qF -- "$expected" <<<"$out" || ok=0
  if [ "$ok" -eq 1 ]; then
    passed=$((passed + 1)); echo "selftest $fault: ok"
  else
    failed=$((failed + 1)); echo "selftest $fault: WRONG (exit $rc, expected to see: $expected)"
    sed 's/^/    /' <<<"$out" | tail -n 25
  fi
  rm -rf $(sed -n 's/.*files kept in //p' <<<"$out")
done
echo "selftest: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
