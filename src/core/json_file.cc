#include "core/json_file.h"

#include "core/atomic_file.h"
#include "core/strict_json.h"

namespace orvane {

std::string to_pretty_json(const Json& value) {
  std::string out = value.dump(2, ' ', false, Json::error_handler_t::replace);
  out.push_back('\n');
  return out;
}

Result<std::optional<Json>> read_json_file(const std::filesystem::path& path) {
  auto content = read_file_optional(path);
  if (!content) return std::move(content).error();
  if (!content->has_value()) return std::optional<Json>{};
  auto doc = parse_json_strict(**content);
  if (!doc) return AppError::json(path, doc.error());
  return std::optional<Json>{std::move(*doc)};
}

Status<> write_json_file(const std::filesystem::path& path, const Json& value) {
  return atomic_write(path, to_pretty_json(value));
}

}  // namespace orvane
