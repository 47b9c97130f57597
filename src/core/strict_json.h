#pragma once
// A JSON reader that keeps what a record reader needs to be strict: number kinds
// (unsigned, negative, fractional), duplicate keys resolved as the last value at the
// place of the first (or refused for chosen root members), and syntax faults reported
// as "{} at line {} column {}".
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_file.h"
#include "core/result.h"

namespace orvane {

inline constexpr int JSON_MAX_DEPTH = 128;

// Parses one JSON document; only white space may follow it. A root member whose name is
// in `refuse_duplicate_root_keys` and that is given twice fails with "duplicate field `{}`".
[[nodiscard]] Result<Json, std::string> parse_json_strict(
    std::string_view bytes, std::initializer_list<std::string_view> refuse_duplicate_root_keys = {});

// The same, noting every member given twice in its object (at any depth) as the JSON pointer
// of that member ("/data/subscriptions/0/plan_id"), for readers that refuse such members.
[[nodiscard]] Result<Json, std::string> parse_json_strict_noting_duplicates(std::string_view bytes,
                                                                            std::vector<std::string>& duplicates);
// The JSON pointer of member `key` of the value at `pointer`.
std::string json_pointer_child(std::string_view pointer, std::string_view key);

// The description of a value in a type error: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string" (never its text), "sequence", "map".
std::string describe_json_value(const Json& value);
// "invalid type: {}, expected {}".
std::string invalid_type_text(const Json& value, std::string_view expected);
// "invalid value: {}, expected {}".
std::string invalid_value_text(const Json& value, std::string_view expected);
// "invalid length {}, expected {}".
std::string invalid_length_text(size_t length, std::string_view expected);
// "missing field `{}`".
std::string missing_field_text(std::string_view field);

// A record read from an object (by key, unknown keys skipped) or from an array of its
// values in field order, with the faults of the strict reader.
struct JsonRecordShape {
  std::string_view type_name;  // "struct ..."
  std::vector<std::string_view> fields;
  std::vector<size_t> required;  // the fields without a default, by index
};
// `set` stores field i; a required field not given fails with the fault of the form.
[[nodiscard]] Status<std::string> read_json_record(
    const Json& value, const JsonRecordShape& shape,
    const std::function<Status<std::string>(size_t, const Json&)>& set);
// null as nullopt, else a string.
[[nodiscard]] Result<std::optional<std::string>, std::string> read_optional_string(const Json& value);

// Inside a field setter of read_json_record: stores the value read by `expr` into `target`,
// or returns its fault.
#define READ_INTO(target, expr)                  \
  do {                                           \
    auto r_ = (expr);                            \
    if (!r_) return fail(std::move(r_).error()); \
    target = std::move(*r_);                     \
  } while (0)

}  // namespace orvane
