#include "http/client.h"

#include <poll.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "core/ascii.h"
#include "http/ca_bundle.h"

namespace orvane::http {

struct Client::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Idle easy handles, reset before reuse; each keeps its own open connections, which is what
  // pools them (a connection cache shared by all handles costs a contended lock per transfer).
  std::mutex idle_mutex;
  std::vector<CURL*> idle;
  // The multi handle each easy handle runs a watched transfer on, kept with it, so that its
  // connections stay open for the next transfer as curl_easy_perform's own would.
  std::unordered_map<CURL*, CURLM*> multis;

  CURLM* multi_of(CURL* c) {
    std::lock_guard lock(idle_mutex);
    CURLM*& m = multis[c];
    if (!m) m = curl_multi_init();
    return m;
  }
  void destroy(CURL* c) {
    CURLM* m = nullptr;
    {
      std::lock_guard lock(idle_mutex);
      if (auto it = multis.find(c); it != multis.end()) {
        m = it->second;
        multis.erase(it);
      }
    }
    if (m) curl_multi_cleanup(m);
    curl_easy_cleanup(c);
  }

  CURL* take() {
    {
      std::lock_guard lock(idle_mutex);
      if (!idle.empty()) {
        CURL* c = idle.back();
        idle.pop_back();
        return c;
      }
    }
    return curl_easy_init();
  }
  // The handle keeps its fixed settings for the next transfer; the pointers into this one
  // (error buffer, header list, body, callbacks' data) are dropped at once.
  static void forget_transfer(CURL* c) {
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, nullptr);
  }
  void give_back(CURL* c) {
    forget_transfer(c);
    {
      std::lock_guard lock(idle_mutex);
      if (idle.size() < MAX_IDLE_HANDLES) {
        idle.push_back(c);
        return;
      }
    }
    destroy(c);
  }

  ~Shared() {
    for (CURL* c : idle) destroy(c);
    if (share) curl_share_cleanup(share);
  }

  // Each idle handle keeps its own connections open; as many as requests ran at once, so that a
  // steady load opens none anew.
  static constexpr size_t MAX_IDLE_HANDLES = 4096;
};

