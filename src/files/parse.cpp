/*
 * Pulls the few values the resolver needs out of share pages and response headers by plain text
 * search, without building a document tree. The page readers find an attribute or form, undo its
 * escaping or Base64, and accept a MediaFire address only after the URL parser has agreed to it.
 * The header readers reduce a value to a type, a length or a file name. Input that can't be read
 * gives none, zero or an empty string rather than an exception, so callers must check for those.
 */
#include "files/parse.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "files/files.h"
#include "net/url.h"
#include "util/text.h"

namespace files {

namespace {

// Maps a Base64 character to its 6-bit value; -1 marks any other character, "=" included, which is
// why the decoder must set padding aside first.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"')
    s.remove_prefix(1);
  while (!s.empty() && s.back() == '"')
    s.remove_suffix(1);
  return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A parameter key counts when written all in lower or all in upper case.
std::optional<std::string_view> after_key(std::string_view part, std::string_view lower_key) {
  if (part.size() < lower_key.size()) return std::nullopt;
  auto head = part.substr(0, lower_key.size());
  if (head != lower_key && head != util::ascii_upper(lower_key)) return std::nullopt;
  return part.substr(lower_key.size());
}

// Entries are lower-case and without a dot, because lookups compare exactly. The size must match
// the list: too large a number would still compile and leave empty entries, which would make an
// empty extension count as known.
constexpr std::array<std::string_view, 80> kExtensions = {
    "zip", "rar",      "7z",  "tar", "gz",    "tgz",  "bz2",  "xz",      "zst",  "iso",
    "img", "dmg",      "exe", "msi", "msix",  "apk",  "apks", "xapk",    "ipa",  "deb",
    "rpm", "appimage", "jar", "pdf", "doc",   "docx", "xls",  "xlsx",    "ppt",  "pptx",
    "odt", "ods",      "odp", "rtf", "txt",   "csv",  "epub", "mobi",    "azw3", "cbz",
    "cbr", "psd",      "ai",  "svg", "png",   "jpg",  "jpeg", "gif",     "webp", "bmp",
    "tif", "tiff",     "ttf", "otf", "woff2", "bin",  "dat",  "torrent", "sql",  "json",
    "xml", "srt",      "ass", "mp3", "flac",  "wav",  "m4a",  "aac",     "ogg",  "opus",
    "mp4", "mkv",      "avi", "mov", "wmv",   "flv",  "webm", "m4v",     "ts",   "3gp",
};

// Types are matched whole and in lower case, so they must be written the way mime_of returns them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kMimeExtensions = {{
    {"video/mp4", "mp4"},
    {"image/png", "png"},
    {"audio/mpeg", "mp3"},
    {"image/jpeg", "jpg"},
    {"text/plain", "txt"},
    {"application/pdf", "pdf"},
    {"application/zip", "zip"},
    {"application/x-zip-compressed", "zip"},
    {"application/x-msi", "msi"},
    {"application/msword", "doc"},
    {"application/vnd.rar", "rar"},
    {"application/x-rar-compressed", "rar"},
    {"application/x-msdownload", "exe"},
    {"application/x-msdos-program", "exe"},
    {"application/x-7z-compressed", "7z"},
    {"application/vnd.android.package-archive", "apk"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
}};

}  // namespace

// Several types may share an extension, but each type is listed once, so the order of the table
// doesn't affect the result.
std::string_view extension_for_mime(std::string_view mime) {
  for (const auto& [type, ext] : kMimeExtensions) {
    if (type == mime) return ext;
  }
  return {};
}

bool is_known_extension(std::string_view ext) {
  return std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end();
}

// The marker is name, equals sign and double quote, so a value in single quotes or with spaces
// around the equals sign is not found. A missing closing quote gives none instead of the rest of
// the page.
std::optional<std::string> html_between(std::string_view text, std::string_view name) {
  std::string marker(name);
  marker += "=\"";
  auto start = text.find(marker);
  if (start == std::string_view::npos) return std::nullopt;
  start += marker.size();
  auto end = text.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(start, end - start));
}

std::string html_unescape(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kSteps[] = {
      {"&amp;", "&"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"},
  };
  std::string cur(text);
  for (const auto& [from, to] : kSteps) {
    std::string next;
    next.reserve(cur.size());
    std::size_t pos = 0;
    // Copies the text between hits and moves pos past each one, so a replacement is not scanned
    // again within the same pass.
    for (auto hit = cur.find(from); hit != std::string::npos; hit = cur.find(from, pos)) {
      next.append(cur, pos, hit - pos);
      next += to;
      pos = hit + from.size();
    }
    next.append(cur, pos);
    cur = std::move(next);
  }
  return cur;
}

// "a%20b+c" becomes "a b c". A "%" without two hex digits after it stays as it is, so "50%"
// survives unchanged.
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // i + 2 must still be a valid index, or the second digit would be read past the end.
    if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else if (c == '+') {
      bytes += ' ';
    } else {
      bytes += c;
    }
  }
  return util::lossy_utf8(bytes);
}

// Collects 6 bits per character and emits a byte whenever 8 are ready. "TWE=" has the values 19,
// 22 and 4: after the second, 12 bits give "M" and leave 4; after the third, 10 bits give "a" and
// leave 2, both zero.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // At most two "=" are taken as padding; a third stays in the data and fails as an invalid
  // character.
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=')
    ++pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    int v = base64_value(text[i]);
    if (v < 0) return std::nullopt;
    // Older bits fall off the top of the 32-bit value harmlessly, since at most the lowest 12 are
    // ever needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Padding must complete the last group exactly, and the bits it leaves
  // over must be zero, so that every byte string has one spelling.
  if ((text.size() - pad) % 4 == 1) return std::nullopt;
  // "TWF=" fails here: its last character has the value 5, whose two spare bits are 01.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

