#include "proxy/proxy_request.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <ctime>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>

#include "core/ascii.h"
#include "core/log_line.h"
#include "platform/ui_language.h"
#include "proxy/proxy_server.h"
#include "proxy/socket_stream.h"

namespace orvane::proxy {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::string_view LOG_STREAM_ERROR = "proxy: upstream stream error mid-response: ";
constexpr std::string_view STREAM_ERROR = "upstream stream: ";
constexpr std::string_view BEARER = "Bearer ";
// A redirect back into the proxy would be signed and sent again, hop after hop.
constexpr std::string_view MSG_REDIRECT_TO_SELF = "the gateway redirected to this proxy's own address";
constexpr size_t HEADER_LIMIT = 1 << 20;
constexpr size_t READ_BUFFER = 64 * 1024;

constexpr std::string_view HOP_BY_HOP[] = {
    "te", "trailer", "upgrade", "connection", "keep-alive", "content-length", "transfer-encoding",
    "proxy-authenticate", "proxy-authorization",
};

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// IMF-fixdate, written by hand: strftime would follow the process locale. Made once a second
// per thread.
std::string http_date_now() {
  static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t made_at = -1;
  thread_local std::string made;
  std::time_t now = std::time(nullptr);
  if (now == made_at) return made;
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[tm.tm_wday], tm.tm_mday,
                MONTHS[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  made = buf;
  made_at = now;
  return made;
}

// The client has closed its side (or the socket failed): nobody will read the answer.
bool client_gone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// The head is read first; the body then goes to the forwarded request, or is dropped unheld.
using HeadParser = bhttp::request_parser<bhttp::empty_body>;
using Parser = bhttp::request_parser<bhttp::string_body>;

// A body that is read off the wire and dropped.
struct DiscardBody {
  struct value_type {};
  struct reader {
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      return boost::asio::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};
using DiscardParser = bhttp::request_parser<DiscardBody>;

// What of the request head the answers need.
struct RequestInfo {
  unsigned version = 11;
  bool keep_alive = true;
  bool head = false;  // HEAD: the answer names its length but carries no body
  bool expects_continue = false;
};

// An answer of the proxy's own.
bool write_error_answer(SocketStream& stream, const RequestInfo& info, bool keep_alive, const ErrorAnswer& answer) {
  bhttp::response<bhttp::string_body> res{bhttp::int_to_status(answer.status), info.version};
  res.result(answer.status);
  res.set(bhttp::field::date, http_date_now());
  res.body() = answer.body;
  res.keep_alive(keep_alive);
  res.prepare_payload();
  bhttp::response_serializer<bhttp::string_body> sr{res};
  beast::error_code ec;
  if (info.head) {
    bhttp::write_header(stream, sr, ec);
  } else {
    bhttp::write(stream, sr, ec);
  }
  return !ec;
}

// Reads the head, or the rest of the request. The parser throws on a field (header or trailer)
// over 64 KiB, and the body throws when its announced length cannot be reserved; either makes
// the request unreadable like any other parse error, where the throw would end the process.
template <class P>
void read_request(SocketStream& stream, beast::flat_buffer& buffer, P& parser, bool head_only, beast::error_code& ec) {
  try {
    if (head_only) {
      bhttp::read_header(stream, buffer, parser, ec);
    } else {
      bhttp::read(stream, buffer, parser, ec);
    }
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;
  } catch (const std::bad_alloc&) {
    ec = bhttp::error::buffer_overflow;
  }
}

// After an answer to a request whose body was left unread: stop sending, and drop what the
// client still sends for a moment, so that closing does not reset the connection before the
// client has read the answer.
void linger_close(SocketStream& stream) {
  constexpr auto LINGER = std::chrono::seconds(1);
  constexpr size_t LINGER_BYTES = 1 << 20;
  ::shutdown(stream.fd(), SHUT_WR);
  stream.set_read_deadline(std::chrono::steady_clock::now() + LINGER);
  char sink[16 * 1024];
  size_t dropped = 0;
  beast::error_code ec;
  while (dropped < LINGER_BYTES) {
    size_t n = stream.read_some(boost::asio::mutable_buffer(sink, sizeof sink), ec);
    if (ec || n == 0) break;
    dropped += n;
  }
}

// Answers a request that is refused before its body is wanted. A body is dropped without
// being held, up to REFUSED_BODY_LIMIT and within `body_time`; a longer or slower one is left
// unread and the connection closed.
bool refuse(SocketStream& stream, beast::flat_buffer& buffer, HeadParser& head, const RequestInfo& info,
            const ErrorAnswer& answer, std::chrono::milliseconds body_time) {
  if (head.is_done()) return write_error_answer(stream, info, info.keep_alive, answer) && info.keep_alive;
  if (info.expects_continue) {
    // The client waits for our go-ahead before sending the body: answer, then close.
    write_error_answer(stream, info, false, answer);
    return false;
  }
  auto length = head.content_length();
  if (!length || *length <= REFUSED_BODY_LIMIT) {
    DiscardParser discard(std::move(head));
    discard.body_limit(REFUSED_BODY_LIMIT);
    stream.set_read_deadline(std::chrono::steady_clock::now() + body_time);
    beast::error_code ec;
    read_request(stream, buffer, discard, false, ec);
    if (!ec) return write_error_answer(stream, info, info.keep_alive, answer) && info.keep_alive;
    if (ec != bhttp::error::body_limit && ec != boost::asio::error::timed_out) return false;
  }
  if (write_error_answer(stream, info, false, answer)) linger_close(stream);
  return false;
}

// A place among the forwarded requests under way, for as long as it lives.
class InFlight {
 public:
  explicit InFlight(std::atomic<size_t>& count) : count_(count), now_(count.fetch_add(1) + 1) {}
  ~InFlight() { count_.fetch_sub(1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  size_t count() const { return now_; }

 private:
  std::atomic<size_t>& count_;
  size_t now_;
};

// Relays the gateway's answer to the client as it arrives. The head waits only until the first
// piece of body or the next tick of the transfer, so that a short answer leaves in one segment
// while a silent stream still gets its head at once.
class Relay {
 public:
  Relay(SocketStream& stream, unsigned version, bool keep_alive, bool head_request)
      : stream_(stream), version_(version), keep_alive_(keep_alive), head_request_(head_request) {}

  // The head is written as text: the server library's header fields cannot hold a value over
  // 64 KiB, which the upstream client does accept.
  bool on_head(const http::Response& head) {
    unrelayable_ = unrelayable_head(head);
    if (unrelayable_) return false;  // nothing of it goes out; the caller answers 502
    const int s = head.status;
    has_body_ = !head_request_ && s != 204 && s != 304 && !(s >= 100 && s < 200);
    if (has_body_) {
      if (version_ >= 11) {
        chunked_ = true;
      } else {
        keep_alive_ = false;  // an HTTP/1.0 body ends with the connection
      }
    }
    pending_ += version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    pending_ += std::to_string(s);
    pending_ += ' ';
    pending_ += head.reason.empty() ? std::string(sv(bhttp::obsolete_reason(bhttp::int_to_status(unsigned(s)))))
                                    : head.reason;
    pending_ += "\r\n";
    bool has_date = false, has_transfer_encoding = false;
    std::string name;
    for (const auto& h : head.headers) {
      name.assign(h.name);
      for (char& c : name) c = ascii_lower(c);
      if (name == "content-length") expected_ = parse_length(h.value);
      if (name == "transfer-encoding") has_transfer_encoding = true;
      if (is_hop_by_hop(name)) continue;
      if (name == "date") has_date = true;
      append_field(h.name, h.value);
    }
    // A transfer coding frames the body whatever length is named beside it.
    if (has_transfer_encoding) expected_.reset();
    if (!has_date) append_field("Date", http_date_now());
    if (chunked_) append_field("Transfer-Encoding", "chunked");
    if (version_ >= 11 && !keep_alive_) append_field("Connection", "close");
    if (version_ < 11 && keep_alive_) append_field("Connection", "keep-alive");
    pending_ += "\r\n";
    return has_body_ ? true : flush();
  }

  // Each piece goes out at once as one chunk (with the head when that still waits).
  bool on_data(std::string_view piece) {
    if (!has_body_ || piece.empty()) return flush();
    received_ += piece.size();
    if (!chunked_) {
      pending_.append(piece);
      return flush();
    }
    // The chunk size in hex, written by hand: this runs for every piece of every answer.
    char size[20];
    char* end = size + sizeof size;
    char* p = end;
    *--p = '\n';
    *--p = '\r';
    for (size_t v = piece.size(); v; v >>= 4) *--p = "0123456789abcdef"[v & 15];
    pending_.append(p, size_t(end - p));
    pending_.append(piece);
    pending_.append("\r\n");
    // The last piece of a body of known length takes the end marker along.
    if (expected_ && received_ == *expected_) {
      pending_.append(LAST_CHUNK);
      ended_ = true;
    }
    return flush();
  }

  bool flush() {
    if (pending_.empty()) return true;
    beast::error_code ec;
    boost::asio::write(stream_, boost::asio::const_buffer(pending_.data(), pending_.size()), ec);
    pending_.clear();
    return !ec;
  }

  bool finish() {
    if (chunked_ && !ended_) pending_.append(LAST_CHUNK);
    ended_ = true;
    return flush();
  }

  bool keep_alive() const { return keep_alive_; }
  const std::optional<std::string>& unrelayable() const { return unrelayable_; }

 private:
  static constexpr std::string_view LAST_CHUNK = "0\r\n\r\n";

  void append_field(std::string_view name, std::string_view value) {
    pending_ += name;
    pending_ += ": ";
    pending_ += value;
    pending_ += "\r\n";
  }

  static std::optional<uint64_t> parse_length(std::string_view v) {
    if (v.empty() || v.size() > 19) return std::nullopt;
    uint64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + uint64_t(c - '0');
    }
    return n;
  }

  SocketStream& stream_;
  unsigned version_;
  bool keep_alive_;
  bool head_request_;
  bool has_body_ = false;
  bool chunked_ = false;
  bool ended_ = false;
  std::optional<uint64_t> expected_;
  uint64_t received_ = 0;
  std::string pending_;
  std::optional<std::string> unrelayable_;
};

// The next request's head: the first one must be complete `head_timeout` after the connect; a
// later one may keep the connection idle for `idle_timeout`, then has `head_timeout` from its
// first byte (or from now, when that byte is already in).
void arm_head_deadline(SocketStream& stream, const beast::flat_buffer& buffer, const ProxyContext& ctx, bool first) {
  using std::chrono::steady_clock;
  if (first || buffer.size() != 0) {
    stream.set_read_deadline(steady_clock::now() + ctx.head_timeout);
  } else {
    stream.set_read_deadline_after_first_byte(ctx.idle_timeout, ctx.head_timeout);
    stream.wait_before_next_read();  // a kept-alive client's next request comes later, if at all
  }
}

bool handle_proxy_request(SocketStream& stream, beast::flat_buffer& buffer, const ProxyContext& ctx,
                          UpstreamClient::Lease& upstream, bool first) {
  arm_head_deadline(stream, buffer, ctx, first);
  HeadParser head;
  head.header_limit(HEADER_LIMIT);
  head.body_limit(std::numeric_limits<std::uint64_t>::max());
  beast::error_code ec;
  read_request(stream, buffer, head, true, ec);
  if (ec) return false;

  // The head as received; trailers read later with the body are not part of it.
  const auto& req = head.get();
  RequestInfo info;
  info.version = req.version();
  info.keep_alive = req.keep_alive();
  info.head = req.method() == bhttp::verb::head;
  const std::string method(sv(req.method_string()));
  const std::string target(sv(req.target()));
  std::vector<RequestHeader> headers;
  for (const auto& f : req) headers.push_back({ascii_lowered(sv(f.name_string())), std::string(sv(f.value()))});

  std::vector<std::string_view> hosts;
  for (const auto& h : headers) {
    if (h.name == "host") hosts.push_back(h.value);
    if (h.name == "expect" && ascii_iequals(h.value, "100-continue")) info.expects_continue = true;
  }

  auto refuse_with = [&](unsigned status, std::string_view message) {
    return refuse(stream, buffer, head, info, proxy_error_response(status, message), ctx.head_timeout);
  };
  if (hosts.size() != 1 || !is_local_host_header(hosts[0], ctx.port)) return refuse_with(403, MSG_BAD_HOST);
  // Before the key is read: a request that went round once is neither signed nor sent again.
  if (came_through_this_process(headers)) return refuse_with(508, MSG_LOOP_DETECTED);
  // The WebSocket refusal spends no key and reveals nothing, so it goes before the web-page check.
  if (is_websocket_upgrade(headers)) return refuse_with(426, MSG_WEBSOCKET);
  if (is_web_page_request(headers)) return refuse_with(403, MSG_CROSS_ORIGIN);
  // Held until the answer ends; past the bound nothing more is read or sent.
  InFlight in_flight(*ctx.in_flight);
  if (in_flight.count() > ctx.max_in_flight) return refuse_with(503, MSG_BUSY);
  auto key_now = [&ctx] { return ctx.key_provider ? ctx.key_provider() : std::nullopt; };
  std::optional<std::string> checked_key = key_now();
  if (!checked_key) return refuse_with(401, MSG_NO_KEY);
  const uint64_t checked_at = io_turns();

  const std::string base_url = ctx.upstream->get();

  // A forwarded body may take as long as it takes while it keeps coming; one that stops for as
  // long as a head may take ends the request, and its place goes to the next. The answer may
  // take as long as it takes.
  stream.set_read_stall_limit(ctx.head_timeout);
  Parser parser(std::move(head));
  if (!parser.is_done()) {
    if (info.expects_continue && info.version >= 11) {
      static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
      boost::asio::write(stream, boost::asio::const_buffer(CONTINUE.data(), CONTINUE.size()), ec);
      if (ec) return false;
    }
    read_request(stream, buffer, parser, false, ec);
    if (ec) {
      std::string message = std::string(MSG_READING_BODY) + ec.message();
      const unsigned status = ec == boost::asio::error::timed_out ? 408 : 502;
      write_error_answer(stream, info, false, proxy_error_response(status, message));
      return false;
    }
  }

  http::Request up;
  up.method = method;

  for (auto& h : headers) {
    // The expectation was answered here; passing it on would only stall the upstream send.
    if (skip_request_header(h.name) || h.name == "expect") continue;
    up.headers.push_back({std::move(h.name), std::move(h.value)});
  }
  // After the Via entries of the hops before: ours is the last, as each hop appends its own.
  up.headers.push_back({"via", via_entry()});
  up.headers.push_back({std::string(HOP_TOKEN_HEADER), via_token()});
  // Asked again for every head that goes out after the task waited (its connect, the body, each
  // redirect hop), so that nothing goes out signed once the key is gone; a head that goes out
  // straight after the check (a kept-alive gateway connection) takes the key it found.
  up.authorization = [&key_now, &checked_key, checked_at]() -> std::optional<std::string> {
    auto key = checked_at != 0 && io_turns() == checked_at ? checked_key : key_now();
    if (!key) return std::nullopt;
    return std::string(BEARER) + *key;
  };
  up.body = std::move(parser.get().body());
  up.refuse_redirect = [port = ctx.port](const std::string& url) -> std::optional<std::string> {
    if (names_proxy_itself(url, port)) return std::string(MSG_REDIRECT_TO_SELF);
    return std::nullopt;
  };

  Relay relay(stream, info.version, info.keep_alive, info.head);
  http::StreamHandler handler;
  handler.on_head = [&](const http::Response& head) { return relay.on_head(head); };
  handler.on_data = [&](std::string_view piece) { return relay.on_data(piece); };
  const int fd = stream.fd();
  handler.still_wanted = [fd] { return !client_gone(fd); };
  handler.watch_fd = fd;
  handler.on_tick = [&] { return relay.flush(); };

  auto sent = ctx.client->stream(base_url, target_path_and_query(target), up, handler, upstream, fd);
  if (sent) return relay.finish() && relay.keep_alive();
  const http::Error& e = sent.error();
  if (relay.unrelayable()) {
    std::string message = std::string(MSG_UPSTREAM_FAILED) + " (detail: " + *relay.unrelayable() + ")";
    return write_error_answer(stream, info, info.keep_alive, proxy_error_response(502, message)) && info.keep_alive;
  }
  if (e.kind == http::ErrorKind::Aborted) return false;  // the client went away
  // Signed out while the request was on its way: answered as any request after it.
  if (e.kind == http::ErrorKind::Unsigned)
    return write_error_answer(stream, info, info.keep_alive, proxy_error_response(401, MSG_NO_KEY)) && info.keep_alive;
  if (e.head_received) {
    relay.flush();  // the status and headers, when no body had come yet
    relay_stream_error(e);
    return false;  // the answer stays cut off: no last chunk
  }
  std::string message = send_failure_message(e, prefers_chinese_ui());
  return write_error_answer(stream, info, info.keep_alive, proxy_error_response(502, message)) && info.keep_alive;
}

}  // namespace

bool is_hop_by_hop(std::string_view name) {
  for (auto h : HOP_BY_HOP)
    if (name == h) return true;
  return false;
}

bool skip_request_header(std::string_view name) {
  return is_hop_by_hop(name) || name == "host" || name == "authorization" || name == "accept-encoding";
}

bool is_websocket_upgrade(const std::vector<RequestHeader>& headers) {
  for (const auto& h : headers) {
    if (h.name != "upgrade") continue;
    for (unsigned char c : h.value)
      if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return ascii_lowered(h.value).find("websocket") != std::string::npos;
  }
  return false;
}

bool is_web_page_request(const std::vector<RequestHeader>& headers) {
  for (const auto& h : headers) {
    if (h.name == "origin") return true;
    if (h.name == "sec-fetch-site" && h.value != "none" && h.value != "same-origin") return true;
  }
  return false;
}

namespace {

}  // namespace

std::optional<std::string> unrelayable_head(const http::Response& head) {
  if (head.status == 101) return "the gateway switched protocols";
  if (head.status < 200 || head.status > 599) return "invalid status from the gateway";
  if (!http::is_header_value(head.reason)) return "invalid reason phrase from the gateway";
  for (const auto& h : head.headers) {
    if (!http::is_token(h.name)) return "invalid header name from the gateway";
    if (!http::is_header_value(h.value)) return "invalid value for header \"" + h.name + "\" from the gateway";
  }
  return std::nullopt;
}

const std::string& via_token() {
  static const std::string token = [] {
    std::random_device random;
    char text[40];
    std::snprintf(text, sizeof text, "velmora-%08x%08x%08x", random(), random(), random());
    return std::string(text);
  }();
  return token;
}

const std::string& via_entry() {
  static const std::string entry = "1.1 " + via_token();
  return entry;
}

namespace {

// The received-by part of each member of a Via value ("1.1 name (comment), HTTP/1.0 other"):
// members split at commas outside comments, a comment's own parentheses and quoted pairs kept.
template <class F>
void each_via_recipient(std::string_view value, F&& found) {
  auto member = [&](std::string_view m) {
    auto is_space = [](char c) { return c == ' ' || c == '\t'; };
    size_t i = 0;
    while (i < m.size() && is_space(m[i])) ++i;
    while (i < m.size() && !is_space(m[i])) ++i;  // the protocol
    while (i < m.size() && is_space(m[i])) ++i;
    size_t end = i;
    while (end < m.size() && !is_space(m[end]) && m[end] != '(') ++end;
    if (end > i) found(m.substr(i, end - i));
  };
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (depth > 0 && c == '\\') {
      ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if (c == ',' && depth == 0) {
      member(value.substr(start, i - start));
      start = i + 1;
    }
  }
  member(value.substr(std::min(start, value.size())));
}

}  // namespace

bool came_through_this_process(const std::vector<RequestHeader>& headers) {
  bool seen = false;
  for (const auto& h : headers) {
    if (h.name == HOP_TOKEN_HEADER) {
      // A list of tokens, one per process, however a relay joined the lines.
      std::string_view v = h.value;
      while (!v.empty() && !seen) {
        const size_t comma = std::min(v.find(','), v.size());
        std::string_view t = v.substr(0, comma);
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
        seen = ascii_iequals(t, via_token());
        v.remove_prefix(std::min(comma + 1, v.size()));
      }
      continue;
    }
    if (h.name != "via") continue;
    each_via_recipient(h.value, [&](std::string_view by) { seen = seen || ascii_iequals(by, via_token()); });
  }
  return seen;
}

bool is_local_host_header(std::string_view host, uint16_t port) {
  std::string suffix = ":" + std::to_string(port);
  if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix) return false;
  std::string_view name = host.substr(0, host.size() - suffix.size());
  return name == "127.0.0.1" || ascii_iequals(name, "localhost");
}

std::string target_path_and_query(std::string_view target) {
  if (target.starts_with("/")) return std::string(target);
  size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return "/";
  for (size_t i = 0; i < scheme_end; ++i) {
    char c = target[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return "/";
  }
  std::string_view rest = target.substr(scheme_end + 3);
  size_t start = rest.find_first_of("/?#");
  if (start == std::string_view::npos || rest[start] == '#') return "/";
  std::string_view pq = rest.substr(start);
  pq = pq.substr(0, pq.find('#'));
  if (pq.starts_with("?")) return "/" + std::string(pq);
  return std::string(pq);
}

std::string upstream_url(std::string_view base_url, std::string_view target) {
  while (base_url.ends_with("/")) base_url.remove_suffix(1);
  return std::string(base_url) + target_path_and_query(target);
}

ErrorAnswer proxy_error_response(unsigned status, std::string_view message) {
  return {status, std::string(ERROR_PREFIX) + std::string(message)};
}

std::string send_failure_message(const http::Error& error, bool chinese) {
  std::string_view text = MSG_UPSTREAM_FAILED;
  if (error.kind == http::ErrorKind::Timeout) text = chinese ? MSG_TIMEOUT_ZH : MSG_TIMEOUT_EN;
  else if (error.kind == http::ErrorKind::Connect) text = chinese ? MSG_UNREACHABLE_ZH : MSG_UNREACHABLE_EN;
  return std::string(text) + " (detail: " + error.message + ")";
}

std::string relay_stream_error(const http::Error& error) {
  // A gateway that breaks its streams breaks every one of them.
  static auto* log = new LimitedLog;  // tasks may outlive static destruction
  log->log(std::string(LOG_STREAM_ERROR) + error.message);
  return std::string(STREAM_ERROR) + error.message;
}

void proxy_connection(int fd, const ProxyContext& ctx) {
  SocketStream stream(fd);
  // Open for as long as this runs: its waits for requests and for a hang-up share one
  // registration.
  struct Kept {
    explicit Kept(int fd) { io_kept_open(fd); }
    ~Kept() { io_kept_open(-1); }
  } kept(fd);
  beast::flat_buffer buffer;
  // The parser reads only as much as the buffer holds free: room for large reads of a body.
  buffer.reserve(READ_BUFFER);
  // The connection's requests go out on one kept-alive gateway connection while they can.
  UpstreamClient::Lease upstream(ctx.client);
  for (bool first = true; handle_proxy_request(stream, buffer, ctx, upstream, first); first = false) {
  }
}

}  // namespace orvane::proxy