namespace {

constexpr const char* ALLOWED_PROTOCOLS = "http,https";
constexpr long MAX_POOLED_CONNECTIONS = 256;
constexpr size_t SMALL_BODY = 64 * 1024;
constexpr long LARGE_BODY_BUFFER = 256 * 1024;
constexpr long SMALL_UPLOAD_BUFFER = 64 * 1024;  // the library's default
constexpr auto STILL_WANTED_INTERVAL = std::chrono::milliseconds(200);

// Hands an easy handle back to the client's idle list, or keeps it in the caller's lease.
struct EasyReturn {
  Client::Shared* shared;
  void** lease;  // null: no lease
  void operator()(CURL* c) const {
    if (lease) {
      Client::Shared::forget_transfer(c);
      *lease = c;
    } else {
      shared->give_back(c);
    }
  }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The built-in roots in a sealed in-memory file of this process, written once; empty when that
// cannot be made (the roots are then passed as a blob).
// Never destroyed: proxy threads may still start transfers while the process exits.
const std::string& embedded_ca_file() {
  static const std::string& path = *new std::string([] {
    std::string_view pem = mozilla_root_bundle();
    int fd = memfd_create("orvane-ca-roots", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return std::string();
    size_t done = 0;
    while (done < pem.size()) {
      ssize_t n = ::write(fd, pem.data() + done, pem.size() - done);
      if (n <= 0) {
        ::close(fd);
        return std::string();
      }
      done += size_t(n);
    }
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return "/proc/self/fd/" + std::to_string(fd);  // kept open until the process ends
  }());
  return path;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Client::Shared*>(user)->locks[data].lock();
}
void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<Client::Shared*>(user)->locks[data].unlock();
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string one_line(std::string s) {
  for (char& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_PROXY:
      return ErrorKind::Connect;
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrorKind::Aborted;
    default:
      return ErrorKind::Other;
  }
}

bool is_redirect_status(int status) { return status >= 300 && status < 400; }

// What of a redirect's body is kept until it is known whether the redirect is followed.
constexpr size_t HELD_BODY_LIMIT = 1024 * 1024;

// One transfer's view of the answer: parses header blocks and hands the final head over.
// The library follows no redirect itself: only once a transfer has ended does it tell which URL
// it would follow (CURLINFO_REDIRECT_URL), and that URL, never a header read apart from it, is
// what the next hop is judged by and sent to.
struct Transfer {
  StreamHandler* handler = nullptr;
  const Request* request = nullptr;
  CURL* easy = nullptr;
  Response head;
  bool in_block = false;
  bool head_sent = false;
  // A 3xx that names a location: held back, with its body, until the library's verdict.
  bool holding = false;
  std::string held_body;
  bool held_overflow = false;  // more came than is kept
  bool aborted = false;
  bool ended_at_head = false;  // the head was the whole answer: the transfer was ended on purpose
  size_t body_bytes = 0;       // of the final answer, handed over so far
  bool too_long = false;       // the body ran past the request's max_body
  std::string authorization;   // the value the head carries, when the request asks for one
  bool withdrawn = false;      // it was no longer the one to send when the head was to go out
  std::chrono::steady_clock::time_point last_check = std::chrono::steady_clock::now();

  // Only a hint that the library may find a redirect here; it decides which, if any.
  bool names_location() const {
    return std::any_of(head.headers.begin(), head.headers.end(),
                       [](const Header& h) { return ascii_iequals(h.name, "location"); });
  }

  size_t held_limit() const {
    return request->max_body ? std::min(request->max_body, HELD_BODY_LIMIT) : HELD_BODY_LIMIT;
  }

  // The head is the answer: hand it over and end the transfer (the library reports a write
  // error, which stream() takes back).
  bool end_at_head() {
    if (!deliver_head()) return false;
    ended_at_head = true;
    return false;
  }

  bool deliver_head() {
    head_sent = true;
    if (handler->on_head && !handler->on_head(head)) {
      aborted = true;
      return false;
    }
    return true;
  }

  // A piece of the final answer's body, within the request's bound.
  bool hand_over(std::string_view piece) {
    const size_t limit = request->max_body;
    if (limit && piece.size() > limit - body_bytes) {
      too_long = true;
      return false;
    }
    body_bytes += piece.size();
    if (handler->on_data && !handler->on_data(piece)) {
      aborted = true;
      return false;
    }
    return true;
  }

  bool header_line(std::string_view line) {
    if (head_sent) return true;  // trailers: dropped
    if (line.starts_with("HTTP/")) {
      head = Response{};
      in_block = true;
      std::string_view rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
      std::string_view code = rest.substr(0, rest.find(' '));
      int status = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        status = status * 10 + (c - '0');
      }
      head.status = status;
      head.reason = std::string(trim_ows(rest.size() > code.size() ? rest.substr(code.size() + 1) : std::string_view{}));
      return true;
    }
    if (!in_block) return true;
    if (trim_ows(line).empty()) {
      in_block = false;
      if (head.status < 200) return true;  // an interim answer
      if (is_redirect_status(head.status) && names_location()) {
        holding = true;
        return true;
      }
      if (request->head_only_unless_success && (head.status < 200 || head.status > 299)) return end_at_head();
      return deliver_head();
    }
    if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
      auto& last = head.headers.back().value;
      last += ' ';
      last += trim_ows(line);
      return true;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    head.headers.push_back({std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
    return true;
  }
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return t->header_line(std::string_view(data, size * n)) ? size * n : 0;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->holding) {
    size_t room = t->held_limit() - std::min(t->held_limit(), t->held_body.size());
    if (size * n > room) t->held_overflow = true;
    t->held_body.append(data, std::min(room, size * n));
    return size * n;
  }
  if (!t->head_sent && !t->deliver_head()) return 0;
  return t->hand_over(std::string_view(data, size * n)) ? size * n : 0;
}

// The watched socket's peer has closed its side, or the socket failed.
bool peer_gone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Once the connection is there, just before the head goes out: nothing goes out for a client
// that has gone, and the head goes only with the authorization that is current now.
int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->handler->watch_fd >= 0 && peer_gone(t->handler->watch_fd)) {
    t->aborted = true;
    return CURL_PREREQFUNC_ABORT;
  }
  if (!t->request->authorization) return CURL_PREREQFUNC_OK;
  auto now = t->request->authorization();
  if (now && *now == t->authorization) return CURL_PREREQFUNC_OK;
  t->withdrawn = true;
  return CURL_PREREQFUNC_ABORT;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->handler->on_tick && !t->handler->on_tick()) {
    t->aborted = true;
    return 1;
  }
  if (!t->handler->still_wanted) return 0;
  auto now = std::chrono::steady_clock::now();
  if (now - t->last_check < STILL_WANTED_INTERVAL) return 0;
  t->last_check = now;
  if (t->handler->still_wanted()) return 0;
  t->aborted = true;
  return 1;
}

