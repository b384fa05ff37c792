#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where browsers and the program's own resource files live on this system.
namespace platform {

namespace fs = std::filesystem;

// The folders searched for browser executables, in order: the system's own
// (package-managed, locally installed, snap and flatpak exports) first, then
// the user's own under $HOME (read each time; left out without HOME).
std::vector<fs::path> browser_search_dirs();

// The executable names a browser ships under on Linux, for the ids of the
// browser table; empty for any other id.
const std::vector<std::string>& browser_executables(std::string_view id);

// The first `dir / name` that exists (following symbolic links), trying every
// name in one folder before the next folder; none when nothing exists.
std::optional<fs::path> find_in_dirs(const std::vector<fs::path>& dirs,
                                     const std::vector<std::string>& names);

// The folder of the program's bundled resources: "resources" beside the
// executable (the build tree), else "../share/<app id>" from it (an
// installed program); none when neither exists or the executable cannot be
// found.
std::optional<fs::path> resource_dir();
std::optional<fs::path> resource_dir_for(const fs::path& exe);

}  // namespace platform
