/*
 * Searches Dailymotion over its HTTP API, and SoundCloud and YouTube through yt-dlp, and turns
 * each answer into a SearchPage of SearchItem values. Dailymotion goes through the shared client
 * and detail::json_reply; the other two build a search target and share ytdlp_flat, which returns
 * the raw listing entries. The item builders are lenient: a missing or mistyped number becomes 0,
 * and entries that are not objects are skipped. Errors therefore come from the request, the tool
 * run or the parsing, not from a single odd entry. Where paging exists, the next page travels as a
 * decimal page number in SearchPage::next.
 */
#include <cmath>
#include <limits>

#include "engine/capture.h"
#include "engine/engine.h"
#include "search/internal.h"
#include "util/text.h"

namespace search {

namespace {

namespace json = util::json;

constexpr auto kYtdlpLimit = std::chrono::seconds(40);
constexpr std::uint64_t kPageSize = 20;
constexpr std::uint64_t kLastDailymotionPage = 50;
constexpr std::uint64_t kLastSoundcloudPage = 10;
// Matches the 30 in the "ytsearch30:" target of youtube_ytdlp; change the two together.
constexpr std::size_t kYtdlpYoutubeMax = 30;

// The result points into v, so it is valid only while v lives unchanged. A v that is not an object
// and a missing key both give nullptr, so callers need one check.
const Value* member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(std::string(key));
  return it == v.end() ? nullptr : &*it;
}

// A whole non-negative JSON integer; anything else counts as 0.
std::uint64_t count(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  if (!m) return 0;
  // Signed integers are negative (or "-0"), which count as 0 too.
  return m->is_number_unsigned() ? m->get<std::uint64_t>() : 0;
}

// Any JSON number, truncated toward zero and clamped to the unsigned range.
std::uint64_t seconds(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  if (!m) return 0;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  if (m->is_number_integer()) return 0;  // negative (or -0)
  if (m->is_number_float()) {
    double d = std::trunc(m->get<double>());
    // Written as a negation so that NaN, for which every comparison is false, gives 0 as well. A
    // fraction such as 0.7 has already been truncated to 0 here.
    if (!(d > 0)) return 0;
    // 2^64 is the first double beyond the range.
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    // The checks above leave a value that fits, which the cast needs because converting an
    // out-of-range double is undefined. For example 212.9 was truncated to 212 and becomes 212.
    return static_cast<std::uint64_t>(d);
  }
  return 0;
}

// Prefers the thumbnail whose id is "t300x300" and otherwise takes the last one in the list. The
// choice is made before the url is looked at, so a chosen entry without a string url gives an
// empty string and no other entry is tried.
std::string soundcloud_picture(const Value& v) {
  const Value* list = member(v, "thumbnails");
  if (!list || !list->is_array() || list->empty()) return {};
  const Value* chosen = &list->back();
  for (const auto& t : *list) {
    if (str_of(t, "id") == "t300x300") {
      chosen = &t;
      break;
    }
  }
  const Value* url = member(*chosen, "url");
  return url && url->is_string() ? url->get<std::string>() : std::string();
}

}  // namespace

// Reads the keys that dailymotion() names in its "fields" parameter, including the dotted
// "owner.screenname". A new key has to be added in both places, or the reply will not carry it.
SearchItem dailymotion_item(const Value& v) {
  SearchItem item;
  item.id = str_of(v, "id");
  item.url = str_of(v, "url");
  item.title = str_of(v, "title");
  item.thumbnail = str_of(v, "thumbnail_360_url");
  item.duration = count(v, "duration");
  item.channel = str_of(v, "owner.screenname");
  item.views = count(v, "views_total");
  item.timestamp = count(v, "created_time");
  item.kind = "video";
  return item;
}

util::Result<SearchPage> dailymotion(const Sites& sites, std::string_view query,
                                     std::uint64_t page) {
  auto url = detail::endpoint(
      sites.dailymotion, "/videos",
      {{"search", std::string(query)},
       {"sort", "relevance"},
       {"fields",
        "id,title,duration,thumbnail_360_url,owner.screenname,views_total,created_time,url"},
       {"limit", std::to_string(kPageSize)},
       {"page", std::to_string(page)}});
  if (!url) return util::Err("Could not reach Dailymotion: " + url.error());
  net::Request req;
  req.stop = sites.stop;
  req.url = *url;
  req.max_body = detail::kMaxReply;
  auto reply = detail::json_reply(client().fetch(req), "Dailymotion");
  if (!reply) return util::Err(reply.error());

  SearchPage result;
  // A reply without a "list" array is an empty page, not an error.
  if (const Value* list = member(*reply, "list"); list && list->is_array()) {
    for (const auto& v : *list) {
      if (v.is_object()) result.items.push_back(dailymotion_item(v));
    }
  }
  const Value* more = member(*reply, "has_more");
  // A next page is offered only if has_more is literally true and the last allowed page is not
  // reached: page 49 gives "50", page 50 gives nothing.
  if (more && more->is_boolean() && more->get<bool>() && page < kLastDailymotionPage)
    result.next = std::to_string(page + 1);
  return result;
}