Error make_error(ErrorKind kind, std::string message) { return Error{kind, std::move(message), false}; }

std::string too_long_text(size_t limit) {
  constexpr size_t MiB = 1024 * 1024;
  return "the answer is longer than " +
         (limit % MiB == 0 ? std::to_string(limit / MiB) + " MiB" : std::to_string(limit) + " bytes");
}

// Only absolute http(s) URLs; a URL without a scheme would otherwise be guessed at. The library
// reads the URL as a C string: a NUL would end it early, with another host left standing.
Status<Error> check_url(const std::string& url) {
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }))
    return make_error(ErrorKind::Other, "invalid URL: it holds a control character");
  if (!ascii_istarts_with(url, "http://") && !ascii_istarts_with(url, "https://"))
    return make_error(ErrorKind::Other, "invalid URL: it does not start with http:// or https://");
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return make_error(ErrorKind::Other, "out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return make_error(ErrorKind::Other, std::string("invalid URL: ") + curl_url_strerror(rc));
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme)
    return make_error(ErrorKind::Other, "invalid URL: no scheme");
  std::string s = scheme;
  curl_free(scheme);
  if (!ascii_iequals(s, "http") && !ascii_iequals(s, "https"))
    return make_error(ErrorKind::Other, "unsupported protocol \"" + s + "\"");
  return {};
}

Status<Error> check_request(const Request& r) {
  if (!is_token(r.method)) return make_error(ErrorKind::Other, "invalid method");
  for (const auto& h : r.headers) {
    if (!is_token(h.name)) return make_error(ErrorKind::Other, "invalid header name");
    if (!is_header_value(h.value)) return make_error(ErrorKind::Other, "invalid value for header \"" + h.name + "\"");
  }
  return check_url(r.url);
}

// The path and query of an absolute URL as written; "/" first when it starts with "?" or "#".
std::string_view written_path_and_query(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  size_t start = url.find_first_of("/?#", scheme_end + 3);
  return start == std::string_view::npos ? std::string_view{} : url.substr(start);
}

// Bytes that the library would not send as written: it percent-encodes raw UTF-8 in the path and
// never sends a fragment.
bool library_rewrites(std::string_view path_and_query) {
  for (unsigned char c : path_and_query)
    if (c == '#' || c >= 0x80) return true;
  return false;
}

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string out = text;
  curl_free(text);
  return out;
}

// The request target that sends `url`'s path and query as written: origin form, or absolute
// form towards a proxy that is not tunnelled through (a plain URL through an HTTP proxy).
std::optional<std::string> written_target(const std::string& url, const std::string& proxy) {
  std::string_view pq = written_path_and_query(url);
  std::string target = pq.starts_with("/") ? std::string(pq) : "/" + std::string(pq);
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  bool via_http_proxy = !proxy.empty() && scheme && ascii_iequals(*scheme, "http") &&
                        (proxy.find("://") == std::string::npos || proxy.starts_with("http://") ||
                         proxy.starts_with("https://"));
  if (!via_http_proxy) return target;
  auto host = url_part(u.get(), CURLUPART_HOST);
  if (!host) return std::nullopt;
  auto port = url_part(u.get(), CURLUPART_PORT);
  return *scheme + "://" + *host + (port ? ":" + *port : std::string()) + target;
}

