/*
 * Turns JSON text into a tree under stricter rules than the library's plain parse, and words the
 * faults that record readers report. parse_json_strict runs the library's SAX parser into a
 * DomBuilder, which grows the tree event by event and stops the parse by returning false; the
 * state it leaves behind then selects the error text. Syntax and depth faults get a line and
 * column worked out from the raw bytes, while a refused duplicate key gets none. read_json_record
 * maps a parsed value onto a record through the caller's setter, with the fault texts built here.
 */
#include "core/strict_json.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"

namespace orvane {

namespace {

constexpr std::string_view kDepthFault = "recursion limit exceeded";
constexpr std::string_view kTrailingFault = "trailing characters";

struct Position {
  size_t line = 1, column = 0;
};

// Line and column (1-based) of the byte before `offset`, as a reader reports the place
// of the last character it looked at.
Position position_of(std::string_view bytes, size_t offset) {
  // The parser counts reaching the end of input as a read, so its position can lie past the last
  // byte.
  offset = std::min(offset, bytes.size());
  Position p;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (bytes[i] == '\n' && i + 1 < offset) {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = offset - line_start;
  return p;
}

// Where nesting first goes deeper than the limit (strings skipped).
size_t depth_fault_offset(std::string_view bytes) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Returns the offset just after the bracket, so that position_of names the bracket itself.
      // With a limit of 128 it is the 129th open one, the same that DomBuilder::open refuses.
      if (++depth > JSON_MAX_DEPTH) return i + 1;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return bytes.size();
}

// The reader's own words without the library's prefix
// ("[json.exception.parse_error.101] parse error at line 1, column 2: ").
std::string library_fault_text(const std::string& what) {
  std::string_view s = what;
  // Messages without a column, such as the library's out_of_range ones, take the other branch and
  // lose only their bracketed id.
  if (size_t p = s.find("column "); p != std::string_view::npos) {
    if (size_t colon = s.find(": ", p); colon != std::string_view::npos) s.remove_prefix(colon + 2);
  } else if (size_t colon = s.find("] "); colon != std::string_view::npos) {
    s.remove_prefix(colon + 2);
  }
  if (s.starts_with("parse error: ")) s.remove_prefix(13);
  // The library quotes the text it last read, which can be part of a key in the file;
  // the error reaches the window and the log, so the quote is left out.
  if (size_t quote = s.find("; last read: "); quote != std::string_view::npos) s = s.substr(0, quote);
  return utf8_lossy(s);
}

// Builds the tree in place: stack_ holds the path of open containers and each value goes into the
// innermost one. Returning false from a handler ends the parse, and the fault fields tell why.
class DomBuilder : public nlohmann::json_sax<Json> {
 public:
  DomBuilder(std::initializer_list<std::string_view> refuse) : refuse_(refuse) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Json& obj = *stack_.back();
    // Only root members are checked, since the stack holds just the root object then. The test has
    // to come before operator[] below, which would create the member.
    if (stack_.size() == 1 && obj.contains(k) &&
        std::find(refuse_.begin(), refuse_.end(), std::string_view(k)) != refuse_.end()) {
      fault_ = fmt::format("duplicate field `{}`", k);
      return false;
    }
    // operator[] of an ordered object keeps an existing member's place: the last value
    // given for a key lands where the key first stood.
    slot_ = &obj[k];
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    error_position_ = position;
    fault_ = library_fault_text(ex.what());
    syntax_ = true;
    return false;
  }

  Json root;
  std::string fault_;
  bool syntax_ = false;
  bool depth_exceeded_ = false;
  size_t error_position_ = 0;

