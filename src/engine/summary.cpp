/*
 * Reduces a metadata document to the small JSON object that the add dialog shows. Fields are read
 * through member and the typed readers on top of it, so an absent or mistyped value turns into a
 * default and the summary still gets built. A single item's formats are walked twice: the audio
 * pass must come first, because its size is added to the video-only formats that the second pass
 * groups by height. Nothing is kept between calls.
 */
#include "engine/summary.h"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <tuple>

#include "net/url.h"
#include "util/links.h"

namespace engine {

namespace json = util::json;

namespace {

// Applied from the greatest height down, so the smallest ones are dropped.
constexpr std::size_t kMaxQualities = 9;
constexpr std::size_t kMaxSubtitles = 30;

// The pointer leads into `v` and lives no longer than it. A member that holds JSON null is still
// found; callers check the type themselves.
const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// A member written as a JSON integer above 0 (a fraction does not count).
std::optional<std::uint64_t> positive_int(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  if (!m) return std::nullopt;
  // Unsigned goes first: is_number_integer is true for those as well, and a value above the int64
  // range would turn negative there.
  if (m->is_number_unsigned()) {
    auto n = m->get<std::uint64_t>();
    if (n > 0) return n;
  } else if (m->is_number_integer()) {
    auto n = m->get<std::int64_t>();
    if (n > 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::uint8_t flag(bool b) {
  return b ? 1 : 0;
}

// A whole-word match, so segmented protocols such as "http_dash_segments" do not count as direct.
bool direct_protocol(const json::Value& f) {
  std::string p = json_str(f, "protocol");
  return p == "https" || p == "http";
}

// 0 means that neither size is known.
double stated_size(const json::Value& f) {
  return std::max(json_f64(f, "filesize"), json_f64(f, "filesize_approx"));
}

// Compared part by part; the larger wins at the first difference.
using Ranking = std::tuple<std::uint8_t, std::uint8_t, std::uint64_t, std::uint8_t, std::uint64_t>;

// Earlier parts outweigh all later ones: a direct 30 fps format beats a segmented 60 fps one.
// Without `prefer_h264` the first part is 0 for every format and decides nothing. Rounding fps
// lets 29.97 tie with 30, which leaves the choice to the parts after it.
Ranking quality_ranking(const json::Value& f, bool prefer_h264) {
  std::string vcodec = json_str(f, "vcodec");
  bool h264 = prefer_h264 && (vcodec.starts_with("avc") || vcodec.starts_with("h264"));
  return {flag(h264), flag(direct_protocol(f)), round_u64(json_f64(f, "fps")),
          flag(stated_size(f) > 0), to_u64(json_f64(f, "tbr"))};
}

// The codec outweighs the bitrate: mp4a at 128 beats another codec at 160. The second part puts
// formats with "drc" in their id behind the others.
Ranking audio_ranking(const json::Value& f) {
  return {flag(json_str(f, "acodec").starts_with("mp4a")),
          flag(json_str(f, "format_id").find("drc") == std::string::npos),
          static_cast<std::uint64_t>(flag(direct_protocol(f))), flag(stated_size(f) > 0),
          to_u64(std::max(json_f64(f, "abr"), json_f64(f, "tbr")))};
}

// The test subtracts instead of adding, so it cannot wrap itself. to_u64 may already have clamped
// a size to the maximum.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::string site_of(const json::Value& doc) {
  std::string site = json_str(doc, "extractor_key");
  return site.empty() ? json_str(doc, "extractor") : site;
}

json::Value playlist_summary(const json::Value& doc, std::string_view url) {
  json::Value entries = json::Value::array();
  if (const json::Value* list = member(doc, "entries"); list && list->is_array()) {
    for (const auto& e : *list) {
      if (e.is_null()) continue;
      // A site's entry goes on in the form that was checked.
      auto link = util::http_href(json_str(e, "url"));
      if (!link) link = util::http_href(json_str(e, "webpage_url"));
      // An entry with neither address usable is left out, so the list can be shorter than the
      // site's.
      if (!link) continue;
      json::Value entry = json::Value::object();
      entry["url"] = std::move(*link);
      entry["title"] = not_na(json_str(e, "title"), json_str(e, "id"));
      entry["duration"] = json_f64(e, "duration");
      entry["thumbnail"] = best_thumb(e);
      entry["isList"] =
          json_str(e, "_type") == "playlist" || json_str(e, "ie_key").ends_with("Tab");
      entries.push_back(std::move(entry));
    }
  }
  json::Value s = json::Value::object();
  s["type"] = "playlist";
  s["url"] = std::string(url);
  s["title"] = json_str(doc, "title");
  s["uploader"] = not_na(json_str(doc, "uploader"), json_str(doc, "channel"));
  s["site"] = site_of(doc);
  s["thumbnail"] = best_thumb(doc);
  s["entries"] = std::move(entries);
  return s;
}

// The name alone counts, even with an empty value; an address that does not parse has none.
bool has_list_parameter(std::string_view url) {
  auto parsed = net::Url::parse(url);
  if (!parsed) return false;
  for (const auto& [name, value] : parsed->query_pairs())
    if (name == "list") return true;
  return false;
}

json::Value single_summary(const json::Value& doc, std::string_view url, bool prefer_h264) {
  const double duration = json_f64(doc, "duration");
  const json::Value* formats = member(doc, "formats");
  if (formats && !formats->is_array()) formats = nullptr;

  // Best audio-only format; on equal rankings the later one wins.
  std::uint64_t audio_size = 0;
  if (formats) {
    const json::Value* best = nullptr;
    Ranking best_rank{};
    for (const auto& f : *formats) {
      std::string acodec = json_str(f, "acodec");
      // Video must be ruled out by an explicit "none". A format with no `vcodec` is passed over
      // here and treated as video below.
      if (json_str(f, "vcodec") != "none" || acodec.empty() || acodec == "none") continue;
      Ranking r = audio_ranking(f);
      if (!best || r >= best_rank) {
        best = &f;
        best_rank = r;
      }
    }
    if (best) audio_size = size_estimate(*best, duration);
  }

  // `rank` and `size` come from the same format; `fps` is the highest of any format at this
  // height.
  struct Height {
    Ranking rank;
    std::uint64_t size;
    double fps;
  };
  std::map<std::uint64_t, Height> heights;
  if (formats) {
    for (const auto& f : *formats) {
      if (json_str(f, "vcodec") == "none") continue;
      auto height = positive_int(f, "height");
      if (!height) continue;
      std::uint64_t key = *height;
      // The shorter side names the quality, so an upright 1080×1920 video is listed as 1080.
      if (auto width = positive_int(f, "width")) key = std::min(key, *width);
      // An unknown size stays 0 below: adding the audio to it would pass off the audio's size as
      // the whole download's.
      std::uint64_t size = size_estimate(f, duration);
      std::string acodec = json_str(f, "acodec");
      // A video-only stream is downloaded together with the audio.
      if ((acodec.empty() || acodec == "none") && size > 0) size = add_sat(size, audio_size);
      Ranking rank = quality_ranking(f, prefer_h264);
      double fps = json_f64(f, "fps");
      auto [it, inserted] = heights.try_emplace(key, Height{rank, size, fps});
      if (inserted) continue;
      // Strictly greater, so the first of equals stays, unlike in the audio pass.
      if (rank > it->second.rank) {
        it->second.rank = rank;
        it->second.size = size;
      }
      it->second.fps = std::max(it->second.fps, fps);
    }
  }

  json::Value qualities = json::Value::array();
  // The map sorts upwards by height, hence the walk from its end.
  for (auto it = heights.rbegin(); it != heights.rend() && qualities.size() < kMaxQualities; ++it) {
    json::Value q = json::Value::object();
    q["height"] = it->first;
    q["size"] = it->second.size;
    q["fps"] = it->second.fps;
    qualities.push_back(std::move(q));
  }

  json::Value subtitles = json::Value::array();
  if (const json::Value* subs = member(doc, "subtitles"); subs && subs->is_object()) {
    for (const auto& [lang, tracks] : subs->items()) {
      if (lang == "live_chat") continue;
      if (subtitles.size() >= kMaxSubtitles) break;
      subtitles.push_back(lang);
    }
  }

  std::string page = json_str(doc, "webpage_url");
  const json::Value* live = member(doc, "is_live");

  json::Value s = json::Value::object();
  s["type"] = "single";
  // `url` prefers the page address that the document gives, while `originalUrl` and the `list`
  // check keep to the address passed in.
  s["url"] = util::http_href(page).value_or(std::string(url));
  s["originalUrl"] = std::string(url);
  s["title"] = json_str(doc, "title");
  s["uploader"] = not_na(json_str(doc, "uploader"), json_str(doc, "channel"));
  s["site"] = site_of(doc);
  s["thumbnail"] = best_thumb(doc);
  s["duration"] = duration;
  s["isLive"] = live && live->is_boolean() && live->get<bool>();
  s["qualities"] = std::move(qualities);
  s["audioSize"] = audio_size;
  s["subtitles"] = std::move(subtitles);
  s["inPlaylist"] = has_list_parameter(url);
  return s;
}

}  // namespace

std::string json_str(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

double json_f64(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  if (!m || !m->is_number()) return 0;
  double d = m->get<double>();
  return std::isfinite(d) ? d : 0;
}

// `b` is returned unchecked, so it may be "NA" or empty itself.
std::string not_na(std::string a, std::string b) {
  return a.empty() || a == "NA" ? b : a;
}

std::uint64_t to_u64(double v) {
  // Written as a negation because NaN fails every comparison and so ends here too.
  if (!(v > 0)) return 0;
  // 2^64 is exactly representable; anything from there on is clamped.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::uint64_t round_u64(double v) {
  return to_u64(std::round(v));
}

std::string best_thumb(const json::Value& v) {
  std::string thumb = json_str(v, "thumbnail");
  if (!thumb.empty()) return thumb;
  const json::Value* list = member(v, "thumbnails");
  if (!list || !list->is_array()) return {};
  // yt-dlp orders thumbnails from worst to best, so the search starts at the end.
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    const json::Value* url = member(*it, "url");
    if (url && url->is_string()) return url->get<std::string>();
  }
  return {};
}

std::uint64_t size_estimate(const json::Value& format, double duration) {
  double stated = stated_size(format);
  if (stated > 0) return to_u64(stated);
  double tbr = json_f64(format, "tbr");
  // `tbr` is in kilobits per second: 1000 over 60 s gives 60 × 125,000 = 7,500,000 bytes.
  if (duration > 0 && tbr > 0) return to_u64(duration * (tbr * 1000 * 0.125));
  return 0;
}

json::Value summarize(const json::Value& doc, std::string_view url, bool prefer_h264) {
  if (json_str(doc, "_type") == "playlist") return playlist_summary(doc, url);
  return single_summary(doc, url, prefer_h264);
}

}  // namespace engine
