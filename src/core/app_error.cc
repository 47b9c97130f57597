#include "core/app_error.h"

#include <cstring>

#include <fmt/format.h>

#include "core/text.h"

namespace orvane {

namespace {
constexpr std::string_view kNoHomeText = "could not locate home directory";
}

AppError AppError::no_home() { return AppError{Kind::NoHome, {}, {}}; }
AppError AppError::io(std::filesystem::path path, std::string_view source) {
  return AppError{Kind::Io, std::move(path), std::string(source)};
}
AppError AppError::io(std::filesystem::path path, const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return io(std::move(path), os_error_text(ec.value()));
  return io(std::move(path), ec.message());
}
AppError AppError::io_errno(std::filesystem::path path, int err) {
  return io(std::move(path), os_error_text(err));
}
AppError AppError::toml(std::filesystem::path path, std::string_view source) {
  return AppError{Kind::Toml, std::move(path), std::string(source)};
}
AppError AppError::json(std::filesystem::path path, std::string_view source) {
  return AppError{Kind::Json, std::move(path), std::string(source)};
}
AppError AppError::remote(std::string_view message) { return AppError{Kind::Remote, {}, std::string(message)}; }
AppError AppError::proxy(std::string_view message) { return AppError{Kind::Proxy, {}, std::string(message)}; }
AppError AppError::busy(std::filesystem::path lock_file, std::chrono::milliseconds waited) {
  return AppError{Kind::Busy, std::move(lock_file), fmt::format("{} ms", waited.count())};
}

std::string AppError::display() const {
  switch (kind) {
    case Kind::NoHome: return std::string(kNoHomeText);
    case Kind::Io: return fmt::format("io error on {}: {}", utf8_lossy(path.native()), source);
    case Kind::Toml: return fmt::format("invalid TOML in {}: {}", utf8_lossy(path.native()), source);
    case Kind::Json: return fmt::format("invalid JSON in {}: {}", utf8_lossy(path.native()), source);
    case Kind::Remote: return fmt::format("remote fetch error: {}", source);
    case Kind::Proxy: return fmt::format("local proxy error: {}", source);
    // The code first: the page words it in its language.
    case Kind::Busy:
      return fmt::format("data_folder_busy: another copy of the application is busy with the same data folder ({} still "
                         "locked after {})",
                         utf8_lossy(path.native()), source);
  }
  return {};
}

}  // namespace orvane
