#include "tests/support/real_tools.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

namespace orvane::test {

std::string shell_quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

int run_shell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string gateway_log_mark(const std::string& check, const std::string& log) {
  std::string out;
  if (FILE* pipe = ::popen((check + " lines '" + log + "'").c_str(), "r")) {
    char buf[64];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out.empty() ? "0" : out;
}

}  // namespace orvane::test
