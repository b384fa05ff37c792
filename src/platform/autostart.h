#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/result.h"

// Launch at login through an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<app id>.desktop) that starts the program with
// "--minimized".
namespace autostart {

namespace fs = std::filesystem;

// The entry's path; none without a home folder (and no absolute
// XDG_CONFIG_HOME).
std::optional<fs::path> entry_path();

// On: the entry exists and the desktop has not switched it off
// (Hidden=true or X-GNOME-Autostart-enabled=false). False without a home
// folder.
bool is_enabled();

// The exact bytes of the entry for `exe`.
std::string entry_content(const fs::path& exe);

// On writes the entry for the running executable (or `exe`), replacing a
// switched-off one; unchanged bytes are not rewritten; an executable inside
// the system's temporary folder is not registered (success, nothing
// written). Off deletes the entry; a missing entry counts as success.
// Without a home folder both fail with "no home folder".
util::Status set(bool on);
util::Status set(bool on, const fs::path& exe);

// Start-up refresh: an entry that is on is rewritten for the running
// executable (or `exe`); a missing or switched-off entry is left alone.
util::Status refresh();
util::Status refresh(const fs::path& exe);

}  // namespace autostart
