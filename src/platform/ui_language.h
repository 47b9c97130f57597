#pragma once
// The user's preferred UI languages, from LANGUAGE, LC_ALL, LC_MESSAGES and LANG.
#include <string>
#include <vector>

namespace orvane::platform {

// BCP 47 tags, first preferred first ("zh-CN", "en-US"); "C", "POSIX" and empty count as "en".
std::vector<std::string> preferred_ui_languages();

}  // namespace orvane::platform

namespace orvane {
// The first preferred UI language starts with "zh", in any letter case.
bool prefers_chinese_ui();
}  // namespace orvane
