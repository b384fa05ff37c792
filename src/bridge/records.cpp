#include "bridge/records.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "util/links.h"

namespace bridge {

namespace json = util::json;

namespace {

constexpr std::size_t kMaxMedia = 40;
constexpr std::size_t kMaxLinks = 3000;
// Written sizes: one entry (a media or link entry, the capture or the
// title) over kMaxEntryBytes is skipped, and entries stop being added once
// the item would pass kMaxItemBytes.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;
constexpr std::size_t kMaxItemBytes = 1024 * 1024;
// Deep enough for any real capture or media entry, shallow enough that a
// hostile body cannot exhaust the stack.
constexpr int kMaxDepth = 64;

struct Bad {};

const json::Value* member(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string required_text(const json::Value& obj, const char* key) {
  const json::Value* v = member(obj, key);
  std::string out;
  if (!v || !json::read(*v, out)) throw Bad{};
  return out;
}

// "text or null": null counts as absent.
std::optional<std::string> optional_text(const json::Value& obj, const char* key) {
  const json::Value* v = member(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  std::string out;
  if (!json::read(*v, out)) throw Bad{};
  return out;
}

bool optional_bool(const json::Value& obj, const char* key) {
  const json::Value* v = member(obj, key);
  bool out = false;
  if (v && !json::read(*v, out)) throw Bad{};
  return out;
}

// A list key: absent is empty, null or another kind an error.
const json::Value* list(const json::Value& obj, const char* key) {
  const json::Value* v = member(obj, key);
  if (v && !v->is_array()) throw Bad{};
  return v;
}

BrowserCookie read_cookie(const json::Value& v) {
  if (!v.is_object()) throw Bad{};
  BrowserCookie c;
  c.domain = required_text(v, "domain");
  c.name = required_text(v, "name");
  c.value = required_text(v, "value");
  c.path = optional_text(v, "path");
  c.secure = optional_bool(v, "secure");
  c.hostOnly = optional_bool(v, "hostOnly");
  if (const json::Value* e = member(v, "expirationDate"); e && !e->is_null()) {
    double d = 0;
    if (!json::read(*e, d)) throw Bad{};
    c.expirationDate = d;
  }
  return c;
}

// Whole seconds toward zero, saturated at the 64-bit range; NaN is 0.
std::int64_t expiry_seconds(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; anything at or above it saturates.
  constexpr double kTop = 9223372036854775808.0;
  if (d >= kTop) return std::numeric_limits<std::int64_t>::max();
  if (d <= -kTop) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(d));
}

bool has_text_url(const json::Value& v) {
  if (!v.is_object()) return false;
  const json::Value* u = member(v, "url");
  return u && u->is_string();
}

}  // namespace

util::Result<AddRequest> read_add_request(std::string_view text) {
  auto doc = json::parse(text, kMaxDepth);
  if (!doc) return util::Err(doc.error());
  const json::Value& v = *doc;
  if (!v.is_object()) return util::Err("not an object");
  try {
    AddRequest r;
    r.url = required_text(v, "url");
    r.pageUrl = optional_text(v, "pageUrl");
    r.title = optional_text(v, "title");
    if (const json::Value* l = list(v, "cookies"))
      for (const auto& c : *l)
        r.cookies.push_back(read_cookie(c));
    if (const json::Value* l = list(v, "media")) r.media.assign(l->begin(), l->end());
    if (const json::Value* c = member(v, "capture")) r.capture = *c;
    if (const json::Value* l = list(v, "links")) r.links.assign(l->begin(), l->end());
    return r;
  } catch (const Bad&) {
    return util::Err("not an add request");
  }
}

std::string clean_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text)
    if (ch != '\t' && ch != '\n' && ch != '\r') out.push_back(ch);
  return out;
}

std::string cookie_text(const std::vector<BrowserCookie>& cookies) {
  std::string out = "# Netscape HTTP Cookie File\n";
  for (const auto& c : cookies) {
    std::string domain = clean_field(c.domain);
    if (domain.empty() || c.name.empty()) continue;
    if (c.hostOnly) {
      const auto first = domain.find_first_not_of('.');
      domain.erase(0, first == std::string::npos ? domain.size() : first);
    } else if (domain.front() != '.') {
      domain.insert(domain.begin(), '.');
    }
    out += domain;
    out += c.hostOnly ? "\tFALSE\t" : "\tTRUE\t";
    out += c.path ? clean_field(*c.path) : std::string("/");
    out += c.secure ? "\tTRUE\t" : "\tFALSE\t";
    out += std::to_string(c.expirationDate ? expiry_seconds(*c.expirationDate) : 0);
    out += '\t';
    out += clean_field(c.name);
    out += '\t';
    out += clean_field(c.value);
    out += '\n';
  }
  return out;
}

json::Value hand_over_item(const AddRequest& req, const std::optional<std::string>& cookie_ref) {
  // Every address goes over as the URL parser's href, never as the text the
  // browser sent: no line break or other control character reaches the
  // queue, jobs.json or a tool.
  auto with_href = [](const json::Value& entry, bool magnet_too) -> std::optional<json::Value> {
    if (!has_text_url(entry)) return std::nullopt;
    const auto& text = entry["url"].get_ref<const std::string&>();
    auto href = magnet_too ? util::link_href(text) : util::http_href(text);
    if (!href) return std::nullopt;
    json::Value out = entry;
    out["url"] = std::move(*href);
    return out;
  };
  std::size_t used = req.url.size();
  // Whether an entry of this written size is kept; counts it when it is.
  // The title and the media come first, the page's links last.
  auto fits = [&used](std::size_t size) {
    if (size > kMaxEntryBytes || used + size > kMaxItemBytes) return false;
    used += size;
    return true;
  };
  json::Value item = json::Value::object();
  auto page = req.pageUrl ? util::http_href(*req.pageUrl) : std::nullopt;
  item["pageUrl"] = page && fits(page->size()) ? json::Value(*page) : json::Value();
  item["title"] = req.title && fits(req.title->size()) ? json::Value(*req.title) : json::Value();
  item["cookieRef"] = cookie_ref ? json::Value(*cookie_ref) : json::Value(nullptr);
  json::Value media = json::Value::array();
  for (const auto& m : req.media) {
    if (media.size() >= kMaxMedia) break;
    if (auto entry = with_href(m, false); entry && fits(json::write(*entry).size()))
      media.push_back(std::move(*entry));
  }
  item["media"] = std::move(media);
  item["capture"] = req.capture.is_object() && fits(json::write(req.capture).size())
                        ? req.capture
                        : json::Value(nullptr);
  if (req.links.empty()) {
    item["links"] = nullptr;
  } else {
    json::Value links = json::Value::array();
    for (const auto& l : req.links) {
      if (links.size() >= kMaxLinks) break;
      if (auto entry = with_href(l, true); entry && fits(json::write(*entry).size()))
        links.push_back(std::move(*entry));
    }
    item["links"] = std::move(links);
  }
  item["url"] = util::http_href(req.url).value_or(req.url);
  return item;
}

}  // namespace bridge
