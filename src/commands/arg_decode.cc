/*
 * Turns one JSON value at a time into a typed argument, or into the text that says why it does not
 * fit. The converters check the JSON type first and stop at the first mismatch, so a caller gets
 * either the complete value or one reason. The list converters hand their elements to the element
 * converters and pass an error on unchanged, which is why a bad element is reported without its
 * position. The command name is not known to the converters; invalid_args_text puts it and the key
 * in front of their reason.
 */
#include "commands/arg_decode.h"

#include <fmt/format.h>

#include "core/strict_json.h"

namespace orvane {

namespace {

// These phrases follow "expected" in the reason, as in "invalid type: null, expected a string", so
// changing one changes what the page receives.
constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectBool = "a boolean";
constexpr std::string_view kExpectSequence = "a sequence";
constexpr std::string_view kExpectByte = "u8";
constexpr std::string_view kExpectEnvConflict = "struct EnvConflict";
constexpr size_t kEnvConflictFields = 4;
// Field keys of an environment conflict, in declaration order.
constexpr std::string_view kEnvConflictKeys[kEnvConflictFields] = {"varName", "varValue", "sourceType",
                                                                   "sourcePath"};

Result<EnvConflictArg, std::string> decode_env_conflict(const Json& value) {
  // An optional for each field tells a key that never came from one holding an empty text, which
  // is accepted.
  std::optional<std::string> fields[kEnvConflictFields];
  if (value.is_object()) {
    // Fields are read in the object's own order; a mistyped one stops at once, a
    // missing one is noticed only at the end.
    for (const auto& [key, field] : value.items()) {
      for (size_t i = 0; i < kEnvConflictFields; ++i) {
        // A key outside the list matches no slot and is dropped whatever its value, so extra keys
        // do no harm.
        if (key != kEnvConflictKeys[i]) continue;
        auto text = decode_string(field);
        if (!text) return fail(std::move(text).error());
        fields[i] = std::move(*text);
      }
    }
    // The first gap in declaration order is named: `{}` gives varName, even though all four are
    // missing.
    for (size_t i = 0; i < kEnvConflictFields; ++i)
      if (!fields[i]) return fail(missing_field_text(kEnvConflictKeys[i]));
  } else if (value.is_array()) {
    // Elements are decoded before a short array is noticed: `["A", 1]` fails on the integer, while
    // `["A", "b", "registry"]` gets to i = 3 and reports length 3.
    for (size_t i = 0; i < kEnvConflictFields; ++i) {
      if (i >= value.size())
        return fail(invalid_length_text(i, fmt::format("{} with {} elements", kExpectEnvConflict, kEnvConflictFields)));
      auto text = decode_string(value[i]);
      if (!text) return fail(std::move(text).error());
      fields[i] = std::move(*text);
    }
    if (value.size() > kEnvConflictFields)
      return fail(invalid_length_text(value.size(), "fewer elements in array"));
  } else {
    return fail(invalid_type_text(value, kExpectEnvConflict));
  }
  // Both branches above return unless all four slots are filled, so these dereferences need no
  // check.
  return EnvConflictArg{std::move(*fields[0]), std::move(*fields[1]), std::move(*fields[2]),
                        std::move(*fields[3])};
}

}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

Result<std::string, std::string> decode_string(const Json& value) {
  if (!value.is_string()) return fail(invalid_type_text(value, kExpectString));
  return value.get<std::string>();
}

Result<bool, std::string> decode_bool(const Json& value) {
  if (!value.is_boolean()) return fail(invalid_type_text(value, kExpectBool));
  return value.get<bool>();
}

Result<std::optional<std::string>, std::string> decode_optional_string(const Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto text = decode_string(value);
  if (!text) return fail(std::move(text).error());
  return std::optional<std::string>(std::move(*text));
}

Result<std::vector<uint8_t>, std::string> decode_bytes(const Json& value) {
  if (!value.is_array()) return fail(invalid_type_text(value, kExpectSequence));
  std::vector<uint8_t> bytes;
  bytes.reserve(value.size());
  for (const Json& element : value) {
    // is_number_integer also holds for unsigned numbers, so this narrower test comes first and
    // reads the full unsigned range. 256 fails here and -1 in the signed branch, both as a wrong
    // value; 1.0 reaches the last branch and fails as a wrong type, although it is whole.
    if (element.is_number_unsigned()) {
      uint64_t n = element.get<uint64_t>();
      if (n > 255) return fail(invalid_value_text(element, kExpectByte));
      bytes.push_back(static_cast<uint8_t>(n));
    } else if (element.is_number_integer()) {
      int64_t n = element.get<int64_t>();
      if (n < 0 || n > 255) return fail(invalid_value_text(element, kExpectByte));
      bytes.push_back(static_cast<uint8_t>(n));
    } else {
      return fail(invalid_type_text(element, kExpectByte));
    }
  }
  return bytes;
}

Result<std::vector<std::string>, std::string> decode_string_list(const Json& value) {
  if (!value.is_array()) return fail(invalid_type_text(value, kExpectSequence));
  std::vector<std::string> list;
  list.reserve(value.size());
  for (const Json& element : value) {
    auto text = decode_string(element);
    if (!text) return fail(std::move(text).error());
    list.push_back(std::move(*text));
  }
  return list;
}

Result<std::vector<EnvConflictArg>, std::string> decode_env_conflicts(const Json& value) {
  if (!value.is_array()) return fail(invalid_type_text(value, kExpectSequence));
  std::vector<EnvConflictArg> list;
  list.reserve(value.size());
  for (const Json& element : value) {
    auto conflict = decode_env_conflict(element);
    if (!conflict) return fail(std::move(conflict).error());
    list.push_back(std::move(*conflict));
  }
  return list;
}

}  // namespace orvane
