/*
 * Serves three lookups beside the main search: completions for a query, the videos listed next to
 * a given one, and a small preview record for a link. Each checks its input before any request
 * goes out and then picks the known members from the reply, passing over entries of another shape.
 * Trouble shows differently in each: suggest gives an empty list, quick_preview gives null, and
 * related gives an error text. Only the suggestions go through the charset decoding here; the
 * preview body goes straight to the JSON parser.
 */
#include <array>
#include <set>

#include "search/internal.h"
#include "util/links.h"
#include "util/text.h"

namespace search {

namespace {

namespace json = util::json;

constexpr std::size_t kMaxSuggestions = 10;
constexpr auto kSuggestTimeout = std::chrono::seconds(4);
constexpr auto kPreviewTimeout = std::chrono::seconds(5);

enum class Charset { utf8, utf16le, utf16be, windows1252 };

// windows-1252 differs from Latin-1 only in 0x80-0x9F.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Labels as browsers read them; an unknown label falls back to UTF-8.
Charset charset_of(std::string_view label) {
  static const std::set<std::string, std::less<>> k16le = {
      "csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"};
  static const std::set<std::string, std::less<>> k16be = {"unicodefffe", "utf-16be"};
  // Latin-1 and ASCII labels share the windows-1252 decoder, which agrees with them on all
  // printable characters. Entries in these sets must be lower case, because the label is lowered
  // before the lookup.
  static const std::set<std::string, std::less<>> k1252 = {
      "ansi_x3.4-1968", "ascii",           "cp1252",     "cp819",     "csisolatin1",
      "ibm819",         "iso-8859-1",      "iso-ir-100", "iso8859-1", "iso88591",
      "iso_8859-1",     "iso_8859-1:1987", "l1",         "latin1",    "us-ascii",
      "windows-1252",   "x-cp1252"};
  const std::string l = util::ascii_lower(label);
  if (k16le.count(l)) return Charset::utf16le;
  if (k16be.count(l)) return Charset::utf16be;
  if (k1252.count(l)) return Charset::windows1252;
  return Charset::utf8;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Walks the parameters after the media type, one semicolon at a time. The first charset parameter
// with a value decides, even when its label is unknown: `text/plain; charset="Latin1"` loses its
// quotes and gives windows1252.
Charset header_charset(const net::Response& r) {
  auto type = r.header("Content-Type");
  if (!type) return Charset::utf8;
  std::string_view rest = *type;
  for (auto semi = rest.find(';'); semi != std::string_view::npos; semi = rest.find(';')) {
    rest.remove_prefix(semi + 1);
    std::string_view param = trim_ascii(rest.substr(0, rest.find(';')));
    auto eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (util::ascii_lower(trim_ascii(param.substr(0, eq))) != "charset") continue;
    std::string_view value = trim_ascii(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return charset_of(value);
  }
  return Charset::utf8;
}

// Reads two bytes per unit in the given order and joins surrogate pairs. Damaged input never
// fails: each part that cannot be read becomes U+FFFD.
std::string decode_utf16(std::string_view b, bool little) {
  std::string out;
  auto unit = [&](std::size_t i) -> char16_t {
    unsigned char lo = static_cast<unsigned char>(b[little ? i : i + 1]);
    unsigned char hi = static_cast<unsigned char>(b[little ? i + 1 : i]);
    return static_cast<char16_t>(hi << 8 | lo);
  };
  std::size_t i = 0;
  for (; i + 1 < b.size(); i += 2) {
    char16_t u = unit(i);
    // A pair needs four bytes, so the bound is checked before the second unit is read.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < b.size()) {
      char16_t v = unit(i + 2);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        // Each half carries ten bits: units D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600. The extra step below skips the second unit, as the loop itself advances by one
        // only.
        util::append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (v - 0xDC00));
        i += 2;
        continue;
      }
    }
    // Only the lone surrogate is replaced; the unit after it is read afresh in the next round, so
    // a valid character there survives.
    util::append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
  }
  // An odd length leaves one byte over, which is marked instead of dropped silently.
  if (i < b.size()) util::append_utf8(out, 0xFFFD);
  return out;
}

std::string decode_1252(std::string_view b) {
  std::string out;
  for (char ch : b) {
    auto c = static_cast<unsigned char>(ch);
    // Outside the table's range the byte is already the code point. Inside it the offset picks the
    // entry: 0x85 takes entry 5, U+2026.
    util::append_utf8(out, c >= 0x80 && c <= 0x9F ? kCp1252High[c - 0x80] : char32_t(c));
  }
  return out;
}

// The body as text: a byte order mark decides, else the header's charset.
std::string decode_body(const net::Response& r) {
  std::string_view b = r.body;
  // substr clamps its length, so a body shorter than a mark simply compares unequal. The mark
  // itself is cut off before decoding.
  if (b.substr(0, 3) == "\xEF\xBB\xBF") return util::lossy_utf8(b.substr(3));
  if (b.substr(0, 2) == "\xFF\xFE") return decode_utf16(b.substr(2), true);
  if (b.substr(0, 2) == "\xFE\xFF") return decode_utf16(b.substr(2), false);
  switch (header_charset(r)) {
    case Charset::utf16le:
      return decode_utf16(b, true);
    case Charset::utf16be:
      return decode_utf16(b, false);
    case Charset::windows1252:
      return decode_1252(b);
    case Charset::utf8:
      break;
  }
  return util::lossy_utf8(b);
}

// Checks the form only; whether such a video exists is left to the reply.
bool is_video_id(std::string_view id) {
  if (id.size() < 6 || id.size() > 20) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A missing member and a reply that is no object both give null, so the preview record has its
// three keys either way.
Value member_or_null(const Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? Value(nullptr) : *it;
}

}  // namespace

std::vector<std::string> suggest(const Sites& sites, std::string_view query) {
  std::vector<std::string> out;
  const std::string_view q = util::trim(query);
  if (q.empty()) return out;
  auto url =
      detail::endpoint(sites.suggest, "/complete/search",
                       {{"client", "youtube"}, {"ds", "yt"}, {"hl", "en"}, {"q", std::string(q)}});
  if (!url) return out;
  net::Request req;
  req.stop = sites.stop;
  req.url = *url;
  req.timeout = kSuggestTimeout;
  req.max_body = detail::kMaxSmallReply;
  auto reply = client().fetch(req);
  // The status does not matter: a well-formed body is read whatever it is.
  if (!reply) return out;
  return detail::suggestions_in(*reply);
}

std::string detail::decode_body(const net::Response& r) {
  // The qualifier matters: a bare decode_body would find this very function first and recurse
  // without end.
  return search::decode_body(r);
}

std::vector<std::string> detail::suggestions_in(const net::Response& reply) {
  std::vector<std::string> out;
  const std::string body = decode_body(reply);
  auto open = body.find('(');
  // Taking the last ")" keeps parentheses inside a suggestion from ending the array early, as in
  // `f(["a",[["b (c)"]]])`. The order check below also turns away text such as ")(", whose length
  // would wrap around.
  auto close = body.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close <= open) return out;
  auto parsed =
      json::parse(std::string_view(body).substr(open + 1, close - open - 1), detail::kMaxDepth);
  if (!parsed || !parsed->is_array() || parsed->size() < 2 || !(*parsed)[1].is_array()) return out;
  for (const auto& entry : (*parsed)[1]) {
    // Skipped entries do not count towards the limit, so later good ones can still fill the list.
    if (!entry.is_array() || entry.empty() || !entry[0].is_string()) continue;
    out.push_back(entry[0].get<std::string>());
    if (out.size() == kMaxSuggestions) break;
  }
  return out;
}

