/*
 * Decodes, checks, repairs, trims and counts UTF-8 text. sequence_length() alone judges whether
 * the bytes at a position form a valid sequence, and next_scalar(), the validity scan, the repair
 * and the trims build on it, so they agree on where a broken part ends. A broken part has at least
 * one byte, so the loops here always move on. The trims and take_scalars() return views into the
 * caller's bytes, which must outlive them.
 */
#include "util/text.h"

#include <cstdint>
#include <cstring>

namespace util {

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the valid sequence starting at s[i], or 0 with `bad` set to the
// number of bytes forming the maximal invalid subpart.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t need;
  // These bounds hold for the second byte only. They rule out overlong forms (E0 80, F0 80),
  // surrogates (ED A0) and values above 10FFFF (F4 90).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) {
      bad = j - i;
      return 0;
    }
    auto c = static_cast<unsigned char>(s[j]);
    if (c < lo || c > hi) {
      // The offending byte is not counted: E2 41 gives bad = 1, and 41 is then read on its own.
      bad = j - i;
      return 0;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // U+00E9 comes here: C0 | 3 and 80 | 29 give C3 A9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Needs i < s.size(), since s[i] is read without a check.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  std::size_t bad = 0;
  std::size_t len = sequence_length(s, i, bad);
  if (len == 0) {
    i += bad;
    return kReplacement;
  }
  auto b = static_cast<unsigned char>(s[i]);
  char32_t c;
  if (len == 1) {
    c = b;
  } else {
    // Keeps the payload bits of the first byte: 1F, 0F or 07 for lengths 2, 3 and 4. E2 82 AC goes
    // 2, 82, 20AC.
    c = b & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k)
      c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  i += len;
  return c;
}

namespace {

// Where the first byte that starts no valid sequence is (the size if none).
// Text that passes through here is mostly ASCII, taken a word at a time.
std::size_t valid_prefix(std::string_view s) {
  std::size_t i = 0, bad = 0;
  while (i < s.size()) {
    std::uint64_t word;
    if (i + sizeof word <= s.size()) {
      std::memcpy(&word, s.data() + i, sizeof word);
      // No high bit set means eight ASCII bytes, whatever the byte order. Otherwise one sequence
      // is checked and the word test is tried again after it.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += sizeof word;
        continue;
      }
    }
    std::size_t len = sequence_length(s, i, bad);
    if (len == 0) return i;
    i += len;
  }
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  return valid_prefix(s) == s.size();
}

std::string lossy_utf8(std::string_view bytes) {
  std::size_t i = valid_prefix(bytes), bad = 0;
  if (i == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  out.append(bytes.substr(0, i));
  while (i < bytes.size()) {
    std::size_t len = sequence_length(bytes, i, bad);
    if (len == 0) {
      append_utf8(out, kReplacement);
      i += bad;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string lossy_utf8(std::string&& text) {
  if (is_valid_utf8(text)) return std::move(text);
  return lossy_utf8(std::string_view(text));
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i, bad = 0;
    if (sequence_length(s, i, bad) == 0) break;
    char32_t c = next_scalar(s, j);
    if (!is_unicode_space(c)) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last scalar.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4)
      --start;
    std::size_t j = start, bad = 0;
    // The sequence must end exactly at end, so a stray continuation byte stops the trim. For 'a'
    // and E3 80 80, start is 1, the length 3 equals 4 - 1, and U+3000 is cut.
    if (sequence_length(s, start, bad) != end - start) break;
    if (!is_unicode_space(next_scalar(s, j))) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  return trim_end(trim_start(s));
}

// A broken part counts as one scalar; an n beyond the text returns all of it.
std::string_view take_scalars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  while (i < s.size() && n > 0) {
    next_scalar(s, i);
    --n;
  }
  return s.substr(0, i);
}

std::size_t count_scalars(std::string_view s) {
  std::size_t i = 0, n = 0;
  while (i < s.size()) {
    next_scalar(s, i);
    ++n;
  }
  return n;
}

// Bytes of 80 and above pass unchanged, so multi-byte sequences stay whole.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// An empty prefix matches; letters outside ASCII must match byte for byte.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         ascii_lower(s.substr(0, prefix.size())) == ascii_lower(prefix);
}

}  // namespace util
