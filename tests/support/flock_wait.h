#pragma once
// Whether a process waits for another's flock: what a test that holds a lock file waits for.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace orvane::test {

// Whether process `pid` (any of its threads) is waiting for the flock on `file`: a "->" line of
// /proc/locks.
inline bool waits_for_lock(pid_t pid, const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(st.st_ino);
  for (std::string line; std::getline(locks, line);) {
    std::istringstream in(line);
    std::string id, arrow, kind, mode, access, who, where;
    in >> id >> arrow >> kind >> mode >> access >> who >> where;
    if (arrow != "->" || kind != "FLOCK") continue;
    if (who == std::to_string(pid) && where.size() > inode.size() &&
        where.compare(where.size() - inode.size(), inode.size(), inode) == 0)
      return true;
  }
  return false;
}

}  // namespace orvane::test
