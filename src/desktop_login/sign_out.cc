#include "desktop_login/sign_out.h"

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/data_dir.h"
#include "core/key_store.h"
#include "core/log_line.h"
#include "core/preferences.h"
#include "core/state_file.h"
#include "core/state_lock.h"
#include "desktop_login/pending_login.h"
#include "tools/tool_paths.h"
#include "core/sign_out_mark.h"

namespace orvane {

namespace {

constexpr std::string_view LOG_PREFERENCES_UNPARSED =
    "sign_out: preferences.json does not parse; it is left as it is and counts as no preferences: {}";

constexpr std::string_view STILL_SWITCHED =
    "signed out, but a tool's file still points at the gateway and stays switched on until switch-off can "
    "write it: {}";

template <class T>
Unexpected<std::string> failure(const Result<T>& r) {
  return fail(r.error().display());
}

}  // namespace

Result<Json, std::string> sign_out(const SwitchReply& reply) {
  StateLockGuard lock;
  if (auto held = lock.held(); !held) return failure(held);
  auto dir = data_dir();
  if (!dir) return failure(dir);
  const auto state_file = *dir / STATE_FILE;
  auto state = load_state(state_file);
  if (!state) return failure(state);
  // A preferences.json that cannot be read at all (a FIFO, a device, no permission) would stop
  // the sign-out at its end: found now, before anything is restored or a key deleted.
  if (auto readable = read_file_optional(*dir / PREFERENCES_FILE); !readable) return failure(readable);
  // So would a sign-out mark that cannot be written.
  if (auto ready = check_sign_out_mark(*dir); !ready) return failure(ready);

  // The switch-off bodies, for each tool that is on; a failed restore leaves that tool on with
  // its original. A file that no longer parses stops the sign-out there, for the user to mend;
  // one whose write failed (a full or read-only disk) does not keep the keys: they still go,
  // and the answer names the file that still points at the gateway.
  std::string still_on;
  auto stop = [&](const AppError& e) {
    if (e.kind != AppError::Kind::Io) return true;
    still_on += (still_on.empty() ? "" : "; ") + e.display();
    return false;
  };
  if (state->codex.active) {
    auto home = codex_switch_home(state->codex.switched);
    if (!home) return failure(home);
    if (auto off = take_codex_off(*state, *home); !off) {
      if (stop(off.error())) return failure(off);
    } else if (auto saved = save_state(state_file, *state); !saved) {
      return failure(saved);
    }
  }
  if (state->claude.active) {
    auto home = claude_switch_home(state->claude.switched);
    if (!home) return failure(home);
    if (auto off = take_claude_off(*state, *home); !off) {
      if (stop(off.error())) return failure(off);
    } else if (auto saved = save_state(state_file, *state); !saved) {
      return failure(saved);
    }
  }
  // Signed out, no tool is to come back on at the next start, nor a failure to be told of it.
  bool changed = clear_drift_notice(*state);
  for (const std::string& name : state->resume_on_launch) {
    if (name == TOOL_CODEX && !state->codex.active) state->codex.switched.reset();
    if (name == TOOL_CLAUDE && !state->claude.active) state->claude.switched.reset();
  }
  changed = !state->resume_on_launch.empty() || changed;
  state->resume_on_launch.clear();
  if (changed) {
    if (auto saved = save_state(state_file, *state); !saved) return failure(saved);
  }

  // Before the keys go: work begun before this sign-out, in any process, then stores nothing.
  if (auto marked = mark_sign_out(*dir); !marked) return failure(marked);
  if (auto deleted = delete_keys(); !deleted) return failure(deleted);
  forget_interrupted_writes(*dir);  // no kept original of a file that held a key stays
  clear_pending_login();
  if (auto forgotten = forget_account_email(*dir); !forgotten) {
    // A file that does not parse is no preferences: never written over, the sign-out stands.
    if (forgotten.error().kind != AppError::Kind::Json) return failure(forgotten);
    log_line(fmt::format(LOG_PREFERENCES_UNPARSED, forgotten.error().display()));
  }
  if (!still_on.empty()) return fail(fmt::format(STILL_SWITCHED, still_on));
  return reply(*state);
}

}  // namespace orvane
