#pragma once
// How the dump hides secrets: the one masking form, the token-like word rule, and the
// redaction of free text (profile lines, configuration lines, setting values) and of
// proxy and other URLs that may carry a user name and password.
#include <cstddef>
#include <string>
#include <string_view>

namespace orvane {

inline constexpr size_t MASK_SHORT_MAX = 11;   // up to this many characters: "***"
inline constexpr size_t MASK_HEAD_MIN = 24;    // from this many on, the first six are shown too
inline constexpr size_t MASK_HEAD_CHARS = 6;
inline constexpr size_t MASK_TAIL_CHARS = 4;
inline constexpr std::string_view MASK_SHORT = "***";
inline constexpr std::string_view MASK_ELLIPSIS = "\u2026";
inline constexpr size_t TOKEN_WORD_MIN_BYTES = 20;

// Characters are Unicode scalar values. Up to 11: "***"; 12 to 23: "…" and the last four;
// from 24: the first six, "…" and the last four. A short secret never shows more than
// its last four characters.
std::string mask_secret(std::string_view value);

// At least 20 bytes, and a well-known token prefix or at least 20 ASCII letters and digits
// with a digit and a letter among them.
bool is_token_like_word(std::string_view word);

// A name under which a value is a secret: holds TOKEN, KEY, SECRET, PASS, CREDENTIAL or AUTH
// (ASCII letters compared without case), "env_key" (which names a variable) excepted.
bool is_secret_name(std::string_view name);

// A name that holds "PROXY" (ASCII letters compared without case).
bool is_proxy_name(std::string_view name);

// A proxy value with everything up to its last "@" replaced: "{scheme}://***@{rest}", or
// "***@{rest}" without a scheme (curl takes user:pass@host:3128 as it is). A value without
// "@" is returned unchanged.
std::string redact_proxy_url(std::string_view value);

// Free text with its secrets masked: token-like words, the value after a secret-marked
// name ("NAME=value", "NAME = \"value\"", "Name: value", "\"NAME\": value", "\"NAME\" = value",
// fish's "set -gx NAME value"; a scheme word that starts it, or a lone true or false, stays),
// the word after "Bearer", "Basic" or "token", the password of "-u user:password" and the
// user information of URLs. A word that is a URL is kept (only its user information goes)
// unless `urls_as_words`.
std::string redact_text(std::string_view text, bool urls_as_words = false);

// A profile line with every token-like word (URLs included) and every assigned secret masked.
std::string mask_profile_line(std::string_view line);

// A URL-ish value (a base URL, a home folder) with URL user information and secret query
// values masked; a value without "://" is returned unchanged.
std::string redact_url_value(std::string_view value);

}  // namespace orvane
