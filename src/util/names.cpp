/*
 * Makes file names that fit the limits on characters and bytes. sanitize_name repairs, replaces,
 * cuts and trims in that order, as each step can create work for the next; numbered_name makes
 * room for a counter in a finished name.
 */
#include "util/names.h"

#include <array>
#include <charconv>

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
  std::string clean;
  clean.reserve(text.size());
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++chars) {
    char32_t c = next_scalar(text, i);
    if (is_replaced(c))
      clean.push_back('_');
    else
      append_utf8(clean, c);
  }
  if (chars > max_chars || clean.size() > kMaxNameBytes) {
    // Shortened in the stem, so that the extension that tells what the file
    // is survives the cut.
    std::string ext;
    const auto dot = clean.rfind('.');
    // A leading dot starts no extension, so ".profile" is all stem.
    if (dot != std::string::npos && dot > 0 && clean.size() - dot <= kMaxExtensionBytes &&
        clean.find(' ', dot) == std::string::npos) {
      ext = clean.substr(dot);
      // Kept only if at least one character remains for the stem; this also stops the budget below
      // from wrapping.
      if (count_scalars(ext) < max_chars)
        clean.resize(dot);
      else
        ext.clear();
    }
    const std::size_t char_budget = max_chars - count_scalars(ext);
    const std::size_t byte_budget = kMaxNameBytes - ext.size();
    std::size_t fit = 0;
    std::size_t kept = 0;
    // `fit` is the last character boundary within both budgets. With max_chars 200, 300 letters
    // plus ".mp4" keep 196 letters and the extension.
    for (std::size_t i = 0; i < clean.size() && kept < char_budget; ++kept) {
      next_scalar(clean, i);
      if (i > byte_budget) break;
      fit = i;
    }
    clean.resize(fit);
    clean += ext;
  }
  while (!clean.empty() && (clean.back() == ' ' || clean.back() == '.'))
    clean.pop_back();
  std::string result(trim(clean));
  // Tested after trimming, since "CON." only becomes a reserved name then.
  if (result.empty() || is_reserved_device(result)) return "download";
  return result;
}

std::string numbered_name(std::string_view name, int n) {
  std::string_view stem = name, suffix;
  const auto dot = name.rfind('.');
  // "a.tar.gz" with 2 gives "a.tar (2).gz". The name ".." has its last dot at 1, so it needs its
  // own test.
  if (name != ".." && dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    suffix = name.substr(dot);
  }
  char digits[16];
  auto res = std::to_chars(digits, digits + sizeof digits, n);
  std::string number = " (";
  number.append(digits, res.ptr);
  number += ")";
  // An extension too long to keep is cut with the stem.
  if (number.size() + suffix.size() >= kMaxNameBytes) {
    stem = name;
    suffix = {};
  }
  const std::size_t room = kMaxNameBytes - number.size() - suffix.size();
  if (stem.size() > room) {
    // stem[cut] is the first byte dropped; if it continues a character, the cut moves back to that
    // character's start.
    std::size_t cut = room;
    // Back to the first byte of a character.
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80)
      --cut;
    stem = stem.substr(0, cut);
  }
  std::string out(stem);
  out += number;
  out += suffix;
  return out;
}

}  // namespace util
