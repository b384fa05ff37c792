/*
 * Cleans an address, parses it into the parts of a Url and joins them again as text, following the
 * URL Standard. Url::parse repairs the input, then UrlParser::run walks it byte by byte through a
 * state machine that fills one Url. Hosts go through parse_host, which yields an IPv6, IPv4,
 * opaque or domain host in one normal spelling. Parts are percent-encoded as they are stored, so
 * href() and pathname() just join strings. The form functions at the end turn query text into name
 * and value pairs and back.
 */
#include "net/url.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

namespace net {

namespace {

// Upper case for percent escapes; parse_ipv6 writes its digits in lower case from a table of its
// own.
constexpr char kHex[] = "0123456789ABCDEF";
// Lies outside 0 to 255, so it cannot be mistaken for an input byte. The character tests take int
// so that it can be passed to them, and it matches none.
constexpr int kEof = -1;

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Needs a character that is_hex accepts; anything else gives a meaningless number. 'b' gives 11.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// The Encoding Standard's UTF-8 decoder: each maximal invalid subpart
// becomes one U+FFFD, as browsers do. The library keeps to the standard
// library and libidn2, so it has its own copy of this small routine.
std::string utf8_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  auto replace = [&] { out += "\xEF\xBF\xBD"; };
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t needed = 0;
    // Bounds for the next continuation byte. The first byte may narrow them for the second one: E0
    // and F0 shut out overlong forms, ED shuts out surrogates, and F4 shuts out values above
    // U+10FFFF.
    unsigned lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      out += bytes[i++];
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      needed = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      needed = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      needed = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      replace();
      ++i;
      continue;
    }
    std::size_t seen = 1;
    while (seen <= needed && i + seen < bytes.size()) {
      auto n = static_cast<unsigned char>(bytes[i + seen]);
      if (n < lo || n > hi) break;
      // The narrowed bounds hold for the second byte only.
      lo = 0x80;
      hi = 0xBF;
      ++seen;
    }
    // The sequence is complete. For E2 82 41 the loop stops at 41 with seen at 2 instead of 3, so
    // E2 82 becomes one U+FFFD and the 41 is read afresh as "A".
    if (seen == needed + 1) {
      out.append(bytes.substr(i, seen));
    } else {
      replace();
    }
    i += seen;
  }
  return out;
}

// The percent-encode sets of the URL Standard, nested as the standard
// defines them. Bytes of non-ASCII characters are always encoded.
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo, component, form };

// Control bytes, DEL and non-ASCII bytes are settled first, so the lists below hold printable
// ASCII alone. The percent sign is in the component and form sets only; with the others, escapes
// already in the text pass through unchanged.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != chars.npos; };
  switch (set) {
    case EncodeSet::c0:
      return false;
    case EncodeSet::fragment:
      return any(" \"<>`");
    case EncodeSet::query:
      return any(" \"#<>");
    // Differs from the plain query set by the apostrophe.
    case EncodeSet::special_query:
      return any(" \"#<>'");
    case EncodeSet::path:
      return any(" \"#<>?`{}");
    case EncodeSet::userinfo:
      return any(" \"#<>?`{}/:;=@[\\]^|");
    case EncodeSet::component:
      return any(" \"#<>?`{}/:;=@[\\]^|$%&+,");
    case EncodeSet::form:
      return any(" \"#<>?`{}/:;=@[\\]^|$%&+,!'()~");
  }
  return true;
}

void encode_byte(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Appends to out, so the parser can feed it one byte at a time. Working by bytes gives the same
// result for a character of several bytes: C3 A9 becomes %C3%A9.
void percent_encode(std::string& out, std::string_view text, EncodeSet set) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      encode_byte(out, c);
    } else {
      out += ch;
    }
  }
}

// Makes one pass and does not look at its own output: "%2541" becomes "%41", not "A". A percent
// sign without two hex digits after it is kept as it is. The result may be invalid UTF-8, which
// the callers repair with utf8_decode.
std::string percent_decode_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// "file" is special but has no port here, and unknown schemes have none either.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// The percent sign is allowed here, because an opaque host keeps its escapes.
// forbidden_domain_char adds it for domains, which are already decoded by then.
bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// With normalized set, only the colon form "C:" counts; otherwise "C|" does too.
bool is_windows_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool single_dot(std::string_view s) {
  return s == "." || ascii_lower(s) == "%2e";
}

