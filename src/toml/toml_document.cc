#include "toml/toml_document.h"

namespace orvane {

struct TomlDocument::Impl {
  std::string text;
  std::string eol = "\n";
};

bool is_plain(TomlKind kind) {
  return kind != TomlKind::None && kind != TomlKind::Table && kind != TomlKind::ArrayOfTables;
}

TomlDocument::TomlDocument() : impl_(std::make_shared<Impl>()) {}

TomlDocument::Impl& TomlDocument::mut() {
  if (impl_.use_count() > 1) impl_ = std::make_shared<Impl>(*impl_);
  return const_cast<Impl&>(*impl_);
}

Result<TomlDocument, TomlError> TomlDocument::parse(std::string_view text) {
  TomlDocument doc;
  doc.mut().text = std::string(text);
  return doc;
}
std::string TomlDocument::render() const { return impl_->text; }
const std::string& TomlDocument::line_end() const { return impl_->eol; }
TomlKind TomlDocument::kind(const TomlPath&) const { return TomlKind::None; }
std::optional<std::string> TomlDocument::get_string(const TomlPath&) const { return {}; }
std::optional<std::int64_t> TomlDocument::get_integer(const TomlPath&) const { return {}; }
std::optional<bool> TomlDocument::get_boolean(const TomlPath&) const { return {}; }
std::optional<std::string> TomlDocument::raw_value(const TomlPath&) const { return {}; }
std::vector<std::string> TomlDocument::keys(const TomlPath&) const { return {}; }
std::vector<TomlPath> TomlDocument::tables() const { return {}; }
std::optional<ValueDecor> TomlDocument::value_decor(const TomlPath&) const { return {}; }
std::optional<std::string> TomlDocument::leading_lines(const TomlPath&) const { return {}; }
Status<TomlError> TomlDocument::set_value(const TomlPath&, std::string_view) { return TomlError{"not implemented"}; }
Status<TomlError> TomlDocument::replace_value(const TomlPath&, std::string_view) { return TomlError{"not implemented"}; }
Status<TomlError> TomlDocument::insert_value(const TomlPath&, std::string_view, TomlPlacement) { return TomlError{"not implemented"}; }
Status<TomlError> TomlDocument::set_value_decor(const TomlPath&, const ValueDecor&) { return TomlError{"not implemented"}; }
Status<TomlError> TomlDocument::set_leading_lines(const TomlPath&, std::string_view) { return TomlError{"not implemented"}; }
bool TomlDocument::remove(const TomlPath&) { return false; }
Status<TomlError> validate_toml(std::string_view) { return {}; }
std::string toml_string(std::string_view value) { return "\"" + std::string(value) + "\""; }
std::string toml_key(std::string_view segment) { return std::string(segment); }

}  // namespace orvane