bool same_origin(const std::string& a, const std::string& b) {
  std::unique_ptr<CURLU, UrlDeleter> ua(curl_url()), ub(curl_url());
  if (!ua || !ub) return false;
  if (curl_url_set(ua.get(), CURLUPART_URL, a.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(ub.get(), CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return false;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST}) {
    auto x = url_part(ua.get(), part), y = url_part(ub.get(), part);
    if (!x || !y || !ascii_iequals(*x, *y)) return false;
  }
  auto port = [](CURLU* u) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(u, CURLUPART_PORT, &text, CURLU_DEFAULT_PORT) == CURLUE_OK && text) out = text;
    curl_free(text);
    return out;
  };
  return port(ua.get()) == port(ub.get());
}

// The request that follows a redirect with `status` to `location`, by the library's own rules:
// POST becomes GET on 301, 302 and 303, any method but HEAD on 303, and credentials stay with
// their origin.
Request redirected(const Request& request, int status, const std::string& location) {
  Request next = request;
  next.url = location;
  next.exact_target = false;
  bool to_get = (status == 303 && request.method != "HEAD") ||
                ((status == 301 || status == 302) && request.method == "POST");
  if (to_get) {
    next.method = "GET";
    next.body.clear();
  }
  if (!same_origin(request.url, location)) {
    std::erase_if(next.headers, [](const Header& h) {
      return h.sensitive || ascii_iequals(h.name, "authorization") || ascii_iequals(h.name, "cookie");
    });
    next.authorization = nullptr;
  }
  return next;
}

}  // namespace

Client::Client(std::shared_ptr<Shared> shared, ClientOptions options, ProxySettings proxies)
    : shared_(std::move(shared)), options_(options), proxies_(std::move(proxies)) {}

Result<std::shared_ptr<Client>, Error> Client::create(ClientOptions options) {
  return create(options, current_proxy_settings());
}

Result<std::shared_ptr<Client>, Error> Client::create(ClientOptions options, ProxySettings proxies) {
  global_init();
  auto shared = std::make_shared<Shared>();
  shared->share = curl_share_init();
  if (!shared->share) return make_error(ErrorKind::Other, "curl_share_init failed");
  for (curl_lock_data d : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (CURLSHcode rc = curl_share_setopt(shared->share, CURLSHOPT_SHARE, d); rc != CURLSHE_OK)
      return make_error(ErrorKind::Other, curl_share_strerror(rc));
  }
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, lock_share);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, unlock_share);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  return std::make_shared<Client>(std::move(shared), options, std::move(proxies));
}

Client::Lease::~Lease() {
  if (handle_) shared_->give_back(static_cast<CURL*>(handle_));
}

// One transfer set up on an easy handle, with everything the library points into while it runs.
struct Client::Prepared {
  std::unique_ptr<CURL, EasyReturn> easy;
  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  Request request;  // a copy: the transfer points into its URL, method and body

  std::optional<std::string> target;  // the request target as written, where the library would rewrite it

  Prepared(CURL* handle, EasyReturn back) : easy(handle, back) {}

