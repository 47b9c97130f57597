#pragma once
// AppError: the one error type of the backend. Commands answer with display().
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/os_error.h"

namespace orvane {

struct AppError {
  enum class Kind { NoHome, Io, Toml, Json, Remote, Proxy, Busy };
  Kind kind = Kind::NoHome;
  std::filesystem::path path;  // Io, Toml, Json; Busy: the lock file
  std::string source;          // the underlying error's display text; the message of Remote and Proxy

  static AppError no_home();
  static AppError io(std::filesystem::path path, std::string_view source);
  static AppError io(std::filesystem::path path, const std::error_code& ec);
  // From errno.
  static AppError io_errno(std::filesystem::path path, int err);
  static AppError toml(std::filesystem::path path, std::string_view source);
  static AppError json(std::filesystem::path path, std::string_view source);
  static AppError remote(std::string_view message);
  static AppError proxy(std::string_view message);
  // A lock of the data folder not had within `waited`: another copy holds it.
  static AppError busy(std::filesystem::path lock_file, std::chrono::milliseconds waited);

  // "could not locate home directory", "io error on {}: {}", ...
  std::string display() const;
};

}  // namespace orvane