 private:
  Json* place(Json v) {
    // An empty stack means this value is the whole document.
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json container) {
    // Checked before the container is placed, so 128 open containers are allowed and the next one
    // stops the parse. No position is known here; the caller finds it by scanning the bytes again.
    if (static_cast<int>(stack_.size()) >= JSON_MAX_DEPTH) {
      depth_exceeded_ = true;
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<std::string_view> refuse_;
  // Pointers into root. They stay valid because a parent gains no elements while one of its
  // children is still open.
  std::vector<Json*> stack_;
  // The member that the latest key() chose, filled by the next value. A nested object overwrites
  // it, which is harmless because the parent gets a new key() before its next value.
  Json* slot_ = nullptr;
};

// Rust-like float text: shortest round-trip digits, never an exponent, ".0" when whole.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", d);
  std::string sign;
  if (!s.empty() && s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  int exp10 = 0;
  if (size_t e = s.find('e'); e != std::string::npos) {
    exp10 = std::stoi(s.substr(e + 1));
    s.erase(e);
  }
  std::string digits;
  int point = 0;  // digits before the decimal point
  if (size_t dot = s.find('.'); dot != std::string::npos) {
    digits = s.substr(0, dot) + s.substr(dot + 1);
    point = static_cast<int>(dot);
  } else {
    digits = s;
    point = static_cast<int>(s.size());
  }
  // The exponent only shifts the decimal point: "1.5e-07" has digits "15" and point 1 - 7 = -6,
  // which gives "0.00000015"; "1e+21" has point 22, which gives 1, 21 zeros and ".0".
  point += exp10;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, point) + "." + digits.substr(point);
  }
  // Trim leading zeros of the integer part ("00.5" cannot happen, but "0" must stay).
  size_t nz = 0;
  while (nz + 1 < out.size() && out[nz] == '0' && out[nz + 1] != '.') ++nz;
  return sign + out.substr(nz);
}

}  // namespace

Result<Json, std::string> parse_json_strict(std::string_view bytes,
                                            std::initializer_list<std::string_view> refuse_duplicate_root_keys) {
  DomBuilder builder(refuse_duplicate_root_keys);
  bool ok = false;
  try {
    // The last two arguments demand that the input ends after the document and reject comments.
    ok = Json::sax_parse(bytes.begin(), bytes.end(), &builder, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return fail(library_fault_text(e.what()));
  }
  if (ok) return std::move(builder.root);
  // Tested apart from syntax_ because a handler that returns false ends the parse without a
  // parse_error call.
  if (builder.depth_exceeded_) {
    Position p = position_of(bytes, depth_fault_offset(bytes));
    return fail(fmt::format("{} at line {} column {}", kDepthFault, p.line, p.column));
  }
  if (builder.syntax_) {
    Position p = position_of(bytes, builder.error_position_);
    std::string fault = builder.fault_;
    if (fault.find("; expected end of input") != std::string::npos) fault = std::string(kTrailingFault);
    return fail(fmt::format("{} at line {} column {}", fault, p.line, p.column));
  }
  // What remains is a root key refused by key(), reported without a position.
  return fail(builder.fault_);
}

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    // Never the text itself: a key where a record belongs would end up in the window and the log.
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unknown value";
  }
}

std::string invalid_type_text(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}
std::string invalid_value_text(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_json_value(value), expected);
}
std::string invalid_length_text(size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string missing_field_text(std::string_view field) { return fmt::format("missing field `{}`", field); }

// Setters run in input order before the check for required fields, so some fields may already be
// stored when this fails. Entries of shape.required must be valid indexes into shape.fields.
Status<std::string> read_json_record(const Json& v, const JsonRecordShape& shape,
                                     const std::function<Status<std::string>(size_t, const Json&)>& set) {
  const size_t n = shape.fields.size();
  if (v.is_object()) {
    std::vector<bool> seen(n, false);
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto f = std::find(shape.fields.begin(), shape.fields.end(), std::string_view(it.key()));
      if (f == shape.fields.end()) continue;
      size_t i = static_cast<size_t>(f - shape.fields.begin());
      // Presence is what counts: a required key given as null is seen, and its setter decides
      // whether null is acceptable.
      seen[i] = true;
      ORVANE_TRY(set(i, it.value()));
    }
    for (size_t i : shape.required)
      if (!seen[i]) return fail(missing_field_text(shape.fields[i]));
    return {};
  }
  if (v.is_array()) {
    size_t given = std::min(v.size(), n);
    for (size_t i = 0; i < given; ++i) ORVANE_TRY(set(i, v[i]));
    // The length reported is the index of the first listed required field that is absent, not the
    // array's size: with 3 fields, 0 and 2 required, a one-element array gives "invalid length 2".
    for (size_t i : shape.required)
      if (i >= given)
        return fail(invalid_length_text(i, fmt::format("{} with {} elements", shape.type_name, n)));
    // Surplus elements are reported only after the first n have gone through the setter.
    if (v.size() > n) return fail(invalid_length_text(v.size(), "fewer elements in array"));
    return {};
  }
  return fail(invalid_type_text(v, shape.type_name));
}

Result<std::optional<std::string>, std::string> read_optional_string(const Json& v) {
  // An empty string is not null and comes back as a present, empty value.
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return fail(invalid_type_text(v, "a string"));
  return std::optional<std::string>{v.get<std::string>()};
}

}  // namespace orvane
