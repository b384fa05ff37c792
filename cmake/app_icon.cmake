# Script mode: draws the program's icon from the page's own logo. Takes the
# brand gradient and the "i-logo" symbol out of the page and writes them as
# one standalone SVG, plus a C++ source holding that SVG for the window.
#   cmake -DINDEX=<ui/index.html> -DOUT_SVG=<file.svg> -DOUT_CPP=<file.cpp> -P app_icon.cmake
cmake_minimum_required(VERSION 3.20)

file(READ "${INDEX}" page)

# The text from `open` up to and including the first `close` after it.
function(cut_out open close out)
  string(FIND "${page}" "${open}" from)
  if(from LESS 0)
    message(FATAL_ERROR "${INDEX} has no ${open}")
  endif()
  string(SUBSTRING "${page}" ${from} -1 rest)
  string(FIND "${rest}" "${close}" to)
  if(to LESS 0)
    message(FATAL_ERROR "${INDEX}: ${open} is not closed")
  endif()
  string(LENGTH "${close}" close_len)
  math(EXPR len "${to} + ${close_len}")
  string(SUBSTRING "${rest}" 0 ${len} piece)
  set(${out} "${piece}" PARENT_SCOPE)
endfunction()

cut_out("<linearGradient id=\"brand\"" "</linearGradient>" gradient)
cut_out("<symbol id=\"i-logo\"" "</symbol>" symbol)
# The symbol's drawing, without its own tag.
string(FIND "${symbol}" ">" open_end)
math(EXPR body_from "${open_end} + 1")
string(LENGTH "${symbol}" symbol_len)
math(EXPR body_len "${symbol_len} - ${body_from} - 9")
string(SUBSTRING "${symbol}" ${body_from} ${body_len} body)
string(REGEX MATCH "viewBox=\"[^\"]*\"" view_box "${symbol}")

set(svg "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1024\" height=\"1024\" ${view_box}>
<defs>${gradient}</defs>${body}</svg>
")
if(svg MATCHES "\\)svg\"")
  message(FATAL_ERROR "the logo holds the raw string's closing mark")
endif()
set(cpp "// Generated from the page's logo at build time; do not edit.
#include \"shell/window_icon.h\"

namespace shell {

std::string_view window_icon_svg() {
  return R\"svg(${svg})svg\";
}

}  // namespace shell
")

# Written only when changed (so nothing rebuilds for an unchanged logo); the
# texts hold no @ signs for CONFIGURE to replace.
if(svg MATCHES "@")
  message(FATAL_ERROR "the logo holds an @ sign")
endif()
file(CONFIGURE OUTPUT "${OUT_SVG}" CONTENT "${svg}" @ONLY)
file(CONFIGURE OUTPUT "${OUT_CPP}" CONTENT "${cpp}" @ONLY)
