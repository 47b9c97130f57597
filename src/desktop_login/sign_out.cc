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

constexpr std::string_view LOG_NOT_WITHDRAWN =
    "sign_out: stopped, but its record could not be taken back; the next start finishes it: {}";

// Whether the sign-out changes anything that a kill halfway could leave half done: a tool to
// take off, a key, the account e-mail. (One that cannot tell counts as having some.)
bool has_work(const AppState& state, const std::filesystem::path& dir) {
  if (state.codex.active || state.claude.active) return true;
  auto key = load_any_key();
  if (!key || *key) return true;
  auto prefs = read_preferences(dir / PREFERENCES_FILE);
  return prefs && *prefs && (*prefs)->account_email;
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
  // So would a sign-out mark that cannot be written, or a preferences lock that cannot be taken.
  if (auto ready = check_sign_out_mark(*dir); !ready) return failure(ready);
  if (auto ready = check_forget_account_email(*dir); !ready) return failure(ready);
  // What it is about to do, saved before anything is changed: a sign-out cut short is
  // finished by the next start. When it cannot be saved, nothing is changed.
  const bool recorded = has_work(*state, *dir);
  if (recorded) {
    state->signing_out = true;
    if (state->codex.active) state->codex.leaving = std::string(LEAVING_SIGN_OUT);
    if (state->claude.active) state->claude.leaving = std::string(LEAVING_SIGN_OUT);
    if (auto saved = save_state(state_file, *state); !saved) return failure(saved);
  }
  // A sign-out that stops before the keys go is not to be finished by a later start: the user
  // is still signed in, with the tool that stopped it on as it was.
  auto withdraw = [&]<class E>(const E& error) {
    if (recorded) {
      state->signing_out = false;
      if (state->codex.active) state->codex.leaving.reset();
      if (state->claude.active) state->claude.leaving.reset();
      if (auto saved = save_state(state_file, *state); !saved) log_line(fmt::format(LOG_NOT_WITHDRAWN, saved.error().display()));
    }
    return failure(error);
  };

  // The switch-off bodies, for each tool that is on; a failed restore leaves that tool on with
  // its original. A file that no longer parses stops the sign-out there, for the user to mend;
  // one whose write failed (a full or read-only disk) does not keep the keys: they still go,
  // and the answer names the file that still points at the gateway. Such a tool keeps its
  // record of the sign-out: the exit step and the next start take it off, never switch it on.
  std::string still_on;
  auto stop = [&](const AppError& e) {
    if (e.kind != AppError::Kind::Io) return true;
    still_on += (still_on.empty() ? "" : "; ") + e.display();
    return false;
  };
  if (state->codex.active) {
    auto home = codex_switch_home(state->codex.switched);
    if (!home) return withdraw(home);
    if (auto off = take_codex_off(*state, *home); !off) {
      if (stop(off.error())) return withdraw(off);
    } else if (auto saved = save_state(state_file, *state); !saved) {
      return failure(saved);
    }
  }
  if (state->claude.active) {
    auto home = claude_switch_home(state->claude.switched);
    if (!home) return withdraw(home);
    if (auto off = take_claude_off(*state, *home); !off) {
      if (stop(off.error())) return withdraw(off);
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
  if (recorded) {
    state->signing_out = false;
    if (auto saved = save_state(state_file, *state); !saved) return failure(saved);
  }
  if (!still_on.empty()) return fail(fmt::format(STILL_SWITCHED, still_on));
  return reply(*state);
}

}  // namespace orvane
