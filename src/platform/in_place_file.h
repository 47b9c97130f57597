#pragma once
// A file with more than one name (a hard link kept by a dotfiles manager) is one file: a
// rewrite by rename would leave the other names holding the old content. Such a file is
// rewritten where it is, so every name, its mode and its owner stay.
#include <sys/stat.h>

#include <filesystem>
#include <string_view>

namespace orvane {

// Whether a rewrite of this regular file must happen in place: it has another name.
inline bool has_other_names(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink > 1; }

// Replaces the content of the regular file at `path` (no link followed) with `bytes` and
// syncs it: the inode stays. Not atomic: a reader may see a part, so the caller saves what a
// restore needs before. 0, or the errno of the step that failed (EINVAL: not a regular file).
[[nodiscard]] int overwrite_in_place(const std::filesystem::path& path, std::string_view bytes);

}  // namespace orvane
