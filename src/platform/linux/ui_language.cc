/*
 * Turns the locale variables of the environment into an ordered list of language tags without
 * duplicates. Entries of LANGUAGE come first, then the first non-empty one of LC_ALL, LC_MESSAGES
 * and LANG. The list is never empty, and the check for Chinese relies on that when it takes the
 * front tag.
 */
#include "platform/ui_language.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

namespace orvane::platform {

namespace {

constexpr std::string_view kEnglish = "en";

// "zh_CN.UTF-8@latin" -> "zh-CN"; "C", "POSIX" and "" -> "en".
std::string locale_to_tag(std::string_view locale) {
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return std::string(kEnglish);
  std::string tag(locale);
  std::replace(tag.begin(), tag.end(), '_', '-');
  return tag;
}

std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

}  // namespace

std::vector<std::string> preferred_ui_languages() {
  std::vector<std::string> out;
  auto add = [&](std::string tag) {
    if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(std::move(tag));
  };
  std::string_view language = env("LANGUAGE");
  while (!language.empty()) {
    size_t colon = language.find(':');
    std::string_view entry = language.substr(0, colon);
    // Empty entries are skipped here because locale_to_tag would turn them into "en": "de::fr"
    // gives de and fr.
    if (!entry.empty()) add(locale_to_tag(entry));
    if (colon == std::string_view::npos) break;
    language.remove_prefix(colon + 1);
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string_view v = env(name);
    if (!v.empty()) {
      add(locale_to_tag(v));
      // Only one of the three counts: with LC_ALL=de_DE, a LANG=fr_FR adds nothing.
      break;
    }
  }
  if (out.empty()) out.emplace_back(kEnglish);
  return out;
}

}  // namespace orvane::platform

namespace orvane {

// Tags come in any letter case (LANG=ZH_TW.UTF-8); only ASCII letters can spell "zh".
bool prefers_chinese_ui() {
  std::string first = platform::preferred_ui_languages().front();
  // The cast to unsigned char is required, as std::tolower is undefined for negative values other
  // than EOF.
  for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return first.starts_with("zh");
}

}  // namespace orvane
