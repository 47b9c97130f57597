#pragma once
// Reading command arguments out of the page's argument object. The texts mimic the
// shell's own argument error, so the page sees one shape for every decoding failure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_file.h"
#include "core/result.h"

namespace orvane {

// One element of `conflicts` as the page sends it back: the four string keys of an
// environment conflict, or an array of the four texts in the same order.
struct EnvConflictArg {
  std::string var_name;
  std::string var_value;
  std::string source_type;
  std::string source_path;
  bool operator==(const EnvConflictArg&) const = default;
};

// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
// The reason for a required key that is absent.
std::string missing_key_reason(std::string_view command, std::string_view key);

// Converters of one present value; the error is the reason text.
[[nodiscard]] Result<std::string, std::string> decode_string(const Json& value);
[[nodiscard]] Result<bool, std::string> decode_bool(const Json& value);
// null reads as absent.
[[nodiscard]] Result<std::optional<std::string>, std::string> decode_optional_string(const Json& value);
// An array of integers 0 to 255.
[[nodiscard]] Result<std::vector<uint8_t>, std::string> decode_bytes(const Json& value);
[[nodiscard]] Result<std::vector<std::string>, std::string> decode_string_list(const Json& value);
[[nodiscard]] Result<std::vector<EnvConflictArg>, std::string> decode_env_conflicts(const Json& value);

}  // namespace orvane
