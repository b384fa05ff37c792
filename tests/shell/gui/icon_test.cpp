// The program's icon: drawn from the page's logo, and installed with the
// desktop entry in every size the icon theme looks for.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "shell/gtk/icon.h"
#include "shell/window_icon.h"
#include "support/sandbox.h"
#include "util/file.h"

namespace {

namespace fs = std::filesystem;

// Alpha of the pixel at (x, y).
int alpha_at(GdkPixbuf* p, int x, int y) {
  // Rows are found by the rowstride because they may be padded beyond width * 4 bytes. Four bytes
  // per pixel holds only for an image with alpha, so callers check that first. Pixel (2, 1) starts
  // at rowstride + 8 and its alpha is 3 bytes further.
  const guchar* px = gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * 4;
  return px[3];
}

TEST(Icon, TheLogoIsDrawnAtEverySizeWithATransparentCorner) {
  for (int size : shell::kIconSizes) {
    GdkPixbuf* p = shell::icon_pixbuf(shell::window_icon_svg(), size);
    ASSERT_NE(p, nullptr) << size;
    EXPECT_EQ(gdk_pixbuf_get_width(p), size);
    EXPECT_EQ(gdk_pixbuf_get_height(p), size);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(p));
    // The rounded square leaves the corners clear and fills the middle.
    EXPECT_EQ(alpha_at(p, 0, 0), 0) << size;
    // At size 32 this probes (16, 6), since 32 / 5 rounds down to 6.
    EXPECT_EQ(alpha_at(p, size / 2, size / 5), 255) << size;
    g_object_unref(p);
  }
  EXPECT_EQ(shell::icon_pixbuf("not an image", 32), nullptr);
}

TEST(Icon, TheDesktopEntryInstallsTheIconInEveryThemeSize) {
  testsupport::Sandbox box(true);
  const fs::path data = box.path("home/.local/share");
  // The single quotes keep a path with spaces as one argument through the shell that std::system
  // starts.
  const std::string cmd = std::string("bash '") + KQZ_SOURCE_DIR +
                          "/scripts/install-desktop-entry.sh' /bin/true '" + KQZ_APP_ID + "' '" +
                          KQZ_ICON_DIR + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto entry = util::read_file(data / "applications" / (std::string(KQZ_APP_ID) + ".desktop"));
  ASSERT_TRUE(entry);
  // The newlines on both sides make this match a whole line, so a longer value or a key merely
  // ending in "Icon" does not pass.
  EXPECT_NE(entry->find("\nIcon=" + std::string(KQZ_APP_ID) + "\n"), std::string::npos) << *entry;
  const std::string exe = fs::canonical("/bin/true").string();  // as the script resolves it
  EXPECT_NE(entry->find("\nExec=\"" + exe + "\" %u\n"), std::string::npos) << *entry;
  for (int size : shell::kIconSizes) {
    const std::string dim = std::to_string(size) + "x" + std::to_string(size);
    const fs::path png = data / "icons/hicolor" / dim / "apps" / (std::string(KQZ_APP_ID) + ".png");
    int w = 0, h = 0;
    // This reads just enough of the file to learn its format and size, and returns null when the
    // file is missing or not an image.
    ASSERT_NE(gdk_pixbuf_get_file_info(png.c_str(), &w, &h), nullptr) << png;
    EXPECT_EQ(w, size);
    EXPECT_EQ(h, size);
  }
  EXPECT_EQ(
      util::read_file(data / "icons/hicolor/scalable/apps" / (std::string(KQZ_APP_ID) + ".svg"))
          .value_or(""),
      std::string(shell::window_icon_svg()));

  // The start command's own launcher: every argument quoted, a "$" kept.
  const std::string launcher = std::string("bash '") + KQZ_SOURCE_DIR +
                               "/scripts/install-desktop-entry.sh' /bin/true '" + KQZ_APP_ID +
                               "' '" + KQZ_ICON_DIR + "' run '/opt/my tools/$x' -- /opt/zorv 2>&1";
  // This run replaces the entry checked above, so the file is read again. The shell's single
  // quotes keep "$x" from being expanded before the script sees it.
  ASSERT_EQ(std::system(launcher.c_str()), 0) << launcher;
  entry = util::read_file(data / "applications" / (std::string(KQZ_APP_ID) + ".desktop"));
  ASSERT_TRUE(entry);
  // The four backslashes are two in the file. Reading the entry's string value leaves one, and
  // unquoting the Exec argument then turns "\$x" into "$x".
  EXPECT_NE(entry->find("\nExec=\"" + exe +
                        "\" \"run\" \"/opt/my tools/\\\\$x\" \"--\" \"/opt/zorv\" %u\n"),
            std::string::npos)
      << *entry;
  // The validator is optional: where it is not installed, this check is skipped.
  if (std::system("command -v desktop-file-validate >/dev/null") == 0) {
    const std::string check =
        "desktop-file-validate '" +
        (data / "applications" / (std::string(KQZ_APP_ID) + ".desktop")).string() + "'";
    EXPECT_EQ(std::system(check.c_str()), 0);
  }
}

}  // namespace
