/*
 * Reads, repairs and writes the settings as JSON. for_each_field is the one list of keys and
 * members, and the reader and every written form walk it, so they agree on names and order.
 * read_settings is strict about types and fails as a whole, while sanitize replaces values that
 * have the right type but are not allowed. load combines them: read the file or keep the defaults,
 * fill a blank download folder, then sanitize. save does not sanitize; it uses the strict reader
 * to decide whether the old file must be kept aside before the new one is written.
 */
#include "settings/settings.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <system_error>

#include "util/file.h"
#include "util/text.h"

namespace settings {

namespace fs = std::filesystem;
using util::json::Value;

namespace {

// Must equal the number of calls in for_each_field. It is the longest array read_settings accepts,
// so a value left too low would refuse a full array.
constexpr std::size_t kFieldCount = 22;

// Calls f(key, field) for every field in declaration order.
template <class S, class F>
void for_each_field(S& s, F&& f) {
  // S may be Settings or const Settings, so the same list serves the reader, which assigns, and
  // the writers. A call's position is also its index in the array form: a field inserted in the
  // middle shifts the meaning of every later array element.
  f("downloadDir", s.downloadDir);
  f("maxConcurrent", s.maxConcurrent);
  f("defaultQuality", s.defaultQuality);
  f("defaultKind", s.defaultKind);
  f("videoFormat", s.videoFormat);
  f("audioFormat", s.audioFormat);
  f("preferH264", s.preferH264);
  f("turbo", s.turbo);
  f("connections", s.connections);
  f("embedSubs", s.embedSubs);
  f("subLangs", s.subLangs);
  f("cookiesBrowser", s.cookiesBrowser);
  f("closeToTray", s.closeToTray);
  f("watchClipboard", s.watchClipboard);
  f("quickAdd", s.quickAdd);
  f("speedLimitKb", s.speedLimitKb);
  f("autostartInitialized", s.autostartInitialized);
  f("extPrompted", s.extPrompted);
  f("lastVersion", s.lastVersion);
  f("autoFolders", s.autoFolders);
  f("scheduleTime", s.scheduleTime);
  f("afterDone", s.afterDone);
}

template <std::size_t N>
bool one_of(const std::string& v, const std::array<std::string_view, N>& allowed) {
  for (auto a : allowed)
    if (v == a) return true;
  return false;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Two bytes that are two ASCII digits or "+" and one digit, at most `max`.
bool time_part_ok(std::string_view p, int max) {
  int n;
  // Reads two bytes without a length check, so the caller must pass exactly two. "23" gives 2 * 10
  // + 3 = 23, and "+7" gives 7.
  if (is_digit(p[0]) && is_digit(p[1])) {
    n = (p[0] - '0') * 10 + (p[1] - '0');
  } else if (p[0] == '+' && is_digit(p[1])) {
    n = p[1] - '0';
  } else {
    return false;
  }
  return n <= max;
}

bool schedule_time_ok(const std::string& t) {
  // The length check comes first, so that t[2] and both two-byte parts exist. "7:30" fails here
  // for having four bytes; "24:00" passes here but fails the hour limit of 23.
  if (t.size() != 5 || t[2] != ':') return false;
  return time_part_ok(std::string_view(t).substr(0, 2), 23) &&
         time_part_ok(std::string_view(t).substr(3, 2), 59);
}

// Drops characters that are not allowed instead of refusing the text: "en, hi" becomes "en,hi". If
// nothing is left, the result is "en.*".
std::string filter_sub_langs(std::string_view in) {
  std::string out;
  for (char c : in) {
    // Counts the characters kept, not those read, so dropped ones do not use up the 80.
    if (out.size() >= 80) break;
    auto u = static_cast<unsigned char>(c);
    bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || is_digit(c) || c == '*' ||
                c == ',' || c == '-' || c == '.' || c == '_';
    if (keep) out += c;
  }
  return out.empty() ? std::string("en.*") : out;
}

// One overload for each field type in Settings; a field of a new type needs its own here.
bool read_field(const Value& v, std::string& out) {
  return util::json::read(v, out);
}
bool read_field(const Value& v, bool& out) {
  return util::json::read(v, out);
}
bool read_field(const Value& v, std::uint32_t& out) {
  return util::json::read(v, out);
}

template <class W>
void write_fields(W& w, const Settings& s) {
  w.begin_object();
  for_each_field(s, [&](std::string_view key, const auto& field) { w.field(key, field); });
  w.end_object();
}

// One mutex for the whole process, so saves to different paths also wait for each other.
std::mutex& save_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

void Settings::sanitize(Settings& s) {
  static constexpr std::array<std::string_view, 4> kAfterDone{"", "sleep", "shutdown", "close"};
  static constexpr std::array<std::string_view, 7> kQuality{"best", "2160", "1440", "1080",
                                                            "720",  "480",  "360"};
  static constexpr std::array<std::string_view, 2> kKind{"video", "audio"};
  static constexpr std::array<std::string_view, 2> kVideo{"mp4", "mkv"};
  static constexpr std::array<std::string_view, 3> kAudio{"mp3", "m4a", "best"};
  static constexpr std::array<std::string_view, 8> kBrowser{
      "", "firefox", "edge", "chrome", "brave", "opera", "vivaldi", "safari"};

  if (!one_of(s.afterDone, kAfterDone)) s.afterDone.clear();
  if (!schedule_time_ok(s.scheduleTime)) s.scheduleTime = "02:00";
  // Out-of-range counts move to the nearer limit: 0 becomes 1 and 12 becomes 8. The connections
  // below are not rounded that way; a value such as 5 becomes 16.
  if (s.maxConcurrent == 0) s.maxConcurrent = 1;
  if (s.maxConcurrent > 8) s.maxConcurrent = 8;
  if (s.connections != 4 && s.connections != 8 && s.connections != 16) s.connections = 16;
  if (!one_of(s.defaultQuality, kQuality)) s.defaultQuality = "1080";
  if (!one_of(s.defaultKind, kKind)) s.defaultKind = "video";
  if (!one_of(s.videoFormat, kVideo)) s.videoFormat = "mp4";
  if (!one_of(s.audioFormat, kAudio)) s.audioFormat = "mp3";
  if (!one_of(s.cookiesBrowser, kBrowser)) s.cookiesBrowser.clear();
  s.subLangs = filter_sub_langs(s.subLangs);
}

// Accepts an object by key or an array by position. It checks types only, so a maxConcurrent of 99
// is returned as it is until sanitize runs.
util::Result<Settings> read_settings(const Value& value) {
  Settings s;
  bool ok = true;
  if (value.is_object()) {
    for_each_field(s, [&](std::string_view key, auto& field) {
      // for_each_field cannot be stopped early, so after the first failure the remaining calls do
      // nothing.
      if (!ok) return;
      // A missing key keeps its default, and unknown keys are ignored because only listed keys are
      // looked up.
      auto it = value.find(key);
      if (it != value.end() && !read_field(*it, field)) ok = false;
    });
  } else if (value.is_array()) {
    if (value.size() > kFieldCount) return util::Err("too many settings values");
    std::size_t i = 0;
    for_each_field(s, [&](std::string_view, auto& field) {
      // A short array leaves the remaining fields at their defaults: an array of two sets
      // downloadDir and maxConcurrent only.
      if (!ok || i >= value.size()) return;
      if (!read_field(value[i++], field)) ok = false;
    });
  } else {
    return util::Err("settings must be an object");
  }
  if (!ok) return util::Err("a setting has the wrong type");
  return s;
}

util::Result<Settings> read_settings(std::string_view text) {
  auto parsed = util::json::parse(text);
  if (!parsed) return util::Err(parsed.error());
  return read_settings(*parsed);
}

Settings Settings::load(const fs::path& path, const fs::path& default_download_dir) {
  Settings s;
  if (auto text = util::read_file(path)) {
    // s is replaced only by a complete, valid read, so one mistyped value means defaults for every
    // field, not a mixture. The string_view selects the text overload.
    if (auto r = read_settings(std::string_view(*text))) s = std::move(r).value();
  }
  if (util::is_blank(s.downloadDir))
    s.downloadDir = util::lossy_utf8(default_download_dir.native());
  // Runs last so that it covers both values from the file and defaults.
  sanitize(s);
  return s;
}

util::Status Settings::save(const Settings& s, const fs::path& path) {
  // Held over the check of the old file, its renaming and the write, so that another save cannot
  // slip in between.
  std::lock_guard lock(save_mutex());
  // A bare file name has no parent, and there is then no folder to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return util::Err(ec.message());
  }
  // Only a file that was read and failed the strict read is kept aside; an
  // unreadable one is left for the rename to replace.
  if (auto old = util::read_file(path); old && !read_settings(std::string_view(*old)).ok())
    ::rename(path.c_str(), util::with_suffix(path, "bad").c_str());
  return util::write_file_atomic(path, to_pretty(s));
}

std::string to_pretty(const Settings& s) {
  util::json::Writer w(true);
  write_fields(w, s);
  return w.take();
}

std::string to_compact(const Settings& s) {
  util::json::Writer w(false);
  write_fields(w, s);
  return w.take();
}

Value to_value(const Settings& s) {
  Value v = Value::object();
  for_each_field(s, [&](std::string_view key, const auto& field) { v[std::string(key)] = field; });
  return v;
}

}  // namespace settings
