#pragma once
// The file helpers every module writes through: a reader of a target sees either
// the old file or the new one, never a part.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <initializer_list>
#include <vector>

#include "core/result.h"

namespace orvane {

// Temporary files are named this prefix, the writer's process id, "-" and six letters.
inline constexpr std::string_view TEMP_FILE_PREFIX = ".velmora-tmp-";

// Refusal of a write that would have to create a folder through a symbolic link; {} is the
// folder the link leads to.
inline constexpr std::string_view LINK_FOLDER_MISSING = "symbolic link leads to a folder that does not exist: {}";

// Creates the parent folders (0700), writes a temporary file beside the target, syncs it
// and renames it over the target. Temporary files left in that folder by a writer that no
// longer runs are deleted first. New files are created with `mode` (0600 by
// default: state, keys and backups hold secrets); a replaced file keeps its mode. A
// symbolic link is written through: the file it points to is replaced, the link stays. No
// folder is created through a link: see check_write_target.
[[nodiscard]] Status<> atomic_write(const std::filesystem::path& path, std::string_view bytes);
[[nodiscard]] Status<> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                    unsigned mode);

// Writes one of the application's own files (those of its data folder) as atomic_write does,
// but never through a link: the new file is renamed onto the name itself, so a symbolic link
// standing there is replaced and the file it pointed to stays as it was, as do the other names
// of a hard link. The folder it goes in is taken as it is (the data folder may be a link the
// user made); missing folders are made as by create_private_folders. Without `mode` a
// replaced file of ours keeps its mode, anything else gives 0600.
[[nodiscard]] Status<> write_own_file(const std::filesystem::path& path, std::string_view bytes);
[[nodiscard]] Status<> write_own_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// The writer of a user's file (a tool's configuration, the skill files in a tool home), where
// write_own_file is for the application's own files. A symbolic link, or a chain of them, is
// written through to the file it leads to (never a folder made for it: check_write_target).
// A file that has another name (a hard link), or another owner or group than this process,
// is rewritten in place (platform/in_place_file.h), so every name, the owner and the group
// stay; its original waits in the data folder (write_recovery_folder) until the new content
// is synced, and any failure puts it back. Any other file is replaced by atomic_write, its
// ACL and extended attributes carried to the new file (in place where they cannot be).
// Either way each name holds the whole old or the whole new content, and an error names
// `path`. The mode is as atomic_write's: kept, or `mode` where given.
[[nodiscard]] Status<> write_user_file(const std::filesystem::path& path, std::string_view bytes);
[[nodiscard]] Status<> write_user_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// write_user_file of bytes worked out from `as_read`, the file's content when it was read
// (nullopt: there was no file). When the file holds anything else by the time it is written,
// nothing is written and the error is CHANGED_SINCE_READ naming `path`. The in-place rewrite
// compares through its own descriptor just before its first change; a replacement just
// before its rename (a new file only where no file has come meanwhile).
[[nodiscard]] Status<> write_user_file_as_read(const std::filesystem::path& path, std::string_view bytes,
                                               const std::optional<std::string>& as_read,
                                               std::optional<unsigned> mode = std::nullopt);

inline constexpr std::string_view CHANGED_SINCE_READ =
    "changed by another program while the change was worked out; nothing was written, try again";

// The refusal of an in-place rewrite when there is no data folder to keep the original in.
inline constexpr std::string_view NO_RECOVERY_FOLDER = "no data folder to keep the original in while the file is rewritten";
// The lines restore_interrupted_writes leaves in the log; {} is the file, then the reason.
inline constexpr std::string_view LOG_RESTORED = "put back the original of {}, whose rewrite was cut short";
inline constexpr std::string_view LOG_RESTORE_FAILED = "could not put back the original of {}: {}";
inline constexpr std::string_view LOG_RECORD_DROPPED =
    "dropped the original of {} kept while it was rewritten, not put back: {}";
