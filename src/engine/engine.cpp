#include "engine/engine.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <unordered_set>

#include "util/clock.h"
#include "util/links.h"
#include "util/text.h"

#include "tools/tools.h"

namespace engine {

namespace {

constexpr auto kInfoMaxAge = std::chrono::seconds(86'400);

// Removes direct entries of the info folder whose modification time cannot be
// read, lies in the future or is more than a day old.
void prune_info(const fs::path& info) {
  std::error_code ec;
  fs::directory_iterator it(info, ec);
  if (ec) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    struct stat st {};
    bool remove = ::stat(p.c_str(), &st) != 0;
    if (!remove) {
      auto mtime =
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
      remove = mtime > now || now - mtime > kInfoMaxAge;
    }
    // unlink never removes a folder, which is what keeps sub-folders.
    if (remove) ::unlink(p.c_str());
  }
}

// A stored record is outside text: its links are kept as the URL parser's
// href, so no control character reaches a tool. A download whose address
// holds one and does not parse stays on the list as an error the user can
// remove (which also clears its temporary folder); a run refuses an address
// that does not parse. Its address keeps the other control characters as
// %XX: dropping them could leave a valid link to a host the record never
// named (a tab or line break, which the parser itself skips, can go). (Its
// id is checked where it becomes a folder: job_temp_dir.)
void check_record(Job& j) {
  j.referer = util::http_href(j.referer).value_or("");
  if (j.kind == "convert") return;  // its url is the source file's path
  if (auto href = util::link_href(j.url)) {
    j.url = std::move(*href);
    return;
  }
  const auto control = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  };
  if (std::none_of(j.url.begin(), j.url.end(), control)) return;
  std::string shown;
  for (char c : j.url) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (control(c))
      shown += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    else
      shown += c;
  }
  j.url = std::move(shown);
  j.status = Status::error;
  j.error = std::string(kDamagedRecord);
}

util::Status start_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& e) {
    return util::Err(e.code().message());
  }
}

}  // namespace

Engine::Engine(std::shared_ptr<shell::Shell> app, fs::path tools_dir, fs::path data_dir,
               Settings settings, fs::path settings_path, Clock clock)
    : app_(std::move(app)),
      tools_dir_(std::move(tools_dir)),
      data_dir_(std::move(data_dir)),
      settings_path_(std::move(settings_path)),
      clock_(clock ? std::move(clock) : Clock(util::now_ms)),
      settings_(std::move(settings)),
      starter_(start_detached),
      jobs_file_(data_dir_ / "jobs.json"),
      jobs_writer_(std::make_unique<util::CoalescingWriter>(
          jobs_file_,
          [this] {
            std::error_code ec;
            fs::create_directories(data_dir_, ec);
            return snapshot_to_json(snapshot());
          },
          kJobsSaveInterval)) {}

std::shared_ptr<Engine> Engine::create(std::shared_ptr<shell::Shell> app, fs::path tools_dir,
                                       fs::path data_dir, Settings settings, fs::path settings_path,
                                       Clock clock) {
  auto e = create_unread(std::move(app), std::move(tools_dir), std::move(data_dir),
                         std::move(settings), std::move(settings_path), std::move(clock));
  e->load_jobs();
  return e;
}

std::shared_ptr<Engine> Engine::create_unread(std::shared_ptr<shell::Shell> app, fs::path tools_dir,
                                              fs::path data_dir, Settings settings,
                                              fs::path settings_path, Clock clock) {
  std::shared_ptr<Engine> e(new Engine(std::move(app), std::move(tools_dir), std::move(data_dir),
                                       std::move(settings), std::move(settings_path),
                                       std::move(clock)));
  e->state_mu_.shut();
  return e;
}

