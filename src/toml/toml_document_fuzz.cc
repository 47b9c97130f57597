// libFuzzer target: any text either fails to parse with a one-line error, or parses into
// a document that renders back byte for byte, reads as toml++ reads it, and stays valid
// TOML after removing or setting any of its keys and tables.
//
//   CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DORVANE_FUZZ=ON -DORVANE_BUILD_TESTS=OFF
//   ninja -C build-fuzz toml_document_fuzz
//   mkdir corpus && cp src/toml/testdata/valid/* corpus/
//   build-fuzz/src/toml/toml_document_fuzz -dict=src/toml/testdata/toml.dict -max_len=2048 corpus
#include <cstdio>
#include <cstdlib>

#include "toml/toml_document.h"
#include "toml/toml_tree_check.h"

namespace {

using orvane::TomlDocument;

[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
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

  if (auto e = orvane::toml_check::check_edits(*doc, 24); !e.empty()) broken("edit", e + "\n--- input:\n" + std::string(text));
  return 0;
}
