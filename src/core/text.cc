/*
 * Walks byte strings one UTF-8 sequence at a time. valid_sequence_at judges the bytes at an
 * offset, and the lossy decoder, the validity check and the forward half of the trim advance by
 * the length it returns. decode_at checks nothing itself, so the trim calls it only on a sequence
 * that has passed. Counting and taking the last characters look only at continuation bits and so
 * depend on valid input. Returned views point into the caller's bytes.
 */
#include "core/text.h"

#include <cstdint>

namespace orvane {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at s[i], or 0 with `bad` set to the length of the
// maximal invalid prefix (always at least 1) that one U+FFFD replaces.
size_t valid_sequence_at(std::string_view s, size_t i, size_t& bad) {
  // Past the end this gives -1, below every lower bound, so a truncated sequence fails at its
  // first missing byte: E4 B8 alone gives bad = 2. The offset i itself must lie inside s, because
  // a first byte of -1 would count as ASCII.
  auto byte = [&](size_t k) -> int { return i + k < s.size() ? static_cast<uint8_t>(s[i + k]) : -1; };
  int b0 = byte(0);
  if (b0 < 0x80) return 1;
  size_t need;
  // These bounds apply to the second byte only. E0 and F0 raise lo to refuse overlong forms, and
  // F4 lowers hi to stop at U+10FFFF. ED A0 80 fails at k = 1, so bad is 1 and the two remaining
  // bytes are judged afresh, three replacements in all.
  int lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (size_t k = 1; k < need; ++k) {
    int b = byte(k);
    int l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      bad = k;
      return 0;
    }
  }
  return need;
}

// Start of the scalar value that ends just before `end` in valid UTF-8.
size_t previous_start(std::string_view s, size_t end) {
  // end must be above 0, or the subtraction wraps around.
  size_t i = end - 1;
  while (i > 0 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

uint32_t decode_at(std::string_view s, size_t i, size_t len) {
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_unicode_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    size_t n = valid_sequence_at(bytes, i, bad);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) { return first_invalid_utf8(bytes) == std::string_view::npos; }

size_t first_invalid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    size_t n = valid_sequence_at(bytes, i, bad);
    if (!n) return i;
    i += n;
  }
  return std::string_view::npos;
}

std::string_view trim_unicode(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t bad = 0;
    size_t n = valid_sequence_at(text, begin, bad);
    if (!n || !is_unicode_space(decode_at(text, begin, n))) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = previous_start(text, end);
    // In invalid text the step back can pass what the front loop removed: for a space followed by
    // a lone 80, begin is 1 but start is 0.
    if (start < begin) break;
    size_t bad = 0;
    size_t n = valid_sequence_at(text, start, bad);
    // A length other than end - start means stray continuation bytes follow the sequence, so
    // trimming stops there and keeps them.
    if (n != end - start || !is_unicode_space(decode_at(text, start, n))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

size_t utf8_length(std::string_view text) {
  size_t count = 0;
  for (char c : text)
    if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++count;
  return count;
}

std::string_view utf8_last_chars(std::string_view text, size_t n) {
  size_t start = text.size();
  for (size_t k = 0; k < n && start > 0; ++k) start = previous_start(text, start);
  return text.substr(start);
}

}  // namespace orvane
