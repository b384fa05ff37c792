// Build step: writes the program's icon into an icon-theme tree, in every
// size the theme looks for plus the scalable SVG:
//   write_icons <folder> <app id>
// gives <folder>/hicolor/<n>x<n>/apps/<app id>.png and
// <folder>/hicolor/scalable/apps/<app id>.svg.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "shell/gtk/icon.h"
#include "shell/window_icon.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 3) {
    std::fprintf(stderr, "usage: write_icons <folder> <app id>\n");
    // Exit code 2 means wrong usage; a failure while writing icons gives 1.
    return 2;
  }
  const fs::path theme = fs::path(argv[1]) / "hicolor";
  const std::string name = argv[2];
  std::error_code ec;
  for (int size : shell::kIconSizes) {
    const std::string dim = std::to_string(size) + "x" + std::to_string(size);
    const fs::path dir = theme / dim / "apps";
    fs::create_directories(dir, ec);
    GdkPixbuf* pixbuf = shell::icon_pixbuf(shell::window_icon_svg(), size);
    // The folder error is checked here together with the drawing, so a pixbuf may exist although
    // the folder does not; it is then released before leaving.
    if (ec || !pixbuf) {
      std::fprintf(stderr, "write_icons: cannot draw the %s icon\n", dim.c_str());
      if (pixbuf) g_object_unref(pixbuf);
      return 1;
    }
    GError* error = nullptr;
    const std::string file = (dir / (name + ".png")).string();
    // The null at the end closes the list of save options. A false result comes with error set,
    // which is why its message can be read below.
    const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      std::fprintf(stderr, "write_icons: %s: %s\n", file.c_str(), error->message);
      g_clear_error(&error);
      return 1;
    }
  }
  const fs::path scalable = theme / "scalable" / "apps";
  fs::create_directories(scalable, ec);
  std::ofstream svg(scalable / (name + ".svg"), std::ios::binary | std::ios::trunc);
  svg << shell::window_icon_svg();
  // Flushing forces the buffered text out now, so a full disk fails the run here; left to the
  // destructor, the write error would go unnoticed.
  if (ec || !svg.flush()) {
    std::fprintf(stderr, "write_icons: cannot write the scalable icon\n");
    return 1;
  }
  return 0;
}
