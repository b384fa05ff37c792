/*
 * Walks a text once by recursive descent to decide whether it is one strict JSON document, keeping
 * no parsed value. The grammar methods share one cursor, `i_`: each starts where the last one
 * stopped, steps over what it matches, and returns false at the first breach, which ends the whole
 * walk. The cursor is never put back, so an acceptor is good for a single `accept` call. Strings
 * are decoded as they are checked, because object keys must be compared in decoded form.
 */
#pragma once

// A second, independent strict JSON acceptor written from the grammar, so a
// target can hold the program's reader to it: the same text must be accepted
// by both or by neither. It follows the program's stated rules: one value with
// only JSON white space around it, no byte order mark, no NUL byte, no key
// twice in one object (keys compared after unescaping), at most `max_depth`
// open containers, valid UTF-8 in strings, escapes that name whole code
// points, and numbers that stay finite.
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

namespace fuzzjson {

class Acceptor {
 public:
  explicit Acceptor(std::string_view text, int max_depth = 128) : s_(text), max_depth_(max_depth) {}

  bool accept() {
    if (s_.size() >= 3 && s_.substr(0, 3) == "\xEF\xBB\xBF") return false;
    // `peek` returns NUL at the end of the text, so a real NUL has to be refused before the walk
    // for the two to stay distinct.
    if (s_.find('\0') != std::string_view::npos) return false;
    ws();
    if (!value(0)) return false;
    ws();
    // `value` stops after one value, so `1 2` is caught only here.
    return i_ == s_.size();
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[i_]; }

  void ws() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }

  // `substr` shortens its count near the end, so a cut-off word compares unequal. What follows the
  // word is left to the caller: `truex` fails there on the `x`.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // `depth` is the number of containers already open. With a limit of 128, the 128th nested `[`
  // passes and the 129th is refused.
  bool value(int depth) {
    switch (peek()) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"': {
        std::string ignored;
        return string(ignored);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      // An empty text or a stray character also lands here and fails for want of a digit.
      default:
        return number();
    }
  }

  bool object(int depth) {
    if (depth > max_depth_) return false;
    ++i_;
    ws();
    if (peek() == '}') {
      ++i_;
      return true;
    }
    std::set<std::string> keys;
    for (;;) {
      std::string k;
      if (peek() != '"' || !string(k)) return false;
      if (!keys.insert(k).second) return false;
      ws();
      if (peek() != ':') return false;
      ++i_;
      ws();
      if (!value(depth)) return false;
      ws();
      // After a comma the loop demands another key, so `{"a":1,}` is refused.
      if (peek() == ',') {
        ++i_;
        ws();
        continue;
      }
      if (peek() != '}') return false;
      ++i_;
      return true;
    }
  }

  bool array(int depth) {
    if (depth > max_depth_) return false;
    ++i_;
    ws();
    if (peek() == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      if (!value(depth)) return false;
      ws();
      if (peek() == ',') {
        ++i_;
        ws();
        continue;
      }
      if (peek() != ']') return false;
      ++i_;
      return true;
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number() {
    const std::size_t start = i_;
    if (peek() == '-') ++i_;
    // A leading zero ends the integer part: in `01` the `1` is left over, and the caller refuses
    // it.
    if (peek() == '0') {
      ++i_;
    } else if (digit(peek())) {
      while (digit(peek()))
        ++i_;
    } else {
      return false;
    }
    if (peek() == '.') {
      ++i_;
      if (!digit(peek())) return false;
      while (digit(peek()))
        ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!digit(peek())) return false;
      while (digit(peek()))
        ++i_;
    }
    // `strtod` needs a terminated string, which a view does not give. `1e999` becomes infinity and
    // is refused.
    const std::string lit(s_.substr(start, i_ - start));
    return std::isfinite(std::strtod(lit.c_str(), nullptr));
  }

  // Gives 0 to 0xFFFF, or -1 for a short or non-hex run.
  int hex4() {
    if (i_ + 4 > s_.size()) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (digit(c))
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        return -1;
    }
    return v;
  }

  // U+20AC, for example, takes the three-byte branch and gives E2 82 AC.
  static void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // One UTF-8 sequence copied to `out`: shortest form, no surrogates, at
  // most U+10FFFF.
  bool utf8(std::string& out) {
    const auto b0 = static_cast<unsigned char>(s_[i_]);
    int n;
    unsigned cp;
    if (b0 < 0x80) {
      out += s_[i_++];
      // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2.
      return true;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      n = 1;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      n = 2;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      n = 3;
      cp = b0 & 0x07;
    } else {
      return false;
    }
    // Must come before the loop, since indexing a view is unchecked.
    if (i_ + 1 + static_cast<std::size_t>(n) > s_.size()) return false;
    for (int k = 1; k <= n; ++k) {
      const auto b = static_cast<unsigned char>(s_[i_ + static_cast<std::size_t>(k)]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses what the lead byte alone cannot: E0 80 80 (overlong), ED A0 80 (U+D800) and F4 90 80
    // 80 (0x110000).
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    out.append(s_.substr(i_, static_cast<std::size_t>(n) + 1));
    i_ += static_cast<std::size_t>(n) + 1;
    return true;
  }

  // Expects the cursor on the opening quote, and appends to `out` without clearing it.
  bool string(std::string& out) {
    ++i_;
    for (;;) {
      if (at_end()) return false;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        if (!utf8(out)) return false;
        continue;
      }
      ++i_;
      if (at_end()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          int hi = hex4();
          if (hi < 0) return false;
          unsigned cp = static_cast<unsigned>(hi);
          if (hi >= 0xDC00 && hi <= 0xDFFF) return false;
          if (hi >= 0xD800 && hi <= 0xDBFF) {
            if (s_.substr(i_, 2) != "\\u") return false;
            i_ += 2;
            int lo = hex4();
            // Also catches the -1 of a failed `hex4`.
            if (lo < 0xDC00 || lo > 0xDFFF) return false;
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
            cp = 0x10000 + ((static_cast<unsigned>(hi) - 0xD800) << 10) +
                 (static_cast<unsigned>(lo) - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  // Not a copy: the text must outlive the acceptor.
  std::string_view s_;
  int max_depth_;
  std::size_t i_ = 0;
};

inline bool strictly_accepted(std::string_view text, int max_depth = 128) {
  return Acceptor(text, max_depth).accept();
}

}  // namespace fuzzjson