  long redirects = MAX_REDIRECTS;  // hops this transfer may still lead to
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  // The outcome once the library has finished with `rc`; when the answer is a redirect to
  // follow, `next` receives the request of the next hop.
  Status<Error> finish(CURLcode rc, std::optional<Request>& next) {
    if (t.ended_at_head) return {};
    if (rc == CURLE_OK && t.holding) return settle_redirect(next);
    if (rc == CURLE_OK) {
      // An answer without a body has not been handed over yet.
      if (!t.head_sent && !t.deliver_head()) return Error{ErrorKind::Aborted, "aborted", true};
      return {};
    }
    if (t.too_long) return Error{ErrorKind::Other, too_long_text(t.request->max_body), true};
    if (t.withdrawn) return Error{ErrorKind::Unsigned, "the request's authorization was withdrawn", false};
    Error e;
    e.kind = t.aborted ? ErrorKind::Aborted : kind_of(rc);
    e.message = one_line(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    e.head_received = t.head_sent;
    return e;
  }

  // A held 3xx: followed to the URL the library names, or the answer.
  Status<Error> settle_redirect(std::optional<Request>& next) {
    t.holding = false;
    char* location = nullptr;
    if (curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
      const std::string url = location;
      if (request.refuse_redirect)
        if (auto why = request.refuse_redirect(url)) return Error{ErrorKind::Other, std::move(*why), false};
      if (!request.same_origin_redirects_only || same_origin(request.url, url)) {
        if (redirects <= 0)
          return make_error(ErrorKind::Other, "Maximum (" + std::to_string(MAX_REDIRECTS) + ") redirects followed");
        next = redirected(request, t.head.status, url);
        // The total time-out holds for all hops together.
        if (request.total_timeout.count() > 0) {
          auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
          if (spent >= request.total_timeout) {
            next.reset();
            return make_error(ErrorKind::Timeout, "the time-out ran out during a redirect");
          }
          next->total_timeout = request.total_timeout - spent;
        }
        return {};
      }
      // Another origin: the head is the answer, its body is not.
      if (!t.deliver_head()) return Error{ErrorKind::Aborted, "aborted", true};
      return {};
    }
    // Nothing the library would follow: this 3xx is the answer, body and all.
    if (!t.deliver_head()) return Error{ErrorKind::Aborted, "aborted", true};
    if (request.head_only_unless_success) return {};
    if (!t.held_body.empty() && !t.hand_over(t.held_body)) {
      if (t.too_long) return Error{ErrorKind::Other, too_long_text(request.max_body), true};
      return Error{ErrorKind::Aborted, "aborted", true};
    }
    if (t.held_overflow) return Error{ErrorKind::Other, too_long_text(t.held_limit()), true};
    return {};
  }
};

Result<std::unique_ptr<Client::Prepared>, Error> Client::prepare(const Request& original, StreamHandler& handler,
                                                                long redirects, Lease* lease) const {
  if (auto ok = check_request(original); !ok) return std::move(ok).error();
  CURL* leased = nullptr;
  if (lease) std::swap(leased, lease->handle_);
  auto p = std::make_unique<Prepared>(leased ? leased : shared_->take(),
                                      EasyReturn{shared_.get(), lease ? &lease->handle_ : nullptr});
  if (!p->easy) return make_error(ErrorKind::Other, "curl_easy_init failed");
  p->request = original;
  p->redirects = redirects;
  const Request& request = p->request;
  CURL* c = p->easy.get();

  Transfer& t = p->t;
  t.handler = &handler;
  t.request = &request;
  t.easy = c;
  char* errbuf = p->errbuf;

  auto& headers = p->headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  bool has_content_type = false;
  for (const auto& h : request.headers) {
    if (ascii_iequals(h.name, "content-type")) has_content_type = true;
    // "Name:" would tell the library to drop its own header; "Name;" sends an empty one.
    if (!add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value))
      return make_error(ErrorKind::Other, std::string("out of memory"));
  }
  if (request.authorization) {
    auto value = request.authorization();
    if (!value) return Error{ErrorKind::Unsigned, "the request's authorization was withdrawn", false};
    if (!is_header_value(*value)) return make_error(ErrorKind::Other, "invalid value for header \"authorization\"");
    t.authorization = std::move(*value);
    if (!add_header("authorization: " + t.authorization)) return make_error(ErrorKind::Other, std::string("out of memory"));
  }
  // No "Expect: 100-continue" round trip, and no form content type of the library's own.
  add_header("Expect:");

  std::string proxy = proxies_.proxy_for(request.url);
  auto connect_timeout = request.connect_timeout.count() > 0 ? request.connect_timeout : options_.connect_timeout;

