#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// The most a Linux file system takes for one name, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;
// The longest ".ext" (bytes, no space) that a cut keeps.
inline constexpr std::size_t kMaxExtensionBytes = 16;

// A text that is safe as one file or folder name: the characters
// " * / : < > ? \ | and U+0000-U+001F become "_", the result is cut to
// `max_chars` Unicode scalar values and to kMaxNameBytes bytes (at a
// character boundary; a cut shortens the stem and keeps an extension of up
// to kMaxExtensionBytes bytes), trailing spaces and full stops and
// surrounding Unicode white space are removed, and an empty result or a
// reserved device name (CON, PRN, AUX, NUL, COM1-3, LPT1-2, any case) gives
// "download". Invalid UTF-8 in `name` is replaced by U+FFFD first.
std::string sanitize_name(std::string_view name, std::size_t max_chars);

// "stem (n).ext" for `name` (split at its last full stop; a leading one
// starts no extension), with the stem cut at a character boundary so that
// the whole stays within kMaxNameBytes: a name already cut to the limit
// still has room for its number.
std::string numbered_name(std::string_view name, int n);

}  // namespace util
