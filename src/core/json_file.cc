/*
 * Turns JSON values into the pretty text form and back, and edits object members while controlling
 * their order. Writing goes from value to text, then through the size check, and only then to the
 * file writer, so a refusal leaves an existing file as it was. Reading keeps a missing file apart
 * from an unreadable or malformed one. With raw values, the tree is walked by hand only along
 * branches that lead to one; the library's dump produces the rest.
 */
#include "core/json_file.h"

#include <algorithm>

#include "core/atomic_file.h"
#include "core/strict_json.h"
#include "platform/bounded_file.h"

namespace orvane {

namespace {

// `replace` writes U+FFFD for invalid UTF-8, where the library's default handler would throw.
std::string pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

// Whether a raw value stands below `pointer`.
bool raw_below(std::string_view pointer, std::span<const RawJsonValue> raw) {
  // The slash test keeps siblings apart: "/ab" starts with "/a" but is not below it, while "/a/0"
  // is.
  for (const RawJsonValue& r : raw)
    if (r.pointer.size() > pointer.size() && r.pointer.starts_with(pointer) && r.pointer[pointer.size()] == '/')
      return true;
  return false;
}

// The same text as dump(2) at this depth, with the raw values in their places.
void write_pretty(std::string& out, const Json& value, size_t depth, std::string& pointer,
                  std::span<const RawJsonValue> raw) {
  // Checked before anything else, so an empty pointer replaces the whole document. If two entries
  // share a pointer, the first wins.
  for (const RawJsonValue& r : raw) {
    if (r.pointer == pointer) {
      out += r.text;
      return;
    }
  }
  // Empty containers go to dump too, since the walk below would put line feeds between their
  // brackets.
  if (!value.is_structured() || value.empty() || !raw_below(pointer, raw)) {
    // A string holds no raw line feed, so every line feed of the dump starts an indented line.
    const std::string text = pretty(value);
    const std::string indent(2 * depth, ' ');
    // The first line gets no indent, as the caller has already written up to it. At depth 1, "[\n
    // 1\n]" becomes "[\n    1\n  ]".
    size_t from = 0;
    for (size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', from)) {
      out.append(text, from, lf + 1 - from);
      out += indent;
      from = lf + 1;
    }
    out.append(text, from);
    return;
  }
  const bool object = value.is_object();
  const std::string inner(2 * (depth + 1), ' ');
  out += object ? "{\n" : "[\n";
  size_t index = 0;
  for (auto it = value.begin(); it != value.end(); ++it, ++index) {
    if (index > 0) out += ",\n";
    out += inner;
    const size_t mark = pointer.size();
    if (object) {
      // The key is dumped as a JSON string to get the same escaping as in the library's own
      // output.
      out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
      out += ": ";
      pointer = json_pointer_child(pointer, it.key());
    } else {
      pointer = json_pointer_child(pointer, std::to_string(index));
    }
    write_pretty(out, *it, depth + 1, pointer, raw);
    // One pointer buffer serves the whole walk; cutting it back to `mark` restores the parent for
    // the next sibling.
    pointer.resize(mark);
  }
  out += '\n';
  out.append(2 * depth, ' ');
  out += object ? '}' : ']';
}

}  // namespace

std::string to_pretty_json(const Json& value) {
  std::string out = value.dump(2, ' ', false, Json::error_handler_t::replace);
  out.push_back('\n');
  return out;
}

std::string to_pretty_json(const Json& value, std::span<const RawJsonValue> raw) {
  std::string out;
  size_t raw_bytes = 0;
  for (const RawJsonValue& r : raw) raw_bytes += r.text.size();
  // Only a starting capacity; the string still grows when the rest needs more than 4096 bytes.
  out.reserve(raw_bytes + 4096);
  std::string pointer;
  write_pretty(out, value, 0, pointer, raw);
  out.push_back('\n');
  return out;
}

Result<std::optional<Json>> read_json_file(const std::filesystem::path& path) {
  auto content = read_file_optional(path);
  if (!content) return std::move(content).error();
  // A missing file is a success holding an empty optional, so callers must test both layers.
  if (!content->has_value()) return std::optional<Json>{};
  auto doc = parse_json_strict(**content);
  if (!doc) return AppError::json(path, doc.error());
  return std::optional<Json>{std::move(*doc)};
}

Status<> check_readable_size(const std::filesystem::path& path, std::string_view text) {
  if (auto reason = too_large_to_read_back(text.size())) return AppError::io(path, *reason);
  return {};
}

namespace {

// The pretty form through `write`, refused before anything is written when it is too large to
// be read back.
template <class Write>
Status<> write_pretty(const std::filesystem::path& path, const Json& value, Write write) {
  const std::string text = to_pretty_json(value);
  ORVANE_TRY(check_readable_size(path, text));
  return write(path, text);
}

}  // namespace

Status<> write_own_json_file(const std::filesystem::path& path, const Json& value) {
  return write_pretty(path, value, [](const auto& p, std::string_view text) { return write_own_file(p, text); });
}

Status<> write_user_json_file(const std::filesystem::path& path, const Json& value) {
  return write_pretty(path, value, [](const auto& p, std::string_view text) { return write_user_file(p, text); });
}

Status<> write_user_json_file(const std::filesystem::path& path, const Json& value, unsigned mode) {
  return write_pretty(path, value,
                      [mode](const auto& p, std::string_view text) { return write_user_file(p, text, mode); });
}

void set_json_member(Json& object, std::string_view name, Json value) {
  // An existing key is assigned where it stands. A null value becomes an object here, but any
  // other non-object makes operator[] throw.
  object[std::string(name)] = std::move(value);
}

void remove_json_member(Json& object, std::string_view name) {
  if (!object.is_object()) return;
  auto& members = object.get_ref<Json::object_t&>();
  auto found = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == name; });
  if (found == members.end()) return;
  auto last = std::prev(members.end());
  // Removing the last member leaves no gap to fill.
  if (found == last) {
    members.erase(found);
    return;
  }
  // The keys are const inside the map, so the object is rebuilt with the last member
  // standing where the removed one was.
  Json::object_t rebuilt;
  // Stops before `last`, whose content goes into the removed slot instead, so it appears once: a,
  // b, c, d without b gives a, d, c.
  for (auto it = members.begin(); it != last; ++it) {
    if (it == found)
      rebuilt.emplace(last->first, std::move(last->second));
    else
      rebuilt.emplace(it->first, std::move(it->second));
  }
  members = std::move(rebuilt);
}

}  // namespace orvane
