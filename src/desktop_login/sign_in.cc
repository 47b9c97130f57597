#include "desktop_login/sign_in.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "core/atomic_file.h"
#include "core/build_config.h"
#include "core/data_dir.h"
#include "core/log_line.h"
#include "core/preferences.h"
#include "core/state_lock.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "tools/claude_key_sync.h"
#include "usage/gateway_client.h"
#include "core/sign_out_mark.h"
#include "usage/usage_cache.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConnectTemplate = "{}/{}/connect?login={}&code={}";
constexpr std::string_view kClientBuild = "client build: ";
constexpr std::string_view kServerError = "server_error:";
constexpr std::string_view kBadResponse = "bad_response:";
constexpr std::string_view kTimeout = "timeout";
constexpr std::string_view kNetworkUnreachable = "network_unreachable";
constexpr std::string_view kEmailNotRecorded =
    "store_approved_login: preferences.json could not be read; the account e-mail was not recorded: {}";

constexpr std::string_view kKeyRefused =
    "store_approved_login: the {} key from the portal holds a control character and was not stored";
constexpr std::string_view kEveryKeyRefused = "every key of the approval holds a control character";

constexpr std::string_view kStatusPending = "pending";
constexpr std::string_view kStatusExpired = "expired";
constexpr std::string_view kStatusApproved = "approved";

std::optional<std::string> env_text(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The kind of a JSON value for an error text; never the value itself, which may be a key.
std::string_view json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unknown value";
  }
}

std::string type_error(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_kind(v), expected);
}

Result<std::string, std::string> text_of(const Json& v) {
  if (!v.is_string()) return fail(type_error(v, "a string"));
  return v.get<std::string>();
}

Result<uint64_t, std::string> u64_of(const Json& v) {
  if (!v.is_number_unsigned()) return fail(type_error(v, "u64"));
  return v.get<uint64_t>();
}

// A member of the object that is given once at most; the strict reader already keeps the
// last of duplicates.
const Json* member(const Json& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// One portal request: the whole body of a 2xx answer, the status of any other (its body
// not read), or the failure of the transfer.
struct PortalAnswer {
  int status = 0;
  std::string body;
};

Result<PortalAnswer, std::string> portal_exchange(const http::Request& request) {
  auto client = http::Client::create();
  if (!client) return fail(std::string(kClientBuild) + client.error().message);
  PortalAnswer answer;
  bool head = false;
  http::StreamHandler handler;
  handler.on_head = [&](const http::Response& r) {
    head = true;
    answer.status = r.status;
    return true;
  };
  handler.on_data = [&](std::string_view piece) {
    answer.body.append(piece);
    return true;
  };
  auto sent = (*client)->stream(request, handler);
  if (!sent && !head) return fail(transport_error_code(sent.error()));
  if (answer.status < 200 || answer.status > 299) return answer;
  if (!sent) return fail(std::string(kBadResponse) + sent.error().message);
  return answer;
}

std::string server_error(int status) { return fmt::format("{}{}", kServerError, status); }

// The key an approval offers for a vendor: its value trimmed, none when absent or blank.
std::optional<std::string_view> offered_key(const ApprovalKeys& keys, Vendor vendor) {
  auto found = std::find_if(keys.begin(), keys.end(), [&](const auto& kv) { return kv.first == vendor_name(vendor); });
  if (found == keys.end()) return std::nullopt;
  std::string_view key = trim_unicode(found->second);
  if (key.empty()) return std::nullopt;
  return key;
}

// An approval that offers keys none of which may be stored is a bad answer, not a sign-in
// without a plan: the rejection text, with one line per refused key, or none.
std::optional<std::string> every_key_refused(const ApprovalKeys& keys) {
  std::vector<Vendor> refused;
  for (Vendor vendor : {Vendor::Claude, Vendor::Codex}) {
    auto key = offered_key(keys, vendor);
    if (!key) continue;
    if (key_is_sendable(*key)) return std::nullopt;
    refused.push_back(vendor);
  }
  if (refused.empty()) return std::nullopt;
  for (Vendor vendor : refused) log_line(fmt::format(kKeyRefused, vendor_name(vendor)));
  return std::string(kBadResponse) + std::string(kEveryKeyRefused);
}

}  // namespace

