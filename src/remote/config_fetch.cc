/*
 * Fetches the client configuration over HTTP and decides what is cached and what the caller gets
 * to use. A Fetch is started on an http::Parallel, driven until it ends, and its answer is mapped
 * to a record, NotModified or an AppError; the single, the one-after-another and the hedged fetch
 * are all built from these steps. A counter shared by the fetches of one call numbers their
 * endings. The refresh reads the cache and the sign-out mark before it loads the key, and compares
 * the mark again under the state lock before it writes.
 */
#include "remote/config_fetch.h"

#include <chrono>

#include "core/data_dir.h"
#include "core/key_store.h"
#include "core/log_line.h"
#include "core/sign_out_mark.h"
#include "core/state_lock.h"
#include "core/strict_json.h"

namespace orvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSignedOutLine = "client config: signed out during the fetch; not cached";
constexpr std::string_view kFetchFailedLine = "refresh_remote_config: fetch failed: ";

// The standard reason phrase of a status; one without a phrase gets the text of a status
// that none names.
std::string reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Codes missing from the list, such as 306 or 599, still give a text, so the failure message
    // keeps its form.
    default: return "<unknown status code>";
  }
}

// Stored only when every byte is a TAB or lies in 0x20 to 0x7E.
std::optional<std::string> storable_etag(const http::Headers& headers) {
  // The first ETag header decides: if its value has a byte outside the range, the result is empty
  // even when a later one would do. The record is then cached without a tag, and the next request
  // goes out unconditional.
  for (const auto& h : headers) {
    if (h.name.size() != 4) continue;
    std::string n = h.name;
    // The cast matters where char is signed: std::tolower is undefined for negative values other
    // than EOF.
    for (char& c : n) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (n != "etag") continue;
    for (unsigned char c : h.value)
      if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    return h.value;
  }
  return std::nullopt;
}

http::Request config_request(const std::string& url, const std::optional<CachedClientConfig>& cached,
                             const std::optional<std::string>& key) {
  http::Request r;
  r.method = "GET";
  r.url = url;
  r.total_timeout = std::chrono::seconds(REMOTE_CONFIG_TIMEOUT_SECS);
  // For a failing status the outcome is built from the number alone, so its body is not needed.
  r.head_only_unless_success = true;
  r.max_body = REMOTE_CONFIG_MAX_BODY;
  // The tag is sent only to the very URL it came from. A 304 is answered from the cache, so a
  // match at another endpoint would stand for a document that was cached from elsewhere.
  if (cached && cached->source_url == url && cached->etag) r.headers.push_back({"If-None-Match", *cached->etag});
  // The key and the redirect limit are set together: a request that carries the key is held to the
  // origin of its endpoint. Without a key, or for a URL that fails the trust rule, neither is set.
  if (key && is_trusted_base_url(url)) {
    r.headers.push_back({"Authorization", "Bearer " + *key, true});
    r.same_origin_redirects_only = true;
  }
  return r;
}

Result<ConfigFetch> fetch_outcome(const std::string& url, Result<http::Response, http::Error> answer) {
  if (!answer) {
    const http::Error& e = answer.error();
    // Once the head has arrived, a failure concerns the document, for example a body longer than
    // max_body, and is worded as a decoding failure. Earlier failures name the GET and its URL
    // instead.
    if (e.head_received) return AppError::remote("client-config JSON decode: " + e.message);
    return AppError::remote("client-config GET " + url + ": " + e.message);
  }
  const http::Response& r = *answer;
  // Has to come before the range check below, which would turn 304 into a failure.
  if (r.status == 304) return ConfigFetch{NotModified{}};
  if (r.status < 200 || r.status > 299)
    return AppError::remote("client-config GET " + url + " returned " + std::to_string(r.status) + " " +
                            reason_phrase(r.status));
  auto doc = parse_json_strict(r.body);
  if (!doc) return AppError::remote("client-config JSON decode: " + doc.error());
  auto config = read_client_config(*doc);
  if (!config) return AppError::remote("client-config JSON decode: " + config.error());
  CachedClientConfig record;
  record.config = std::move(*config);
  record.etag = storable_etag(r.headers);
  record.fetched_at = utc_now();
  // The URL as asked for, so that the next config_request finds it equal to the endpoint and sends
  // the tag.
  record.source_url = url;
  return ConfigFetch{std::move(record)};
}

