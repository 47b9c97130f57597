#pragma once
// The shell's updater: "plugin:updater|check" fetches the update manifest and offers a newer
// version; "plugin:updater|download_and_install" downloads that version's package, checks its
// minisign signature against the configured key and only then unpacks it over the running
// executable. Restarting is the process plugin's.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "core/result.h"
#include "http/client.h"
#include "shell/update_manifest.h"

namespace orvane {

struct UpdaterSettings {
  std::string endpoint;         // the manifest's https URL, fixed in the build
  std::string pubkey;           // base64 of the minisign public-key file
  std::string running_version;  // what the manifest's version is compared with
  std::filesystem::path executable;  // the file to replace; empty: the running executable
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds manifest_timeout{std::chrono::seconds(30)};
  // A download that receives nothing for this long has stalled and ends.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds download_timeout{std::chrono::minutes(15)};
  size_t max_manifest_bytes = 1u << 20;
  size_t max_package_bytes = 256u << 20;
};

// The release signs each package with a trusted comment that names its version: the word
// "orvane" directly followed by the version as the manifest writes it ("orvane 2.0.3", more
// words may follow). The signature binds the comment to the package, so an older, validly
// signed package cannot be offered under a newer version.
inline constexpr std::string_view UPDATE_COMMENT_WORD = "orvane";
// Whether the trusted comment names `version` in that form (whole words: "orvane 2.0.10"
// does not name 2.0.1).
bool trusted_comment_names(std::string_view comment, std::string_view version);

// Checks the package's signature, and that its trusted comment names `version`, and only
// then unpacks its executable and puts it in place of `executable`. On any failure
// `executable` is left as it was.
[[nodiscard]] Status<std::string> install_package(std::string_view package, std::string_view signature_base64,
                                                  std::string_view pubkey_base64, std::string_view version,
                                                  const std::filesystem::path& executable);

// The answer of a check that found an update.
Json update_offer_json(const UpdateOffer& offer, std::string_view running_version);

class Updater {
 public:
  // `client` may be null: one is made at the first network use.
  explicit Updater(UpdaterSettings settings, std::shared_ptr<const http::Client> client = nullptr);

  // The newer version the manifest offers, or nullopt. A found offer is kept for the install;
  // a later check that finds nothing keeps it.
  [[nodiscard]] Result<std::optional<UpdateOffer>, std::string> check();
  // Installs the offer kept by the last check (`version`, when given, must be its version).
  [[nodiscard]] Status<std::string> download_and_install(std::optional<std::string> version);

  const UpdaterSettings& settings() const { return settings_; }

 private:
  Result<std::shared_ptr<const http::Client>, std::string> client();
  Result<std::string, std::string> download(const std::string& url);

  UpdaterSettings settings_;
  std::mutex mu_;
  std::shared_ptr<const http::Client> client_;
  std::optional<UpdateOffer> offer_;
  bool installing_ = false;
};

// The two page commands, run on the async runtime and answered through `respond`.
void answer_update_check(std::shared_ptr<Updater> updater, Responder respond);
void answer_update_install(std::shared_ptr<Updater> updater, const Json& args, Responder respond);

}  // namespace orvane
