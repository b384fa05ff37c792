/*
 * Locates browser launchers and the program's resource folder by probing fixed lists of paths in
 * order of preference. The folder list and the names for a browser id are built separately, and
 * find_in_dirs combines them, so folder order outranks name order. Nothing found is cached, so
 * each lookup sees the current disk.
 */
#include "platform/browsers.h"

#include <map>
#include <system_error>

#include "build_config.h"
#include "platform/platform.h"
#include "platform/xdg.h"

namespace platform {

std::vector<fs::path> browser_search_dirs() {
  std::vector<fs::path> dirs = {"/usr/bin", "/usr/local/bin", "/snap/bin",
                                "/var/lib/flatpak/exports/bin"};
  if (auto home = xdg::home()) {
    dirs.push_back(*home / ".local/bin");
    dirs.push_back(*home / ".local/share/flatpak/exports/bin");
  }
  return dirs;
}

const std::vector<std::string>& browser_executables(std::string_view id) {
  // Package names first, then the flatpak application ids, which flatpak
  // exports as launchers taking the browser's own arguments.
  static const std::map<std::string, std::vector<std::string>, std::less<>> kNames = {
      {"chrome", {"google-chrome", "google-chrome-stable", "com.google.Chrome"}},
      {"edge", {"microsoft-edge", "microsoft-edge-stable", "com.microsoft.Edge"}},
      {"brave", {"brave-browser", "brave-browser-stable", "brave", "com.brave.Browser"}},
      {"operagx", {"opera-gx"}},
      {"opera", {"opera", "opera-stable", "com.opera.Opera"}},
      {"vivaldi", {"vivaldi", "vivaldi-stable", "com.vivaldi.Vivaldi"}},
  };
  // Static, because the function returns a reference that must outlive the call.
  static const std::vector<std::string> kNone;
  // The transparent std::less<> lets a string_view be looked up without building a std::string.
  auto it = kNames.find(id);
  return it == kNames.end() ? kNone : it->second;
}

std::optional<fs::path> find_in_dirs(const std::vector<fs::path>& dirs,
                                     const std::vector<std::string>& names) {
  for (const auto& dir : dirs) {
    for (const auto& name : names) {
      fs::path candidate = dir / name;
      std::error_code ec;
      // The error_code overload keeps an unreadable folder from throwing; it counts as no match
      // and the search goes on.
      if (fs::exists(candidate, ec)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> resource_dir_for(const fs::path& exe) {
  fs::path dir = exe.parent_path();
  // For /usr/bin/app this tries /usr/bin/resources, then /usr/share/<app id>; ".." is folded
  // textually, without resolving symbolic links.
  for (const fs::path& candidate :
       {dir / "resources", (dir / ".." / "share" / build::kAppId).lexically_normal()}) {
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> resource_dir() {
  auto exe = executable_path();
  if (!exe) return std::nullopt;
  return resource_dir_for(*exe);
}

}  // namespace platform
