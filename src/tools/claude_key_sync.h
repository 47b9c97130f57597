#pragma once
// Brings a newly stored Claude key into Claude Code's settings.json while its switch is on.
// Reports nothing back: every failure is one line on standard error, and the key stays
// stored all the same.
#include <filesystem>
#include <string_view>

namespace orvane {

// Takes STATE_LOCK for its whole body. Writes the key (and the recorded base URL) only while
// state.json says Claude Code is on and the live settings.json still points at a gateway; a
// file the user took off the gateway by hand is left alone. Saves nothing to state.json.
void sync_claude_key_if_active(const std::filesystem::path& data_dir, std::string_view key);

// The same body for a caller that already holds STATE_LOCK.
void sync_claude_key_while_locked(const std::filesystem::path& data_dir, std::string_view key);

}  // namespace orvane
