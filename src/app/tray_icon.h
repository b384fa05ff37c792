#pragma once

#include <filesystem>

#include "util/result.h"

namespace app {

// The menu-bar image: a symbolic icon (recoloured by the panel for light and
// dark themes) placed in an icon-theme folder of the program's own.
inline constexpr const char* kTrayIconName = "zorv-tray-symbolic";

// Writes the icon under `data_dir`/icons when missing or changed and
// returns that theme folder.
util::Result<std::filesystem::path> install_tray_icon(const std::filesystem::path& data_dir);

}  // namespace app
