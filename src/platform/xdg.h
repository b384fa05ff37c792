#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The XDG base and user folders, read from the environment each time (tests
// point HOME and XDG_* elsewhere).
namespace platform::xdg {

namespace fs = std::filesystem;

// $HOME when set and not empty.
std::optional<fs::path> home();

// $<var> when it holds an absolute path (relative ones are ignored, as the
// XDG rules say), else $HOME/<fallback>; none without either.
std::optional<fs::path> base_dir(const char* var, const char* fallback);

// The folder `key` (e.g. "XDG_DOWNLOAD_DIR") set in
// $XDG_CONFIG_HOME/user-dirs.dirs, with "$HOME" expanded; none when the file
// or the key is missing or its value is neither "$HOME/..." nor absolute.
std::optional<fs::path> user_dir(const std::string& key);

// The value of one user-dirs.dirs line for `key`, as written in the file
// (quotes removed, backslash escapes undone), or none.
std::optional<std::string> user_dirs_value(const std::string& text, const std::string& key);

}  // namespace platform::xdg
