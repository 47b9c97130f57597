#pragma once
// Per-user data protection for the key files: a secretbox envelope under a master key
// held by the Secret Service (or a 0600 file where none answers).
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvane::platform {

// The file in the master-key folder that holds the master key where no Secret Service answers.
inline constexpr std::string_view MASTER_KEY_FILE = ".master-key";

// True when bytes begin with the envelope's header.
bool is_protected_blob(std::string_view bytes);

// The envelope for the plain bytes; the error is the system's message. The master key
// comes from the Secret Service, else from MASTER_KEY_FILE in `master_key_folder`
// (created on first use). The envelope records which of the two protected it.
// A damaged master-key file (a file of another size, a folder, a FIFO, a link to nothing) is an
// error naming it, unless `replace_damaged_master_key` says that nothing protected under it
// is kept any more: it is then replaced with a new key, with one line on standard error.
[[nodiscard]] Result<std::string, std::string> protect_data(std::string_view plain,
                                                            const std::filesystem::path& master_key_folder,
                                                            bool replace_damaged_master_key = false);
[[nodiscard]] Result<std::string, std::string> unprotect_data(std::string_view blob,
                                                              const std::filesystem::path& master_key_folder);

}  // namespace orvane::platform
