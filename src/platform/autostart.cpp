#include "platform/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "build_config.h"
#include "platform/platform.h"
#include "platform/xdg.h"
#include "util/file.h"
#include "util/paths.h"
#include "util/text.h"

namespace autostart {

namespace {

constexpr const char* kNoHome = "no home folder";

// Characters that force an Exec argument into double quotes.
bool is_reserved(char c) {
  return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos;
}

// One Exec argument by the Desktop Entry rules: quoted when it holds a
// reserved character (with " ` $ \ escaped inside the quotes), "%" doubled;
// then the string escapes of every value, so a backslash becomes "\\" and a
// line break cannot end the line.
std::string exec_argument(std::string_view arg) {
  bool quote = false;
  for (char c : arg)
    if (is_reserved(c)) quote = true;
  std::string quoted;
  if (quote) quoted += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  if (quote) quoted += '"';

  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The desktop's own switch: Hidden=true or X-GNOME-Autostart-enabled=false
// in the [Desktop Entry] group.
bool switched_off(std::string_view text) {
  bool in_main = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trim_blanks(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_main = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim_blanks(line.substr(0, eq));
    std::string_view value = trim_blanks(line.substr(eq + 1));
    if (key == "Hidden" && (value == "true" || value == "1")) return true;
    if (key == "X-GNOME-Autostart-enabled" && (value == "false" || value == "0")) return true;
  }
  return false;
}

// A copy run from the temporary folder (an unpacked download, a test build)
// would register a login item that soon points at nothing.
bool in_temp_folder(const fs::path& exe) {
  std::error_code ec;
  fs::path target = fs::weakly_canonical(exe, ec);
  if (ec) target = exe.lexically_normal();
  fs::path temps[] = {fs::temp_directory_path(ec), "/tmp"};
  for (const auto& t : temps) {
    if (t.empty()) continue;
    std::error_code ec2;
    fs::path canon = fs::weakly_canonical(t, ec2);
    if (ec2) canon = t.lexically_normal();
    if (util::is_within(target, canon)) return true;
  }
  return false;
}

util::Status turn_off() {
  auto path = entry_path();
  if (!path) return util::Err(kNoHome);
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return util::Err(util::errno_text(errno));
  return {};
}

util::Status turn_on(const fs::path& entry, const fs::path& exe) {
  if (in_temp_folder(exe)) return {};
  std::string content = entry_content(exe);
  auto existing = util::read_file(entry);
  if (existing && *existing == content) return {};
  std::error_code ec;
  fs::create_directories(entry.parent_path(), ec);
  if (ec) return util::Err(util::errno_text(ec.value()));
  return util::write_file_atomic(entry, content);
}

}  // namespace

std::optional<fs::path> entry_path() {
  auto config = platform::xdg::base_dir("XDG_CONFIG_HOME", ".config");
  if (!config) return std::nullopt;
  return *config / "autostart" / (std::string(build::kAppId) + ".desktop");
}

bool is_enabled() {
  auto path = entry_path();
  if (!path) return false;
  std::error_code ec;
  if (!fs::exists(*path, ec) || ec) return false;
  auto text = util::read_file(*path);
  // Existence is what counts; only a readable switch can turn it off.
  return !text || !switched_off(*text);
}

std::string entry_content(const fs::path& exe) {
  std::string out = "[Desktop Entry]\nType=Application\nName=";
  out += build::kProductName;
  out += "\nExec=";
  out += exec_argument(util::lossy_utf8(exe.string()));
  out += " --minimized\nX-GNOME-Autostart-enabled=true\n";
  return out;
}

util::Status set(bool on) {
  if (!on) return turn_off();
  auto path = entry_path();
  if (!path) return util::Err(kNoHome);
  auto exe = platform::executable_path();
  if (!exe) return util::Err(exe.error());
  return turn_on(*path, *exe);
}

util::Status set(bool on, const fs::path& exe) {
  if (!on) return turn_off();
  auto path = entry_path();
  if (!path) return util::Err(kNoHome);
  return turn_on(*path, exe);
}

util::Status refresh() {
  if (!is_enabled()) return {};
  return set(true);
}

util::Status refresh(const fs::path& exe) {
  if (!is_enabled()) return {};
  return set(true, exe);
}

}  // namespace autostart
