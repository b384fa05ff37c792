#pragma once

#include <string_view>

namespace shell {

// The program's icon as SVG text, drawn from the page's own logo at build
// time: the window's icon and the icon installed with the desktop entry.
std::string_view window_icon_svg();

}  // namespace shell
