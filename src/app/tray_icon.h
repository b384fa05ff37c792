#pragma once

#include <filesystem>

#include "util/result.h"

namespace app {

// The menu-bar image: a symbolic icon, recoloured by the panel for light and
// dark themes.
inline constexpr const char* kTrayIconName = "zorv-tray-symbolic";

// Writes the icon into the hicolor theme under `base`/icons (the user's
// data folder, whose icons the theme lookup searches) when missing or
// changed; returns that icons folder, or the error with the path it concerns.
util::Result<std::filesystem::path> install_tray_icon(const std::filesystem::path& base);

}  // namespace app
