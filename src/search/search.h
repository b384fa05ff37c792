#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/http.h"
#include "search/sites.h"
#include "util/json.h"
#include "util/result.h"

namespace engine {
class Engine;
}

// Video search over YouTube, SoundCloud and Dailymotion into one result
// shape, plus suggestions, related videos and quick previews.
namespace search {

using Value = util::json::Value;

// A text as YouTube's web search words it, or a count from the other sources.
using Views = std::variant<std::string, std::uint64_t>;

// One result of any source. The two optional keys are left out of the JSON
// when a source does not fill them.
struct SearchItem {
  std::string channel;
  std::optional<std::string> channelUrl;
  std::uint64_t duration = 0;
  std::string id;
  std::string kind;
  std::string published;
  std::string thumbnail;
  std::optional<std::uint64_t> timestamp;
  std::string title;
  std::string url;
  Views views = std::uint64_t{0};
};

struct SearchPage {
  std::vector<SearchItem> items;
  // A continuation token or a page number in decimal; none on the last page.
  std::optional<std::string> next;
};

// Keys in ascending byte order, as for every dynamic object the page gets.
void write_item(util::json::Writer& w, const SearchItem& item);
std::string to_json(const SearchPage& page);
// {"items":[...]}, the answer of the related-videos command.
std::string items_json(const std::vector<SearchItem>& items);

// The fixed link forms of YouTube's public hosts.
std::string watch_link(std::string_view id);
std::string shorts_link(std::string_view id);
// None unless `path` is a path on YouTube's own host ("/" but not "//"), so a
// reply cannot make the link point elsewhere.
std::optional<std::string> channel_link(std::string_view path);
std::string medium_picture(std::string_view id);
std::string high_picture(std::string_view id);

// The HTTP client of every search request: a desktop browser's user agent,
// 6 s to connect, 12 s per request unless the request says otherwise.
const net::Client& client();

// YouTube's web search; a token (even an empty one) asks for a later page.
util::Result<SearchPage> youtube(const Sites& sites, std::string_view query,
                                 const std::optional<std::string>& token);

// Reply walkers; they never fail.
void collect_youtube(const Value& v, std::vector<SearchItem>& items,
                     std::optional<std::string>& next);
std::optional<SearchItem> video_renderer(const Value& v);
std::optional<SearchItem> shorts_lockup(const Value& v);
std::optional<SearchItem> video_lockup(const Value& v);
// The text of a YouTube text object; empty for anything else.
std::string text(const Value* v);
// "1:02:03" to seconds; unreadable pieces count as 0.
std::uint64_t parse_duration(std::string_view s);
// The member's text, or empty when it is missing or not a text.
std::string str_of(const Value& obj, std::string_view key);
// The first text under `key`, depth first.
std::optional<std::string> find_str(const Value& v, std::string_view key);
// An RFC 6901 pointer lookup that never throws; null when the path leads
// nowhere.
const Value* at(const Value& v, std::string_view pointer);

util::Result<SearchPage> dailymotion(const Sites& sites, std::string_view query,
                                     std::uint64_t page);
SearchItem dailymotion_item(const Value& v);

// The yt-dlp searches block for up to 40 s.
util::Result<SearchPage> soundcloud(const engine::Engine& engine, std::string_view query,
                                    std::uint64_t page);
SearchItem soundcloud_item(const Value& v);
util::Result<SearchPage> youtube_ytdlp(const engine::Engine& engine, std::string_view query);
std::optional<SearchItem> ytdlp_youtube_item(const Value& v);
// The `entries` of a flat yt-dlp listing of `target`.
util::Result<std::vector<Value>> ytdlp_flat(const engine::Engine& engine, const std::string& target,
                                            const std::optional<std::string>& range);

// The page number a Dailymotion or SoundCloud `next` stands for.
std::uint64_t page_number(const std::optional<std::string>& next);

// The search command's body: picks the source by the site key.
util::Result<SearchPage> search(const Sites& sites, const engine::Engine& engine,
                                std::string_view site, std::string_view query,
                                const std::optional<std::string>& next);

// Up to 10 of YouTube's completions; empty on any trouble.
std::vector<std::string> suggest(const Sites& sites, std::string_view query);
// The videos YouTube lists next to `id`, without the video itself.
util::Result<std::vector<SearchItem>> related(const Sites& sites, std::string_view id);
// {"thumbnail","title","uploader"} of a YouTube link from oEmbed, or null.
Value quick_preview(const Sites& sites, std::string_view url);

}  // namespace search
