// Any bytes either fail to read or give a state whose canonical form reads back as the
// same state and renders to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  auto doc = read_state_document(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  std::string canonical = state_text(doc->state);
  auto again = read_state_document(canonical);
  if (!again || again->older || !(again->state == doc->state)) std::abort();
  if (state_text(again->state) != canonical) std::abort();
  return 0;
}