// The escaped spellings count as well, since the path state leaves "%2e" undecoded in its buffer.
bool double_dot(std::string_view s) {
  std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// --- IPv4 -------------------------------------------------------------------

// Parses one dotted part; values are clamped so that huge numbers still
// compare as too large instead of wrapping.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // A prefix picks the base: "0x1F" is 31 and "010" is 8. A single "0" has no prefix and is read
  // as decimal.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // Reached for a bare "0x", which counts as zero.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      d = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    // The cap of 2^40 lies above the largest limit in parse_ipv4, 2^32, and times 16 it still fits
    // 64 bits. Once reached, it holds for the remaining digits.
    value = std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + d, 1ULL << 40);
  }
  return value;
}

// The result has at least one part, even for an empty string, so callers may use back() without a
// test. "a." gives "a" and an empty part. The views point into s.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    if (dot == s.npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// Decides whether a host must be read as IPv4. One trailing dot is ignored.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Also catches digits that ipv4_number refuses, such as "09". The host then fails in parse_ipv4
  // instead of passing as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

util::Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return util::Err("Invalid URL: bad IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return util::Err("Invalid URL: bad IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return util::Err("Invalid URL: bad IPv4 address");
  }
  // With n parts the last may use 5 - n bytes: three parts give 2^16, one part gives 2^32.
  std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return util::Err("Invalid URL: bad IPv4 address");
  std::uint64_t ipv4 = numbers.back();
  // The part at index i is byte i from the left, so index 0 shifts by 24 and index 1 by 16.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((ipv4 >> shift) & 0xFF);
  }
  return out;
}

// --- IPv6 -------------------------------------------------------------------

util::Result<std::string> parse_ipv6(std::string_view in) {
  const util::Err bad("Invalid URL: bad IPv6 address");
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof;
  };
  // A leading colon is valid only as the first half of "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    // Guards the array: below this line piece is at most 7.
    if (piece == 8) return bad;
    if (at(p) == ':') {
      // A second "::" would leave the number of zero groups open.
      if (compress) return bad;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 0x10 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad;
      // Steps back over the digits just read as hex, because they are the first decimal number of
      // an embedded IPv4 address.
      p -= length;
      // The IPv4 address fills two groups, so at least two must be free.
      if (piece > 6) return bad;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return bad;
          }
        }
        if (!is_digit(at(p))) return bad;
        while (is_digit(at(p))) {
          unsigned n = at(p) - '0';
          if (!v4) {
            // A number that starts with 0 may have no further digit, so "01" is refused.
            v4 = n;
          } else if (*v4 == 0) {
            return bad;
          } else {
            *v4 = *v4 * 10 + n;
          }
          if (*v4 > 255) return bad;
          ++p;
        }
        // Two decimal numbers share a group: 1 and then 2 give 0x0102. This relies on the group
        // still being zero, and piece moves on after the second and the fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the end has no group after it.
      if (at(p) == kEof) return bad;
    } else if (at(p) != kEof) {
      return bad;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the groups read after "::" to the end of the array and leaves zeros in the gap. For
  // "::1" the 1 is at index 1 with compress 1 and piece 2, so one swap puts it at index 7.
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad;
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0)
      ++j;
    // The strict comparison keeps the first of two equal runs, and starting best_len at 1 leaves a
    // lone zero written as "0".
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // The group before the run has already written its own colon, so one more makes "::". At
      // index 0 there is none, and both are needed.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    int n = 0;
    unsigned v = address[i];
    // The digits come out lowest first and are written in reverse. The do loop gives a zero group
    // its single "0".
    do {
      buf[n++] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    } while (v != 0);
    while (n > 0)
      out += buf[--n];
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// --- Hosts ------------------------------------------------------------------

struct FreeDeleter {
  // The strings come from libidn2, which allocates them with malloc, so they go back through free.
  void operator()(char* p) const { std::free(p); }
};