  // Settings that are the same for every transfer of this client, made once per handle.
  char* configured_for = nullptr;
  curl_easy_getinfo(c, CURLINFO_PRIVATE, &configured_for);
  if (configured_for != reinterpret_cast<char*>(shared_.get())) {
    curl_blob ca{const_cast<char*>(mozilla_root_bundle().data()), mozilla_root_bundle().size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(c, CURLOPT_SHARE, shared_->share);
    // Idle connections kept by this handle; the small default would close some of them.
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, MAX_POOLED_CONNECTIONS);
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, ALLOWED_PROTOCOLS);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, ALLOWED_PROTOCOLS);
    curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    // The roots as a file: the library would copy a blob into every transfer's settings, while a
    // file path lets each handle keep the parsed store between transfers.
    const std::string& ca_file = embedded_ca_file();
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, nullptr);
    if (!ca_file.empty()) {
      curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
      curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, ca_file.c_str());
    } else {
      curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, nullptr);
      curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
      curl_easy_setopt(c, CURLOPT_PROXY_CAINFO_BLOB, &ca);
    }
    curl_easy_setopt(c, CURLOPT_NOPROXY, proxies_.no_proxy.c_str());
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_PRIVATE, shared_.get());
  }

  // The method, from a plain GET: POSTFIELDS would make any method a POST, HTTPGET undoes it.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(-1));
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, SMALL_UPLOAD_BUFFER);
  const std::string& m = request.method;
  if (m == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && request.body.empty()) {
    // as set above
  } else {
    bool with_body = !request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
    if (with_body) {
      if (!has_content_type) add_header("Content-Type:");
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
      // A large body goes out in large pieces: fewer rounds of the transfer loop.
      if (request.body.size() > SMALL_BODY) curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, LARGE_BODY_BUFFER);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
    // Plain POST keeps the library's method rules on 301/302/303 redirects.
    if (m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Redirects are followed here, one hop at a time (see Transfer).
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_REQUEST_TARGET, nullptr);
  // A target the library would rewrite goes out as written.
  std::optional<std::string>& target = p->target;
  if (request.exact_target && library_rewrites(written_path_and_query(request.url))) {
    target = written_target(request.url, proxy);
    if (!target) return make_error(ErrorKind::Other, "invalid URL");
    curl_easy_setopt(c, CURLOPT_REQUEST_TARGET, target->c_str());
  }
  // Set explicitly (even empty) so that the library reads no variables of its own.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(connect_timeout.count()));  // 0: the library's default
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(request.total_timeout.count()));   // 0: none
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);

  return p;
}

namespace {

// The transfer as curl_easy_perform runs it, with `watch_fd` in the same wait: the peer's
// hang-up ends it at once (the connection closed), where the progress callback would see it
// only at the library's next round. Once the peer has sent something instead (a next request),
// the socket stays readable and is left to the callback.
CURLcode perform_watched(CURL* easy, CURLM* multi, int watch_fd, Transfer& t) {
  if (!multi || curl_multi_add_handle(multi, easy) != CURLM_OK) return curl_easy_perform(easy);
  CURLcode rc = CURLE_OK;
  bool watching = true;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      rc = CURLE_OUT_OF_MEMORY;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left))
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy) rc = m->data.result;
      break;
    }
    curl_waitfd w{watch_fd, CURL_WAIT_POLLIN, 0};
    curl_multi_poll(multi, watching ? &w : nullptr, watching ? 1 : 0, 1000, nullptr);
    if (watching && w.revents) {
      if (peer_gone(watch_fd)) {
        t.aborted = true;
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      watching = false;
    }
  }
  // An unfinished transfer's connection is closed here, not kept.
  curl_multi_remove_handle(multi, easy);
  return rc;
}

// What a driven transfer waits for: the sockets the library names, with what it wants of each,
// and when it wants its time-out action.
struct DrivenWaits {
  std::vector<pollfd> sockets;
  std::optional<std::chrono::steady_clock::time_point> due;
};

int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
  auto* d = static_cast<DrivenWaits*>(user);
  if (!d) return 0;  // between transfers: the next one is told anew
  auto it = std::find_if(d->sockets.begin(), d->sockets.end(), [s](const pollfd& p) { return p.fd == s; });
  if (what == CURL_POLL_REMOVE) {
    if (it != d->sockets.end()) d->sockets.erase(it);
    return 0;
  }
  const short events = short(((what & CURL_POLL_IN) ? POLLIN : 0) | ((what & CURL_POLL_OUT) ? POLLOUT : 0));
  if (it == d->sockets.end()) {
    d->sockets.push_back({s, events, 0});
  } else {
    it->events = events;
  }
  return 0;
}

