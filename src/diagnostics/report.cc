/*
 * Builds the dump's text one line at a time. Text given to line() is repaired to valid UTF-8,
 * masked, escaped and appended with its line feed. section() runs its callback on a separate
 * Report that shares the held keys, then appends that body as it stands, because its lines have
 * already been through line(). An exception from the callback ends that section only.
 */
#include "diagnostics/report.h"

#include <exception>

#include <fmt/format.h>

#include "core/text.h"
#include "diagnostics/masking.h"

namespace orvane {

namespace {

constexpr std::string_view kSectionTitle = "=== {} ===";
constexpr std::string_view kSectionFailed = "(section failed: {})";
constexpr std::string_view kUnknownFailure = "unknown error";

}  // namespace

std::string escape_line_text(std::string_view raw) {
  std::string text = utf8_lossy(raw);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\t' || (c >= 0x20 && c != 0x7F && c < 0x80)) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x80) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 controls (U+0080..U+009F), NEL among them.
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 end a line in some viewers.
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void Report::line(std::string_view text) {
  static const std::vector<std::string> kNoneHeld;
  // Masking runs before escaping, so it judges the text as given and not the backslash sequences
  // that escaping adds.
  text_ += escape_line_text(mask_held_secrets(utf8_lossy(text), held_ ? *held_ : kNoneHeld));
  text_ += '\n';
}

void Report::section(std::string_view title, const std::function<void(Report&)>& build) {
  line(fmt::format(fmt::runtime(kSectionTitle), title));
  Report body;
  body.held_ = held_;
  std::string failure;
  bool failed = false;
  try {
    build(body);
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
  } catch (...) {
    failed = true;
    failure = std::string(kUnknownFailure);
  }
  text_ += body.text_;
  // The exception's text takes the same path as any other line, so a key or a line feed in it is
  // masked or escaped.
  if (failed) line(fmt::format(fmt::runtime(kSectionFailed), failure));
  empty_line();
}

}  // namespace orvane
