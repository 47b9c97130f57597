// libFuzzer target: any text either fails to parse with a one-line error, or parses into
// a document that renders back byte for byte, reads as toml++ reads it, and stays valid
// TOML after removing or setting any of its keys and tables.
#include <cstdio>
#include <cstdlib>

#include "toml/toml_document.h"
#include "toml/toml_tree_check.h"

namespace {

using orvane::TomlDocument;
using orvane::TomlPath;

[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void expect_valid_edit(const TomlDocument& edited, const char* what) {
  std::string out = edited.render();
  auto valid = orvane::validate_toml(out);
  if (!valid.ok()) broken(what, out + "\n-> " + valid.error().message);
  auto again = TomlDocument::parse(out);
  if (!again.ok()) broken("edited text does not parse again", out + "\n-> " + again.error().message);
  if (again->render() != out) broken("edited text does not render back", out);
  auto diff = orvane::toml_check::compare_with_tree(edited, out);
  if (!diff.empty()) broken("edited document reads wrong", out + "\n-> " + diff);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = TomlDocument::parse(text);
  if (!doc.ok()) {
    const std::string& msg = doc.error().message;
    if (msg.empty() || msg.find('\n') != std::string::npos) broken("bad error text", msg);
    if (orvane::validate_toml(text).ok()) broken("valid text refused", msg);
    return 0;
  }
  if (doc->render() != text) broken("render differs", text);
  if (auto diff = orvane::toml_check::compare_with_tree(*doc, text); !diff.empty()) broken("reads wrong", diff);

  std::vector<TomlPath> paths = doc->tables();
  for (const auto& k : doc->keys({})) paths.push_back({k});
  for (const auto& t : doc->tables())
    for (const auto& k : doc->keys(t)) {
      TomlPath p = t;
      p.push_back(k);
      paths.push_back(p);
    }
  if (paths.size() > 24) paths.resize(24);
  for (const auto& p : paths) {
    {
      TomlDocument d = *doc;
      if (!d.remove(p) && doc->contains(p)) broken("could not remove", text);
      if (d.contains(p)) broken("still there after remove", text);
      expect_valid_edit(d, "remove made invalid TOML");
    }
    {
      TomlDocument d = *doc;
      if (d.set_value(p, "\"v\"").ok()) {
        if (d.get_string(p) != "v") broken("set value not read back", d.render());
        expect_valid_edit(d, "set made invalid TOML");
      }
    }
    {
      TomlDocument d = *doc;
      TomlPath q = p;
      q.push_back("fuzz_new");
      if (d.set_value(q, "1").ok()) {
        if (d.get_integer(q) != 1) broken("new key not read back", d.render());
        expect_valid_edit(d, "new key made invalid TOML");
      }
    }
  }
  {
    TomlDocument d = *doc;
    if (d.insert_value({"fuzz_top"}, "[1]", orvane::TomlPlacement::start()).ok())
      expect_valid_edit(d, "insert at start made invalid TOML");
  }
  return 0;
}
