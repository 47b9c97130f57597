/*
 * Decides whether a fetched JSON manifest offers an update for one platform. parse_version turns
 * version text into numbers and pre-release identifiers, and compare_versions orders two of them.
 * read_update_manifest uses both to drop a manifest that is not newer before it looks at any
 * package, then copies the fields into an UpdateOffer. Nothing here does input or output or keeps
 * state; bad input comes back as an empty optional or an error text.
 */
#include "shell/update_manifest.h"

#include <cctype>
#include <charconv>

#include "core/json_file.h"

namespace orvane {

namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Refuses leading zeros, so "0" passes and "02" does not. A value beyond 64 bits, such as
// 18446744073709551616, makes from_chars report an error and is refused too.
bool parse_number(std::string_view s, uint64_t& out) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

// Keeps empty parts, so callers can reject them: "a..b" gives "a", "" and "b", and an empty text
// gives one empty part. The views point into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t i = s.find(sep);
    parts.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return parts;
    s.remove_prefix(i + 1);
  }
}

int compare_identifiers(std::string_view a, std::string_view b) {
  bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    // Numeric identifiers are compared as text of any length, without conversion. Since
    // parse_version refuses leading zeros, the longer one is the larger: "2" sorts below "11"
    // because 1 < 2 digits. At equal length, text order is numeric order.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
  }
  if (an != bn) return an ? -1 : 1;  // numeric identifiers sort first
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

// A member of another type counts as absent, so callers need not check types before reading.
std::optional<std::string> string_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  // The build part is cut off first because it may itself contain a '-', which would otherwise be
  // taken for the start of a pre-release, as in "2.0.3+a-b".
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.'))
      if (!is_identifier(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  // Only the first dash splits, so "2.0.3-rc-1" has the single identifier "rc-1". For "2.0.-1" the
  // core becomes "2.0.", whose third part is empty and fails parse_number.
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  auto core = split(text, '.');
  Version v;
  if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
      !parse_number(core[2], v.patch))
    return std::nullopt;
  if (!pre.empty())
    for (auto id : split(pre, '.')) {
      if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
      v.pre.emplace_back(id);
    }
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  // A pre-release sorts before its release.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
  // The first differing identifier decides. If all shared ones are equal, the shorter list is
  // lower: "alpha" sorts before "alpha.1".
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
    if (int c = compare_identifiers(a.pre[i], b.pre[i])) return c;
  return a.pre.size() == b.pre.size() ? 0 : a.pre.size() < b.pre.size() ? -1 : 1;
}

Result<std::optional<UpdateOffer>, std::string> read_update_manifest(std::string_view text, const Version& running,
                                                                     std::string_view platform) {
  // With exceptions switched off, broken JSON gives a discarded value and takes the same error
  // path as a non-object.
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail(std::string("the update manifest is not a JSON object"));
  auto version_text = string_member(doc, "version");
  if (!version_text) return fail(std::string("the update manifest has no version"));
  auto version = parse_version(*version_text);
  if (!version) return fail("the update manifest's version \"" + *version_text + "\" is not a semantic version");
  // Stands before the platform checks on purpose: a manifest that is not newer is a normal "no
  // update", even if it lists no package.
  if (compare_versions(*version, running) <= 0) return std::optional<UpdateOffer>();

  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object())
    return fail(std::string("the update manifest has no platforms"));
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object())
    return fail("the update manifest has no package for " + std::string(platform));
  auto url = string_member(*entry, "url");
  auto signature = string_member(*entry, "signature");
  if (!url || url->empty() || !signature || signature->empty())
    return fail("the update manifest's package for " + std::string(platform) + " lacks its url or signature");

  UpdateOffer offer;
  // Keeps the text as written, build metadata included, since the installer later compares it word
  // for word with the signature's comment.
  offer.version = *version_text;
  offer.notes = string_member(doc, "notes").value_or("");
  offer.pub_date = string_member(doc, "pub_date").value_or("");
  offer.url = *url;
  offer.signature = *signature;
  return std::optional<UpdateOffer>(std::move(offer));
}

}  // namespace orvane
