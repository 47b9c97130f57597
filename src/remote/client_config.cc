/*
 * Turns the client configuration between JSON and structs, judges which base URLs may be used, and
 * picks the configuration in effect. Stored data flows one way: get_effective_config finds the
 * data folder, read_client_config_cache parses and decodes the file there, and effective_config
 * takes the cached base URL if it passes the trust rule, else the built-in gateway. Decoding does
 * not judge URLs, so a decoded base_url must still go through trusted_base_url before use. The
 * functions keep no state between calls beyond constant tables, and decoding errors travel up as
 * text.
 */
#include "remote/client_config.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "core/ascii.h"
#include "core/build_config.h"
#include "core/log_line.h"
#include "core/strict_json.h"
#include "core/text.h"

namespace orvane {
namespace {

constexpr std::string_view kClientConfigType = "struct ClientConfig";
constexpr std::string_view kCachedType = "struct CachedClientConfig";
constexpr std::string_view kCacheIgnoredLine = "client-config cache ignored: ";

Result<std::string, std::string> read_string(const Json& v) {
  if (!v.is_string()) return fail(invalid_type_text(v, "a string"));
  return v.get<std::string>();
}

// The order of the checks picks the message: 4294967296 and -1 are integers outside the range and
// fail as invalid values, while 1.5 or a string fails as an invalid type.
Result<uint32_t, std::string> read_u32(const Json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= std::numeric_limits<uint32_t>::max()) return uint32_t(u);
    return fail(invalid_value_text(v, "u32"));
  }
  if (v.is_number_integer()) return fail(invalid_value_text(v, "u32"));
  return fail(invalid_type_text(v, "u32"));
}

// Plain ASCII ranges, so the answer does not depend on the locale and bytes of non-ASCII
// characters are refused.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_host_name_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}

}  // namespace

Result<ClientConfig, std::string> read_client_config(const Json& v) {
  // A name's position in this list is the case number in the switch below; reordering one without
  // the other would read members into the wrong fields.
  static const JsonRecordShape shape{kClientConfigType,
                                     {"schema_version", "base_url", "fallback_base_urls", "min_client_version", "notice"},
                                     {}};
  ClientConfig c;
  // Set before reading, because the struct's own default is an empty string and an absent base_url
  // leaves this value in place.
  c.base_url = std::string(DEFAULT_GATEWAY_BASE_URL);
  auto r = read_json_record(v, shape, [&](size_t i, const Json& x) -> Status<std::string> {
    switch (i) {
      case 0: READ_INTO(c.schema_version, read_u32(x)); break;
      case 1: READ_INTO(c.base_url, read_string(x)); break;
      case 2:
        if (!x.is_array()) return fail(invalid_type_text(x, "a sequence"));
        c.fallback_base_urls.clear();
        for (const Json& e : x) {
          std::string s;
          READ_INTO(s, read_string(e));
          c.fallback_base_urls.push_back(std::move(s));
        }
        break;
      case 3: READ_INTO(c.min_client_version, read_optional_string(x)); break;
      case 4: READ_INTO(c.notice, read_optional_string(x)); break;
    }
    return {};
  });
  if (!r) return fail(std::move(r).error());
  return c;
}

Result<CachedClientConfig, std::string> read_cached_client_config(const Json& v) {
  // The last list gives positions 0, 2 and 3, the members whose fields are not optional; etag, at
  // 1, is left out.
  static const JsonRecordShape shape{kCachedType, {"config", "etag", "fetched_at", "source_url"}, {0, 2, 3}};
  CachedClientConfig c;
  auto r = read_json_record(v, shape, [&](size_t i, const Json& x) -> Status<std::string> {
    switch (i) {
      case 0: READ_INTO(c.config, read_client_config(x)); break;
      case 1: READ_INTO(c.etag, read_optional_string(x)); break;
      case 2: {
        if (!x.is_string()) return fail(invalid_type_text(x, "an RFC 3339 formatted date and time string"));
        auto t = parse_rfc3339(x.get<std::string>());
        if (!t) return fail(t.error());
        c.fetched_at = *t;
        break;
      }
      case 3: READ_INTO(c.source_url, read_string(x)); break;
    }
    return {};
  });
  if (!r) return fail(std::move(r).error());
  return c;
}

// Writes what read_cached_client_config reads, so the member names must match its shape and that
// of read_client_config. Absent optionals and an empty fallback list are omitted, and reading the
// result back gives the same empty fields.
Json cached_client_config_to_json(const CachedClientConfig& r) {
  Json config = Json::object();
  config["schema_version"] = r.config.schema_version;
  config["base_url"] = r.config.base_url;
  if (!r.config.fallback_base_urls.empty()) config["fallback_base_urls"] = r.config.fallback_base_urls;
  if (r.config.min_client_version) config["min_client_version"] = *r.config.min_client_version;
  if (r.config.notice) config["notice"] = *r.config.notice;
  Json out = Json::object();
  out["config"] = std::move(config);
  if (r.etag) out["etag"] = *r.etag;
  out["fetched_at"] = format_rfc3339(r.fetched_at);
  out["source_url"] = r.source_url;
  return out;
}

