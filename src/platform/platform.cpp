/*
 * Locates the program's folders and its own executable, names the C library and CPU architecture,
 * and asks systemd to suspend or power off the machine. The folder functions build on the xdg
 * lookups and add the names from the build configuration. Each power action comes in two forms:
 * one reads what systemctl says and waits for it to end, the other returns the running child for
 * the caller to reap. No state is kept between calls.
 */
#include "platform/platform.h"

#include <gnu/libc-version.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "build_config.h"
#include "platform/xdg.h"
#include "util/file.h"
#include "util/process.h"
#include "util/text.h"

namespace platform {

util::Result<fs::path> data_dir() {
  auto base = xdg::base_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return util::Err("no home folder");
  return *base / build::kAppId;
}

std::optional<fs::path> download_dir() {
  // A missing file, a missing key and an unusable value all come back as none here, so each of
  // them leads to the Downloads folder under home.
  if (auto configured = xdg::user_dir("XDG_DOWNLOAD_DIR")) return configured;
  auto home = xdg::home();
  if (!home) return std::nullopt;
  return *home / "Downloads";
}

fs::path default_download_dir(const fs::path& data_dir) {
  auto downloads = download_dir();
  return (downloads ? *downloads : data_dir) / build::kProductName;
}

std::string libc_version() {
  return gnu_get_libc_version();
}

std::string arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
#error "unsupported architecture"
#endif
}

util::Result<fs::path> executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return util::Err(util::errno_text(ec.value()));
  // After the file was replaced (an update swapped it) the kernel appends
  // " (deleted)"; the path itself is still where the program lives.
  constexpr std::string_view kDeleted = " (deleted)";
  std::string text = exe.string();
  struct stat st;
  // The suffix goes only when nothing exists under the full name, so a program really called "tool
  // (deleted)" keeps it. lstat also counts a dangling link as existing.
  if (text.size() > kDeleted.size() && text.ends_with(kDeleted) && ::lstat(text.c_str(), &st) != 0)
    exe = text.substr(0, text.size() - kDeleted.size());
  return exe;
}

namespace {

util::Status systemctl(const char* verb) {
  auto child = util::new_tool_command("systemctl")
                   .arg(verb)
                   .set_stdout(util::Stdio::null)
                   .set_stderr(util::Stdio::pipe)
                   .start();
  if (!child) return util::Err(child.error());
  // Drained to the end before the wait: a child facing a full pipe would block on its write and
  // never exit.
  std::string said = util::read_to_end(child->stderr_pipe());
  auto status = child->wait();
  if (!status) return util::Err(status.error());
  if (status->success()) return {};
  // A refusal (no permission, no logind) must not look like success.
  std::string text(util::trim(util::lossy_utf8(said)));
  // The tool's own words come first; the messages below serve a child that failed without printing
  // anything.
  if (!text.empty()) return util::Err(text);
  if (auto code = status->code())
    return util::Err(fmt::format("systemctl {} failed with exit status {}", verb, *code));
  return util::Err(
      fmt::format("systemctl {} was ended by signal {}", verb, status->signal().value_or(0)));
}

util::Result<util::Child> start_systemctl(const char* verb) {
  // The request to the system must not be cut when the program closes.
  return util::new_tool_command("systemctl")
      .arg(verb)
      .set_stdout(util::Stdio::null)
      .set_stderr(util::Stdio::null)
      .outlive_program()
      .start();
}

}  // namespace

util::Result<util::Child> start_suspend() {
  return start_systemctl("suspend");
}

util::Result<util::Child> start_poweroff() {
  return start_systemctl("poweroff");
}

util::Status suspend() {
  return systemctl("suspend");
}

util::Status poweroff() {
  return systemctl("poweroff");
}

}  // namespace platform