util::Result<std::string> domain_to_ascii(const std::string& domain) {
  // Every forbidden domain code point is ASCII and survives the UTS #46
  // mapping, so refusing them here gives the standard's answer (stricter in
  // one case: "<" or ">" before U+0338, which NFC joins into one character
  // there); it also keeps a decoded NUL from ending the C string that
  // libidn2 reads, which would make the host a shorter, different one.
  for (char c : domain) {
    if (forbidden_domain_char(static_cast<unsigned char>(c))) {
      return util::Err("Invalid URL: forbidden character in host");
    }
  }
  const bool ascii =
      std::all_of(domain.begin(), domain.end(), [](char c) { return (c & 0x80) == 0; });
  std::string result;
  bool has_ace = false;
  if (ascii) {
    result = ascii_lower(domain);
    // Only an "xn--" label makes an ASCII name need libidn2. Other ASCII names are done once they
    // are in lower case.
    for (auto label : split_dots(result))
      has_ace = has_ace || label.rfind("xn--", 0) == 0;
  }
  if (!ascii || has_ace) {
    // UTS #46 non-transitional mapping as browsers apply it; STD3 rules and
    // DNS lengths are not enforced here (the URL Standard leaves them off).
    char* out = nullptr;
    int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(domain.c_str()),
                            reinterpret_cast<std::uint8_t**>(&out),
                            IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    // Takes ownership before rc is looked at, so each return path below frees the string.
    std::unique_ptr<char, FreeDeleter> owned(out);
    if (rc != IDN2_OK) {
      return util::Err(std::string("Invalid URL: bad international host name (") +
                       idn2_strerror(rc) + ")");
    }
    result = owned.get();
    // libidn2 lets through some punycode labels whose characters the
    // mapping would change (such as U+249F, which maps to "(d)"); the
    // standard refuses those. A label is kept only when the characters it
    // spells give back the very same label.
    for (auto label : split_dots(result)) {
      if (!label.starts_with("xn--")) continue;
      char* unicode = nullptr;
      const std::string ace(label);
      rc = idn2_to_unicode_8z8z(ace.c_str(), &unicode, 0);
      std::unique_ptr<char, FreeDeleter> owned_unicode(unicode);
      char* again = nullptr;
      if (rc == IDN2_OK)
        rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(unicode),
                            reinterpret_cast<std::uint8_t**>(&again), IDN2_NONTRANSITIONAL);
      std::unique_ptr<char, FreeDeleter> owned_again(again);
      // The code is tested first, so again is compared only after both calls have succeeded.
      if (rc != IDN2_OK || ace != again)
        return util::Err(
            "Invalid URL: bad international host name (a punycode label that "
            "does not spell itself)");
    }
  }
  if (result.empty()) return util::Err("Invalid URL: empty host");
  // Checked a second time because the mapping can turn a full-width character into the forbidden
  // ASCII one.
  for (char c : result) {
    if (forbidden_domain_char(static_cast<unsigned char>(c))) {
      return util::Err("Invalid URL: forbidden character in host");
    }
  }
  return result;
}

util::Result<std::string> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" fails here as well, so the length minus 2 below cannot wrap.
    if (input.back() != ']') return util::Err("Invalid URL: bad IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (opaque) {
    for (char c : input) {
      if (forbidden_host_char(static_cast<unsigned char>(c))) {
        return util::Err("Invalid URL: forbidden character in host");
      }
    }
    std::string out;
    percent_encode(out, input, EncodeSet::c0);
    return out;
  }
  std::string domain = utf8_decode(percent_decode_bytes(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace

// --- Parser -----------------------------------------------------------------

class UrlParser {
 public:
  explicit UrlParser(std::string input) : in_(std::move(input)) {}

  // Meant to be called once per object, since it moves the finished Url out.
  util::Result<Url> run();

 private:
  enum class State {
    scheme_start,
    scheme,
    special_authority_slashes,
    special_authority_ignore_slashes,
    path_or_authority,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
  };

  // Any index outside the input gives kEof, so the states can look at the end of the text as if it
  // were a character.
  int at(std::ptrdiff_t i) const {
    return (i >= 0 && static_cast<std::size_t>(i) < in_.size())
               ? static_cast<unsigned char>(in_[static_cast<std::size_t>(i)])
               : kEof;
  }
  // The text after the current character, empty at the end.
  std::string_view remaining() const {
    auto next = static_cast<std::size_t>(p_ + 1);
    return next < in_.size() ? std::string_view(in_).substr(next) : std::string_view();
  }
  bool special() const { return special_scheme(url_.scheme_); }
  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_windows_drive_letter(path[0], true)) {
      return;
    }
    if (!path.empty()) path.pop_back();
  }

  std::string in_;
  std::ptrdiff_t p_ = 0;
  Url url_;
};

