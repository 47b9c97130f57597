#pragma once
// A file with more than one name (a hard link kept by a dotfiles manager) is one file: a
// rewrite by rename would leave the other names holding the old content. Such a file is
// rewritten where it is, so every name, its owner, group, ACL and extended attributes stay.
// A rewrite in place is not atomic by itself, so it is guarded: the original waits, synced,
// in a recovery folder until the new content is synced, a failure puts it back at once, and
// a process killed meanwhile leaves the copy for restore_in_place_leftovers.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Whether a rewrite of this regular file must happen in place: it has another name.
inline bool has_other_names(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink > 1; }

struct InPlaceWrite {
  // Where the original's copy waits while the file is rewritten (a folder of the data folder,
  // made 0700 when missing). Required: without it nothing is written (EINVAL).
  std::filesystem::path recovery_folder;
  // The file's mode once the new content is in; nullopt keeps it.
  std::optional<unsigned> mode;
};

// Replaces the content of the regular file at `path` (no link followed) with `bytes`: the
// inode stays. The space is reserved first (fallocate to the larger of the two sizes), the
// mode set after the content; on any failure the original content and mode are put back.
// Every name therefore reads the whole old or the whole new content. 0, or the errno of the
// step that failed (EINVAL: not a regular file, or no recovery folder).
[[nodiscard]] int overwrite_in_place(const std::filesystem::path& path, std::string_view bytes,
                                     const InPlaceWrite& how);

// What restore_in_place_leftovers did with one copy left by a killed writer.
struct InPlaceLeftover {
  std::filesystem::path file;  // the file the copy was for
  int err = 0;                 // 0: put back (or no longer needed); else why it stays
};

// Puts back the original of every in-place rewrite whose writer no longer runs (killed
// between the first change to the file and its end), then drops the copy. A file that is
// gone, or whose name now holds another file, is left alone and its copy dropped. A copy
// whose restore fails stays for the next call.
std::vector<InPlaceLeftover> restore_in_place_leftovers(const std::filesystem::path& recovery_folder);

// The names of the extended attributes of the file at `path` (no link followed), ACLs
// included ("system.posix_acl_access"); empty where the file system keeps none.
[[nodiscard]] std::vector<std::string> extended_attribute_names(const std::filesystem::path& path);

// Copies the extended attributes `names` of the file at `from` (no link followed) to the
// open file `to_fd`: 0, or the errno of the first that could not be copied.
[[nodiscard]] int copy_extended_attributes(const std::filesystem::path& from, const std::vector<std::string>& names,
                                           int to_fd);

}  // namespace orvane