// {} is the record, then the file it is for, then what is wrong with it.
inline constexpr std::string_view LOG_RECORD_UNJUDGED =
    "the recovery record {} (for {}) cannot be judged, so nothing was put back and it stays: {}";
inline constexpr std::string_view LOG_RECORD_DISCARDED =
    "deleted the recovery record {} (for {}) at sign-out without putting it back: it may hold a key";
// Where a record does not name its file (it cannot be read).
inline constexpr std::string_view RECORD_FILE_UNKNOWN = "a file it does not name";

// The folder of the data folder where the original of a file rewritten in place waits.
[[nodiscard]] std::filesystem::path write_recovery_folder(const std::filesystem::path& data_folder);

// Judges every record a writer that no longer runs left in the data folder (platform/in_place_file.h):
// a file still torn by its rewrite gets its original back, a record whose file holds anything
// else is dropped, one that cannot be read or judged stays; each with a log line. The caller
// holds the state lock (StateLockGuard runs it when it takes the lock), so no put-back races
// a switch in another copy. The no-argument form uses data_dir().
void restore_interrupted_writes(const std::filesystem::path& data_folder);
void restore_interrupted_writes();

// For sign-out, under the state lock: the records judged as above, then every one left
// (a put-back that failed, a damaged one) deleted with a line, so that no copy of a file
// that held a key outlives the sign-out.
void forget_interrupted_writes(const std::filesystem::path& data_folder);

// A record still waiting in the data folder (no running writer holds it), for the health
// check and the diagnostic dump: the record, the file it is for, and why it waits.
struct WaitingRecord {
  std::filesystem::path record;
  std::string file;  // RECORD_FILE_UNKNOWN when the record cannot be read
  std::string why;
};
[[nodiscard]] std::vector<WaitingRecord> waiting_recovery_records(const std::filesystem::path& data_folder);

// Where a write to `path` lands: the file a symbolic link points to (through any chain of
// links), so a user's linked dotfile stays a link to their file; `path` itself otherwise.
[[nodiscard]] std::filesystem::path write_target(const std::filesystem::path& path);

// Whether atomic_write could write `path` without creating a folder through a symbolic
// link: a link whose file would land in a folder that does not exist, or a dangling link
// among the folders still to be made, is refused with LINK_FOLDER_MISSING naming the link.
// A user's linked dotfile then never gets a folder made for it in their dotfiles tree.
[[nodiscard]] Status<> check_write_target(const std::filesystem::path& path);

// Creates `folder` and the missing folders above it, each 0700 (the data folder and what is
// in it hold keys); folders that exist keep their mode. A dangling link on the way is
// refused as in check_write_target.
[[nodiscard]] Status<> create_private_folders(const std::filesystem::path& folder);

// Deletes the temporary files in `folder` whose writer no longer runs: a process killed
// between naming its temporary file and renaming it leaves one behind. Never fails.
void remove_temporary_leftovers(const std::filesystem::path& folder);

// The same beside each of `paths` and the file a write to it lands on (write_target), each
// folder once, for a step that looks at the files and may leave them as they are: a writer
// killed before its rename left its new bytes there, a key among them, and nothing else would
// clear them until the next write.
void remove_temporary_leftovers_beside(std::initializer_list<std::filesystem::path> paths);

// The whole file, nullopt when it does not exist. Only a regular file within
// READ_FILE_MAX_BYTES is read: a FIFO, a device or a huge file is an I/O error naming it.
[[nodiscard]] Result<std::optional<std::string>> read_file_optional(const std::filesystem::path& path);

// Deletes a file (never a folder); a missing file is success.
[[nodiscard]] Status<> remove_file_if_exists(const std::filesystem::path& path);

// Deletes the file a write to `path` lands in (write_target): for a symbolic link the file
// it points to, and the link stays as the user made it. For a file that a switch created
// through a user's link, so that undoing it leaves the link and its folder as they were.
[[nodiscard]] Status<> remove_target_if_exists(const std::filesystem::path& path);

}  // namespace orvane
