#pragma once
// Shell steps of the real-tool tests, which drive tests/e2e's scripts.
#include <filesystem>
#include <string>

namespace orvane::test {

// A path in single quotes for a shell command line.
std::string shell_quoted(const std::filesystem::path& p);
// Runs a shell command; its exit code, or -1 when it did not exit normally.
int run_shell(const std::string& command);
// The gateway log is appended to across runs: the line count that marks where this run begins.
std::string gateway_log_mark(const std::string& check, const std::string& log);

}  // namespace orvane::test
