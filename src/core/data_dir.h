#pragma once
// The per-user data folder and the names of the entries in it.
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace orvane {

inline constexpr std::string_view DATA_DIR_ENV = "ORVANE_DATA_DIR";
inline constexpr std::string_view DATA_FOLDER_NAME = "VelmoraDeduzi";
inline constexpr std::string_view STATE_FILE = "state.json";
inline constexpr std::string_view PREFERENCES_FILE = "preferences.json";
inline constexpr std::string_view AVATAR_FILE = "avatar.png";
inline constexpr std::string_view LEGACY_SECRET_FILE = "secret";
inline constexpr std::string_view CLIENT_CONFIG_CACHE_FILE = "client-config.cache.json";
inline constexpr std::string_view AUTH_BACKUPS_FOLDER = "auth-backups";
inline constexpr std::string_view ENV_BACKUPS_FOLDER = "env-backups";
// The originals of user files being rewritten in place, until each rewrite is whole.
inline constexpr std::string_view WRITE_RECOVERY_FOLDER = "write-recovery";
// Rewritten by every sign-out (core/sign_out_mark.h).
inline constexpr std::string_view SIGN_OUT_MARK_FILE = ".sign-out";

// ORVANE_DATA_DIR unchanged when set (even empty), else the roaming application-data
// folder joined with "VelmoraDeduzi"; NoHome when that cannot be found. Not created here.
[[nodiscard]] Result<std::filesystem::path> data_dir();

}  // namespace orvane
