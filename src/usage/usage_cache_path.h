#pragma once
// Where a vendor's usage answer is cached; a new key for that vendor drops the file.
#include <filesystem>
#include <string>

#include "core/key_store.h"

namespace orvane {

// data_dir / "usage.cache.{vendor}.json".
inline std::filesystem::path usage_cache_path(const std::filesystem::path& data_dir, Vendor vendor) {
  return data_dir / ("usage.cache." + std::string(vendor_name(vendor)) + ".json");
}

}  // namespace orvane
