/*
 * Renders SVG text into a square pixbuf by feeding it to a gdk-pixbuf loader in one write.
 */
#include "shell/gtk/icon.h"

namespace shell {

GdkPixbuf* icon_pixbuf(std::string_view svg, int size) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type("image/svg+xml", &error);
  if (!loader) {
    g_clear_error(&error);
    return nullptr;
  }
  gdk_pixbuf_loader_set_size(loader, size, size);
  const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()),
                                            svg.size(), &error) &&
                    gdk_pixbuf_loader_close(loader, &error);
  g_clear_error(&error);
  GdkPixbuf* pixbuf = nullptr;
  if (read) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf it returns, so without this extra reference the unref of the
    // loader below would free it.
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace shell
