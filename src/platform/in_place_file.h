#pragma once
// A file with more than one name (a hard link kept by a dotfiles manager) is one file: a
// rewrite by rename would leave the other names holding the old content. Such a file is
// rewritten where it is, so every name, its owner, group, ACL and extended attributes stay.
// A rewrite in place is not atomic by itself, so it is guarded: the original waits, synced,
// in a recovery folder until the new content is synced, a failure puts it back at once, and
// a process killed meanwhile leaves the copy for restore_in_place_leftovers. The copy holds
// the new content too, so that only a torn state of that write is ever put back.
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
  // The content the new bytes were worked out from: when the file holds anything else just
  // before the first change, nothing is written (FILE_CHANGED). nullopt: whatever it holds.
  std::optional<std::string> as_read = std::nullopt;
};

// What overwrite_in_place answers when the file no longer holds InPlaceWrite::as_read, or
// changed between its read and its first write: not an errno.
inline constexpr int FILE_CHANGED = -1;

// Replaces the content of the regular file at `path` (no link followed) with `bytes`: the
// inode stays. The space is reserved first (fallocate to the larger of the two sizes), the
// content read again through the same descriptor just before the first change, the mode set
// after the content; on any failure the original content and mode are put back, as long as
// the file holds nothing but a part of this write. Every name therefore reads the whole old
// or the whole new content. 0, FILE_CHANGED, or the errno of the step that failed (EINVAL:
// not a regular file, or no recovery folder).
[[nodiscard]] int overwrite_in_place(const std::filesystem::path& path, std::string_view bytes,
                                     const InPlaceWrite& how);

// What restore_in_place_leftovers did with one record left by a writer that no longer runs.
struct InPlaceLeftover {
  enum class Outcome {
    Restored,  // the file held a part of the write: the original is back
    Dropped,   // the file holds the whole old or new content, or something else: left as it is
    Failed,    // the file holds a part of the write and could not be put back: the record stays
    Unjudged,  // the record cannot be read or is damaged: it stays, and nothing is written
  };
  std::filesystem::path record;
  std::filesystem::path file;  // the file the record is for; empty when it cannot be read
  Outcome outcome = Outcome::Dropped;
  int err = 0;      // Failed, Unjudged: the errno, or 0 for a damaged record
  std::string why;  // Dropped, Unjudged: what was found
};

// Judges every record in the folder whose writer no longer runs (its lock can be taken: the
// kernel drops a writer's lock when it dies, whatever becomes of its pid). The original is
// put back only while the file still holds a torn state of that one write (each byte the old
// or the new content's, its length between the two); a record whose file holds the whole old
// or new content, another content, another file, a link, a folder or a file that cannot be
// read is dropped. A record that cannot be read or parsed stays (Unjudged), as does one whose
// put-back failed. The caller holds the state lock, which every rewrite of a user's file
// runs under: no put-back races another copy's switch.
std::vector<InPlaceLeftover> restore_in_place_leftovers(const std::filesystem::path& recovery_folder);

// The records in the folder that no running writer holds, without touching any: each
// Unjudged (cannot be read, damaged) or Failed (a whole record still waiting: its put-back
// failed, or no locked step has judged it yet). For the health check and the diagnostic dump.
std::vector<InPlaceLeftover> waiting_in_place_records(const std::filesystem::path& recovery_folder);

// Deletes every record no running writer holds, whatever it is: for sign-out, after the
// records were judged, so that no copy of a file that held a key is left. Returns the ones
// deleted (`why` says they were not put back).
std::vector<InPlaceLeftover> discard_in_place_records(const std::filesystem::path& recovery_folder);

// The names of the extended attributes of the file at `path` (no link followed), ACLs
// included ("system.posix_acl_access"); empty where the file system keeps none.
[[nodiscard]] std::vector<std::string> extended_attribute_names(const std::filesystem::path& path);

// Copies the extended attributes `names` of the file at `from` (no link followed) to the
// open file `to_fd`: 0, or the errno of the first that could not be copied.
[[nodiscard]] int copy_extended_attributes(const std::filesystem::path& from, const std::vector<std::string>& names,
                                           int to_fd);

}  // namespace orvane
