#pragma once
// The update manifest the updater fetches, and the semantic-version order it is judged by.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace orvane {

// The manifest's key for the package of this build.
inline constexpr std::string_view UPDATE_PLATFORM = "linux-x86_64";

// A semantic version with its pre-release identifiers (build metadata is dropped: it has no
// part in the order).
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};
[[nodiscard]] std::optional<Version> parse_version(std::string_view text);
// Below zero, zero or above zero, by semantic-version precedence.
int compare_versions(const Version& a, const Version& b);

// An update offered by a manifest: its version and notes, and the package for this platform.
struct UpdateOffer {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;        // the package, a .tar.gz holding the executable
  std::string signature;  // base64 of the package's .minisig file
};

// Reads a manifest: {"version", "notes", "pub_date", "platforms": {platform: {"url", "signature"}}}.
// nullopt when its version is not newer than `running`; an error when the text is not such a
// manifest, or when a newer version has no package for `platform`.
[[nodiscard]] Result<std::optional<UpdateOffer>, std::string> read_update_manifest(
    std::string_view text, const Version& running, std::string_view platform = UPDATE_PLATFORM);

}  // namespace orvane