std::vector<Job> Engine::read_list() {
  std::vector<Job> jobs;
  if (auto text = jobs_file_.read()) {
    if (auto list = read_jobs(*text)) {
      jobs = std::move(list).value();
      for (auto& j : jobs)
        check_record(j);
    } else {
      // Kept aside by the next save instead of being silently overwritten.
      jobs_file_.mark_bad();
    }
  }
  // Only a damaged or hand-edited list repeats an id, but two records under
  // one id would share every control and one temporary folder: the first
  // keeps it, each later one gets a new id of its own.
  std::unordered_set<std::string> ids;
  for (auto& j : jobs) {
    if (ids.insert(j.id).second) continue;
    std::string fresh;
    do
      fresh = new_job_id();
    while (!ids.insert(fresh).second);
    std::fprintf(stderr, "jobs.json: a second job with the id %s is kept as %s\n", j.id.c_str(),
                 fresh.c_str());
    j.id = std::move(fresh);
  }
  for (auto& j : jobs) {
    if (!is_active(j.status)) continue;
    j.status = Status::paused;
    j.stage.clear();
    j.speed = 0;
    j.eta = -1;
  }
  return jobs;
}

void Engine::load_jobs() {
  std::vector<Job> jobs;
  try {
    jobs = read_list();
  } catch (const std::exception& e) {
    // Out of memory for a huge file, most likely: the file is kept aside
    // rather than written over, and nothing waits for the list for ever.
    jobs_file_.mark_bad();
    std::fprintf(stderr, "%s could not be read: %s\n", jobs_file_.path().c_str(), e.what());
  }
  WrittenAhead ahead;
  {
    std::lock_guard lock(state_mu_.now());
    state_.jobs = std::move(jobs);
    ahead.from = state_.jobs.snapshot();
  }
  state_mu_.open();
  // The page asks for the whole list first thing, while the window is at its
  // busiest: the text written here takes that out of the answer, unless the
  // page asked first. A long list's text is tens of MiB, so it lives only
  // until the first ask.
  ahead.text = snapshot_to_json(ahead.from);
  {
    std::lock_guard lock(state_mu_);
    if (!page_asked_) written_ahead_ = std::move(ahead);
  }
  prune_info(info_dir());
}

void ListLock::open() {
  {
    std::lock_guard lock(gate_mu_);
    open_.store(true, std::memory_order_release);
  }
  gate_cv_.notify_all();
}

void ListLock::wait_open() {
  std::unique_lock lock(gate_mu_);
  gate_cv_.wait(lock, [this] { return open_.load(std::memory_order_acquire); });
}

Engine::~Engine() {
  stop_timer();
  // Writes a pending save while the list is still there.
  jobs_writer_.reset();
}

void Engine::set_runner(Runner runner) {
  std::lock_guard lock(state_mu_.now());
  runner_ = std::move(runner);
}

void Engine::set_show_main(std::function<void()> show_main) {
  std::lock_guard lock(hooks_mu_);
  show_main_ = std::move(show_main);
}

void Engine::set_thread_starter(ThreadStarter starter) {
  std::lock_guard lock(state_mu_.now());
  starter_ = starter ? std::move(starter) : ThreadStarter(start_detached);
}

Settings Engine::settings() const {
  std::lock_guard lock(settings_mu_);
  return settings_;
}

Settings Engine::set_settings(Settings s) {
  {
    std::lock_guard save_lock(set_settings_mu_);
    Settings::sanitize(s);
    if (util::is_blank(s.downloadDir)) s.downloadDir = settings().downloadDir;
    (void)Settings::save(s, settings_path_);
    std::lock_guard lock(settings_mu_);
    settings_ = s;
  }
  // Taken or called off: nothing is pending any more.
  if (s.afterDone.empty()) all_done_sent_.store(false);
  schedule();
  return s;
}

int Engine::find(const State& s, std::string_view id) {
  return s.jobs.find(id);
}

std::vector<JobList::Ptr> Engine::snapshot() const {
  std::lock_guard lock(state_mu_);
  return state_.jobs.snapshot();
}

