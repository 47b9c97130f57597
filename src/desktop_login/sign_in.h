#pragma once
// Desktop sign-in through the portal: login_start asks for a new sign-in and keeps it in
// PendingLogin, login_poll asks about it until the portal answers, and an approval stores one
// key per vendor and the account's e-mail. No timer here: the page drives the polling.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_file.h"
#include "core/key_store.h"
#include "core/result.h"
#include "desktop_login/pending_login.h"
#include "http/client.h"

namespace orvane {

inline constexpr std::chrono::seconds PORTAL_TIMEOUT_SECS{20};
// The start and poll answers are a few hundred bytes; a longer answer is not read on.
inline constexpr size_t PORTAL_MAX_BODY = 1024 * 1024;
inline constexpr std::string_view PORTAL_BASE_ENV = "ORVANE_PORTAL_BASE";
inline constexpr std::string_view PORTAL_BYPASS_ENV = "ORVANE_PORTAL_BYPASS";
inline constexpr std::string_view PORTAL_BYPASS_HEADER = "x-vercel-protection-bypass";
inline constexpr std::string_view LOGIN_START_PATH = "/api/desktop-auth/start";
inline constexpr std::string_view LOGIN_POLL_PATH = "/api/desktop-auth/poll";

// The portal's reply to the start request.
struct StartResponse {
  std::string login_id;
  std::string poll_secret;
  std::string user_code;
  uint64_t expires_in = 0;
  uint64_t interval = 0;
};

// The vendor-name-to-key pairs of an approval, in the portal's order.
using ApprovalKeys = std::vector<std::pair<std::string, std::string>>;

struct PollResponse {
  enum class Status { Pending, Expired, Approved };
  Status status = Status::Pending;
  std::optional<std::string> email;  // Approved only
  ApprovalKeys keys;                 // Approved only
};

// What login_start answers.
struct LoginStartView {
  std::string user_code;
  std::string connect_url;
  uint64_t expires_in = 0;
  uint64_t interval = 0;
};

// What login_poll answers: "pending", "expired", or "approved" with the e-mail and the
// vendors whose keys were stored (claude before codex).
struct LoginPollView {
  PollResponse::Status status = PollResponse::Status::Expired;
  std::optional<std::string> email;
  std::vector<Vendor> vendors;
};

// ORVANE_PORTAL_BASE when it holds anything but white space (unchanged), else the built-in
// portal, less every trailing "/".
std::string portal_base_url();
// A POST to the portal base followed by `path`, with the bypass header when
// ORVANE_PORTAL_BYPASS is set and not empty. Not sent; the caller adds the body.
http::Request portal_post(std::string_view path);
// "timeout" for a time-out, else "network_unreachable".
std::string transport_error_code(const http::Error& error);
// "zh" and "en" pass; anything else is "en".
std::string_view login_locale(std::string_view locale);
// "{portal}/{locale}/connect?login={id}&code={code}", the values inserted as received.
std::string connect_url(std::string_view portal_base, std::string_view locale, std::string_view login_id,
                        std::string_view user_code);

// The readers of the two replies; the error names what is wrong, never a value.
[[nodiscard]] Result<StartResponse, std::string> decode_start_response(std::string_view body);
[[nodiscard]] Result<PollResponse, std::string> decode_poll_response(std::string_view body);

// The commands. Errors are the rejection texts ("client build: …", "timeout",
// "network_unreachable", "server_error:{status}", "bad_response:…", or an AppError's text).
[[nodiscard]] Result<LoginStartView, std::string> login_start(std::string_view locale);
[[nodiscard]] Result<LoginPollView, std::string> login_poll();
// login_cancel's body: forgets the sign-in in progress (an approval already under way is
// still stored).
void login_cancel();

// Stores an approval: for claude, then codex, a key that is not blank after trimming is saved
// and that vendor's usage cache dropped, unless it holds a control character (left out, with
// one line on standard error that does not show it); a new Claude key reaches Claude Code's settings while
// its switch is on; the e-mail goes into preferences.json (removed when there is none). When
// keys were offered and every one is left out, nothing is written and the error is a
// "bad_response:" text. Runs
// under STATE_LOCK, so that it comes wholly before or wholly after a sign-out; when a sign-out
// (in any process) ran since the ticket's sign-in began, nothing is stored and the result is
// none, which login_poll answers with SIGNED_OUT.
[[nodiscard]] Result<std::optional<std::vector<Vendor>>, std::string> store_approved_login(
    const ApprovalKeys& keys, const std::optional<std::string>& email, const PendingTicket& ticket);

Json login_start_view_to_json(const LoginStartView& view);
Json login_poll_view_to_json(const LoginPollView& view);

}  // namespace orvane