// Unlike the cache record, absent values are written as null, so the object has the same four
// members every time.
Json effective_config_to_json(const EffectiveConfig& c) {
  // Indexed by the enum's value, so the order must follow ConfigSource: Remote, Cache, Baked.
  static constexpr std::string_view names[] = {"remote", "cache", "baked"};
  return Json{{"base_url", c.base_url},
              {"source", names[int(c.source)]},
              {"notice", c.notice ? Json(*c.notice) : Json(nullptr)},
              {"fetched_at", c.fetched_at ? Json(format_rfc3339(*c.fetched_at)) : Json(nullptr)}};
}

std::vector<std::string> remote_config_endpoints() {
  // getenv needs a NUL-terminated string, which a string_view does not promise, hence the copy. A
  // value that is not valid UTF-8 is passed over like a blank one, and the built-in endpoints are
  // used.
  if (const char* v = std::getenv(std::string(REMOTE_URL_VARIABLE).c_str()); v && is_valid_utf8(v)) {
    std::string_view trimmed = trim_unicode(v);
    if (!trimmed.empty()) return {std::string(trimmed)};
  }
  return {std::string(DEFAULT_GATEWAY_BASE_URL) + std::string(CLIENT_CONFIG_PATH),
          std::string(DEFAULT_PORTAL_BASE_URL) + std::string(CLIENT_CONFIG_PATH)};
}

bool is_trusted_base_url(std::string_view url) {
  url = trim_unicode(url);
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return false;
  std::string_view rest = url.substr(scheme.size());
  // Nothing but a host name and a port before the path: userinfo, a backslash, a control
  // character (the client would end the URL at a NUL), a space or a percent escape lets the
  // client or another URL reader take a different host from it, and the key would go there.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Splits at the first colon, so in "host:80:90" the port text is "80:90" and fails the digit
  // check. An empty port passes, since all_of holds for an empty range; that is also why an empty
  // host needs its own test.
  const size_t colon = authority.find(':');
  std::string_view host_text = authority.substr(0, colon);
  std::string_view port = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon + 1);
  if (host_text.empty() || !std::all_of(host_text.begin(), host_text.end(), is_host_name_char) ||
      !std::all_of(port.begin(), port.end(), is_digit))
    return false;
  // The domain comparison is exact, so the host is lowered first and entries of TRUSTED_DOMAINS
  // match only if they are lower case.
  std::string host = ascii_lowered(host_text);
  for (std::string_view domain : TRUSTED_DOMAINS) {
    if (host == domain) return true;
    // The dot before the suffix keeps lookalike names out. For a domain example.com (11
    // characters), api.example.com has '.' at 15 - 11 - 1 = 3 and passes; badexample.com has 'd'
    // at 14 - 11 - 1 = 2 and does not. The size test comes first so that the index cannot wrap
    // below zero.
    if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

std::optional<std::string> trusted_base_url(std::string_view url) {
  if (!is_trusted_base_url(url)) return std::nullopt;
  return std::string(trim_unicode(url));
}

// An untrusted cached URL discards the whole record, so its notice and fetch time are not shown
// beside the built-in gateway. The fallback URLs are not consulted.
EffectiveConfig effective_config(const std::optional<CachedClientConfig>& record) {
  if (record)
    if (auto used = trusted_base_url(record->config.base_url))
      return {std::move(*used), ConfigSource::Cache, record->config.notice, record->fetched_at};
  return {std::string(DEFAULT_GATEWAY_BASE_URL), ConfigSource::Baked, std::nullopt, std::nullopt};
}

std::optional<CachedClientConfig> read_client_config_cache(const std::filesystem::path& dir) {
  const auto path = dir / CLIENT_CONFIG_CACHE_FILE;
  auto doc = read_json_file(path);
  if (!doc) {
    log_line(std::string(kCacheIgnoredLine) + doc.error().display());
    return std::nullopt;
  }
  // The read succeeded but held no document; this is the one empty result that is not logged.
  if (!*doc) return std::nullopt;
  auto record = read_cached_client_config(**doc);
  if (!record) {
    log_line(std::string(kCacheIgnoredLine) + AppError::json(path, record.error()).display());
    return std::nullopt;
  }
  return std::move(*record);
}

// Only a missing data folder is an error here; an unusable cache still yields the built-in
// configuration. No request is made.
Result<EffectiveConfig, std::string> get_effective_config() {
  auto dir = data_dir();
  if (!dir) return fail(dir.error().display());
  return effective_config(read_client_config_cache(*dir));
}

}  // namespace orvane