std::string portal_base_url() {
  std::string base(DEFAULT_PORTAL_BASE_URL);
  if (auto v = env_text(PORTAL_BASE_ENV); v && !trim_unicode(*v).empty()) base = std::move(*v);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

http::Request portal_post(std::string_view path) {
  http::Request r;
  r.method = "POST";
  r.url = portal_base_url() + std::string(path);
  r.total_timeout = PORTAL_TIMEOUT_SECS;
  // The poll carries its secret and the bypass header is one: another origin never sees them,
  // and an error status is answered by its head alone.
  r.same_origin_redirects_only = true;
  r.head_only_unless_success = true;
  r.max_body = PORTAL_MAX_BODY;
  if (auto bypass = env_text(PORTAL_BYPASS_ENV); bypass && !bypass->empty())
    r.headers.push_back({std::string(PORTAL_BYPASS_HEADER), std::move(*bypass), true});
  return r;
}

std::string transport_error_code(const http::Error& error) {
  return std::string(error.kind == http::ErrorKind::Timeout ? kTimeout : kNetworkUnreachable);
}

std::string_view login_locale(std::string_view locale) {
  if (locale == "zh" || locale == "en") return locale;
  return "en";
}

std::string connect_url(std::string_view base, std::string_view locale, std::string_view login_id,
                        std::string_view user_code) {
  return fmt::format(kConnectTemplate, base, locale, login_id, user_code);
}

Result<StartResponse, std::string> decode_start_response(std::string_view body) {
  auto root = parse_json_strict(body);
  if (!root) return fail(std::move(root).error());
  if (!root->is_object()) return fail(type_error(*root, "struct StartResponse"));
  StartResponse r;
  for (std::string_view name : {"login_id", "poll_secret", "user_code", "expires_in", "interval"}) {
    const Json* v = member(*root, name);
    if (!v) return fail(missing_field_text(name));
  }
  auto take_text = [&](std::string_view name, std::string& out) -> Status<std::string> {
    auto t = text_of(*member(*root, name));
    if (!t) return fail(std::move(t).error());
    out = std::move(*t);
    return {};
  };
  auto take_u64 = [&](std::string_view name, uint64_t& out) -> Status<std::string> {
    auto n = u64_of(*member(*root, name));
    if (!n) return fail(std::move(n).error());
    out = *n;
    return {};
  };
  ORVANE_TRY(take_text("login_id", r.login_id));
  ORVANE_TRY(take_text("poll_secret", r.poll_secret));
  ORVANE_TRY(take_text("user_code", r.user_code));
  ORVANE_TRY(take_u64("expires_in", r.expires_in));
  ORVANE_TRY(take_u64("interval", r.interval));
  return r;
}

Result<PollResponse, std::string> decode_poll_response(std::string_view body) {
  auto root = parse_json_strict(body);
  if (!root) return fail(std::move(root).error());
  if (!root->is_object()) return fail(type_error(*root, "internally tagged enum PollResponse"));
  const Json* status = member(*root, "status");
  if (!status) return fail(missing_field_text("status"));
  auto tag = text_of(*status);
  if (!tag) return fail(std::move(tag).error());
  PollResponse r;
  if (*tag == kStatusPending) {
    r.status = PollResponse::Status::Pending;
  } else if (*tag == kStatusExpired) {
    r.status = PollResponse::Status::Expired;
  } else if (*tag == kStatusApproved) {
    r.status = PollResponse::Status::Approved;
    if (const Json* email = member(*root, "email")) {
      auto e = read_optional_string(*email);
      if (!e) return fail(type_error(*email, "a string"));
      r.email = std::move(*e);
    }
    if (const Json* keys = member(*root, "keys")) {
      if (!keys->is_object()) return fail(type_error(*keys, "a map"));
      for (auto it = keys->begin(); it != keys->end(); ++it) {
        auto k = text_of(it.value());
        if (!k) return fail(std::move(k).error());
        r.keys.emplace_back(it.key(), std::move(*k));
      }
    }
  } else {
    return fail(fmt::format("unknown variant, expected one of `{}`, `{}`, `{}`", kStatusPending, kStatusExpired,
                            kStatusApproved));
  }
  return r;
}

Result<LoginStartView, std::string> login_start(std::string_view locale) {
  // Taken before the request: a sign-out from here on, in any process, voids this sign-in.
  auto mark = sign_out_mark_now();
  if (!mark) return fail(std::move(mark).error());
  auto answer = portal_exchange(portal_post(LOGIN_START_PATH));
  if (!answer) return fail(std::move(answer).error());
  if (answer->status < 200 || answer->status > 299) return fail(server_error(answer->status));
  auto start = decode_start_response(answer->body);
  if (!start) return fail(std::string(kBadResponse) + start.error());
  std::string url = connect_url(portal_base_url(), login_locale(locale), start->login_id, start->user_code);
  set_pending_login({start->login_id, start->poll_secret, std::move(*mark)});
  return LoginStartView{std::move(start->user_code), std::move(url), start->expires_in,
                        std::max<uint64_t>(start->interval, 1)};
}

Result<LoginPollView, std::string> login_poll() {
  const LoginPollView expired{PollResponse::Status::Expired, std::nullopt, {}};
  auto ticket = pending_login_ticket();
  if (!ticket) return expired;

  http::Request request = portal_post(LOGIN_POLL_PATH);
  request.headers.push_back({"content-type", "application/json"});
  Json body = Json::object();
  body["login_id"] = ticket->login.login_id;
  body["poll_secret"] = ticket->login.poll_secret;
  request.body = body.dump();
  auto answer = portal_exchange(request);
  if (!answer) return fail(std::move(answer).error());
  if (answer->status == 404) {
    clear_pending_login_if_current(*ticket);
    return expired;
  }
  if (answer->status < 200 || answer->status > 299) return fail(server_error(answer->status));
  auto poll = decode_poll_response(answer->body);
  if (!poll) return fail(std::string(kBadResponse) + poll.error());

  switch (poll->status) {
    case PollResponse::Status::Pending: return LoginPollView{PollResponse::Status::Pending, std::nullopt, {}};
    case PollResponse::Status::Expired: clear_pending_login_if_current(*ticket); return expired;
    case PollResponse::Status::Approved: break;
  }
  // Like an answer that does not decode, the slot stays.
  if (auto refused = every_key_refused(poll->keys)) return fail(std::move(*refused));
  clear_pending_login_if_current(*ticket);
  auto stored = store_approved_login(poll->keys, poll->email, *ticket);
  if (!stored) return fail(std::move(stored).error());
  // Signed out since the sign-in began: the approval is void.
  if (!*stored) return fail(std::string(SIGNED_OUT));
  return LoginPollView{PollResponse::Status::Approved, std::move(poll->email), std::move(**stored)};
}

void login_cancel() { clear_pending_login(); }

Result<std::optional<std::vector<Vendor>>, std::string> store_approved_login(const ApprovalKeys& keys,
                                                                             const std::optional<std::string>& email,
                                                                             const PendingTicket& ticket) {
  // Under STATE_LOCK, as sign-out is: the check below and every write after it come wholly
  // before or wholly after a sign-out, in this process or another.
  StateLockGuard lock;
  if (auto held = lock.held(); !held) return fail(held.error().display());
  auto dir = data_dir();
  if (!dir) return fail(dir.error().display());
  auto mark = read_sign_out_mark(*dir);
  if (!mark) return fail(mark.error().display());
  if (*mark != ticket.login.sign_out_mark) return std::optional<std::vector<Vendor>>{};
  if (auto refused = every_key_refused(keys)) return fail(std::move(*refused));

  std::vector<Vendor> stored;
  std::optional<std::string> claude_key;
  for (Vendor vendor : {Vendor::Claude, Vendor::Codex}) {
    auto offered = offered_key(keys, vendor);
    if (!offered) continue;
    std::string_view key = *offered;
    // The pasted key's rule: no header or settings file may get a control character from it.
    if (!key_is_sendable(key)) {
      log_line(fmt::format(kKeyRefused, vendor_name(vendor)));
      continue;
    }
    auto saved = save_key(vendor, key);
    if (!saved) return fail(saved.error().display());
    (void)remove_file_if_exists(usage_cache_path(*dir, vendor));
    if (vendor == Vendor::Claude) claude_key = std::string(key);
    stored.push_back(vendor);
  }
  if (claude_key) sync_claude_key_while_locked(*dir, *claude_key);

  auto recorded = record_account_email(*dir, email);
  if (!recorded) {
    // An unreadable file is never overwritten; the keys are stored, so the sign-in stands.
    if (!recorded.error().unreadable) return fail(recorded.error().error.display());
    log_line(fmt::format(kEmailNotRecorded, recorded.error().error.display()));
  }
  return std::optional<std::vector<Vendor>>{std::move(stored)};
}

Json login_start_view_to_json(const LoginStartView& view) {
  Json j = Json::object();
  j["user_code"] = view.user_code;
  j["connect_url"] = view.connect_url;
  j["expires_in"] = view.expires_in;
  j["interval"] = view.interval;
  return j;
}

Json login_poll_view_to_json(const LoginPollView& view) {
  Json j = Json::object();
  switch (view.status) {
    case PollResponse::Status::Pending: j["status"] = kStatusPending; return j;
    case PollResponse::Status::Expired: j["status"] = kStatusExpired; return j;
    case PollResponse::Status::Approved: break;
  }
  j["status"] = kStatusApproved;
  j["email"] = view.email ? Json(*view.email) : Json(nullptr);
  Json vendors = Json::array();
  for (Vendor v : view.vendors) vendors.push_back(std::string(vendor_name(v)));
  j["vendors"] = std::move(vendors);
  return j;
}

}  // namespace orvane