// Each turn handles one character. A state that must pass its character to the next state steps p_
// back by one, and the loop's ++p_ then returns to it. buffer collects the current part and has to
// be empty when a new part starts, except where a drive letter is carried into the path.
util::Result<Url> UrlParser::run() {
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

  for (p_ = 0;; ++p_) {
    const int c = at(p_);
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer += lower(static_cast<char>(c));
          state = State::scheme;
        } else {
          return util::Err("Invalid URL: no scheme");
        }
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url_.scheme_ = std::move(buffer);
          buffer.clear();
          if (url_.scheme_ == "file") {
            state = State::file;
          } else if (special()) {
            state = State::special_authority_slashes;
          } else if (remaining().substr(0, 1) == "/") {
            // The check has already seen the first slash, so ++p_ skips it and the next state sees
            // the character after it.
            state = State::path_or_authority;
            ++p_;
          } else {
            url_.opaque_path_ = true;
            state = State::opaque_path;
          }
        } else {
          // Without a base URL a scheme-less input cannot be resolved.
          return util::Err("Invalid URL: no scheme");
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && remaining().substr(0, 1) == "/") {
          ++p_;
        } else {
          --p_;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p_;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p_;
        }
        break;

      case State::authority:
        if (c == '@') {
          // An earlier "@" turned out to belong to the credentials, so it is put back in escaped
          // form. In "a@b@h" the user name grows from "a" to "a%40b". The userinfo set leaves the
          // percent sign alone, so it is not escaped twice.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // The first colon ends the user name. Later ones belong to the password and are
            // escaped.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url_.password_ : url_.username_,
                           std::string_view(&b, 1), EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return util::Err("Invalid URL: missing host");
          // Goes back to the first character after the last "@", or after the slashes, so that the
          // host state reads it again. The extra 1 makes up for the loop's ++p_. buffer holds
          // exactly the raw bytes read since then, so its size is the distance.
          p_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::host:
        // Inside brackets a colon is part of the IPv6 address and does not start the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return util::Err("Invalid URL: missing host");
          auto host = parse_host(buffer, !special());
          if (!host) return util::Err(host.error());
          url_.host_ = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p_;
          // Other schemes may have an empty host.
          if (special() && buffer.empty()) return util::Err("Invalid URL: missing host");
          auto host = parse_host(buffer, !special());
          if (!host) return util::Err(host.error());
          url_.host_ = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Tested after each digit, so port stays below 655360 and cannot wrap however long
              // the text is.
              if (port > 65535) return util::Err("Invalid URL: port out of range");
            }
            auto def = default_port(url_.scheme_);
            if (def && *def == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --p_;
        } else {
          return util::Err("Invalid URL: bad port");
        }
        break;

      case State::file:
        url_.host_ = "";
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else {
          state = State::path;
          --p_;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          state = State::path;
          --p_;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (is_windows_drive_letter(buffer, false)) {
            // The drive letter stays in the buffer and becomes the first
            // path segment.
            state = State::path;
          } else if (buffer.empty()) {
            url_.host_ = "";
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return util::Err(host.error());
            url_.host_ = (*host == "localhost") ? std::string() : std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::path_start:
        if (special()) {
          state = State::path;
          if (c != '/' && c != '\\') --p_;
        } else if (c == '?') {
          url_.query_ = "";
          state = State::query;
        } else if (c == '#') {
          url_.fragment_ = "";
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p_;
        }
        break;

      case State::path:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          if (double_dot(buffer)) {
            shorten_path();
            // A dot segment at the end leaves a trailing slash: "/a/b/.." drops "b" and adds an
            // empty segment, which gives "/a/". When a slash follows, the next segment takes that
            // place.
            if (!slash) url_.path_.emplace_back();
          } else if (single_dot(buffer)) {
            if (!slash) url_.path_.emplace_back();
          } else {
            if (url_.scheme_ == "file" && url_.path_.empty() &&
                is_windows_drive_letter(buffer, false)) {
              // "C|" is stored as "C:", the form that shorten_path recognises.
              buffer[1] = ':';
            }
            url_.path_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url_.query_ = "";
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = "";
            state = State::fragment;
          }
        } else {
          char b = static_cast<char>(c);
          // Escaped while it is collected, so the finished buffer can be stored as it is.
          percent_encode(buffer, std::string_view(&b, 1), EncodeSet::path);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          url_.query_ = "";
          state = State::query;
        } else if (c == '#') {
          url_.fragment_ = "";
          state = State::fragment;
        } else if (c != kEof) {
          char b = static_cast<char>(c);
          percent_encode(url_.opaque_, std::string_view(&b, 1), EncodeSet::c0);
        }
        break;

      case State::query:
        if (c == kEof || c == '#') {
          // Encoded in one go at the end of the query; the set depends on the scheme.
          percent_encode(*url_.query_, buffer,
                         special() ? EncodeSet::special_query : EncodeSet::query);
          buffer.clear();
          if (c == '#') {
            url_.fragment_ = "";
            state = State::fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::fragment:
        if (c != kEof) {
          char b = static_cast<char>(c);
          percent_encode(*url_.fragment_, std::string_view(&b, 1), EncodeSet::fragment);
        }
        break;
    }
    // Both tests are needed. A state may have seen the end and stepped p_ back for the next state,
    // which then still has to handle the end itself.
    if (c == kEof && p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
  }
  return std::move(url_);
}

util::Result<Url> Url::parse(std::string_view input) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go
  // everywhere. Invalid UTF-8 becomes U+FFFD first, so every later step sees
  // whole characters.
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20)
    ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20)
    --end;
  std::string cleaned;
  cleaned.reserve(end - begin);
  // Removes tabs and line breaks before decoding, so one in the middle of a multi-byte character
  // does not split it.
  for (std::size_t i = begin; i < end; ++i) {
    char c = input[i];
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  cleaned = utf8_decode(cleaned);
  return UrlParser(std::move(cleaned)).run();
}

