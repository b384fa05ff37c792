/*
 * Turns JSON download records into queued or scheduled jobs. read_new_jobs parses a list through
 * read_new_job, which passes the fields it finds to read_key; Engine::add then checks the links,
 * fills in defaults, writes cookie files and builds the jobs in local vectors. Nothing is appended
 * to state_.jobs until the whole batch has passed, so one bad link rejects all of it and removes
 * the cookie folders written so far. The append happens under state_mu_; publish and schedule
 * follow once that lock is released.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cmath>
#include <system_error>

#include "engine/engine.h"
#include "engine/sections.h"
#include "engine/temp.h"
#include "net/url.h"
#include "util/links.h"
#include "util/text.h"

namespace engine {

namespace {

using util::json::Value;

// Record keys in declaration order; the first 13 must be present in the
// array form, and url, kind, quality and format in both forms.
constexpr std::string_view kKeys[] = {
    "url",       "title",   "thumbnail", "site",    "duration", "kind",
    "quality",   "format",  "subs",      "dir",     "playlist", "referer",
    "cookieRef", "infoRef", "fileName",  "section", "startAt",
};
constexpr std::size_t kKeyCount = std::size(kKeys);
constexpr std::size_t kArrayRequired = 13;

util::Err type_error(std::string_view key, std::string_view expected) {
  return util::Err(fmt::format("invalid type for `{}`: expected {}", key, expected));
}

bool read_text(const Value& v, std::string& out) {
  return util::json::read(v, out);
}

// Reads field `i` from `v` into the record; null is taken for optional fields.
util::Status read_key(NewJob& j, std::size_t i, const Value& v) {
  // The index is a position in kKeys, a position in the array form and a case number below, so all
  // three must change together.
  auto key = kKeys[i];
  // Null leaves the optional unset, just as a missing key does; a value of another type is an
  // error that names the key.
  auto opt_text = [&](std::optional<std::string>& out) -> util::Status {
    if (v.is_null()) return {};
    std::string s;
    if (!read_text(v, s)) return type_error(key, "a string");
    out = std::move(s);
    return {};
  };
  auto req_text = [&](std::string& out) -> util::Status {
    if (!read_text(v, out)) return type_error(key, "a string");
    return {};
  };
  switch (i) {
    case 0:
      return req_text(j.url);
    case 1:
      return opt_text(j.title);
    case 2:
      return opt_text(j.thumbnail);
    case 3:
      return opt_text(j.site);
    case 4: {
      if (v.is_null()) return {};
      double d = 0;
      if (!util::json::read(v, d)) return type_error(key, "a number");
      j.duration = d;
      return {};
    }
    case 5:
      return req_text(j.kind);
    case 6:
      return req_text(j.quality);
    case 7:
      return req_text(j.format);
    case 8:
      if (!util::json::read(v, j.subs)) return type_error(key, "a boolean");
      return {};
    case 9:
      return opt_text(j.dir);
    case 10:
      return opt_text(j.playlist);
    case 11:
      return opt_text(j.referer);
    case 12:
      return opt_text(j.cookieRef);
    case 13:
      return opt_text(j.infoRef);
    case 14:
      return opt_text(j.fileName);
    case 15:
      return opt_text(j.section);
    case 16: {
      if (v.is_null()) return {};
      std::int64_t n = 0;
      if (!util::json::read(v, n)) return type_error(key, "an integer");
      j.startAt = n;
      return {};
    }
  }
  return {};
}

// Gives a form meant only for comparing folders, not for opening them: `D:\Clips\` and `d:/clips`
// both become `d:/clips`.
std::string normalize_dir(std::string_view d) {
  std::string s(util::trim(d));
  while (!s.empty() && (s.back() == '/' || s.back() == '\\'))
    s.pop_back();
  for (char& c : s)
    if (c == '\\') c = '/';
  return util::ascii_lower(s);
}

// Letters and digits alone before `.json`, at most 58 of them, mean the name holds no slash or
// extra dot and stays inside info_dir() when joined to it.
bool info_ref_ok(std::string_view ref) {
  if (ref.size() < 5 || ref.size() > 63 || !ref.ends_with(".json")) return false;
  for (char c : ref.substr(0, ref.size() - 5)) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

// The first `dn` parameter decides: `dn=Demo` gives `Demo`, while a blank one ends the search and
// gives the fallback.
std::string torrent_title(const std::string& url) {
  auto q = url.find('?');
  if (q != std::string::npos) {
    for (const auto& [k, v] : net::form_decode(std::string_view(url).substr(q + 1))) {
      if (k != "dn") continue;
      if (!util::is_blank(v)) return v;
      break;
    }
  }
  return "Torrent";
}

// Writes the cookie text as <temp>/cookies.txt: the folders private (0700)
// and created here, the file 0600, nothing followed through a symlink.
util::Result<fs::path> write_cookie_file(const fs::path& temp, const std::string& text) {
  std::error_code ec;
  fs::path shared = temp.parent_path();
  fs::create_directories(shared.parent_path(), ec);
  if (ec) return util::Err(ec.message());
  // The shared folder may be there from an earlier job, so EEXIST is accepted; the open below then
  // fails if the name is a symlink or not a directory.
  if (::mkdir(shared.c_str(), 0700) != 0 && errno != EEXIST)
    return util::Err(util::errno_text(errno));
  // From here on names are resolved relative to open descriptors, so replacing a folder in the
  // path midway can't redirect the write.
  int parent = ::open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (parent < 0) return util::Err(util::errno_text(errno));
  std::string id = temp.filename().string();
  int dir = -1;
  // Unlike the shared folder, the job's own folder must be new: an existing one makes mkdirat fail
  // and leaves dir at -1.
  if (::mkdirat(parent, id.c_str(), 0700) == 0)
    dir = ::openat(parent, id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(parent);
  if (dir < 0) return util::Err(util::errno_text(err));
  int fd = ::openat(dir, "cookies.txt", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  err = errno;
  bool ok = fd >= 0;
  std::size_t done = 0;
  // write may take only part of the text: if 4 of 10 bytes go out, the next round starts at offset
  // 4 with 6 left. Empty text skips the loop and leaves an empty file.
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = errno;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a write error late, so it counts as a failure too, but an earlier error keeps
  // its own code.
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    err = errno;
    ok = false;
  }
  if (!ok && fd >= 0) ::unlinkat(dir, "cookies.txt", 0);
  ::close(dir);
  if (!ok) return util::Err(util::errno_text(err));
  return temp / "cookies.txt";
}

// rmdir removes only an empty folder, so the shared parent stays while other jobs still have
// folders in it.
void remove_cookie_folder(const fs::path& temp) {
  std::error_code ec;
  fs::remove_all(temp, ec);
  ::rmdir(temp.parent_path().c_str());
}

}  // namespace

// Accepts an object or an array of 13 to 17 values in kKeys order. Object keys outside kKeys are
// ignored. A short array is reported by its first absent field: 12 values give "missing field
// `cookieRef`".
util::Result<NewJob> read_new_job(const Value& v) {
  NewJob j;
  if (v.is_object()) {
    for (std::size_t i = 0; i < kKeyCount; ++i) {
      auto it = v.find(kKeys[i]);
      if (it == v.end()) continue;
      if (auto st = read_key(j, i, *it); !st) return util::Err(st.error());
    }
    // Runs after the fields are read, so a wrong type is reported before a missing key.
    for (std::size_t i : {0u, 5u, 6u, 7u})
      if (!v.contains(kKeys[i])) return util::Err(fmt::format("missing field `{}`", kKeys[i]));
    return j;
  }
  if (v.is_array()) {
    if (v.size() > kKeyCount)
      return util::Err(
          fmt::format("invalid length {}, expected at most {} values", v.size(), kKeyCount));
    if (v.size() < kArrayRequired)
      return util::Err(fmt::format("missing field `{}`", kKeys[v.size()]));
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto st = read_key(j, i, v[i]); !st) return util::Err(st.error());
    return j;
  }
  return util::Err("invalid type: expected a download record");
}

// One bad record fails the whole list, and its error is returned without the records read before
// it.
util::Result<std::vector<NewJob>> read_new_jobs(const Value& v) {
  if (!v.is_array()) return util::Err("invalid type: expected a list of download records");
  std::vector<NewJob> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto r = read_new_job(item);
    if (!r) return util::Err(r.error());
    out.push_back(std::move(r).value());
  }
  return out;
}

util::Result<std::vector<std::string>> Engine::add(const std::vector<NewJob>& items) {
  // One copy of the settings serves the whole batch, so a change made meanwhile can't split it.
  const Settings s = settings();
  const std::string download_dir = normalize_dir(s.downloadDir);
  std::vector<std::string> ids;
  std::vector<Job> records;
  std::vector<fs::path> cookie_folders;
  ids.reserve(items.size());
  records.reserve(items.size());

  // One add is one moment: its records share their creation time, which
  // keeps them in the order given wherever the list sorts by it.
  const std::int64_t created = now();
  for (const auto& item : items) {
    // Stored and handed on as the URL parser's href, never the raw text: no
    // white space or control character reaches jobs.json or a tool.
    std::optional<std::string> href = util::http_href(item.url);
    // Only the torrent kind may fall back to a magnet link; for other kinds such a link is
    // rejected below.
    if (!href && item.kind == "torrent") href = util::magnet_href(item.url);
    if (!href) {
      // Cookie files of the records before this one would be orphans now.
      for (const auto& f : cookie_folders)
        remove_cookie_folder(f);
      return util::Err("Not a web link: " + item.url);
    }
    bool same_folder =
        !item.dir || util::is_blank(*item.dir) || normalize_dir(*item.dir) == download_dir;

    Job j;
    j.id = new_job_id();
    j.url = std::move(*href);
    // The fallback is the raw item.url, not the href; the torrent check further down compares
    // against that same text to see that no real title was given.
    j.title = item.title && !util::is_blank(*item.title) ? *item.title : item.url;
    j.thumbnail = item.thumbnail.value_or("");
    j.site = item.site.value_or("");
    j.playlist = item.playlist.value_or("");
    j.referer = item.referer ? util::http_href(*item.referer).value_or("") : "";
    j.fileName = item.fileName.value_or("");
    j.duration = item.duration.value_or(0.0);
    // NaN and infinity are replaced by 0, so the stored duration is a finite number.
    if (!std::isfinite(j.duration)) j.duration = 0;
    j.kind =
        item.kind == "audio" || item.kind == "torrent" || item.kind == "file" ? item.kind : "video";
    j.quality = item.quality;
    j.format = item.format;
    j.subs = item.subs;
    j.dir = item.dir && !util::is_blank(*item.dir) ? *item.dir : s.downloadDir;
    j.created = created;
    j.eta = -1;

    // The reference is checked before it becomes part of a path. A bad name or an absent file just
    // leaves infoFile unset and the job is still added.
    if (item.infoRef && info_ref_ok(*item.infoRef)) {
      fs::path p = info_dir() / *item.infoRef;
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0) j.infoFile = util::lossy_utf8(p.native());
    }
    // Stored as section_text writes the parsed pair, not as it was sent; a section that
    // storable_section refuses is dropped without failing the job.
    if (item.section) {
      if (auto sec = storable_section(*item.section))
        j.section = section_text(sec->first, sec->second);
    }
    j.autoDir = s.autoFolders && same_folder;
    // A start has to lie more than 30,000 past created to be scheduled: with created at 1,000,000,
    // a startAt of 1,030,000 is queued at once and 1,030,001 is scheduled.
    if (item.startAt && *item.startAt > created + 30'000) {
      j.status = Status::scheduled;
      j.startAt = *item.startAt;
    } else {
      j.status = Status::queued;
      j.startAt = 0;
    }
    if (j.kind == "torrent" && (j.title == item.url || j.title.empty()))
      j.title = torrent_title(j.url);

    if (auto text = cookie_lookup(item.cookieRef)) {
      // Needs j.id, which was set above. The folder is remembered only after a successful write,
      // for the cleanup if a later link is refused.
      fs::path temp = job_temp_dir(j).value();  // a new id always passes
      if (auto file = write_cookie_file(temp, *text)) {
        j.cookieFile = util::lossy_utf8(file->native());
        cookie_folders.push_back(temp);
      }
    }
    // The id is copied out before the job is moved from.
    ids.push_back(j.id);
    records.push_back(std::move(j));
  }

  std::vector<Snapshot> copies;
  copies.reserve(records.size());
  {
    // Appending and stamping share one lock, so no other holder of state_mu_ can change the list
    // between them.
    std::lock_guard lock(state_mu_);
    state_.jobs.append(records.begin(), records.end());
    for (const auto& j : records)
      copies.push_back(stamp(j));
  }
  publish(copies);
  schedule();
  return ids;
}

}  // namespace engine
