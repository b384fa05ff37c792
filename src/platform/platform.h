#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/process.h"
#include "util/result.h"

namespace platform {

namespace fs = std::filesystem;

// The application data folder: $XDG_DATA_HOME/<app id>, by default
// ~/.local/share/<app id>. Fails with "no home folder" when neither gives an
// absolute path. Creates nothing.
util::Result<fs::path> data_dir();

// The user's download folder: XDG_DOWNLOAD_DIR from
// $XDG_CONFIG_HOME/user-dirs.dirs ($HOME expanded), else ~/Downloads; none
// without a home folder. Creates nothing.
std::optional<fs::path> download_dir();

// The default download folder of the settings: the download folder, else
// `data_dir`, joined with the product name.
fs::path default_download_dir(const fs::path& data_dir);

// gnu_get_libc_version(), e.g. "2.36".
std::string libc_version();

// The build's CPU architecture: "x86_64" or "aarch64".
std::string arch();

// The running executable, resolved through /proc/self/exe.
util::Result<fs::path> executable_path();

// `systemctl suspend` / `systemctl poweroff`, waited for and reaped. Fails
// with the system's text when systemctl cannot be started, or with what it
// printed when it refused. Blocks until systemctl answers: call off the main
// thread.
util::Status suspend();
util::Status poweroff();

// The same two commands, started and not waited for: the child leads its own
// process group, its output goes to the null device, and the caller owns it
// and must reap it. Fails with the system's text when systemctl cannot be
// started.
util::Result<util::Child> start_suspend();
util::Result<util::Child> start_poweroff();

}  // namespace platform
