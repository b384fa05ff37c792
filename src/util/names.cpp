#include "util/names.h"

#include <array>

#include "util/text.h"

namespace util {

namespace {

bool is_replaced(char32_t c) {
  switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return c < 0x20;
  }
}

bool is_reserved_device(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kReserved = {
      "CON", "PRN", "AUX", "NUL", "COM1", "COM2", "COM3", "LPT1", "LPT2"};
  std::string upper = ascii_upper(name);
  for (auto r : kReserved)
    if (upper == r) return true;
  return false;
}

}  // namespace

std::string sanitize_name(std::string_view name, std::size_t max_chars) {
  std::string text = lossy_utf8(name);
  std::string out;
  out.reserve(text.size());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < max_chars; ++kept) {
    char32_t c = next_scalar(text, i);
    if (is_replaced(c))
      out.push_back('_');
    else
      append_utf8(out, c);
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  std::string result(trim(out));
  if (result.empty() || is_reserved_device(result)) return "download";
  return result;
}

}  // namespace util
