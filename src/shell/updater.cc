/*
 * Fetches the update manifest, remembers the offer it contains, and on request downloads, verifies
 * and installs that package. check() has to find an offer before download_and_install() can do
 * anything, and the two share offer_ under mu_. The answer_ functions post this blocking work to
 * the async runtime and turn the result into a reply. install_package holds the order that matters
 * most: the signature and the version it names are checked before the archive is opened.
 */
#include "shell/updater.h"

#include <boost/asio/post.hpp>

#include <cctype>

#include "commands/async_runtime.h"
#include "shell/executable_replace.h"
#include "shell/minisign.h"
#include "shell/package_archive.h"

namespace orvane {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view NO_OFFER_TEXT = "no update has been found to install";
constexpr std::string_view INSTALL_RUNNING_TEXT = "an update is already being installed";
constexpr std::string_view BAD_KEY_TEXT = "the configured update key is not a minisign public key";
constexpr std::string_view BAD_SIGNATURE_TEXT = "the update package's signature does not verify: ";

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}

bool is_comment_space(char c) { return c == ' ' || c == '\t'; }

std::string http_failure(std::string_view what, const http::Error& e) {
  return std::string(what) + ": " + e.message;
}

}  // namespace

// Walks the comment word by word and looks for UPDATE_COMMENT_WORD directly followed by the
// version. Whole words are compared, so a comment naming 2.0.30 does not match 2.0.3.
bool trusted_comment_names(std::string_view comment, std::string_view version) {
  std::string_view previous;
  while (!comment.empty()) {
    while (!comment.empty() && is_comment_space(comment.front())) comment.remove_prefix(1);
    size_t len = 0;
    while (len < comment.size() && !is_comment_space(comment[len])) ++len;
    std::string_view word = comment.substr(0, len);
    // Trailing blanks produce an empty last word; the empty check keeps it from matching an empty
    // version.
    if (previous == UPDATE_COMMENT_WORD && !word.empty() && word == version) return true;
    previous = word;
    comment.remove_prefix(len);
  }
  return false;
}

// Replaces the executable only after every check has passed; each failure returns before
// replace_executable is reached. Both the key and the signature arrive as base64 of the whole
// minisign file, hence the decoding before parsing.
Status<std::string> install_package(std::string_view package, std::string_view signature_base64,
                                    std::string_view pubkey_base64, std::string_view version,
                                    const std::filesystem::path& executable) {
  std::string key_file, signature_file;
  if (!minisign::base64_decode(pubkey_base64, key_file)) return fail(std::string(BAD_KEY_TEXT));
  auto key = minisign::parse_public_key_file(key_file);
  if (!key) return fail(std::string(BAD_KEY_TEXT));
  if (!minisign::base64_decode(signature_base64, signature_file))
    return fail(std::string(BAD_SIGNATURE_TEXT) + "the manifest's signature is not base64");
  // Nothing is unpacked, let alone written, before the signature holds.
  auto verified = minisign::verify(*key, signature_file, package);
  if (!verified) return fail(std::string(BAD_SIGNATURE_TEXT) + verified.error());
  // A valid signature alone only shows that the key holder signed this package at some time.
  // Requiring the version as well refuses a correctly signed package of another release that is
  // served under this offer.
  if (!trusted_comment_names(verified->trusted_comment, version))
    return fail(std::string(BAD_SIGNATURE_TEXT) + "it was signed for \"" + verified->trusted_comment +
                "\", not for version " + std::string(version));
  auto exe = extract_package_member(package);
  if (!exe) return fail(std::move(exe).error());
  return replace_executable(executable, *exe);
}

// Leaves out the url and the signature: the receiver needs only what it shows, and the install
// uses the offer kept in Updater.
Json update_offer_json(const UpdateOffer& offer, std::string_view running_version) {
  return Json{{"version", offer.version},
              {"current_version", running_version},
              {"notes", offer.notes},
              {"pub_date", offer.pub_date}};
}

Updater::Updater(UpdaterSettings settings, std::shared_ptr<const http::Client> client)
    : settings_(std::move(settings)), client_(std::move(client)) {}

// Creates the client on first use and shares it afterwards. A failed creation is not remembered,
// so the next call tries again. The lock covers only this setup, not the transfers.
Result<std::shared_ptr<const http::Client>, std::string> Updater::client() {
  std::lock_guard lock(mu_);
  if (!client_) {
    http::ClientOptions options;
    options.connect_timeout = settings_.connect_timeout;
    auto made = http::Client::create(options);
    if (!made) return fail(http_failure("cannot set up the download", made.error()));
    client_ = *made;
  }
  return client_;
}

Result<std::optional<UpdateOffer>, std::string> Updater::check() {
  auto running = parse_version(settings_.running_version);
  if (!running) return fail("the running version " + settings_.running_version + " is not a semantic version");
  if (!is_https(settings_.endpoint)) return fail("the update endpoint is not an https address");
  auto c = client();
  if (!c) return fail(std::move(c).error());

  http::Request req;
  req.url = settings_.endpoint;
  req.headers = {{"accept", "application/json"}};
  req.total_timeout = settings_.manifest_timeout;
  // A redirect may not lead elsewhere, let alone off https; an error's body is not waited for.
  req.same_origin_redirects_only = true;
  req.head_only_unless_success = true;
  std::string body;
  int status = 0;
  bool too_big = false;
  http::StreamHandler h;
  // Goes on for any status, so that a refusal can be reported with its number after the stream
  // ends.
  h.on_head = [&](const http::Response& head) {
    status = head.status;
    return true;
  };
  h.on_data = [&](std::string_view piece) {
    body.append(piece);
    // The flag is set before the stream is stopped, so that the error path can tell our own stop
    // from a network failure. The last piece is already in body at that point, so body can exceed
    // the limit by that much.
    too_big = body.size() > settings_.max_manifest_bytes;
    return !too_big;
  };
  if (auto r = (*c)->stream(req, h); !r) {
    if (too_big) return fail(std::string("the update manifest is too large"));
    return fail(http_failure("the update manifest could not be fetched", r.error()));
  }
  if (status != 200) return fail("the update server answered " + std::to_string(status) + " for the manifest");

  auto offer = read_update_manifest(body, *running);
  if (!offer) return fail(std::move(offer).error());
  // The outer value is the Result and the inner one the optional, hence the double dereference
  // when the offer is stored.
  if (*offer) {
    std::lock_guard lock(mu_);
    offer_ = **offer;
  }
  return offer;
}

