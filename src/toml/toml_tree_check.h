#pragma once
// Compares what a TomlDocument reads out of its layout with toml++'s own tree of the same
// text: every key toml++ sees (outside arrays) must be found with the same kind, the same
// decoded string or integer and the same set of child keys. Used by the tests and the
// fuzz target; returns the first difference, or an empty text.
#include <set>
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

}  // namespace orvane::toml_check
