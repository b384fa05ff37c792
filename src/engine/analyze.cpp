/*
 * Reads a link and describes it as a JSON summary, either of a plain remote file or of what yt-dlp
 * reports. analyze answers from a cache where it can and lets callers with the same key wait for
 * one shared run; analyze_link does the reading. The caller that opens a Slot through join stores
 * a good result, then hands it to Publisher, which wakes the waiters and frees the key. Calls with
 * a cookie reference go straight to analyze_link and use neither cache nor slots. Cached summaries
 * and runs in flight have separate mutexes.
 */
#include "engine/analyze.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "engine/engine.h"
#include "engine/info.h"
#include "engine/summary.h"
#include "tools/tools.h"
#include "util/file.h"
#include "util/links.h"
#include "util/text.h"

namespace engine {

namespace json = util::json;

namespace {

using Steady = std::chrono::steady_clock;

constexpr std::string_view kNotALink =
    "Please paste a full web link (starting with http:// or https://).";
constexpr std::string_view kNotInstalled = "The download engine is not installed yet.";

// env.now can stand in for the clock; the steady clock used otherwise doesn't jump when the system
// time is changed, so cache ages hold.
Steady::time_point now_of(const AnalyzeEnv& env) {
  return env.now ? env.now() : Steady::now();
}

// Writes the whole text to a new file that only this user can read; a
// name that already exists (or a link planted there) is refused.
bool write_private(const fs::path& file, std::string_view data) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // A failed close counts as a failed write, and the file is then removed so that no partial text
  // stays behind.
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(file.c_str());
  return ok;
}

// The cookie file yt-dlp reads for one analysis; removed when it goes out
// of scope, whatever way the analysis ends.
class TempCookieFile {
 public:
  // Any failure leaves path_ empty: text() then returns an empty string and the destructor has
  // nothing to remove.
  TempCookieFile(Engine& e, const std::string& text) {
    const fs::path dir = e.data_dir() / "tmp";
    std::error_code ec;
    fs::create_directories(e.data_dir(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
    fs::path file = dir / (e.new_job_id() + ".txt");
    if (write_private(file, text)) path_ = std::move(file);
  }
  ~TempCookieFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // A copy would unlink the same file a second time, perhaps while the other object still needs
  // it.
  TempCookieFile(const TempCookieFile&) = delete;
  TempCookieFile& operator=(const TempCookieFile&) = delete;

  std::string text() const { return util::lossy_utf8(path_.native()); }

 private:
  fs::path path_;
};

// Keeps yt-dlp's document beside the summary so the download does not read
// the link a second time. Any failure just leaves `infoRef` out.
void keep_info(Engine& e, json::Value& summary, std::string_view document) {
  std::error_code ec;
  fs::create_directories(e.info_dir(), ec);
  if (ec) return;
  std::string name = e.new_job_id() + ".json";
  // The reference is set only after the write succeeded, so a summary doesn't name a document that
  // was never saved.
  if (!util::write_file_atomic(e.info_dir() / name, document)) return;
  summary["infoRef"] = name;
}

// A cached summary is good only while the document it refers to still exists; one without a
// reference has nothing to lose and passes.
bool usable(const Engine& e, const json::Value& summary) {
  auto ref = summary.find("infoRef");
  if (ref == summary.end() || !ref->is_string()) return true;
  std::error_code ec;
  return fs::exists(e.info_dir() / ref->get<std::string>(), ec);
}

// Publishes the result of a shared run to its waiters; a run that ends by
// an exception still wakes them, with a message, instead of leaving them
// waiting for ever.
class Publisher {
 public:
  Publisher(Engine& e, std::string key, std::shared_ptr<AnalysisCache::Slot> slot)
      : e_(e), key_(std::move(key)), slot_(std::move(slot)) {}
  ~Publisher() {
    if (!done_) publish(util::Err("Could not read this link."));
  }
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  void publish(const Analysis& result) {
    // Set first, so the destructor doesn't publish a second time over this result.
    done_ = true;
    {
      std::lock_guard lock(slot_->mu);
      slot_->result = result;
    }
    slot_->cv.notify_all();
    // Waiters hold their own shared_ptr to the slot, so dropping the map entry doesn't destroy it
    // under them.
    e_.analyses().leave(key_);
  }

 private:
  Engine& e_;
  std::string key_;
  std::shared_ptr<AnalysisCache::Slot> slot_;
  bool done_ = false;
};

}  // namespace

// An entry aged exactly `fresh` already counts as stale. `usable` is asked only about fresh
// entries and runs with cache_mu_ held, so other lookups and stores wait for it.
std::optional<json::Value> AnalysisCache::find(
    const std::string& key, Time now, std::chrono::seconds fresh,
    const std::function<bool(const json::Value&)>& usable) {
  std::lock_guard lock(cache_mu_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  if (now - it->second.first >= fresh || !usable(it->second.second)) return std::nullopt;
  return it->second.second;
}

void AnalysisCache::store(const std::string& key, Time now, json::Value summary,
                          std::size_t max_entries) {
  std::lock_guard lock(cache_mu_);
  // No single entry is evicted; the whole map is emptied once it is over the limit. With
  // max_entries 2, a map of 3 is cleared before the new entry goes in.
  if (cache_.size() > max_entries) cache_.clear();
  cache_[key] = {now, std::move(summary)};
}

// True marks the caller that opened the slot: it must do the work, publish and leave, or the
// others wait on. operator[] inserts a null pointer for a new key, which is how that first caller
// is told apart.
std::pair<std::shared_ptr<AnalysisCache::Slot>, bool> AnalysisCache::join(const std::string& key) {
  std::lock_guard lock(flight_mu_);
  auto& entry = in_flight_[key];
  if (entry) return {entry, false};
  entry = std::make_shared<Slot>();
  return {entry, true};
}

void AnalysisCache::leave(const std::string& key) {
  std::lock_guard lock(flight_mu_);
  in_flight_.erase(key);
}

// Ignores age and usability, so true doesn't mean that find would return the entry.
bool AnalysisCache::holds(const std::string& key) const {
  std::lock_guard lock(cache_mu_);
  return cache_.contains(key);
}

bool AnalysisCache::nothing_in_flight() const {
  std::lock_guard lock(flight_mu_);
  return in_flight_.empty();
}

// The prefix keeps a playlist read and a single read of one link apart, since their summaries
// differ. Text that is not a web link is keyed by its trimmed form.
std::string analysis_key(std::string_view url, bool playlist) {
  std::string key = playlist ? "1|" : "0|";
  auto href = util::http_href(url);
  key += href ? std::string_view(*href) : util::trim(url);
  return key;
}

Analysis analyze(Engine& engine, std::string_view text, bool playlist,
                 const std::optional<std::string>& cookie_ref, const AnalyzeEnv& env) {
  // Parsed once here: the cache, the resolver and yt-dlp all see the href.
  const auto href = util::http_href(text);
  if (!href) return util::Err(std::string(kNotALink));
  const std::string_view url = *href;
  // What is read with cookies may depend on them, so it is neither cached nor shared with callers
  // who gave none.
  if (cookie_ref) return analyze_link(engine, url, playlist, cookie_ref, env);

  const std::string key = analysis_key(url, playlist);
  if (auto cached = engine.analyses().find(
          key, now_of(env), kAnalysisFresh,
          [&engine](const json::Value& summary) { return usable(engine, summary); }))
    return *cached;

  auto joined = engine.analyses().join(key);
  std::shared_ptr<AnalysisCache::Slot> slot = std::move(joined.first);
  if (!joined.second) {
    std::unique_lock lock(slot->mu);
    // The predicate covers both a spurious wake-up and a result that was set before this wait
    // began.
    slot->cv.wait(lock, [&] { return slot->result.has_value(); });
    return *slot->result;
  }

  // Created before the reading starts, so an exception in analyze_link still wakes the waiters
  // through the destructor.
  Publisher publisher(engine, key, slot);
  Analysis result = analyze_link(engine, url, playlist, std::nullopt, env);
  // Stored before publishing, because publishing frees the key: a later caller then finds the
  // cache filled. Errors are not stored, so the next call tries again.
  if (result) engine.analyses().store(key, now_of(env), *result, kAnalysisCacheMax);
  publisher.publish(result);
  return result;
}

Analysis analyze_link(Engine& engine, std::string_view text, bool playlist,
                      const std::optional<std::string>& cookie_ref, const AnalyzeEnv& given) {
  // Copied so that the engine's stop flag can be filled in without changing the caller's env.
  AnalyzeEnv env = given;
  if (!env.files.stop) env.files.stop = &engine.tool_stop();
  // What decides the YouTube path and the resolver is what yt-dlp reads.
  const auto href = util::http_href(text);
  if (!href) return util::Err(std::string(kNotALink));
  const std::string_view url = *href;
  {
    std::error_code ec;
    if (!fs::exists(tools::ytdlp_path(engine.tools_dir()), ec))
      return util::Err(std::string(kNotInstalled));
  }

  const std::optional<std::string> cookies = engine.cookie_lookup(cookie_ref);
  if (!playlist && !util::is_youtube(url)) {
    const bool file_like =
        files::is_file_host_link(url, env.files.services) || files::has_file_extension(url);
    // Three outcomes: a file ends the analysis here, an empty success moves on to yt-dlp, and an
    // error is final only when the link looked like a file; otherwise yt-dlp still gets its try.
    files::Resolved resolved = files::resolve_with(url, "", cookies.value_or(""), env.files);
    if (resolved && *resolved) return file_summary(url, **resolved);
    if (!resolved && file_like) return util::Err(resolved.error());
  }

  const Settings s = engine.settings();
  util::Result<Capture> read = util::Err("");
  {
    // This scope ends right after the read, so the cookie file is gone before the answer is
    // parsed.
    std::optional<TempCookieFile> cookie_file;
    if (cookies) cookie_file.emplace(engine, *cookies);
    const std::string cookie_path = cookie_file ? cookie_file->text() : std::string();
    if (!playlist && util::is_youtube(url)) {
      // Some player settings hide the formats of some videos; the next
      // choice is tried while the answer has none.
      for (int choice = 0; choice < 3; ++choice) {
        // Choices 0, 1 and 2 are tried in turn; if none is usable, the last answer is kept and
        // judged below.
        read = read_json(engine, s, url, false, cookie_path, choice);
        if (info_usable(read)) break;
      }
    } else {
      read = read_json(engine, s, url, playlist, cookie_path, 2);
    }
  }
  if (!read) return util::Err(read.error());

  const std::string_view out = util::trim(read->out);
  auto doc = json::parse(out);
  if (!doc || !doc->is_object()) {
    // yt-dlp has no reader for this page, so the resolver gets a chance, without cookies. If it
    // finds no file, the user sees yt-dlp's message rather than the resolver's.
    if (!playlist && read->err.find("Unsupported URL") != std::string::npos) {
      files::Resolved resolved = files::resolve_with(url, "", "", env.files);
      if (resolved && *resolved) return file_summary(url, **resolved);
    }
    return util::Err(read_error_text(read->err, read->success));
  }

  json::Value summary = summarize(*doc, url, s.preferH264);
  // Runs before the summary is returned, so the copy analyze caches carries infoRef as well.
  if (json_str(summary, "type") == "single") keep_info(engine, summary, out);
  return summary;
}

json::Value file_summary(std::string_view url, const files::RemoteFile& file) {
  json::Value s = json::Value::object();
  s["type"] = "file";
  s["url"] = std::string(url);
  s["name"] = file.name;
  s["size"] = file.size;
  s["mime"] = file.mime;
  s["host"] = file.host;
  s["resumable"] = file.resumable;
  s["ext"] = file_type_badge(file.name);
  return s;
}

// Folders are cut off first so that a dot in one isn't taken for an extension: `a.b/clip.tar.gz`
// gives `GZ`, while `a.b/readme` and a name like `.profile` give `FILE`.
std::string file_type_badge(std::string_view name) {
  std::string text = util::lossy_utf8(name);
  std::string_view last = text;
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "FILE";
  return util::ascii_upper(last.substr(dot + 1));
}

// Picks the last line starting with `ERROR:`, else the last line that isn't blank, else a fixed
// text chosen by `success`. Of `ERROR: one` followed by `ERROR: ERROR: two`, the result is `two`.
std::string read_error_text(std::string_view err, bool success) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Pushes at least one line, even for empty input, and the text after the last line feed counts
  // as a line too.
  while (true) {
    std::size_t lf = err.find('\n', start);
    std::string_view line = err.substr(start, lf == std::string_view::npos ? err.npos : lf - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = *it;
    if (line.size() < 6 || !line.starts_with("ERROR:")) continue;
    while (line.starts_with("ERROR: "))
      line.remove_prefix(7);
    return std::string(line);
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (!util::is_blank(*it)) return std::string(*it);
  return success ? "No video found at this link." : "Could not read this link.";
}

}  // namespace engine
