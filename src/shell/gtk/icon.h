#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <array>
#include <string_view>

namespace shell {

// The square sizes the icon theme looks for an application icon in.
inline constexpr std::array<int, 9> kIconSizes = {16, 22, 24, 32, 48, 64, 128, 256, 512};

// The SVG drawn at size x size with alpha; null when the SVG loader is
// missing or the text is no image. The caller owns the reference.
GdkPixbuf* icon_pixbuf(std::string_view svg, int size);

}  // namespace shell