// One fetch on a Parallel: running, or ended with its outcome (`ended` orders the endings).
struct Fetch {
  std::string url;
  // Empty when the request could not be started; such a fetch has its outcome from the beginning.
  std::optional<int> id;
  std::optional<Result<ConfigFetch>> outcome;
  // 0 while running, then 1 for the first ending of the call, 2 for the second, and so on; no two
  // ended fetches share a number.
  int ended = 0;
};

Fetch start_fetch(http::Parallel& par, const std::string& url, const std::optional<CachedClientConfig>& cached,
                  const std::optional<std::string>& key, int& endings) {
  Fetch f{url, std::nullopt, std::nullopt, 0};
  auto id = par.start(config_request(url, cached, key));
  if (id) {
    f.id = *id;
  } else {
    // A failed start goes through the same mapping as a failed answer and counts as an ending, so
    // callers need no separate path for it.
    f.outcome = fetch_outcome(url, std::move(id).error());
    f.ended = ++endings;
  }
  return f;
}

// Drives `par` until a running one of the fetches ends or `until` passes.
void drive(http::Parallel& par, std::initializer_list<Fetch*> fetches, Clock::time_point until, int& endings) {
  bool running = false;
  // When all the fetches have already ended, the loop is skipped and drive returns without
  // waiting.
  for (Fetch* f : fetches) running = running || !f->outcome;
  while (running) {
    auto done = par.wait(until);
    if (done.empty()) return;  // time is up
    bool ended = false;
    // One wait can deliver several answers. All are recorded before returning, so the caller may
    // find both sides ended.
    for (auto& d : done)
      for (Fetch* f : fetches)
        if (!f->outcome && f->id == d.id) {
          f->outcome = fetch_outcome(f->url, std::move(d.answer));
          f->ended = ++endings;
          ended = true;
        }
    if (ended) return;
  }
}

// NotModified is a success here as well: it wins a hedge just as a new record does.
bool succeeded(const Fetch& f) { return f.outcome && f.outcome->ok(); }

}  // namespace

Result<ConfigFetch> fetch_client_config(const std::shared_ptr<http::Client>& client, const std::string& url,
                                        const std::optional<CachedClientConfig>& cached,
                                        const std::optional<std::string>& key) {
  http::Parallel par(client);
  int endings = 0;
  Fetch f = start_fetch(par, url, cached, key, endings);
  drive(par, {&f}, Clock::time_point::max(), endings);
  return std::move(*f.outcome);
}

Result<ConfigFetch> fetch_fallback_configs(const std::shared_ptr<http::Client>& client,
                                           const std::vector<std::string>& urls,
                                           const std::optional<CachedClientConfig>& cached,
                                           const std::optional<std::string>& key) {
  // Without this return the loop might not run at all, and last would be empty when it is
  // dereferenced at the end.
  if (urls.empty()) return AppError::remote("no fallback endpoints configured");
  std::optional<Result<ConfigFetch>> last;
  for (const auto& url : urls) {
    last = fetch_client_config(client, url, cached, key);
    if (last->ok()) break;
  }
  return std::move(*last);
}