Result<std::string, std::string> Updater::download(const std::string& url) {
  if (!is_https(url)) return fail("the update package's address " + url + " is not an https address");
  auto c = client();
  if (!c) return fail(std::move(c).error());

  http::Request req;
  req.url = url;
  req.total_timeout = settings_.download_timeout;
  req.same_origin_redirects_only = true;
  req.head_only_unless_success = true;
  std::string body;
  int status = 0;
  bool too_big = false, stalled = false;
  // Starts at the beginning of the request, so waiting for the response head counts towards the
  // stall limit as well.
  Clock::time_point last = Clock::now();
  http::StreamHandler h;
  h.on_head = [&](const http::Response& head) {
    status = head.status;
    last = Clock::now();
    // Any other status stops the transfer, which makes stream() fail; the status is therefore
    // looked at first in the error path below.
    return status == 200;
  };
  h.on_data = [&](std::string_view piece) {
    body.append(piece);
    last = Clock::now();
    too_big = body.size() > settings_.max_package_bytes;
    return !too_big;
  };
  h.still_wanted = [&] {
    // Measures the time since the last head or piece. A slow download that keeps moving is left
    // alone until the separate total timeout.
    stalled = Clock::now() - last > settings_.stall_timeout;
    return !stalled;
  };
  if (auto r = (*c)->stream(req, h); !r) {
    // Status 0 means that no head arrived, so the cause lies elsewhere and one of the later
    // messages applies.
    if (status != 0 && status != 200)
      return fail("the update server answered " + std::to_string(status) + " for the package");
    if (too_big) return fail(std::string("the update package is larger than allowed"));
    if (stalled) return fail(std::string("the update download stalled and was stopped"));
    return fail(http_failure("the update package could not be downloaded", r.error()));
  }
  if (status != 200) return fail("the update server answered " + std::to_string(status) + " for the package");
  return body;
}

// Installs the offer found by check(). A given version must equal the offered text exactly, which
// keeps a user from confirming one version and getting another; without one, the current offer is
// taken.
Status<std::string> Updater::download_and_install(std::optional<std::string> version) {
  UpdateOffer offer;
  {
    std::lock_guard lock(mu_);
    if (installing_) return fail(std::string(INSTALL_RUNNING_TEXT));
    if (!offer_) return fail(std::string(NO_OFFER_TEXT));
    if (version && *version != offer_->version)
      return fail("version " + *version + " is not the update on offer (" + offer_->version + ")");
    // The copy lets the lock go during the download and keeps url, signature and version together
    // even if check() stores a new offer meanwhile. Setting installing_ under the same lock as its
    // test stops two callers from both getting through.
    offer = *offer_;
    installing_ = true;
  }
  // Clears installing_ on every way out, so a failed attempt does not block the next one. offer_
  // survives a failure and can be tried again without a new check.
  struct Done {
    Updater* u;
    ~Done() {
      std::lock_guard lock(u->mu_);
      u->installing_ = false;
    }
  } done{this};

  std::filesystem::path exe = settings_.executable;
  // An empty setting means the program that is running. It is resolved before the download, so a
  // failure here costs no transfer.
  if (exe.empty()) {
    auto running = running_executable();
    if (!running) return fail(std::move(running).error());
    exe = *running;
  }
  auto package = download(offer.url);
  if (!package) return fail(std::move(package).error());
  ORVANE_TRY(install_package(*package, offer.signature, settings_.pubkey, offer.version, exe));
  // Declared after done and so destroyed before it: mu_ is free again by the time the destructor
  // of Done locks it.
  std::lock_guard lock(mu_);
  offer_.reset();  // installed: the next start runs it
  return {};
}

// Replies with true and the offer, true and JSON null when there is nothing newer, or false and
// the error text. The captured shared_ptr keeps the Updater alive until the posted work has
// finished.
void answer_update_check(std::shared_ptr<Updater> updater, Responder respond) {
  boost::asio::post(async_runtime(), [updater = std::move(updater), respond = std::move(respond)] {
    auto r = updater->check();
    if (!r) return respond(false, Json(r.error()));
    respond(true, *r ? update_offer_json(**r, updater->settings().running_version) : Json());
  });
}

// Reads the version before posting, because args is only a reference and may be gone when the work
// runs. A missing version, or one that is not text, leaves the choice to the current offer.
// Success is answered with JSON null.
void answer_update_install(std::shared_ptr<Updater> updater, const Json& args, Responder respond) {
  std::optional<std::string> version;
  if (args.is_object() && args.contains("version") && args["version"].is_string())
    version = args["version"].get<std::string>();
  boost::asio::post(async_runtime(), [updater = std::move(updater), version, respond = std::move(respond)] {
    auto r = updater->download_and_install(version);
    if (!r) return respond(false, Json(r.error()));
    respond(true, Json());
  });
}

}  // namespace orvane