// Runs yt-dlp for one JSON listing and returns its "entries". A listing without an entries array
// counts as no results and succeeds with an empty vector; only a failed run or an unreadable
// answer is an error.
util::Result<std::vector<Value>> ytdlp_flat(const engine::Engine& engine, const std::string& target,
                                            const std::optional<std::string>& range) {
  std::vector<std::string> args = {
      "--ignore-config", "--encoding",
      "utf-8",           "--no-warnings",
      "--flat-playlist", "-J",
      "--cache-dir",     util::lossy_utf8((engine.data_dir() / "cache").native())};
  // Without a range yt-dlp lists everything the target asks for.
  if (range) {
    args.emplace_back("--playlist-items");
    args.push_back(*range);
  }
  // The target follows the options. The searches here prefix the user's text with "scsearchN:" or
  // "ytsearch30:", so a query that begins with "-" is not taken for an option.
  args.push_back(target);

  auto parsed = engine::run_flat_listing(
      engine, args, kYtdlpLimit, &engine.tool_stop(),
      {.failed = "Search failed", .unreadable = "Search failed - please try again."},
      detail::kMaxDepth);
  if (!parsed) return util::Err(parsed.error());
  const Value* entries = member(*parsed, "entries");
  if (!entries || !entries->is_array()) return std::vector<Value>{};
  // The entries are copied because the parsed document ends with this function.
  return std::vector<Value>(entries->begin(), entries->end());
}

SearchItem soundcloud_item(const Value& v) {
  SearchItem item;
  item.id = str_of(v, "id");
  item.url = str_of(v, "webpage_url");
  // The address in "url" is used only if the entry has no page address.
  if (item.url.empty()) item.url = str_of(v, "url");
  item.title = str_of(v, "title");
  item.thumbnail = soundcloud_picture(v);
  // Durations may carry a fraction, which seconds() truncates; count() would turn such a value
  // into 0.
  item.duration = seconds(v, "duration");
  item.channel = str_of(v, "uploader");
  item.views = count(v, "view_count");
  item.timestamp = count(v, "timestamp");
  item.kind = "audio";
  return item;
}

util::Result<SearchPage> soundcloud(const engine::Engine& engine, std::string_view query,
                                    std::uint64_t page) {
  // The program hands out pages 1 to 10; page 0 and pages whose range does
  // not fit have nothing to list, so yt-dlp is not asked for a range that
  // makes no sense.
  if (page == 0 || page > std::numeric_limits<std::uint64_t>::max() / kPageSize)
    return SearchPage{};
  // Cannot overflow after the check above. Page 3 gives last = 60, so yt-dlp is asked for
  // "scsearch60:" and the range "41-60": the search must reach as far as the page's last item, and
  // the range then drops the earlier pages.
  const std::uint64_t last = kPageSize * page;
  auto entries = ytdlp_flat(engine, "scsearch" + std::to_string(last) + ":" + std::string(query),
                            std::to_string(last - kPageSize + 1) + "-" + std::to_string(last));
  if (!entries) return util::Err(entries.error());
  SearchPage result;
  for (const auto& e : *entries) {
    if (e.is_object()) result.items.push_back(soundcloud_item(e));
  }
  // Fewer than 20 items is taken as the end of the results, and page 10 never offers another.
  if (result.items.size() >= kPageSize && page < kLastSoundcloudPage)
    result.next = std::to_string(page + 1);
  return result;
}

// An entry without an id gives no item, because the picture and the fallback link are both built
// from the id.
std::optional<SearchItem> ytdlp_youtube_item(const Value& v) {
  SearchItem item;
  item.id = str_of(v, "id");
  if (item.id.empty()) return std::nullopt;
  item.url = str_of(v, "url");
  if (item.url.empty()) item.url = watch_link(item.id);
  // The link is the only sign of a short, so this must come after url has its final value.
  item.kind = item.url.find("/shorts/") != std::string::npos ? "short" : "video";
  item.channel = str_of(v, "channel");
  if (item.channel.empty()) item.channel = str_of(v, "uploader");
  item.title = str_of(v, "title");
  item.thumbnail = medium_picture(item.id);
  item.duration = seconds(v, "duration");
  item.views = count(v, "view_count");
  return item;
}

// Gives a single page: next stays unset, so there is nothing to continue from.
util::Result<SearchPage> youtube_ytdlp(const engine::Engine& engine, std::string_view query) {
  auto entries = ytdlp_flat(engine, "ytsearch30:" + std::string(query), std::nullopt);
  if (!entries) return util::Err(entries.error());
  SearchPage result;
  for (const auto& e : *entries) {
    // Holds the limit even if the listing brings more entries than were asked for.
    if (result.items.size() == kYtdlpYoutubeMax) break;
    if (!e.is_object()) continue;
    if (auto item = ytdlp_youtube_item(e)) result.items.push_back(std::move(*item));
  }
  return result;
}

}  // namespace search
