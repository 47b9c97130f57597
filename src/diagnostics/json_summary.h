#pragma once
// The redacted summary of a tool's JSON settings file, and the one-line presence check.
#include <filesystem>
#include <span>
#include <string_view>

#include "diagnostics/report.h"

namespace orvane {

// Top-level key names, then one line per listed key; secrets masked, a parse failure
// reported as "(invalid JSON in {}: {})" with the strict reader's own text.
void write_json_summary(Report& out, const std::filesystem::path& path, std::string_view bytes,
                        std::span<const std::string_view> keys);

// "{label}: {path} (present)" or "(absent)", following links.
void write_presence_line(std::string_view label, const std::filesystem::path& path, Report& out);

}  // namespace orvane
