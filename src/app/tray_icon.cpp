/*
 * Puts the embedded SVG on disk as a hicolor theme icon, touching the file only when its bytes
 * differ from the built-in copy, and hands back the theme root rather than the file's own folder.
 */
#include "app/tray_icon.h"

#include <system_error>

#include "util/file.h"

namespace app {

namespace {

// A downward arrow inside a ring that is open at the top, 34 x 36.
constexpr const char* kSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"34\" height=\"36\" viewBox=\"0 0 34 36\">\n"
    "  <path fill=\"#bebebe\" d=\"M24.5 7.01A15 15 0 1 1 9.5 7.01L11.5 10.47A11 11 0 1 0 22.5 "
    "10.47Z\"/>\n"
    "  <path fill=\"#bebebe\" d=\"M15 2H19V17H24L17 25L10 17H15Z\"/>\n"
    "</svg>\n";

}  // namespace

util::Result<std::filesystem::path> install_tray_icon(const std::filesystem::path& base) {
  namespace fs = std::filesystem;
  fs::path theme = base / "icons";
  fs::path dir = theme / "hicolor" / "scalable" / "status";
  fs::path file = dir / (std::string(kTrayIconName) + ".svg");
  auto current = util::read_file(file);
  // A missing or unreadable file yields no value here and falls through to the write, just like
  // outdated bytes.
  if (current && *current == kSvg) return theme;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return util::Err(dir.string() + ": " + ec.message());
  if (auto w = util::write_file_atomic(file, kSvg); !w)
    return util::Err(file.string() + ": " + w.error());
  return theme;
}

}  // namespace app