Engine::PageList Engine::list_for_page() {
  PageList out;
  std::lock_guard sending(emit_mu_);
  {
    std::lock_guard lock(state_mu_);
    out.jobs = state_.jobs.snapshot();
    page_asked_ = true;
    if (written_ahead_.from == out.jobs) out.written = std::move(written_ahead_.text);
    written_ahead_ = {};
    // Every copy stamped so far is in these records or older than them; one
    // that is still on its way would take a record back in the page.
    page_floor_ = std::max(page_floor_, seq_);
  }
  ++page_holds_;
  std::weak_ptr<Engine> weak = weak_from_this();
  out.hold = std::shared_ptr<void>(nullptr, [weak](void*) {
    if (auto e = weak.lock()) e->release_page_hold();
  });
  return out;
}

void Engine::release_page_hold() {
  std::lock_guard lock(emit_mu_);
  if (--page_holds_ > 0) return;
  for (auto& [name, payload] : held_)
    app_->emit(name, std::move(payload));
  held_.clear();
}

void Engine::send(const char* name, std::string payload) {
  if (page_holds_ > 0)
    held_.emplace_back(name, std::move(payload));
  else
    app_->emit(name, std::move(payload));
}

std::vector<Job> Engine::jobs() const {
  // The records are copied after the lock is released: they are never
  // changed in place.
  std::vector<Job> out;
  for (const auto& p : snapshot())
    out.push_back(*p);
  return out;
}

std::optional<Job> Engine::job(std::string_view id) const {
  std::lock_guard lock(state_mu_);
  int i = find(state_, id);
  if (i < 0) return std::nullopt;
  return state_.jobs[static_cast<std::size_t>(i)];
}

std::vector<std::string> Engine::active_ids() const {
  std::lock_guard lock(state_mu_);
  std::vector<std::string> ids;
  for (const auto& j : state_.jobs)
    if (is_active(j.status)) ids.push_back(j.id);
  return ids;
}

bool Engine::busy() const {
  return !active_ids().empty();
}

bool Engine::after_done_pending() const {
  return all_done_sent_.load() && !settings().afterDone.empty();
}

bool Engine::tools_ready() const {
  struct stat st {};
  return ::stat(tools::ytdlp_path(tools_dir_).c_str(), &st) == 0;
}

void Engine::save_jobs() {
  // A whole-list write per change would make every finished run and every
  // click wait for the disk, and with a long list pile them up behind one
  // another; the writer folds them into one write per interval.
  jobs_writer_->request();
}

void Engine::flush_jobs() {
  // A quit while the list is still being read must not write an empty list
  // over it, nor a damaged one before it has been found damaged.
  { std::lock_guard lock(state_mu_); }
  (void)jobs_writer_->flush();
}

void Engine::emit_job(const Snapshot& job) {
  std::string payload = job_to_json(job);
  std::lock_guard lock(emit_mu_);
  Sent& sent = sent_[job.id];
  if (sent.removed || job.seq < sent.seq || job.seq <= page_floor_) return;
  sent.seq = job.seq;
  send("job", std::move(payload));
}

void Engine::emit_removed(std::string_view id, std::uint64_t seq) {
  std::string payload = util::json::quote(id);
  std::lock_guard lock(emit_mu_);
  note_removed(id, seq);
  send("job-removed", std::move(payload));
}

void Engine::note_removed(std::string_view id, std::uint64_t seq) {
  Sent& sent = sent_[std::string(id)];
  if (!sent.removed) {
    sent.removed = true;
    removed_order_.emplace_back(id);
  }
  if (seq > sent.seq) sent.seq = seq;
  // A late copy of a removed job follows its removal closely; only the
  // latest removals are remembered, so the guard stays as large as the list.
  while (removed_order_.size() > kRemovedKept) {
    sent_.erase(removed_order_.front());
    removed_order_.pop_front();
  }
}