int on_timer(CURLM*, long timeout_ms, void* user) {
  auto* d = static_cast<DrivenWaits*>(user);
  if (!d) return 0;
  if (timeout_ms < 0) {
    d->due.reset();
  } else {
    d->due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

// A wait with nothing due still ends this soon, for a time-out action: the library's timers are
// then looked at whatever it told of them.
constexpr int LONGEST_DRIVEN_WAIT_MS = 1000;

// The transfer on the calling thread, through the multi handle's socket interface: each wait is
// the handler's own, on the library's sockets and the watched one together, so that a caller
// that parks in it (a task) holds no thread, and the watched peer's hang-up ends the transfer as
// soon as it comes (the connection closed, as any unfinished one).
CURLcode perform_driven(CURL* easy, CURLM* multi, const StreamHandler& h, Transfer& t) {
  const int watch_fd = h.watch_fd;
  if (watch_fd >= 0 && peer_gone(watch_fd)) {
    t.aborted = true;
    return CURLE_ABORTED_BY_CALLBACK;
  }
  if (!multi) return CURLE_OUT_OF_MEMORY;
  DrivenWaits d;
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &d);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &d);
  CURLcode rc = CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi, easy) == CURLM_OK) {
    std::vector<pollfd> fds;
    for (bool done = false; !done;) {
      fds = d.sockets;
      const size_t sockets = fds.size();
      if (watch_fd >= 0) fds.push_back({watch_fd, POLLRDHUP, 0});
      int timeout = LONGEST_DRIVEN_WAIT_MS;
      if (d.due) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*d.due - std::chrono::steady_clock::now());
        timeout = int(std::clamp<long long>(left.count(), 0, LONGEST_DRIVEN_WAIT_MS));
      }
      int ready = 0;
      if (timeout > 0) {
        ready = h.wait(fds.data(), nfds_t(fds.size()), timeout);
      } else {
        for (auto& p : fds) p.revents = 0;
      }
      if (watch_fd >= 0 && (fds.back().revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) {
        t.aborted = true;
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      int running = 0;
      CURLMcode mc = CURLM_OK;
      for (size_t i = 0; i < sockets && mc == CURLM_OK; ++i) {
        const short r = fds[i].revents;
        if (!r) continue;
        int ev = 0;
        if (r & POLLIN) ev |= CURL_CSELECT_IN;
        if (r & POLLOUT) ev |= CURL_CSELECT_OUT;
        if (r & (POLLERR | POLLHUP | POLLNVAL)) ev |= CURL_CSELECT_ERR;
        mc = curl_multi_socket_action(multi, fds[i].fd, ev, &running);
      }
      if (mc == CURLM_OK && (ready <= 0 || (d.due && std::chrono::steady_clock::now() >= *d.due))) {
        d.due.reset();
        mc = curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      if (mc != CURLM_OK) {
        rc = CURLE_OUT_OF_MEMORY;
        break;
      }
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
          rc = m->data.result;
          done = true;
        }
      }
    }
    // An unfinished transfer's connection is closed here, not kept.
    curl_multi_remove_handle(multi, easy);
  }
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, nullptr);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, nullptr);
  return rc;
}

}  // namespace

Status<Error> Client::stream(const Request& request, StreamHandler& handler, Lease* lease) const {
  return stream_hops(request, handler, MAX_REDIRECTS, lease);
}

Status<Error> Client::stream_hops(const Request& request, StreamHandler& handler, long redirects, Lease* lease) const {
  auto prepared = prepare(request, handler, redirects, lease);
  if (!prepared) return std::move(prepared).error();
  std::unique_ptr<Prepared> p = std::move(*prepared);
  CURLcode rc = handler.wait           ? perform_driven(p->easy.get(), shared_->multi_of(p->easy.get()), handler, p->t)
                : handler.watch_fd >= 0 ? perform_watched(p->easy.get(), shared_->multi_of(p->easy.get()), handler.watch_fd, p->t)
                                        : curl_easy_perform(p->easy.get());
  std::optional<Request> next;
  auto outcome = p->finish(rc, next);
  // Another credential came in meanwhile (a new sign-in): the hop goes out again with it.
  if (!outcome && outcome.error().kind == ErrorKind::Unsigned && request.authorization && redirects > 0) {
    p.reset();
    if (request.authorization()) return stream_hops(request, handler, redirects - 1, lease);
  }
  if (!next) return outcome;
  p.reset();  // back to the idle list (or the lease) before the next hop takes one
  return stream_hops(*next, handler, redirects - 1, lease);
}

void Client::trim_idle(size_t keep) const {
  std::vector<CURL*> closing;
  {
    std::lock_guard lock(shared_->idle_mutex);
    auto& idle = shared_->idle;
    if (idle.size() <= keep) return;
    // The most recently used are at the back.
    closing.assign(idle.begin(), idle.end() - std::ptrdiff_t(keep));
    idle.erase(idle.begin(), idle.end() - std::ptrdiff_t(keep));
  }
  for (CURL* c : closing) shared_->destroy(c);
}

