#pragma once
// Checks for a TomlDocument against toml++'s own reading, used by the tests and the fuzz
// target; each returns the first difference found, or an empty text.
//
// compare_with_tree: every key toml++ sees (outside arrays) must be found with the same
// kind, the same decoded string or integer and the same set of child keys.
#include <set>
#include <vector>
#include <string>
#include <toml++/toml.h>

#include "toml/toml_document.h"

namespace orvane::toml_check {

inline std::string show(const TomlPath& p) {
  std::string s;
  for (const auto& k : p) s += "[" + k + "]";
  return s.empty() ? "(root)" : s;
}

inline std::string compare_node(const TomlDocument& doc, const toml::node& node, const TomlPath& path,
                                bool in_inline) {
  TomlKind k = doc.kind(path);
  auto bad = [&](const std::string& what) { return show(path) + ": " + what; };
  switch (node.type()) {
    case toml::node_type::string:
      if (k != TomlKind::String) return bad("expected a string");
      if (doc.get_string(path) != node.as_string()->get()) return bad("string value differs");
      return {};
    case toml::node_type::integer:
      if (k != TomlKind::Integer) return bad("expected an integer");
      if (doc.get_integer(path) != node.as_integer()->get()) return bad("integer value differs");
      return {};
    case toml::node_type::floating_point:
      return k == TomlKind::Float ? std::string() : bad("expected a float");
    case toml::node_type::boolean:
      if (k != TomlKind::Boolean) return bad("expected a boolean");
      return doc.get_boolean(path) == node.as_boolean()->get() ? std::string() : bad("boolean differs");
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return k == TomlKind::DateTime ? std::string() : bad("expected a date-time");
    case toml::node_type::array:
      return k == TomlKind::Array || k == TomlKind::ArrayOfTables ? std::string() : bad("expected an array");
    case toml::node_type::table: {
      const toml::table& t = *node.as_table();
      bool inl = in_inline || t.is_inline();
      if (!path.empty()) {
        if (t.is_inline() && k != TomlKind::InlineTable) return bad("expected an inline table");
        if (inl && k != TomlKind::InlineTable && k != TomlKind::Table) return bad("expected a table");
        if (!inl && k != TomlKind::Table) return bad("expected a table");
      }
      std::set<std::string> want, got;
      for (const auto& [key, child] : t) want.insert(std::string(key.str()));
      for (const auto& key : doc.keys(path)) got.insert(key);
      if (want != got) return bad("keys differ");
      for (const auto& [key, child] : t) {
        TomlPath sub = path;
        sub.emplace_back(key.str());
        if (auto e = compare_node(doc, child, sub, inl); !e.empty()) return e;
      }
      return {};
    }
    default:
      return {};
  }
}

inline std::string compare_with_tree(const TomlDocument& doc, std::string_view text) {
  toml::table tree;
  try {
    tree = toml::parse(text);
  } catch (const std::exception& e) {
    return std::string("toml++ rejects the text: ") + e.what();
  }
  return compare_node(doc, tree, {}, false);
}

// The edited document renders a valid text that parses back into the same reading.
inline std::string check_edited(const TomlDocument& edited, const std::string& what) {
  std::string out = edited.render();
  auto valid = validate_toml(out);
  if (!valid.ok()) return what + " made invalid TOML: " + valid.error().message + "\n" + out;
  auto again = TomlDocument::parse(out);
  if (!again.ok()) return what + ": the edited text does not parse again: " + again.error().message;
  if (again->render() != out) return what + ": the edited text does not render back";
  if (auto diff = compare_with_tree(edited, out); !diff.empty()) return what + ": " + diff;
  return {};
}

// Removes, sets and adds under each table and key of `doc` (up to max_paths of them),
// one edit at a time; every result must be valid and read as toml++ reads it.
inline std::string check_edits(const TomlDocument& doc, size_t max_paths) {
  std::vector<TomlPath> paths = doc.tables();
  for (const auto& k : doc.keys({})) paths.push_back({k});
  for (const auto& t : doc.tables())
    for (const auto& k : doc.keys(t)) {
      TomlPath p = t;
      p.push_back(k);
      paths.push_back(p);
    }
  if (paths.size() > max_paths) paths.resize(max_paths);
  for (const auto& p : paths) {
    {
      TomlDocument d = doc;
      if (!d.remove(p) && doc.contains(p)) return "could not remove " + show(p);
      if (d.contains(p)) return show(p) + " still there after remove";
      if (auto e = check_edited(d, "remove " + show(p)); !e.empty()) return e;
    }
    {
      TomlDocument d = doc;
      if (d.set_value(p, "\"v\"").ok()) {
        if (d.get_string(p) != "v") return "set " + show(p) + " not read back";
        if (auto e = check_edited(d, "set " + show(p)); !e.empty()) return e;
      }
    }
    {
      TomlDocument d = doc;
      TomlPath q = p;
      q.push_back("new_key");
      if (d.set_value(q, "1").ok()) {
        if (d.get_integer(q) != 1) return "new key " + show(q) + " not read back";
        if (auto e = check_edited(d, "new key " + show(q)); !e.empty()) return e;
      }
    }
  }
  TomlDocument d = doc;
  if (d.insert_value({"new_top"}, "[1]", TomlPlacement::start()).ok())
    if (auto e = check_edited(d, "insert at the start"); !e.empty()) return e;
  return {};
}

}  // namespace orvane::toml_check
