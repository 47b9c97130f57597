#include "core/json_file.h"

#include "core/atomic_file.h"

namespace orvane {

std::string to_pretty_json(const Json& value) {
  std::string out = value.dump(2, ' ', false, Json::error_handler_t::replace);
  out.push_back('\n');
  return out;
}

Status<> write_json_file(const std::filesystem::path& path, const Json& value) {
  return atomic_write(path, to_pretty_json(value));
}

}  // namespace orvane