Result<Response, Error> Client::send(const Request& request) const {
  Response out;
  StreamHandler h;
  h.on_head = [&](const Response& head) {
    out.status = head.status;
    out.reason = head.reason;
    out.headers = head.headers;
    return true;
  };
  h.on_data = [&](std::string_view piece) {
    out.body.append(piece);
    return true;
  };
  if (auto ok = stream(request, h); !ok) return std::move(ok).error();
  return out;
}

struct Parallel::Running {
  int id = 0;
  Response answer;
  StreamHandler handler;
  std::unique_ptr<Client::Prepared> prepared;
};

Parallel::Parallel(std::shared_ptr<const Client> client) : client_(std::move(client)), multi_(curl_multi_init()) {}

Parallel::~Parallel() {
  while (!running_.empty()) cancel(running_.front()->id);
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

Result<int, Error> Parallel::start(const Request& request) {
  if (!multi_) return make_error(ErrorKind::Other, "curl_multi_init failed");
  auto r = std::make_unique<Running>();
  Running* raw = r.get();
  raw->handler.on_head = [raw](const Response& head) {
    raw->answer.status = head.status;
    raw->answer.reason = head.reason;
    raw->answer.headers = head.headers;
    return true;
  };
  raw->handler.on_data = [raw](std::string_view piece) {
    raw->answer.body.append(piece);
    return true;
  };
  auto prepared = client_->prepare(request, raw->handler);
  if (!prepared) return std::move(prepared).error();
  raw->prepared = std::move(*prepared);
  if (curl_multi_add_handle(static_cast<CURLM*>(multi_), raw->prepared->easy.get()) != CURLM_OK)
    return make_error(ErrorKind::Other, "curl_multi_add_handle failed");
  raw->id = next_id_++;
  running_.push_back(std::move(r));
  return raw->id;
}

std::vector<Parallel::Done> Parallel::wait(std::chrono::steady_clock::time_point until) {
  std::vector<Done> done;
  CURLM* m = static_cast<CURLM*>(multi_);
  while (done.empty() && !running_.empty()) {
    int still = 0;
    curl_multi_perform(m, &still);
    std::vector<std::pair<CURL*, CURLcode>> finished;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left))
      if (msg->msg == CURLMSG_DONE) finished.emplace_back(msg->easy_handle, msg->data.result);
    for (auto it = running_.begin(); it != running_.end();) {
      auto f = std::find_if(finished.begin(), finished.end(),
                            [&](const auto& x) { return x.first == (*it)->prepared->easy.get(); });
      if (f == finished.end()) {
        ++it;
        continue;
      }
      curl_multi_remove_handle(m, f->first);
      std::optional<Request> next;
      auto status = (*it)->prepared->finish(f->second, next);
      if (next) {
        const long left = (*it)->prepared->redirects - 1;
        (*it)->prepared.reset();
        auto hop = client_->prepare(*next, (*it)->handler, left);
        if (hop && curl_multi_add_handle(m, (*hop)->easy.get()) == CURLM_OK) {
          (*it)->prepared = std::move(*hop);
          ++it;
          continue;
        }
        status = hop ? make_error(ErrorKind::Other, "curl_multi_add_handle failed") : std::move(hop).error();
      }
      if (status) {
        done.push_back({(*it)->id, std::move((*it)->answer)});
      } else {
        done.push_back({(*it)->id, std::move(status).error()});
      }
      it = running_.erase(it);
    }
    if (!done.empty()) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    curl_multi_poll(m, nullptr, 0, int(std::min<long long>(ms, 1000) + 1), nullptr);
  }
  return done;
}

void Parallel::cancel(int id) {
  for (auto it = running_.begin(); it != running_.end(); ++it) {
    if ((*it)->id != id) continue;
    curl_multi_remove_handle(static_cast<CURLM*>(multi_), (*it)->prepared->easy.get());
    running_.erase(it);
    return;
  }
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Visible characters, spaces, tabs and obs-text; no control characters.
bool is_header_value(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

}  // namespace orvane::http
