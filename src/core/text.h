#pragma once
// UTF-8 helpers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane {

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// The byte offset of the first invalid UTF-8 sequence, or npos for valid text.
size_t first_invalid_utf8(std::string_view bytes);
// Removes Unicode white space at both ends (not a byte-order mark).
std::string_view trim_unicode(std::string_view text);
// Number of Unicode scalar values of valid UTF-8 text.
size_t utf8_length(std::string_view text);
// The last n scalar values of valid UTF-8 text (all of it when shorter).
std::string_view utf8_last_chars(std::string_view text, size_t n);
// The scalar value of the `len` bytes of valid UTF-8 at byte `i`.
uint32_t decode_at(std::string_view s, size_t i, size_t len);
// Unicode white space (White_Space property).
bool is_unicode_space(uint32_t c);

}  // namespace orvane
