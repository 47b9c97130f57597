#pragma once
// The switches across starts and exits: the start-up reconcile of state.json with the tools'
// files, resume of the tools that the last exit switched off, the port migration, the
// removal of the older image-skill folder, and suspend at exit. None of them returns
// anything or stops the start or the exit: failures are lines on standard error.
#include <chrono>
#include <filesystem>
#include <string_view>

#include "core/state_file.h"

namespace orvane {

// How long resume keeps retrying a Codex switch-on whose proxy port is still held (by the
// process that a restart replaces, while it ends), and how long it waits between tries.
inline constexpr std::chrono::milliseconds RESUME_BIND_RETRY_FOR{5000};
inline constexpr std::chrono::milliseconds RESUME_BIND_RETRY_EVERY{200};

// Brings state.json and the tools' files back into agreement: restarts the proxy for a
// Codex switch still in force, records a switch whose managed configuration vanished in
// drift_recovered_tools, and strips a managed Codex configuration left while off. A tool
// whose home or file cannot be read is left as it is, originals kept, with one line.
// Temporary files left by killed writers in the data folder and both homes are cleared.
void boot_reconcile();

// Switches the tools listed in resume_on_launch on again with the effective base URL, in
// list order, then empties the list (also after a failed switch-on).
void resume_tools_on_launch();

// Rewrites a managed config.toml that points at another local port or is in an older
// shape, through Codex switch-on with the recorded base URL (the original is kept).
void migrate_proxy_port();

// Removes the older "orvane-image" skill folder from both tool homes.
void remove_legacy_image_skills();

// Switches every active tool off, restoring its files, and lists the ones restored in
// resume_on_launch ("codex" before "claude"); a tool whose restore fails stays on. What it is
// about to do is saved first (the tools stay on when that fails), so that an exit cut short
// is finished by the next start's reconcile, and resumed. A switch-off or a sign-out cut
// short is finished here instead, and not resumed.
void suspend_tools_on_exit();

// The rest of a sign-out that `state.signing_out` records (cut short by a kill): both tools
// off by their own values, nothing to resume, then the mark, the keys and the account e-mail,
// and the record cleared, in `state` (saved before the keys go, else not saved). The caller
// holds STATE_LOCK. True when `state` changed.
bool finish_sign_out(AppState& state, const std::filesystem::path& data_dir);

}  // namespace orvane
