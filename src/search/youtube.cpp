/*
 * Searches YouTube by posting to its youtubei search endpoint and picks the results out of the
 * deeply nested JSON reply. youtube() sends a query or a continuation token, collect_youtube walks
 * the whole reply and hands each known renderer object to its reader, and youtube() then drops
 * duplicates and moves shorts to the end. The readers give no item when the id is missing and
 * otherwise leave absent texts empty. The shared HTTP client and the detail helpers for building
 * URLs and checking replies also live here and serve the Dailymotion search.
 */
#include <unicode/uchar.h>

#include <unordered_set>

#include "search/internal.h"
#include "util/text.h"

namespace search {

namespace {

namespace json = util::json;

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/130.0.0.0 Safari/537.36";
constexpr std::string_view kClientName = "WEB";
// Sent both in the JSON body and in the X-Youtube-Client-Version header; one constant keeps the
// two equal.
constexpr std::string_view kClientVersion = "2.20251105.01.00";
constexpr std::string_view kLanguage = "en";
// Stays fixed even when Sites::youtube points at another server, as in tests.
constexpr std::string_view kOrigin = "https://www.youtube.com";
constexpr std::size_t kMaxShorts = 8;

// "1.2M" and "845" are bare counts that need the word; "1.2M views" and
// "No views" already say it.
bool is_bare_count(std::string_view s) {
  // Digits, signs and spaces are skipped, and the first letter other than K, M or B decides.
  // "1.2M" passes, while "845 views" fails at the "v". An empty string passes too, so the caller
  // has to rule that out first.
  std::size_t i = 0;
  while (i < s.size()) {
    // Advances i past one whole character, so a letter of several bytes is judged as one letter.
    char32_t c = util::next_scalar(s, i);
    if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) continue;
    if (c != 'K' && c != 'M' && c != 'B' && c != 'k' && c != 'm' && c != 'b') return false;
  }
  return true;
}

// Empty texts are left out, so an index into the result counts only the texts that are present. A
// malformed row gives an empty vector rather than an error, which lets video_lockup keep its row
// numbers in step with the reply.
std::vector<std::string> row_texts(const Value& row) {
  std::vector<std::string> out;
  if (!row.is_object()) return out;
  auto parts = row.find("metadataParts");
  if (parts == row.end() || !parts->is_array()) return out;
  for (const auto& part : *parts) {
    std::string t = part.is_object() ? text(at(part, "/text")) : std::string();
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// A row or index out of range reads as an empty string, so callers need no bounds checks.
std::string nth(const std::vector<std::vector<std::string>>& rows, std::size_t row,
                std::size_t index) {
  if (row >= rows.size() || index >= rows[row].size()) return {};
  return rows[row][index];
}

}  // namespace

// The reference stays valid until the program exits, and C++ guarantees that concurrent first
// calls build the static just once.
const net::Client& client() {
  // Built once, on first use; a net::Client is only its options, so building
  // it cannot fail and every caller shares the same settings.
  static const net::Client shared([] {
    net::ClientOptions o;
    o.user_agent = std::string(kUserAgent);
    o.connect_timeout = std::chrono::seconds(6);
    o.timeout = std::chrono::seconds(12);
    return o;
  }());
  return shared;
}

namespace detail {

// Turns a fetch into parsed JSON or one message for the user. Transport failure, HTTP status and
// parsing are checked in that order, so an error page is reported by its status and not as
// unreadable JSON.
util::Result<Value> json_reply(const net::Outcome& outcome, std::string_view site) {
  if (!outcome) {
    // A failure after the response head means the site was reached, so the "Could not reach"
    // wording would be wrong.
    if (outcome.after_head()) return util::Err(outcome.error());
    return util::Err("Could not reach " + std::string(site) + ": " + outcome.error());
  }
  const net::Response& r = outcome.value();
  if (is_error_status(r.status))
    return util::Err("The server answered with HTTP status " + std::to_string(r.status) + ".");
  // The depth limit also bounds the recursion in collect_youtube, which goes one call deeper for
  // each level of nesting.
  auto parsed = json::parse(r.body, kMaxDepth);
  if (!parsed) return util::Err("The reply could not be read: " + parsed.error());
  return std::move(parsed).value();
}

util::Result<std::string> endpoint(std::string_view base, std::string_view path,
                                   const net::QueryPairs& query) {
  auto url = net::Url::parse(std::string(base) + std::string(path));
  if (!url) return util::Err(url.error());
  if (!query.empty()) url->set_query_pairs(query);
  return url->href();
}

// The body is the client context plus one pair chosen by the caller: key is "query" for a new
// search or "continuation" for a further page.
net::Outcome youtube_post(const Sites& sites, std::string_view path, std::string_view key,
                          std::string_view value) {
  auto url = endpoint(sites.youtube, path, {{"prettyPrint", "false"}});
  // A bad URL is returned as a failed outcome, so json_reply handles it like any other failed
  // fetch.
  if (!url) return net::Outcome(net::FailureKind::bad_url, url.error());
  json::Writer body;
  body.begin_object().key("context").begin_object().key("client").begin_object();
  body.field("clientName", kClientName)
      .field("clientVersion", kClientVersion)
      .field("hl", kLanguage);
  // Closes "client" and "context" but not the outer object, which still takes the caller's pair.
  body.end_object().end_object();
  body.field(key, value).end_object();

  net::Request req;
  req.stop = sites.stop;
  req.url = *url;
  req.method = "POST";
  req.body = body.take();
  req.headers = {{"Content-Type", "application/json"},
                 {"X-Youtube-Client-Name", "1"},
                 {"X-Youtube-Client-Version", std::string(kClientVersion)},
                 {"Origin", std::string(kOrigin)}};
  req.max_body = kMaxReply;
  return client().fetch(req);
}

}  // namespace detail

util::Result<SearchPage> youtube(const Sites& sites, std::string_view query,
                                 const std::optional<std::string>& token) {
  // With a token the query is not sent at all; the token alone selects what comes next.
  auto reply = detail::json_reply(
      token ? detail::youtube_post(sites, "/youtubei/v1/search", "continuation", *token)
            : detail::youtube_post(sites, "/youtubei/v1/search", "query", query),
      "YouTube");
  if (!reply) return util::Err(reply.error());

  std::vector<SearchItem> found;
  SearchPage page;
  collect_youtube(*reply, found, page.next);

  std::unordered_set<std::string> seen;
  // Shorts are held back and appended after the other items. With 20 videos and 10 shorts the page
  // has the 20 videos first and then the first 8 shorts.
  std::vector<SearchItem> shorts;
  for (auto& item : found) {
    // The first item with an id wins. The insert copies the id, so moving the item afterwards does
    // not disturb the set.
    if (!seen.insert(item.id).second) continue;
    if (item.kind == "short") {
      if (shorts.size() < kMaxShorts) shorts.push_back(std::move(item));
    } else {
      page.items.push_back(std::move(item));
    }
  }
  for (auto& s : shorts)
    page.items.push_back(std::move(s));
  return page;
}

// Searches the tree recursively instead of following fixed paths, so results are found at whatever
// level they sit. Items are appended and next is only overwritten, so the caller starts with both
// empty.
void collect_youtube(const Value& v, std::vector<SearchItem>& items,
                     std::optional<std::string>& next) {
  if (v.is_array()) {
    for (const auto& element : v)
      collect_youtube(element, items, next);
    return;
  }
  if (!v.is_object()) return;
  // A matched renderer ends the descent even if it gives no item, so nothing nested inside it is
  // collected separately.
  if (auto it = v.find("videoRenderer"); it != v.end()) {
    if (auto item = video_renderer(*it)) items.push_back(std::move(*item));
    return;
  }
  if (auto it = v.find("shortsLockupViewModel"); it != v.end()) {
    if (auto item = shorts_lockup(*it)) items.push_back(std::move(*item));
    return;
  }
  if (auto it = v.find("continuationItemRenderer"); it != v.end()) {
    const Value* token = at(*it, "/continuationEndpoint/continuationCommand/token");
    if (token && token->is_string()) {
      // If the reply holds several tokens, the last one visited remains.
      next = token->get<std::string>();
      return;
    }
  }
  // Also reached by a continuationItemRenderer without a string token at the expected path; its
  // members are then searched like those of any other object.
  for (const auto& member : v)
    collect_youtube(member, items, next);
}

// Only a string videoId is required. The link and the picture are derived from it, and other
// absent texts stay empty.
std::optional<SearchItem> video_renderer(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  auto id_it = v.find("videoId");
  if (id_it == v.end() || !id_it->is_string()) return std::nullopt;
  SearchItem item;
  item.id = id_it->get<std::string>();

  std::string length = text(at(v, "/lengthText"));
  bool live = false;
  if (length.empty()) {
    // The badges are written back to text and searched for "LIVE" in capitals, wherever it stands
    // in them. This is done only when there is no length, so a video with a length is never marked
    // live.
    if (auto badges = v.find("badges"); badges != v.end())
      live = json::write(*badges).find("LIVE") != std::string::npos;
  }
  std::string views = text(at(v, "/shortViewCountText"));
  if (views.empty()) views = text(at(v, "/viewCountText"));
  const Value* base = at(v, "/ownerText/runs/0/navigationEndpoint/browseEndpoint/canonicalBaseUrl");

  item.channelUrl = std::string();
  if (base && base->is_string()) {
    if (auto link = channel_link(base->get_ref<const std::string&>())) item.channelUrl = *link;
  }
  item.url = watch_link(item.id);
  item.title = text(at(v, "/title"));
  item.thumbnail = medium_picture(item.id);
  item.duration = length.empty() ? 0 : parse_duration(length);
  item.channel = text(at(v, "/ownerText"));
  item.views = std::move(views);
  item.published = text(at(v, "/publishedTimeText"));
  item.kind = live ? "live" : "video";
  return item;
}

std::optional<SearchItem> shorts_lockup(const Value& v) {
  const Value* id = at(v, "/onTap/innertubeCommand/reelWatchEndpoint/videoId");
  // The second place is tried only if the first is absent; a first value that is not a string ends
  // in nullopt.
  if (!id) id = at(v, "/inlinePlayerData/onVisible/innertubeCommand/watchEndpoint/videoId");
  if (!id || !id->is_string()) return std::nullopt;
  SearchItem item;
  item.id = id->get<std::string>();
  const Value* picture = at(v, "/thumbnail/sources/0/url");
  item.url = shorts_link(item.id);
  item.title = text(at(v, "/overlayMetadata/primaryText"));
  // Without a picture in the reply, one is built from the id.
  item.thumbnail =
      picture && picture->is_string() ? picture->get<std::string>() : high_picture(item.id);
  item.duration = 0;
  item.views = text(at(v, "/overlayMetadata/secondaryText"));
  item.kind = "short";
  return item;
}

// Reads a lockup object, whose texts come as rows without names and are told apart by position:
// row 0 starts with the channel, and row 1 has the views followed by the publishing time.
std::optional<SearchItem> video_lockup(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  const Value* type = at(v, "/contentType");
  const Value* id = at(v, "/contentId");
  const Value* meta = at(v, "/metadata/lockupMetadataViewModel");
  if (!type || !type->is_string() || *type != "LOCKUP_CONTENT_TYPE_VIDEO") return std::nullopt;
  if (!id || !id->is_string() || !meta) return std::nullopt;

  std::vector<std::vector<std::string>> rows;
  if (const Value* r = at(*meta, "/metadata/contentMetadataViewModel/metadataRows");
      r && r->is_array()) {
    for (const auto& row : *r)
      rows.push_back(row_texts(row));
  }

  // The first overlay with a badge text decides. That text is either a length such as "12:34",
  // parsed below as the duration, or "live" in any letter case.
  std::string badge;
  if (const Value* overlays = at(v, "/contentImage/thumbnailViewModel/overlays");
      overlays && overlays->is_array()) {
    for (const auto& overlay : *overlays) {
      const Value* t =
          at(overlay, "/thumbnailBottomOverlayViewModel/badges/0/thumbnailBadgeViewModel/text");
      if (t && t->is_string()) {
        badge = t->get<std::string>();
        break;
      }
    }
  }
  const bool live = util::ascii_lower(badge) == "live";

  std::string views = nth(rows, 1, 0);
  // "1.2M" becomes "1.2M views", while "1.2M views" stays as it is. The empty check is needed
  // because is_bare_count accepts an empty string, and a live item's text is left alone.
  if (!views.empty() && !live && is_bare_count(views)) views += " views";

  SearchItem item;
  item.id = id->get<std::string>();
  item.channelUrl = std::string();
  if (auto base = find_str(*meta, "canonicalBaseUrl")) {
    if (auto link = channel_link(*base)) item.channelUrl = *link;
  }
  item.url = watch_link(item.id);
  item.title = text(at(*meta, "/title"));
  item.thumbnail = medium_picture(item.id);
  item.duration = live ? 0 : parse_duration(badge);
  item.channel = nth(rows, 0, 0);
  item.views = std::move(views);
  item.published = nth(rows, 1, 1);
  item.kind = live ? "live" : "video";
  return item;
}

}  // namespace search
