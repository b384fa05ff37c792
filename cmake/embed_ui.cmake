# Script mode: writes a C++ source holding every file of UI_DIR (top level)
# as a byte array, plus the policy hash of the page script.
# The page script app.js is either a file of UI_DIR or, when UI_DIR holds a
# js/ folder, its *.js files joined in name order (one file per area of the
# page, numbered so the order is fixed). Either way the page loads one
# classic script whose hash the policy names.
#   cmake -DUI_DIR=<folder> -DOUT=<file.cpp> [-DFUNC=<name>] -P embed_ui.cmake
# FUNC names the table's accessor in namespace shell (embedded_assets by
# default), so a test program can carry a page of its own.

set(b64 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")

# Base64 of the bytes given as lower-case hex text.
function(hex_to_base64 hex out)
  string(LENGTH "${hex}" len)
  set(result "")
  set(i 0)
  while(i LESS len)
    set(group "")
    set(nbytes 0)
    foreach(k RANGE 0 2)
      math(EXPR pos "${i} + ${k} * 2")
      if(pos LESS len)
        string(SUBSTRING "${hex}" ${pos} 2 byte)
        string(APPEND group "${byte}")
        math(EXPR nbytes "${nbytes} + 1")
      else()
        string(APPEND group "00")
      endif()
    endforeach()
    math(EXPR value "0x${group}")
    foreach(k RANGE 0 3)
      math(EXPR shift "18 - ${k} * 6")
      math(EXPR idx "(${value} >> ${shift}) & 63")
      if(k GREATER nbytes)
        string(APPEND result "=")
      else()
        string(SUBSTRING "${b64}" ${idx} 1 ch)
        string(APPEND result "${ch}")
      endif()
    endforeach()
    math(EXPR i "${i} + 6")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

cmake_minimum_required(VERSION 3.20)

if(NOT FUNC)
  set(FUNC embedded_assets)
endif()

file(GLOB files LIST_DIRECTORIES false RELATIVE "${UI_DIR}" "${UI_DIR}/*")
list(SORT files)

# The joined script: its bytes (as hex, like the other files) and its text
# (for the hash).
set(script_hex "")
set(script "")
set(has_script FALSE)
if(IS_DIRECTORY "${UI_DIR}/js")
  if("app.js" IN_LIST files)
    message(FATAL_ERROR "${UI_DIR} holds both app.js and js/; keep one")
  endif()
  file(GLOB parts LIST_DIRECTORIES false RELATIVE "${UI_DIR}/js" "${UI_DIR}/js/*.js")
  list(SORT parts)
  if(NOT parts)
    message(FATAL_ERROR "${UI_DIR}/js holds no .js file")
  endif()
  foreach(part IN LISTS parts)
    file(READ "${UI_DIR}/js/${part}" part_hex HEX)
    string(APPEND script_hex "${part_hex}")
    file(READ "${UI_DIR}/js/${part}" part_text)
    string(APPEND script "${part_text}")
  endforeach()
  list(APPEND files "app.js")
  list(SORT files)
  set(has_script TRUE)
elseif(EXISTS "${UI_DIR}/app.js")
  file(READ "${UI_DIR}/app.js" script_hex HEX)
  file(READ "${UI_DIR}/app.js" script)
  set(has_script TRUE)
endif()

set(arrays "")
set(entries "")
set(n 0)
foreach(name IN LISTS files)
  if(name STREQUAL "app.js")
    set(hex "${script_hex}")
  else()
    file(READ "${UI_DIR}/${name}" hex HEX)
  endif()
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  if(size EQUAL 0)
    set(bytes "0")
  endif()
  string(APPEND arrays "const char kFile${n}[] = {${bytes}};\n")
  string(APPEND entries "      {\"/${name}\", std::string_view(kFile${n}, ${size})},\n")
  math(EXPR n "${n} + 1")
endforeach()

set(hashes "")
if(has_script)
  string(REPLACE "\r\n" "\n" script "${script}")
  string(SHA256 digest "${script}")
  hex_to_base64("${digest}" digest64)
  set(hashes "\"'sha256-${digest64}'\"")
endif()

set(content "// Generated from ui/ at build time; do not edit.
#include \"shell/assets.h\"

namespace shell {
namespace {
${arrays}}  // namespace

const AssetTable& ${FUNC}();
const AssetTable& ${FUNC}() {
  static const AssetTable table{{
${entries}  }, {${hashes}}};
  return table;
}

}  // namespace shell
")

if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
