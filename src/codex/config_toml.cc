#include "codex/config_toml.h"

#include "core/atomic_file.h"
#include "core/text.h"

namespace orvane {

namespace {

const TomlPath kBaseUrl{std::string(KEY_OPENAI_BASE_URL)};
const TomlPath kModelProvider{std::string(KEY_MODEL_PROVIDER)};
const TomlPath kModelProviders{std::string(KEY_MODEL_PROVIDERS)};
const TomlPath kGatewayEntry{std::string(KEY_MODEL_PROVIDERS), std::string(GATEWAY_PROVIDER)};
const TomlPath kGatewayBaseUrl{std::string(KEY_MODEL_PROVIDERS), std::string(GATEWAY_PROVIDER), "base_url"};
const TomlPath kModel{std::string(KEY_MODEL)};

// An edit's result is checked once more before anyone may write it: cutting the older
// block out of a text, for one, can leave a text that no longer parses.
Result<std::string, TomlError> checked(std::string text) {
  auto valid = validate_toml(text);
  if (!valid) return TomlError{"the edited text is not valid TOML: " + valid.error().message};
  return text;
}

// A loopback `openai_base_url` is ours only when it is the URL this version writes or its
// line still carries our comment: anything else (a local model server on 127.0.0.1) is the
// user's own and is neither taken for a switch nor stripped.
bool holds_our_base_url(const TomlDocument& doc) {
  auto url = doc.get_string(kBaseUrl);
  if (!url || !is_local_proxy_url(*url)) return false;
  if (*url == LOCAL_PROXY_URL) return true;
  auto decor = doc.value_decor(kBaseUrl);
  return decor && decor->after.find(MANAGED_COMMENT.substr(1)) != std::string::npos;
}

// A `gateway` provider entry is the older managed shape only when its `base_url` has the
// local proxy's shape: one that points anywhere else is the user's own provider of that name.
bool holds_managed_gateway_entry(const TomlDocument& doc) {
  auto url = doc.get_string(kGatewayBaseUrl);
  return url && is_local_proxy_url(*url);
}

void clean_document(TomlDocument& doc) {
  if (holds_our_base_url(doc)) doc.remove(kBaseUrl);
  remove_gateway_provider(doc);
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto bytes = read_file_optional(path);
  if (!bytes || !bytes->has_value()) return std::nullopt;
  return utf8_lossy(**bytes);
}

// The older begin line is found by a plain search: the text need not parse.
bool holds_legacy_block(std::string_view text) { return text.find(LEGACY_BLOCK_BEGIN) != std::string_view::npos; }

std::optional<std::string> managed_url_in(const TomlDocument& doc) {
  if (holds_our_base_url(doc)) return doc.get_string(kBaseUrl);
  return doc.get_string(kGatewayBaseUrl);
}

// The provider shape older versions wrote: `model_provider = "gateway"` and its table.
bool holds_gateway_shape(const TomlDocument& doc) {
  return doc.get_string(kModelProvider) == GATEWAY_PROVIDER && holds_managed_gateway_entry(doc);
}

}  // namespace

bool is_local_proxy_url(std::string_view url) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  constexpr std::string_view kSuffix = "/v1";
  if (url.size() < kPrefix.size() + 1 + kSuffix.size()) return false;
  if (!url.starts_with(kPrefix) || !url.ends_with(kSuffix)) return false;
  std::string_view port = url.substr(kPrefix.size(), url.size() - kPrefix.size() - kSuffix.size());
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

void remove_gateway_provider(TomlDocument& doc) {
  const bool users_own = doc.contains(kGatewayEntry) && !holds_managed_gateway_entry(doc);
  if (!users_own && doc.get_string(kModelProvider) == GATEWAY_PROVIDER) doc.remove(kModelProvider);
  if (doc.kind(kModelProviders) != TomlKind::Table) return;
  if (!users_own) doc.remove(kGatewayEntry);
  if (doc.keys(kModelProviders).empty()) doc.remove(kModelProviders);
}

Result<std::string, TomlError> apply_codex_config(std::string_view text, std::string_view url) {
  auto doc = TomlDocument::parse(text);
  if (!doc) return std::move(doc).error();
  remove_gateway_provider(*doc);
  doc->remove(kModelProvider);
  ORVANE_TRY(doc->set_value(kBaseUrl, toml_string(url)));
  ORVANE_TRY(doc->set_value_decor(kBaseUrl, ValueDecor{" ", std::string(MANAGED_COMMENT)}));
  return checked(strip_legacy_managed_block(doc->render()));
}

Result<std::string, TomlError> clean_codex_config(std::string_view text) {
  auto doc = TomlDocument::parse(text);
  if (!doc) return std::move(doc).error();
  clean_document(*doc);
  return checked(strip_legacy_managed_block(doc->render()));
}

Result<std::string, TomlError> restore_codex_config(std::string_view current,
                                                    std::optional<std::string_view> original) {
  auto doc = TomlDocument::parse(current);
  if (!doc) return std::move(doc).error();
  clean_document(*doc);
  std::string rendered = doc->render();
  std::string cleaned = strip_legacy_managed_block(rendered);
  if (!original) return checked(std::move(cleaned));
  auto saved = TomlDocument::parse(*original);
  if (!saved) return checked(std::move(cleaned));
  if (cleaned.size() != rendered.size()) {
    // The older block was cut from the text; go on from the text, which must still parse.
    doc = TomlDocument::parse(cleaned);
    if (!doc) return TomlError{"the edited text is not valid TOML: " + doc.error().message};
  }

  for (std::string_view name : RESTORED_KEYS) {
    const TomlPath key{std::string(name)};
    // The older shape's provider without its table stops Codex ("Model provider `gateway`
    // not found"); the cleaned text no longer holds that table.
    const bool dangling = name == KEY_MODEL_PROVIDER && saved->get_string(key) == GATEWAY_PROVIDER &&
                          !doc->contains(kGatewayEntry);
    // The two members a switch takes out are put back only where it left them out: one the
    // user set since stays as the user left it.
    if (name != KEY_MODEL && doc->contains(key)) continue;
    if (!is_plain(saved->kind(key)) || dangling) {
      doc->remove(key);
      continue;
    }
    std::string raw = *saved->raw_value(key);
    if (is_plain(doc->kind(key))) {
      // The user's line stays where it is, with its own spacing and comment.
      ORVANE_TRY(doc->replace_value(key, raw));
    } else {
      ORVANE_TRY(doc->set_value(key, raw));
      if (auto decor = saved->value_decor(key)) ORVANE_TRY(doc->set_value_decor(key, *decor));
    }
  }
  return checked(doc->render());
}

std::optional<std::string> read_model_provider(std::string_view text) {
  auto doc = TomlDocument::parse(text);
  if (!doc) return std::nullopt;
  return doc->get_string(kModelProvider);
}

Result<std::optional<std::string>, TomlError> read_codex_model(std::string_view text) {
  auto doc = TomlDocument::parse(text);
  if (!doc) return std::move(doc).error();
  return doc->get_string(kModel);
}

Result<std::string, TomlError> set_codex_model(std::string_view text, std::optional<std::string_view> model) {
  auto doc = TomlDocument::parse(text);
  if (!doc) return std::move(doc).error();
  if (!model) {
    doc->remove(kModel);
  } else if (is_plain(doc->kind(kModel))) {
    ORVANE_TRY(doc->replace_value(kModel, toml_string(*model)));
  } else {
    ORVANE_TRY(doc->set_value(kModel, toml_string(*model)));
  }
  return checked(doc->render());
}

std::string strip_legacy_managed_block(std::string_view text) {
  size_t begin = text.find(LEGACY_BLOCK_BEGIN);
  if (begin == std::string_view::npos) return std::string(text);
  size_t end = text.find(LEGACY_BLOCK_END, begin);
  if (end == std::string_view::npos) return std::string(text);
  size_t line_start = text.rfind('\n', begin);
  size_t cut_from = line_start == std::string_view::npos ? 0 : line_start + 1;
  size_t newline = text.find('\n', end);
  size_t cut_to = newline == std::string_view::npos ? text.size() : newline + 1;
  std::string out(text.substr(0, cut_from));
  out.append(text.substr(cut_to));
  return out;
}

bool has_legacy_managed_block(const std::filesystem::path& config_path) {
  auto text = read_text(config_path);
  return text && holds_legacy_block(*text);
}

std::optional<std::string> managed_codex_url(const std::filesystem::path& config_path) {
  auto text = read_text(config_path);
  if (!text) return std::nullopt;
  auto doc = TomlDocument::parse(*text);
  if (!doc) return std::nullopt;
  return managed_url_in(*doc);
}

bool has_older_gateway_shape(const std::filesystem::path& config_path) {
  auto text = read_text(config_path);
  if (!text) return false;
  auto doc = TomlDocument::parse(*text);
  return doc && holds_gateway_shape(*doc);
}

// The probes on one reading of the file.
bool codex_is_switched_on(const std::filesystem::path& config_path) {
  auto text = read_text(config_path);
  return text && holds_codex_switch(*text);
}

bool holds_codex_switch(std::string_view text) {
  if (holds_legacy_block(text)) return true;
  auto doc = TomlDocument::parse(text);
  if (!doc) return false;
  if (holds_gateway_shape(*doc)) return true;
  auto url = managed_url_in(*doc);
  return url && is_local_proxy_url(*url);
}

}  // namespace orvane