Result<ConfigFetch> hedged_fetch(const std::shared_ptr<http::Client>& client, const std::string& primary,
                                 const std::vector<std::string>& fallbacks,
                                 const std::optional<CachedClientConfig>& cached,
                                 const std::optional<std::string>& key, std::chrono::milliseconds delay) {
  http::Parallel par(client);
  int endings = 0;
  Fetch p = start_fetch(par, primary, cached, key, endings);
  // Returns early if the primary ends within the delay; otherwise p.outcome stays empty and the
  // request goes on running in par.
  drive(par, {&p}, Clock::now() + delay, endings);
  if (p.outcome) {
    if (p.outcome->ok()) return std::move(*p.outcome);
    // The primary failed within the delay: the fallbacks at once, one after another.
    return fetch_fallback_configs(client, fallbacks, cached, key);
  }
  if (fallbacks.empty()) {
    drive(par, {&p}, Clock::time_point::max(), endings);
    return std::move(*p.outcome);
  }
  // The primary keeps running beside the fallbacks, which are tried one after another.
  size_t next = 0;
  // With fallbacks A and B, A starts here and next becomes 1. If A fails, B starts in the loop and
  // next becomes 2, after which no further fallback is left.
  Fetch f = start_fetch(par, fallbacks[next++], cached, key, endings);
  for (;;) {
    if (succeeded(p)) {  // the primary is looked at first
      // Only a fetch without an outcome is still running and has something to cancel; its id is
      // then set.
      if (!f.outcome) par.cancel(*f.id);
      return std::move(*p.outcome);
    }
    if (succeeded(f)) {
      if (!p.outcome) par.cancel(*p.id);
      return std::move(*f.outcome);
    }
    // The next fallback starts whether or not the primary is still running. The continue is needed
    // because the new fetch may have failed on starting: the checks must begin again before both
    // sides are taken as finished.
    if (f.outcome && next < fallbacks.size()) {
      f = start_fetch(par, fallbacks[next++], cached, key, endings);
      continue;
    }
    // Both sides have failed and no fallback is left. If the fallback ended as 1 and the primary
    // as 2, the primary's failure is returned.
    if (p.outcome && f.outcome) return std::move(p.ended > f.ended ? *p.outcome : *f.outcome);
    // At least one side is still running at this point, so this waits for an ending and the loop
    // does not spin.
    drive(par, {&p, &f}, Clock::time_point::max(), endings);
  }
}

Result<EffectiveConfig, std::string> refresh_remote_config() {
  auto dir = data_dir();
  if (!dir) return fail(dir.error().display());
  const auto cached = read_client_config_cache(*dir);
  // A configuration fetched with the account's key is the account's: taken before the key,
  // the mark keeps it from being cached after a sign-out in any process.
  auto began = sign_out_mark_now();
  if (!began) return fail(std::move(began).error());
  std::optional<std::string> key;
  // A key that fails to load is treated like one that is not there: the fetch goes ahead without
  // it.
  if (auto k = load_any_key(); k && *k) key = **k;

  // This value stands only if the endpoint list is empty; each branch below replaces it.
  Result<ConfigFetch> fetched = AppError::remote("no remote-config endpoints configured");
  auto client = http::Client::create();
  const auto endpoints = remote_config_endpoints();
  if (!client) {
    fetched = AppError::remote("client build: " + client.error().message);
  } else if (endpoints.size() == 1) {
    fetched = fetch_client_config(*client, endpoints[0], cached, key);
  } else if (endpoints.size() > 1) {
    fetched = hedged_fetch(*client, endpoints[0], {endpoints.begin() + 1, endpoints.end()}, cached, key);
  }

  // A failed fetch is logged but is no error of the refresh, which answers from the cached record
  // or, without a usable one, with the built-in default.
  if (!fetched) {
    log_line(std::string(kFetchFailedLine) + fetched.error().display());
    return effective_config(cached);
  }
  // Nothing is written, so the cached record keeps its old fetched_at.
  if (std::holds_alternative<NotModified>(*fetched)) return effective_config(cached);
  const auto& record = std::get<CachedClientConfig>(*fetched);
  // Held to the end of the function, so the mark is compared and the cache written under one hold
  // of the lock.
  StateLockGuard lock;
  if (auto held = lock.held(); !held) return fail(held.error().display());
  auto mark = read_sign_out_mark(*dir);
  if (!mark) return fail(mark.error().display());
  // The mark counts only when a key was loaded; a document fetched without one is cached even if
  // the mark has changed.
  if (key && *mark != *began) {
    log_line(std::string(kSignedOutLine));
    // Read again from disk, since the copy taken at the start is older than the change of the
    // mark.
    return effective_config(read_client_config_cache(*dir));
  }
  // Written before the trust rule is applied: a document with an untrusted base URL is stored too,
  // and is judged again whenever the cache is used.
  if (auto written = write_own_json_file(*dir / CLIENT_CONFIG_CACHE_FILE, cached_client_config_to_json(record)); !written)
    return fail(written.error().display());
  // The returned URL is used, not the one in the record, which may still have white space at its
  // ends.
  auto used = trusted_base_url(record.config.base_url);
  if (!used) return effective_config(std::nullopt);
  return EffectiveConfig{std::move(*used), ConfigSource::Remote, record.config.notice, record.fetched_at};
}

}  // namespace orvane