// --- Accessors ----------------------------------------------------------------

bool Url::is_special() const {
  return special_scheme(scheme_);
}

// Includes the port when one is stored; default ports are not.
std::string Url::host() const {
  if (!host_) return "";
  if (!port_) return *host_;
  return *host_ + ":" + std::to_string(*port_);
}

std::string Url::port() const {
  return port_ ? std::to_string(*port_) : std::string();
}

// An opaque path is returned as it was stored. Otherwise each segment gets a slash in front, so
// one empty segment gives "/" and no segments give an empty string.
std::string Url::pathname() const {
  if (opaque_path_) return opaque_;
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

// A bare "?" gives an empty string here, while href() keeps the "?". hash() does the same with
// "#".
std::string Url::search() const {
  return (query_ && !query_->empty()) ? "?" + *query_ : std::string();
}

std::string Url::hash() const {
  return (fragment_ && !fragment_->empty()) ? "#" + *fragment_ : std::string();
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    // A password without a user name is written as ":pw@".
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host();
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Keeps "web+demo:/.//not-a-host/" from reading back with a host.
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

QueryPairs Url::query_pairs() const {
  return query_ ? form_decode(*query_) : QueryPairs{};
}

// The segments are still percent-encoded. An opaque path has none, which differs from an empty
// list.
std::optional<std::vector<std::string>> Url::path_segments() const {
  if (opaque_path_) return std::nullopt;
  return path_;
}

// An empty list removes the query along with its "?".
void Url::set_query_pairs(const QueryPairs& pairs) {
  if (pairs.empty()) {
    query_.reset();
  } else {
    query_ = form_encode(pairs);
  }
}

// The existing query text is kept as it stands and not encoded again: "a=1" plus the pair b, 2
// gives "a=1&b=2".
void Url::append_query_pairs(const QueryPairs& pairs) {
  if (pairs.empty()) return;
  if (!query_ || query_->empty()) {
    query_ = form_encode(pairs);
  } else {
    *query_ += '&';
    *query_ += form_encode(pairs);
  }
}

// --- Forms ------------------------------------------------------------------

std::string percent_decode(std::string_view text) {
  return utf8_decode(percent_decode_bytes(text));
}

QueryPairs form_decode(std::string_view query) {
  QueryPairs pairs;
  std::size_t start = 0;
  // After the last piece start is one past the size, which ends the loop. A trailing "&" gives one
  // more empty piece, which is skipped.
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == query.npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    // The first "=" splits, so "a=b=c" gives "a" and "b=c". Without one the whole piece is the
    // name and the value is empty.
    std::size_t eq = piece.find('=');
    std::string name(piece.substr(0, eq));
    std::string value(eq == piece.npos ? std::string_view() : piece.substr(eq + 1));
    // Must come before the percent decoding; otherwise an escaped plus, "%2B", would turn into a
    // space too.
    std::replace(name.begin(), name.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    pairs.emplace_back(percent_decode(name), percent_decode(value));
  }
  return pairs;
}

std::string form_encode_component(std::string_view text) {
  // Replaces invalid UTF-8 before escaping, so the escapes spell valid text. valid has to outlive
  // the loop, since text now points into it.
  const std::string valid = utf8_decode(text);
  text = valid;
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Tested before the set, which also holds the space and would write it as "%20". "a b&"
    // becomes "a+b%26".
    if (c == ' ') {
      out += '+';
    } else if (in_set(c, EncodeSet::form)) {
      encode_byte(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string form_encode(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Works as the test for the first pair, because a pair writes at least its "=", even when name
    // and value are empty.
    if (!out.empty()) out += '&';
    out += form_encode_component(name);
    out += '=';
    out += form_encode_component(value);
  }
  return out;
}

}  // namespace net
