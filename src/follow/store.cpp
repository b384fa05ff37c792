/*
 * Keeps the followed channels in memory and in follows.json, and decides when two links mean the
 * same channel. Follows::load fills the list through read_follows, where one bad record rejects
 * the whole text. add and remove change the list under list_mu_, release it, and then call save,
 * which takes that mutex again through list(). Since the mutex is not recursive, calling save or
 * list with it held would deadlock.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "follow/follow.h"
#include "util/clock.h"
#include "util/links.h"
#include "util/text.h"

namespace follow {

namespace json = util::json;

namespace {

// The order is part of the file format: a record stored as an array is read by position, and the
// index selects the case in read_field. Changing the order means changing that switch too, and
// arrays already stored would be read into the wrong fields.
constexpr std::array<std::string_view, 10> kKeys = {
    "id", "url", "name", "kind", "seen", "added", "lastCheck", "lastNew", "downloaded", "error"};

constexpr const char* kPasteChannel =
    "Paste the link of a channel (e.g. https://www.youtube.com/@name).";
constexpr const char* kNoVideos =
    "No videos found at this link. Use a channel link (youtube.com/@name).";
constexpr const char* kAlreadyFollowed = "You already follow this channel.";

// One unreadable id fails the whole record. Skipping it instead would make that video look new at
// the next check.
bool read_seen(const json::Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  out.clear();
  out.reserve(v.size());
  for (const auto& id : v) {
    std::string s;
    if (!json::read(id, s)) return false;
    out.push_back(std::move(s));
  }
  return true;
}

// `index` is a position in kKeys; the default case is the last one, "error".
bool read_field(std::size_t index, const json::Value& v, Follow& f) {
  switch (index) {
    case 0:
      return json::read(v, f.id);
    case 1:
      return json::read(v, f.url);
    case 2:
      return json::read(v, f.name);
    case 3:
      return json::read(v, f.kind);
    case 4:
      return read_seen(v, f.seen);
    case 5:
      return json::read(v, f.added);
    case 6:
      return json::read(v, f.lastCheck);
    case 7:
      return json::read(v, f.lastNew);
    case 8:
      return json::read(v, f.downloaded);
    default:
      return json::read(v, f.error);
  }
}

// Fields that are not given keep the defaults of Follow, both for an object without the key and
// for a short array: two values fill only id and url. Unknown keys of an object are ignored and so
// vanish at the next save, while surplus array values are an error.
util::Result<Follow> read_follow(const json::Value& v) {
  Follow f;
  if (v.is_object()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      auto it = v.find(std::string(kKeys[i]));
      if (it == v.end()) continue;
      if (!read_field(i, *it, f)) return util::Err(fmt::format("bad value for `{}`", kKeys[i]));
    }
    return f;
  }
  if (v.is_array()) {
    // Also keeps kKeys[i] within bounds in the loop below.
    if (v.size() > kKeys.size()) return util::Err("too many values");
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!read_field(i, v[i], f)) return util::Err(fmt::format("bad value for `{}`", kKeys[i]));
    }
    return f;
  }
  return util::Err("a record is neither an object nor an array");
}

// Channels that differ only in letter case, trailing slashes, a tab, a
// query or a fragment compare equal (channel_link); so do YouTube links that
// differ only in the scheme or a "www." or "m." in front of the host, which
// all open the same channel.
std::string channel_key(std::string_view link) {
  std::string key = util::ascii_lower(videos_url(channel_link(link)));
  for (std::string_view scheme : {"https://", "http://"}) {
    if (!key.starts_with(scheme)) continue;
    std::string_view rest = std::string_view(key).substr(scheme.size());
    // The closing slash makes the whole host match, so "youtube.com.example/" is left alone.
    for (std::string_view host : {"www.youtube.com/", "m.youtube.com/", "youtube.com/"})
      if (rest.starts_with(host)) return "youtube.com/" + std::string(rest.substr(host.size()));
  }
  return key;
}

// `key` must come from channel_key. Stored links are put through it on each call, so records saved
// in another form still match. The caller holds list_mu_ when passing list_.
bool followed(const std::vector<Follow>& list, const std::string& key) {
  return std::any_of(list.begin(), list.end(),
                     [&](const Follow& f) { return channel_key(f.url) == key; });
}

}  // namespace

// All or nothing: an error drops the records already read, and load then starts with an empty
// list. "[]" is valid and gives an empty list too.
util::Result<std::vector<Follow>> read_follows(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return util::Err(doc.error());
  if (!doc->is_array()) return util::Err("not a list");
  std::vector<Follow> list;
  list.reserve(doc->size());
  for (const auto& item : *doc) {
    auto f = read_follow(item);
    if (!f) return util::Err(f.error());
    list.push_back(std::move(f).value());
  }
  return list;
}

// The key names must match kKeys, or read_follow would ignore the value and leave the default when
// the file is loaded again.
void write_follow(json::Writer& w, const Follow& f) {
  w.begin_object();
  w.field("id", f.id);
  w.field("url", f.url);
  w.field("name", f.name);
  w.field("kind", f.kind);
  w.key("seen").begin_array();
  for (const auto& id : f.seen)
    w.value(id);
  w.end_array();
  w.field("added", f.added);
  w.field("lastCheck", f.lastCheck);
  w.field("lastNew", f.lastNew);
  w.field("downloaded", f.downloaded);
  w.field("error", f.error);
  w.end_object();
}

std::string write_follows(const std::vector<Follow>& list, bool pretty) {
  json::Writer w(pretty);
  w.begin_array();
  for (const auto& f : list)
    write_follow(w, f);
  w.end_array();
  return w.take();
}

// An empty clock means the system time in milliseconds; tests can pass their own.
Follows::Follows(fs::path path, WallClock clock)
    : clock_(clock ? std::move(clock) : WallClock(util::now_ms)), file_(std::move(path)) {}

// Joins the checker thread while the list, mutexes and file it uses through `this` still exist.
Follows::~Follows() {
  stop();
}

// The constructor is private, so std::make_shared cannot reach it and the object is made with new.
std::shared_ptr<Follows> Follows::load(const fs::path& data_dir, WallClock clock) {
  std::shared_ptr<Follows> f(new Follows(data_dir / "follows.json", std::move(clock)));
  if (auto text = f->file_.read()) {
    if (auto list = read_follows(*text)) {
      f->list_ = std::move(list).value();
    } else {
      // Reached only when the file was read but its text was rejected; a file that could not be
      // read just leaves the list empty.
      f->file_.mark_bad();
    }
  }
  return f;
}

void Follows::save() {
  // The save mutex spans copy to rename, so saves never interleave; the
  // list lock is held only for the copy.
  (void)file_.save([this] { return write_follows(list(), true); });
}

// Returns a copy, so check_all can walk it through slow channel reads while add and remove go on
// changing the real list.
std::vector<Follow> Follows::list() const {
  std::lock_guard lock(list_mu_);
  return list_;
}

util::Result<Follow> Follows::add(const engine::Engine& engine, std::string_view link,
                                  std::string_view kind) {
  // Parsed once: the stored form is made from the href that was checked.
  const auto href = util::http_href(link);
  if (!href) return util::Err(kPasteChannel);
  const std::string canonical = channel_link(*href);
  const std::string key = channel_key(canonical);
  {
    // An early test that spares a known channel the slow read. It does not settle the matter,
    // since the lock is released before the read, so it is repeated before the record is stored.
    std::lock_guard lock(list_mu_);
    if (followed(list_, key)) return util::Err(kAlreadyFollowed);
  }

  auto listing = latest(engine, canonical);
  if (!listing) return util::Err(listing.error());
  if (listing->entries.empty()) return util::Err(kNoVideos);

  Follow f;
  std::int64_t stamp = clock_();
  f.id = fmt::format("f{}", stamp);
  f.url = canonical;
  f.name = listing->name.empty() ? canonical : listing->name;
  // Anything other than "audio" is stored as "video", so an unknown kind is not an error.
  f.kind = kind == "audio" ? "audio" : "video";
  // Marks every video listed now as seen, newest first, so the first check queues only what
  // appears later.
  f.seen.reserve(listing->entries.size());
  for (const auto& e : listing->entries)
    f.seen.push_back(e.id);
  f.added = clock_();
  f.lastCheck = clock_();
  {
    std::lock_guard lock(list_mu_);
    // The channel read ran without the lock: an addition of the same channel
    // may have finished meanwhile.
    if (followed(list_, key)) return util::Err(kAlreadyFollowed);
    // Ids name records for removal; two follows in one millisecond must not
    // share one.
    auto taken = [&](const std::string& id) {
      return std::any_of(list_.begin(), list_.end(), [&](const Follow& o) { return o.id == id; });
    };
    // Counts up from the clock value until the id is free: if "f1000" and "f1001" are taken, the
    // new one is "f1002". The test and the push_back share one lock, so no other add can take the
    // id in between.
    while (taken(f.id))
      f.id = fmt::format("f{}", ++stamp);
    list_.push_back(f);
  }
  // Runs after the block above has released list_mu_. A failed write does not fail the addition;
  // the channel is followed in memory.
  save();
  return f;
}

// An unknown id removes nothing, yet the file is still written. A check in progress works on its
// own copy, finds the record gone when it looks it up by id, and records nothing for it.
void Follows::remove(std::string_view id) {
  {
    std::lock_guard lock(list_mu_);
    std::erase_if(list_, [&](const Follow& f) { return f.id == id; });
  }
  save();
}

}  // namespace follow
