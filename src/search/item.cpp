/*
 * Writes search results as JSON and supplies the helpers for reading replies: link builders,
 * lookups in a JSON tree and a duration parser. The lookups take any shape of data: a missing or
 * mistyped member gives null, none or an empty text, so a chain such as text(at(...)) needs no
 * check in between. at returns a pointer into the caller's tree, valid only while that tree lives
 * unchanged, whereas the text lookups return copies.
 */
#include <charconv>
#include <limits>

#include "search/search.h"
#include "util/text.h"

namespace search {

namespace {

constexpr std::string_view kWebHost = "https://www.youtube.com";
constexpr std::string_view kPictureHost = "https://i.ytimg.com";

std::string join(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string s;
  s.reserve(a.size() + b.size() + c.size());
  s.append(a).append(b).append(c);
  return s;
}

// One pointer token with "~1" and "~0" undone.
std::string unescape_token(std::string_view t) {
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // One pass from left to right, so "~01" becomes "~1" and is not undone a second time into "/".
    // A tilde before any other character stays as it is.
    if (t[i] == '~' && i + 1 < t.size() && (t[i + 1] == '0' || t[i + 1] == '1')) {
      out += t[i + 1] == '0' ? '~' : '/';
      ++i;
    } else {
      out += t[i];
    }
  }
  return out;
}

// One base-60 step, total * 60 + piece, held at the maximum. The tests come before the arithmetic
// because unsigned overflow would wrap silently. A total that has reached the maximum stays there
// in later steps.
std::uint64_t saturating_step(std::uint64_t total, std::uint64_t piece) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (total > kMax / 60) return kMax;
  total *= 60;
  return piece > kMax - total ? kMax : total + piece;
}

}  // namespace

// The calls follow the key order, so a new field belongs at its alphabetical place, not at the
// end.
void write_item(util::json::Writer& w, const SearchItem& item) {
  w.begin_object();
  w.field("channel", item.channel);
  if (item.channelUrl) w.field("channelUrl", *item.channelUrl);
  w.field("duration", item.duration);
  w.field("id", item.id);
  w.field("kind", item.kind);
  w.field("published", item.published);
  w.field("thumbnail", item.thumbnail);
  if (item.timestamp) w.field("timestamp", *item.timestamp);
  w.field("title", item.title);
  w.field("url", item.url);
  w.key("views");
  // The variant's type carries over: a worded count becomes a JSON string, a plain count a number.
  if (const auto* t = std::get_if<std::string>(&item.views))
    w.value(*t);
  else
    w.value(std::get<std::uint64_t>(item.views));
  w.end_object();
}

std::string to_json(const SearchPage& page) {
  util::json::Writer w;
  w.begin_object().key("items").begin_array();
  for (const auto& item : page.items)
    write_item(w, item);
  w.end_array().key("next");
  // Unlike the optional item keys, "next" is always present and is null on the last page.
  if (page.next)
    w.value(*page.next);
  else
    w.null();
  w.end_object();
  return w.take();
}

std::string items_json(const std::vector<SearchItem>& items) {
  util::json::Writer w;
  w.begin_object().key("items").begin_array();
  for (const auto& item : items)
    write_item(w, item);
  w.end_array().end_object();
  return w.take();
}

std::string watch_link(std::string_view id) {
  return join(kWebHost, "/watch?v=", id);
}

std::string shorts_link(std::string_view id) {
  return join(kWebHost, "/shorts/", id);
}

std::optional<std::string> channel_link(std::string_view path) {
  if (path.empty() || path[0] != '/' || path.substr(0, 2) == "//") return std::nullopt;
  return join(kWebHost, path);
}

std::string medium_picture(std::string_view id) {
  return join(kPictureHost, "/vi/", join(id, "/mqdefault.jpg"));
}

std::string high_picture(std::string_view id) {
  return join(kPictureHost, "/vi/", join(id, "/hqdefault.jpg"));
}

// Follows one token per round: "/runs/0/text" takes member "runs", element 0, then member "text".
// An empty pointer returns `v` itself. A token is read as an index only when the current value is
// an array, so an object may have a member named "0".
const Value* at(const Value& v, std::string_view pointer) {
  const Value* cur = &v;
  while (!pointer.empty()) {
    if (pointer[0] != '/') return nullptr;
    pointer.remove_prefix(1);
    auto slash = pointer.find('/');
    std::string token = unescape_token(pointer.substr(0, slash));
    // The rest keeps its slash for the check at the top of the loop. A trailing slash therefore
    // asks for a member with an empty name.
    pointer = slash == std::string_view::npos ? std::string_view() : pointer.substr(slash);
    if (cur->is_object()) {
      auto it = cur->find(token);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      // Decimal without leading zeros, as the pointer syntax demands.
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      std::size_t index = 0;
      auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      // The whole token must be digits that fit: "1x" stops early and a huge number overflows, and
      // both lead nowhere.
      if (ec != std::errc() || end != token.data() + token.size()) return nullptr;
      if (index >= cur->size()) return nullptr;
      cur = &(*cur)[index];
    } else {
      return nullptr;
    }
  }
  return cur;
}

// Tries the three forms in turn. A member of the wrong type falls through to the next form, and
// the texts of all readable runs are joined without a separator.
std::string text(const Value* v) {
  if (!v || !v->is_object()) return {};
  if (auto it = v->find("simpleText"); it != v->end() && it->is_string())
    return it->get<std::string>();
  if (auto it = v->find("content"); it != v->end() && it->is_string())
    return it->get<std::string>();
  if (auto it = v->find("runs"); it != v->end() && it->is_array()) {
    std::string out;
    for (const auto& run : *it) {
      if (!run.is_object()) continue;
      auto t = run.find("text");
      if (t != run.end() && t->is_string()) out += t->get_ref<const std::string&>();
    }
    return out;
  }
  return {};
}

// Each piece shifts the total up by a factor of 60, so "1:02:03" goes 1, 62, 3723. An unreadable
// piece still holds its place: "1:xx:03" gives 3603. The number of pieces is not limited, hence
// the saturating step.
std::uint64_t parse_duration(std::string_view s) {
  std::uint64_t total = 0;
  for (;;) {
    auto colon = s.find(':');
    std::string_view piece = util::trim(s.substr(0, colon));
    if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // from_chars takes no sign, so a second "+" or a "-" makes the piece 0.
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) value = 0;
    total = saturating_step(total, value);
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
  }
  return total;
}

std::string str_of(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<std::string> find_str(const Value& v, std::string_view key) {
  if (v.is_object()) {
    auto it = v.find(std::string(key));
    // The object's own member wins over nested ones. When it is there but not a text, the search
    // goes on, also inside that member. The recursion goes as deep as the value nests.
    if (it != v.end() && it->is_string()) return it->get<std::string>();
    for (const auto& member : v) {
      if (auto found = find_str(member, key)) return found;
    }
  } else if (v.is_array()) {
    for (const auto& element : v) {
      if (auto found = find_str(element, key)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace search
