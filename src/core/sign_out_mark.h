#pragma once
// The sign-out mark: a file in the data folder that every sign-out, in any process, rewrites
// with a new random value. Work begun on the account's behalf before a sign-out (a pasted key's
// check, a sign-in) takes the mark when it begins and compares it again before it stores
// anything. Both reads and the sign-out's write happen under STATE_LOCK, whose file lock is
// shared by every process on the data folder, so the comparison and the writes after it come
// wholly before or wholly after any sign-out, whichever process runs it.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvane {

// The rejection of work whose sign-in or key check began before a sign-out.
inline constexpr std::string_view SIGNED_OUT = "signed_out";

// The mark as it stands; where there is none yet a new one is written. The caller holds
// StateLockGuard.
[[nodiscard]] Result<std::string> read_sign_out_mark(const std::filesystem::path& data_dir);
// The mark when work begins: takes StateLockGuard for the read. The error is the AppError's text.
[[nodiscard]] Result<std::string, std::string> sign_out_mark_now();
// What would stop mark_sign_out (a folder at its name, a mark that cannot be read, a data
// folder that cannot be written), found before sign-out changes anything.
[[nodiscard]] Status<> check_sign_out_mark(const std::filesystem::path& data_dir);
// A new mark, written by sign-out under StateLockGuard once it goes on to delete the keys.
[[nodiscard]] Status<> mark_sign_out(const std::filesystem::path& data_dir);

}  // namespace orvane