namespace {

// Only a whole web address, as its href: text that merely starts with "http"
// would reach the download as something no parser agreed to.
std::optional<std::string> web_address(const std::string& text) {
  // Decoded Base64 can be any bytes at all, so the encoding is checked before the parser sees
  // them.
  if (!util::is_valid_utf8(text)) return std::nullopt;
  auto url = net::Url::parse(text);
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) return std::nullopt;
  return url->href();
}

}  // namespace

// The scrambled address is tried first. If it is missing, doesn't decode or isn't a web address,
// the search falls through to the button links instead of failing.
std::optional<std::string> mediafire_candidate(std::string_view page, std::string_view domain) {
  constexpr std::string_view kScrambled = "data-scrambled-url=\"";
  if (auto at = page.find(kScrambled); at != std::string_view::npos) {
    auto start = at + kScrambled.size();
    auto end = page.find('"', start);
    if (end != std::string_view::npos) {
      auto decoded = base64_decode(util::trim(page.substr(start, end - start)));
      if (decoded)
        if (auto link = web_address(*decoded)) return link;
    }
  }
  constexpr std::string_view kButton = "href=\"https://download";
  for (auto at = page.find(kButton); at != std::string_view::npos;
       at = page.find(kButton, at + 1)) {
    auto start = at + 6;  // after href="
    auto end = page.find('"', start);
    if (end == std::string_view::npos) break;
    auto address = web_address(html_unescape(page.substr(start, end - start)));
    if (address && ends_with(host_without_www(*address), domain)) return address;
  }
  return std::nullopt;
}

bool mediafire_gone(std::string_view page) {
  return page.find("error.php") != std::string_view::npos ||
         page.find("Invalid or Deleted File") != std::string_view::npos;
}

// Reads from the form's id up to its closing tag, or to the end of the page when there is none, so
// inputs of later forms are not collected.
std::optional<DriveForm> drive_form(std::string_view page) {
  auto at = page.find("id=\"download-form\"");
  if (at == std::string_view::npos) return std::nullopt;
  auto form = page.substr(at);
  if (auto close = form.find("</form>"); close != std::string_view::npos) {
    form = form.substr(0, close);
  }
  DriveForm out;
  if (auto action = html_between(form, "action")) out.action = html_unescape(*action);
  for (auto tag_at = form.find("<input"); tag_at != std::string_view::npos;
       tag_at = form.find("<input", tag_at + 1)) {
    auto tag = form.substr(tag_at);
    // Cutting at ">" keeps an input without a value from borrowing the value of the next input.
    if (auto gt = tag.find('>'); gt != std::string_view::npos) tag = tag.substr(0, gt);
    auto name = html_between(tag, "name");
    auto value = html_between(tag, "value");
    if (name && value) out.inputs.emplace_back(std::move(*name), html_unescape(*value));
  }
  return out;
}

// One bad character empties the whole value. Bytes above 0x7F are rejected whether char is signed,
// when they are negative and so below 0x20, or unsigned, when they exceed 0x7E.
std::string visible_ascii(std::string_view value) {
  for (char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  }
  return std::string(value);
}

// Without a ";" find returns npos and substr keeps the whole value.
std::string mime_of(std::string_view content_type) {
  return util::ascii_lower(util::trim(content_type.substr(0, content_type.find(';'))));
}

// The disposition outranks the type, so an HTML file offered as an attachment still counts as a
// file.
bool is_web_page(std::string_view disposition, std::string_view mime) {
  if (util::ascii_lower(disposition).find("attachment") != std::string::npos) return false;
  if (disposition.find("filename") != std::string_view::npos) return false;
  return mime == "text/html" || mime == "application/xhtml+xml";
}

// The number must fill the whole text: "12ab" gives 0, and so does a value too large for 64 bits.
std::uint64_t parse_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

// "bytes 0-0/1234" gives 1234. Without a slash the whole text is read as the number.
std::uint64_t range_total(std::string_view content_range) {
  auto slash = content_range.rfind('/');
  auto total = slash == std::string_view::npos ? content_range : content_range.substr(slash + 1);
  return parse_length(util::trim(total));
}

// For the parts filename="a.zip" and filename*=UTF-8''b%20c.zip the result is "b c.zip", whichever
// comes first, because the extended form has a full pass of its own.
std::optional<std::string> disposition_name(std::string_view value) {
  std::vector<std::string_view> parts;
  for (std::size_t pos = 0;;) {
    auto semi = value.find(';', pos);
    // On the last part semi is npos; the count is then huge and substr cuts it to what remains.
    parts.push_back(util::trim(value.substr(pos, semi - pos)));
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  for (auto part : parts) {
    auto rest = after_key(part, "filename*=");
    if (!rest) continue;
    auto text = strip_quotes(*rest);
    // charset'language'text: only the text counts.
    if (auto first = text.find('\''); first != std::string_view::npos) {
      if (auto second = text.find('\'', first + 1); second != std::string_view::npos) {
        text = text.substr(second + 1);
      }
    }
    auto name = percent_decode(text);
    // An empty name doesn't end the search; later parts and then the plain form still get their
    // turn.
    if (!name.empty()) return name;
  }
  for (auto part : parts) {
    auto rest = after_key(part, "filename=");
    if (!rest) continue;
    auto name = strip_quotes(util::trim(*rest));
    if (!name.empty()) return std::string(name);
  }
  return std::nullopt;
}

}  // namespace files
