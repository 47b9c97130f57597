#pragma once
// The dump's text: lines that end in one line feed, sections framed by "=== {} ===" and
// an empty line. Every line is made safe on the way in: text that is not UTF-8 becomes
// U+FFFD and control characters are escaped, so a file name or value holding a line
// feed cannot forge a line of its own, and every credential-shaped run and every key the
// application holds is masked, whatever section wrote it.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// "\n" -> "\\n", ESC -> "\\x1b", U+2028 -> "\\u2028"; a tab stays (it cannot break a line).
std::string escape_line_text(std::string_view text);

class Report {
 public:
  Report() = default;
  // `held`: the keys the application stores, masked wherever they appear.
  explicit Report(std::vector<std::string> held)
      : held_(std::make_shared<const std::vector<std::string>>(std::move(held))) {}

  void line(std::string_view text);
  void empty_line() { text_ += '\n'; }
  // A section: the title, what `build` writes, the empty line. When `build` throws, the
  // lines it wrote stay and one "(section failed: {})" line follows them.
  void section(std::string_view title, const std::function<void(Report&)>& build);
  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
  std::shared_ptr<const std::vector<std::string>> held_;
};

}  // namespace orvane