util::Result<std::vector<SearchItem>> related(const Sites& sites, std::string_view id) {
  const std::string_view vid = util::trim(id);
  if (!is_video_id(vid)) return util::Err("Not a YouTube video.");
  auto reply = detail::json_reply(detail::youtube_post(sites, "/youtubei/v1/next", "videoId", vid),
                                  "YouTube");
  if (!reply) return util::Err(reply.error());

  std::vector<SearchItem> items;
  const Value* results =
      at(*reply, "/contents/twoColumnWatchNextResults/secondaryResults/secondaryResults/results");
  // A reply without the list is an empty answer, not an error; failed requests and bodies that are
  // not JSON have already returned above.
  if (!results || !results->is_array()) return items;
  for (const auto& element : *results) {
    if (!element.is_object()) continue;
    std::optional<SearchItem> item;
    // The first key present picks the reader. If that reader declines the element, the other keys
    // are not tried and the element is skipped.
    if (auto it = element.find("lockupViewModel"); it != element.end())
      item = video_lockup(*it);
    else if (auto c = element.find("compactVideoRenderer"); c != element.end())
      item = video_renderer(*c);
    else if (auto v = element.find("videoRenderer"); v != element.end())
      item = video_renderer(*v);
    // Compared with the trimmed id, so blanks around the caller's id cannot let the video itself
    // into its own list.
    if (item && item->id != vid) items.push_back(std::move(*item));
  }
  return items;
}

Value quick_preview(const Sites& sites, std::string_view url) {
  // The link is checked and sent on in one parsed form.
  const auto href = util::http_href(url);
  if (!href || !util::is_youtube(*href)) return nullptr;
  auto target = detail::endpoint(sites.youtube, "/oembed", {{"format", "json"}, {"url", *href}});
  if (!target) return nullptr;
  // A plain client on purpose: oEmbed needs no browser identity.
  const net::Client plain;
  net::Request req;
  req.stop = sites.stop;
  req.url = *target;
  req.timeout = kPreviewTimeout;
  req.max_body = detail::kMaxSmallReply;
  auto reply = plain.fetch(req);
  // Unlike in suggest, the status counts here: an error reply gives null even when its body is
  // valid JSON.
  if (!reply || detail::is_error_status(reply->status)) return nullptr;
  auto parsed = json::parse(reply->body, detail::kMaxDepth);
  if (!parsed) return nullptr;
  Value record = Value::object();
  record["thumbnail"] = member_or_null(*parsed, "thumbnail_url");
  record["title"] = member_or_null(*parsed, "title");
  record["uploader"] = member_or_null(*parsed, "author_name");
  return record;
}

}  // namespace search
