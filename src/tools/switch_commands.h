#pragma once
// The four switches and the drift notice. Each holds STATE_LOCK from before its first read
// until its answer is built: it compares state.json with the tool's live file, works out
// the rewrite, saves the state that records what it replaces as the tool's original, then
// rewrites the tool's files (a failure puts the state back), and answers with what `reply`
// makes of the state as it then stands. Switch-off restores the files first, then saves.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "claude/settings_json.h"
#include "core/json_file.h"
#include "core/result.h"
#include "core/state_file.h"
#include "core/state_lock.h"

namespace orvane {

inline constexpr std::string_view NO_CODEX_KEY = "no_codex_key";
inline constexpr std::string_view NO_CLAUDE_KEY = "no_claude_key";
inline constexpr std::string_view CODEX_NOT_INSTALLED = "codex_not_installed";
inline constexpr std::string_view CLAUDE_NOT_INSTALLED = "claude_not_installed";

// How a switch-on treats the live file and the stored original.
enum class RebuildStrategy {
  Idempotent,            // state and file agree: no tool file rewritten, original untouched
  RebuildKeepingBackup,  // files rewritten, the stored original (or its absence) carried over
  RebuildFreshSnapshot,  // files rewritten, what the rewrite replaced becomes the original
};

// "Idempotent", "RebuildKeepingBackup", "RebuildFreshSnapshot", as the drift line prints them.
std::string_view strategy_name(RebuildStrategy strategy);

// The decision both switch-ons share. `on`: active in state; `has_original`: an original is
// stored; `live`: the tool's own file says it is switched on.
RebuildStrategy choose_strategy(bool on, bool has_original, bool live);

// How state and live file disagree, for the drift line ("no drift", "B (...)", ...).
std::string_view drift_case_label(bool has_original, bool live);

// Builds a command's answer from the state as the command leaves it. Runs while STATE_LOCK
// is still held; its error becomes the command's error although the switch is saved.
using SwitchReply = std::function<Result<Json, std::string>(const AppState&)>;

// The home a switch-on works in. `Current`: the one the switch's record names while the
// switch is on (never a second home beside it), else the environment's. `Resume`: also the
// one recorded on a tool that suspend at exit switched off.
enum class SwitchHome { Current, Resume };

// Errors are a fixed code above or the display text of an AppError. The base URL is passed
// on as given: for Codex to the proxy and the state, for Claude Code into settings.json.
// A rebuild records the home and the files it wrote (their resolved paths and identities).
[[nodiscard]] Result<Json, std::string> deduzi_codex_on(std::string_view base_url, const SwitchReply& reply,
                                                        SwitchHome from = SwitchHome::Current);
[[nodiscard]] Result<Json, std::string> deduzi_claude_on(std::string_view base_url, const SwitchReply& reply,
                                                         SwitchHome from = SwitchHome::Current);
// The switch-ons for a caller that holds STATE_LOCK already, around a check of its own.
[[nodiscard]] Result<Json, std::string> deduzi_codex_on_locked(const StateLockGuard& held, std::string_view base_url,
                                                               const SwitchReply& reply, SwitchHome from);
[[nodiscard]] Result<Json, std::string> deduzi_claude_on_locked(const StateLockGuard& held, std::string_view base_url,
                                                                const SwitchReply& reply, SwitchHome from);

// Undo a switch in `home` (its recorded home): each file is restored where the switch wrote
// it; where the user has since pointed a link at another file, that file gets no original
// of the one the switch wrote, only the managed parts stripped if it holds them.
[[nodiscard]] Status<> restore_codex_switch(const std::filesystem::path& home, const CodexToolState& tool);
[[nodiscard]] Status<> restore_claude_switch(const std::filesystem::path& home, const ClaudeToolState& tool);
// The switch-off body of a tool that is on, in `home` (its recorded home): its files put back,
// the image skill removed with Codex's, and its state reset. On failure the tool stays on in
// `state` with its original. Neither saves `state` nor touches resume_on_launch.
[[nodiscard]] Status<> take_codex_off(AppState& state, const std::filesystem::path& home);
[[nodiscard]] Status<> take_claude_off(AppState& state, const std::filesystem::path& home);
// A switch-off that `leaving` records on a tool (cut short by a kill or a state.json that
// could not be saved) carried out now, in `state` only (not saved): the files put back by
// their own values, the tool off; one the exit step left keeps its home and its place in
// resume_on_launch, any other leaves that list. False when the tool has no such record; on
// failure the tool stays as it was.
[[nodiscard]] Result<bool> finish_leaving_codex(AppState& state);
[[nodiscard]] Result<bool> finish_leaving_claude(AppState& state);
// What a Claude switch wrote into settings.json (its URL, the key held now), by which a
// put-back tells its own members from the user's; none for a record without its URL.
std::optional<ClaudeWritten> claude_written(const ClaudeToolState& tool);
// A tool that is off in state is left alone, whatever its files say. A tool that is on is
// first recorded as leaving (nothing is changed when that cannot be saved), then its files
// put back, then saved as off. Either way the tool
// leaves resume_on_launch: the user's switch-off wins over an earlier suspend.
[[nodiscard]] Result<Json, std::string> deduzi_codex_off(const SwitchReply& reply);
[[nodiscard]] Result<Json, std::string> deduzi_claude_off(const SwitchReply& reply);
// Empties drift_recovered_tools; an empty list is not saved again.
[[nodiscard]] Result<Json, std::string> dismiss_drift_notice(const SwitchReply& reply);

// A fresh snapshot that replaces an older original keeps the user's top-level `model` of that
// older original (or has none when it had none). Only the recorded snapshot changes; failures
// are logged and leave the snapshot as taken.
void carry_prior_model_forward(CodexOriginals& snapshot, const CodexOriginals& prior);

// A fresh snapshot that lacks a file the older original held keeps the older one, so that
// switch-off does not delete the user's file: config.toml when the live one was deleted,
// auth.json when the live one still holds only the placeholder (it is not seeded twice).
void keep_prior_files(CodexOriginals& snapshot, const CodexOriginals& prior, bool auth_is_placeholder);

// Removes every entry equal to `tool` (case-sensitive), keeping the others in order.
void clear_drift_entry(AppState& state, std::string_view tool);
// Drops the reason given for `tool` in the drift notice, if any.
void forget_drift_reason(AppState& state, std::string_view tool);
// Empties the drift notice (its tools and their reasons); true when there was one.
bool clear_drift_notice(AppState& state);

}  // namespace orvane
