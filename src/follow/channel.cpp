/*
 * Turns a pasted or stored link into a yt-dlp listing request and reduces the JSON reply to a
 * channel name and a short list of videos. channel_link makes the form that is stored and
 * videos_url the form that is listed, which listing_args places last among the arguments.
 * Follows::latest runs the tool and read_listing takes a run that has already finished; both end
 * in listing_of, so they apply the same entry rules and the same cap. No state is kept between
 * calls.
 */
#include <algorithm>
#include <array>
#include <optional>

#include "follow/follow.h"
#include "net/url.h"
#include "util/links.h"
#include "util/text.h"

namespace follow {

namespace json = util::json;

namespace {

constexpr const char* kUnreadable = "Could not read the channel.";

// Matched against the end of a lower-cased path with its trailing slashes removed, so entries must
// be lower case and have no slash at the end.
constexpr std::array<std::string_view, 6> kTabs = {"/videos",    "/shorts",   "/streams",
                                                   "/playlists", "/featured", "/live"};
// Prefixes of a lower-cased path. The closing slash in "/c/" keeps a path such as "/clip/x" from
// counting as a channel.
constexpr std::array<std::string_view, 4> kChannelPaths = {"/@", "/channel/", "/c/", "/user/"};

// Returns a pointer into `obj`, valid only while that value lives and is not changed; null means
// the key is absent.
const json::Value* member(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The member's text when it is a text (and, with `non_empty`, not empty).
std::optional<std::string> text_of(const json::Value& obj, const char* key,
                                   bool non_empty = false) {
  const json::Value* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  if (non_empty && s.empty()) return std::nullopt;
  return s;
}

// Only an id and a web link are required; without either the entry is dropped. A missing title,
// thumbnail or duration leaves its default.
std::optional<ChannelEntry> read_entry(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  ChannelEntry e;
  e.id = text_of(v, "id").value_or("");
  // An empty "url" counts as absent, so "webpage_url" gets its turn. A non-empty one that is not a
  // web link does not fall back, and the entry is dropped below.
  if (auto url = text_of(v, "url", true)) {
    e.url = *url;
  } else {
    e.url = text_of(v, "webpage_url").value_or("");
  }
  if (e.id.empty() || !util::is_http_url(e.url)) return std::nullopt;
  e.title = text_of(v, "title").value_or("");
  // Takes the last thumbnail of the array. The emptiness test must come before back(), which is
  // undefined on an empty array.
  if (const json::Value* thumbs = member(v, "thumbnails");
      thumbs && thumbs->is_array() && !thumbs->empty() && thumbs->back().is_object()) {
    e.thumbnail = text_of(thumbs->back(), "url").value_or("");
  }
  // Without a number the duration stays 0, which new_job treats as unknown.
  if (const json::Value* d = member(v, "duration"); d && d->is_number()) {
    (void)json::read(*d, e.duration);
  }
  return e;
}

// Falls from "channel" to "uploader" to "title", then strips the tab suffix from whichever was
// used: "Foo - Videos" becomes "Foo". The result can be empty, in which case Follows::add shows
// the link as the name.
std::string channel_name(const json::Value& doc) {
  std::string name;
  if (auto channel = text_of(doc, "channel", true)) {
    name = *channel;
  } else if (auto uploader = text_of(doc, "uploader", true)) {
    name = *uploader;
  } else {
    name = text_of(doc, "title").value_or("");
  }
  constexpr std::string_view kTab = " - Videos";
  while (name.ends_with(kTab))
    name.resize(name.size() - kTab.size());
  return name;
}

}  // namespace

namespace {

bool youtube_channel_path(std::string_view lower_path) {
  return std::any_of(kChannelPaths.begin(), kChannelPaths.end(),
                     [&](auto p) { return lower_path.starts_with(p); });
}

bool lists_a_playlist(const net::Url& url) {
  return url.query() && util::ascii_lower(*url.query()).find("list=") != std::string::npos;
}

}  // namespace

std::string videos_url(std::string_view link) {
  std::string_view s = util::trim(link);
  auto url = net::Url::parse(s);
  if (!url || !util::is_http_url(s)) {
    while (s.ends_with('/'))
      s.remove_suffix(1);
    return std::string(s);
  }
  // The tab goes on the path, before any query or fragment.
  const std::string href = url->href();
  std::string path = url->pathname();
  const std::size_t path_at = href.size() - path.size() - url->search().size() - url->hash().size();
  while (path.ends_with('/'))
    path.pop_back();
  // The lower-cased copy serves comparisons only; the link that is built keeps the path's own
  // case.
  const std::string lower = util::ascii_lower(path);
  const bool tab =
      std::any_of(kTabs.begin(), kTabs.end(), [&](auto t) { return lower.ends_with(t); });
  std::string out = href.substr(0, path_at) + path;
  // A link that already names a tab keeps it, and one with "list=" in its query stays a playlist.
  // Otherwise "/@Name/?si=x" becomes "/@Name/videos?si=x".
  if (util::is_youtube(href) && youtube_channel_path(lower) && !tab && !lists_a_playlist(*url))
    out += "/videos";
  return out + url->search() + url->hash();
}

std::string channel_link(std::string_view link) {
  auto url = net::Url::parse(util::trim(link));
  if (!url || !util::is_http_url(util::trim(link))) return std::string(util::trim(link));
  auto segments = url->path_segments().value_or(std::vector<std::string>{});
  // Doubled or trailing slashes give empty segments, which would otherwise count towards `keep`.
  std::erase(segments, std::string());
  if (util::is_youtube(url->href()) && !lists_a_playlist(*url) && !segments.empty()) {
    // A handle is one segment, the other channel paths two; what follows
    // them is a tab, and a share link's query (?si=) or a fragment names
    // no other channel.
    const std::string first = util::ascii_lower(segments[0]);
    const std::size_t keep = first.starts_with('@')                                    ? 1
                             : (first == "channel" || first == "c" || first == "user") ? 2
                                                                                       : 0;
    if (keep != 0 && segments.size() >= keep) {
      std::string out = "https://www.youtube.com";
      for (std::size_t i = 0; i < keep; ++i)
        out += "/" + segments[i];
      return out;
    }
  }
  std::string href = url->href();
  href.resize(href.size() - url->hash().size());
  if (href.ends_with('#')) href.pop_back();  // an empty fragment
  return href;
}

// The link goes last and is not checked here; Follows::latest refuses anything but a web link
// before calling this. The range becomes "1-15" from kListingItems, the same constant that caps
// listing_of.
std::vector<std::string> listing_args(const fs::path& data_dir, std::string_view link) {
  return {"--ignore-config",
          "--encoding",
          "utf-8",
          "--no-warnings",
          "--flat-playlist",
          "-J",
          "--playlist-items",
          "1-" + std::to_string(kListingItems),
          "--cache-dir",
          util::lossy_utf8((data_dir / "cache").native()),
          videos_url(link)};
}

namespace {

constexpr engine::ListingTexts kTexts{.failed = kUnreadable, .unreadable = kUnreadable};

// A reply that is not an object gives an empty listing, not an error; Follows::add then reports
// that no videos were found.
Listing listing_of(const json::Value& doc) {
  Listing listing;
  if (!doc.is_object()) return listing;
  listing.name = channel_name(doc);
  if (const json::Value* entries = member(doc, "entries"); entries && entries->is_array()) {
    // The listing asks for 15 items; a reply with more (an extractor that
    // ignores the range) must not make a check take in a whole channel.
    for (const auto& item : *entries) {
      // Counts accepted entries, not items read: if the first 3 of 20 items are unusable, items 4
      // to 18 are kept.
      if (listing.entries.size() == kListingItems) break;
      if (auto e = read_entry(item)) listing.entries.push_back(std::move(*e));
    }
  }
  return listing;
}

}  // namespace

util::Result<Listing> read_listing(const engine::Capture& run) {
  auto doc = engine::read_flat_listing(run, kTexts);
  if (!doc) return util::Err(doc.error());
  return listing_of(*doc);
}

util::Result<Listing> Follows::latest(const engine::Engine& engine, std::string_view link) const {
  // Stored links reach yt-dlp as its last argument: anything but a web link
  // (an option, a local path) is refused here.
  if (!util::is_http_url(link)) return util::Err("Not a web link: " + std::string(link));
  // Can block for as long as the 90 second limit, so callers must not hold the list lock here. The
  // stop flag is passed by address so that a quit during the run can be noticed.
  auto doc =
      engine::run_flat_listing(engine, listing_args(engine.data_dir(), link),
                               std::chrono::duration_cast<std::chrono::milliseconds>(kListingLimit),
                               &engine.tool_stop(), kTexts);
  if (!doc) return util::Err(doc.error());
  return listing_of(*doc);
}

}  // namespace follow
