#include <algorithm>
#include <array>
#include <optional>

#include "follow/follow.h"
#include "util/links.h"
#include "util/text.h"

namespace follow {

namespace json = util::json;

namespace {

constexpr const char* kUnreadable = "Could not read the channel.";

constexpr std::array<std::string_view, 6> kTabs = {"/videos",    "/shorts",   "/streams",
                                                   "/playlists", "/featured", "/live"};
constexpr std::array<std::string_view, 4> kChannelPaths = {"/@", "/channel/", "/c/", "/user/"};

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

std::optional<ChannelEntry> read_entry(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  ChannelEntry e;
  e.id = text_of(v, "id").value_or("");
  if (auto url = text_of(v, "url", true)) {
    e.url = *url;
  } else {
    e.url = text_of(v, "webpage_url").value_or("");
  }
  if (e.id.empty() || !util::is_http_url(e.url)) return std::nullopt;
  e.title = text_of(v, "title").value_or("");
  if (const json::Value* thumbs = member(v, "thumbnails");
      thumbs && thumbs->is_array() && !thumbs->empty() && thumbs->back().is_object()) {
    e.thumbnail = text_of(thumbs->back(), "url").value_or("");
  }
  if (const json::Value* d = member(v, "duration"); d && d->is_number()) {
    (void)json::read(*d, e.duration);
  }
  return e;
}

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

std::string videos_url(std::string_view link) {
  std::string_view s = util::trim(link);
  while (s.ends_with('/'))
    s.remove_suffix(1);
  const std::string lower = util::ascii_lower(s);
  const bool youtube = lower.find("youtube.com/") != std::string::npos;
  const bool channel = std::any_of(kChannelPaths.begin(), kChannelPaths.end(),
                                   [&](auto p) { return lower.find(p) != std::string::npos; });
  const bool tab =
      std::any_of(kTabs.begin(), kTabs.end(), [&](auto t) { return lower.ends_with(t); });
  const bool list = lower.find("list=") != std::string::npos;
  std::string out(s);
  if (youtube && channel && !tab && !list) out += "/videos";
  return out;
}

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

Listing listing_of(const json::Value& doc) {
  Listing listing;
  if (!doc.is_object()) return listing;
  listing.name = channel_name(doc);
  if (const json::Value* entries = member(doc, "entries"); entries && entries->is_array()) {
    // The listing asks for 15 items; a reply with more (an extractor that
    // ignores the range) must not make a check take in a whole channel.
    for (const auto& item : *entries) {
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
  auto doc =
      engine::run_flat_listing(engine, listing_args(engine.data_dir(), link),
                               std::chrono::duration_cast<std::chrono::milliseconds>(kListingLimit),
                               &engine.tool_stop(), kTexts);
  if (!doc) return util::Err(doc.error());
  return listing_of(*doc);
}

}  // namespace follow