void Engine::emit_jobs(const std::vector<Snapshot>& copies) {
  // One event per record would post thousands of script calls to the
  // window's thread before the command's answer; the page takes the list
  // and applies each record as it applies a `job` event.
  std::vector<std::string> texts;
  texts.reserve(copies.size());
  for (const auto& c : copies)
    texts.push_back(job_to_json(c));
  std::string payload = "[";
  std::lock_guard lock(emit_mu_);
  bool any = false;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    Sent& sent = sent_[copies[i].id];
    if (sent.removed || copies[i].seq < sent.seq || copies[i].seq <= page_floor_) continue;
    sent.seq = copies[i].seq;
    if (any) payload += ',';
    payload += texts[i];
    any = true;
  }
  payload += ']';
  if (any) send("jobs", std::move(payload));
}

void Engine::emit_removed_all(const std::vector<std::pair<std::string, std::uint64_t>>& gone) {
  if (gone.empty()) return;
  util::json::Writer w;
  w.begin_array();
  for (const auto& [id, seq] : gone)
    w.value(id);
  w.end_array();
  std::string payload = w.take();
  std::lock_guard lock(emit_mu_);
  for (const auto& [id, seq] : gone)
    note_removed(id, seq);
  send("jobs-removed", std::move(payload));
}

void Engine::notify_user(std::string title, std::string body) {
  auto focused = app_->window_focused();
  if (focused && *focused) return;
  app_->notify(std::move(title), std::move(body));
}

void Engine::taskbar_progress() {
  std::optional<int> percent;
  {
    std::lock_guard lock(state_mu_);
    double sum = 0;
    std::size_t n = 0;
    for (const auto& j : state_.jobs) {
      if (j.status != Status::running && j.status != Status::processing) continue;
      sum += j.progress;
      ++n;
    }
    if (n > 0) {
      double mean = sum / static_cast<double>(n);
      if (!(mean > 0)) mean = 0;  // also NaN
      if (mean > 100) mean = 100;
      percent = static_cast<int>(mean);
    }
  }
  app_->set_progress(percent);
}

std::string Engine::new_job_id() {
  auto ms = static_cast<std::uint64_t>(clock_());
  std::uint64_t n = id_counter_.fetch_add(1);
  return fmt::format("{:x}{:03x}", ms, n & 0xFFF);
}

std::string Engine::store_cookies(std::string text) {
  // One site's cookies are a few KiB: a longer text loses its last lines,
  // and the oldest texts go once the store holds more than its cap, so a
  // local process posting large texts cannot make the store grow.
  if (text.size() > kCookieTextMax) {
    const auto last_line = text.rfind('\n', kCookieTextMax - 1);
    text.resize(last_line == std::string::npos ? 0 : last_line + 1);
  }
  std::string ref = "c" + new_job_id();
  std::lock_guard lock(cookie_mu_);
  if (cookie_store_.size() > 50) {
    cookie_store_.clear();
    cookie_order_.clear();
    cookie_bytes_ = 0;
  }
  if (auto old = cookie_store_.find(ref); old != cookie_store_.end()) {
    cookie_bytes_ -= old->second.size();
    std::erase(cookie_order_, ref);
    cookie_store_.erase(old);
  }
  while (!cookie_order_.empty() && cookie_bytes_ + text.size() > kCookieStoreMax) {
    auto oldest = cookie_store_.find(cookie_order_.front());
    cookie_bytes_ -= oldest->second.size();
    cookie_store_.erase(oldest);
    cookie_order_.pop_front();
  }
  cookie_bytes_ += text.size();
  cookie_order_.push_back(ref);
  cookie_store_[ref] = std::move(text);
  return ref;
}

std::optional<std::string> Engine::cookie_lookup(const std::optional<std::string>& ref) const {
  if (!ref) return std::nullopt;
  std::lock_guard lock(cookie_mu_);
  auto it = cookie_store_.find(*ref);
  if (it == cookie_store_.end()) return std::nullopt;
  return it->second;
}

}  // namespace engine
