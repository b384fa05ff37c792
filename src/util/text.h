#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace util {

// True for code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Removes Unicode White_Space at both ends. The input is taken as UTF-8;
// invalid bytes are never treated as space.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
inline bool is_blank(std::string_view s) {
  return trim(s).empty();
}

bool is_valid_utf8(std::string_view s);

// Tool output and file names are decoded lossily: each maximal invalid
// subpart becomes one U+FFFD, as the Unicode standard recommends.
std::string lossy_utf8(std::string_view bytes);
// The same, keeping the text's own buffer when it is valid already.
std::string lossy_utf8(std::string&& text);

// Decodes one scalar at s[i] (valid UTF-8 assumed or U+FFFD for a broken
// sequence); advances i past it.
char32_t next_scalar(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t c);

// The first n Unicode scalar values of valid UTF-8 text.
std::string_view take_scalars(std::string_view s, std::size_t n);
std::size_t count_scalars(std::string_view s);

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool starts_with_ci(std::string_view s, std::string_view prefix);

}  // namespace util
