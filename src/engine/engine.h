#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/job.h"
#include "engine/job_list.h"
#include "settings/settings.h"
#include "shell/shell.h"
#include "util/file.h"
#include "util/json.h"
#include "util/process.h"
#include "util/result.h"

namespace engine {

namespace fs = std::filesystem;
using settings::Settings;

// How long a burst of list changes gathers before the list is written again.
inline constexpr std::chrono::milliseconds kJobsSaveInterval{250};

// Stop requests a run reads from its `Running::stop`.
inline constexpr std::uint8_t kRunOn = 0;
inline constexpr std::uint8_t kStopPause = 1;
inline constexpr std::uint8_t kStopCancel = 2;
inline constexpr std::uint8_t kStopRemove = 3;

using StopFlag = std::shared_ptr<std::atomic<std::uint8_t>>;

// Bounds of the cookie store: one text, and all texts together.
inline constexpr std::size_t kCookieTextMax = 1024 * 1024;
inline constexpr std::size_t kCookieStoreMax = 8 * 1024 * 1024;
// How many removed jobs the event guard remembers.
inline constexpr std::size_t kRemovedKept = 4096;

// A job the scheduler started whose run has not recorded its outcome yet.
struct Running {
  StopFlag stop;
  // The tool's process group once the run has started it.
  std::shared_ptr<util::GroupKiller> target = std::make_shared<util::GroupKiller>();
};

// Everything under the state lock.
struct State {
  JobList jobs;
  std::map<std::string, Running> running;
};

// A record copied under the state lock for a `job` event. `seq` orders the
// copies of all jobs, so an older copy sent late never overwrites a newer
// one in the page.
struct Snapshot : Job {
  std::uint64_t seq = 0;
};

// How a run ended by itself. A stop request that reached the run first
// decides instead, except over a file that is already saved.
struct Outcome {
  enum class Kind : std::uint8_t {
    stopped,  // nothing of its own: the stop request decides (paused without one)
    failed,   // error with `text`
    saved,    // done with the file `text` of `size` bytes
    retry,    // queued again without aria2c
    requeue,  // a conversion queued again at `level`
  };
  Outcome(Kind k = Kind::stopped, std::string t = {}, std::uint64_t n = 0, std::uint8_t l = 0)
      : kind(k), text(std::move(t)), size(n), level(l) {}

  Kind kind;
  std::string text;
  std::uint64_t size;
  std::uint8_t level;
  // saved: every file of a run that saved several, `text` first.
  std::vector<std::string> files = {};
};

// One add request as the page and the channel checker send it.
struct NewJob {
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> thumbnail;
  std::optional<std::string> site;
  std::optional<double> duration;
  std::string kind;
  std::string quality;
  std::string format;
  bool subs = false;
  std::optional<std::string> dir;
  std::optional<std::string> playlist;
  std::optional<std::string> referer;
  std::optional<std::string> cookieRef;
  std::optional<std::string> infoRef;
  std::optional<std::string> fileName;
  std::optional<std::string> section;
  std::optional<std::int64_t> startAt;
};

// Reads one record (object, or array in key order) and the `items` list.
util::Result<NewJob> read_new_job(const util::json::Value& v);
util::Result<std::vector<NewJob>> read_new_jobs(const util::json::Value& v);

// Link analysis's results and its requests in flight (analyze.cpp), each
// behind its own lock.
class AnalysisCache {
 public:
  using Time = std::chrono::steady_clock::time_point;
  // One shared run: its waiters sleep until the result is put in.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<util::Result<util::json::Value>> result;
  };

  // The summary stored under `key` less than `fresh` ago that `usable`
  // accepts.
  std::optional<util::json::Value> find(
      const std::string& key, Time now, std::chrono::seconds fresh,
      const std::function<bool(const util::json::Value&)>& usable);
  // Stores a summary; past `max_entries` the cache starts afresh.
  void store(const std::string& key, Time now, util::json::Value summary, std::size_t max_entries);
  // The run for `key`, and whether the caller is the one to make it.
  std::pair<std::shared_ptr<Slot>, bool> join(const std::string& key);
  // The run for `key` has published its result.
  void leave(const std::string& key);

  bool holds(const std::string& key) const;
  bool nothing_in_flight() const;

 private:
  mutable std::mutex cache_mu_;
  std::map<std::string, std::pair<Time, util::json::Value>> cache_;
  mutable std::mutex flight_mu_;
  std::map<std::string, std::shared_ptr<Slot>> in_flight_;
};

// Tests reach the engine's state through this, defined on their side.
struct StateAccess;

// The state lock, shut until the job list has been read: whoever reaches
// for the list before then waits for it, so nothing reads, changes or saves
// an empty list in its place.
class ListLock {
 public:
  void lock() {
    if (!open_.load(std::memory_order_acquire)) wait_open();
    mu_.lock();
  }
  void unlock() { mu_.unlock(); }
  // The lock without the wait, for what holds no record (the wiring done
  // before the list is read, the stop flags).
  std::mutex& now() { return mu_; }
  void shut() { open_.store(false, std::memory_order_release); }
  void open();

 private:
  void wait_open();

  std::mutex mu_;
  std::atomic<bool> open_{true};
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  using Clock = std::function<std::int64_t()>;
  // Runs one started job to its end on the worker thread. Job execution
  // registers it at start-up; until then queued jobs wait.
  using Runner = std::function<void(std::shared_ptr<Engine>, Job, StopFlag)>;
  // Starts `body` on a new detached thread; fails with the system's text.
  using ThreadStarter = std::function<util::Status(std::function<void()> body)>;

  // Reads jobs.json (active jobs come back paused) and prunes the info
  // folder. Starts nothing. `clock` replaces util::now_ms (tests).
  static std::shared_ptr<Engine> create(std::shared_ptr<shell::Shell> app, fs::path tools_dir,
                                        fs::path data_dir, Settings settings,
                                        fs::path settings_path, Clock clock = {});
  // The same without reading jobs.json yet: `load_jobs` reads it (a long
  // list takes a while), and every use of the list waits until then.
  static std::shared_ptr<Engine> create_unread(std::shared_ptr<shell::Shell> app,
                                               fs::path tools_dir, fs::path data_dir,
                                               Settings settings, fs::path settings_path,
                                               Clock clock = {});
  // Reads jobs.json into an engine made by `create_unread` (active jobs come
  // back paused) and prunes the info folder. Once only.
  void load_jobs();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Wiring done once at start-up, before the timer starts.
  void set_runner(Runner runner);
  // Brings the main window forward before `all-done` is sent.
  void set_show_main(std::function<void()> show_main);
  void set_thread_starter(ThreadStarter starter);

  shell::Shell& app() const { return *app_; }
  const fs::path& tools_dir() const { return tools_dir_; }
  const fs::path& data_dir() const { return data_dir_; }
  fs::path info_dir() const { return data_dir_ / "info"; }
  std::int64_t now() const { return clock_(); }

  Settings settings() const;
  // Sanitizes, keeps the current folder for a blank one, saves the file,
  // stores the record and runs the scheduler; returns what was stored.
  Settings set_settings(Settings s);

  std::vector<Job> jobs() const;
  // The records as they are now, read without the state lock.
  std::vector<JobList::Ptr> snapshot() const;
  // The list as the page takes it whole (the state answer): the records as
  // they are now, and a hold on the job events. The page applies whatever
  // reaches it later over what came before, and the answer is built off the
  // window's thread: so until `hold` is dropped, once the answer is on its
  // way, the job events wait and then follow it, and a copy older than
  // these records is not sent at all.
  struct PageList {
    std::vector<JobList::Ptr> jobs;
    std::shared_ptr<void> hold;
    // `jobs` as one JSON array, when it was written before it was asked for.
    std::string written;
  };
  PageList list_for_page();
  std::optional<Job> job(std::string_view id) const;
  std::vector<std::string> active_ids() const;
  bool busy() const;
  // `all-done` went out with an after-done action that is still set: the
  // page is counting down to it (or has not yet answered).
  bool after_done_pending() const;
  bool tools_ready() const;

  // Asks the list's writer for a save and returns at once: the list is on
  // the disk within one save interval plus one write.
  void save_jobs();
  // Writes the newest list now and returns once it is on the disk.
  void flush_jobs();
  // Sends the record unless a newer copy of it, or its removal, went first.
  void emit_job(const Snapshot& job);
  // Sends the changed records, then saves the list once: whole-list actions
  // write the file once, not once per job, and reach the page as one event.
  void publish(const std::vector<Snapshot>& copies);
  // `emit_job` for many records as one `jobs` event (a list of records).
  void emit_jobs(const std::vector<Snapshot>& copies);
  // `seq` is the stamp taken when the job left the list; no `job` event for
  // the id follows it.
  void emit_removed(std::string_view id, std::uint64_t seq);
  // `emit_removed` for many ids as one `jobs-removed` event (a list of ids).
  void emit_removed_all(const std::vector<std::pair<std::string, std::uint64_t>>& gone);
  void notify_user(std::string title, std::string body);
  void taskbar_progress();

  std::string new_job_id();
  std::string store_cookies(std::string text);
  std::optional<std::string> cookie_lookup(const std::optional<std::string>& ref) const;

  // New ids in record order, or the first error; on an error nothing is added.
  util::Result<std::vector<std::string>> add(const std::vector<NewJob>& items);
  // Queues the conversion of the local file `source` with the preset
  // `preset_key`; `duration` is 0 when unknown. The new id, or the error.
  util::Result<std::string> add_convert(const fs::path& source, std::string_view preset_key,
                                        double duration, std::optional<std::string> title = {},
                                        std::optional<std::string> thumbnail = {},
                                        std::optional<std::string> section = {});

  void schedule();
  // The scheduled-job timer; stopped and joined by shutdown and destruction.
  void start_timer(std::chrono::milliseconds period = std::chrono::seconds(15));
  void release_scheduled(std::string_view id);

  void pause(std::string_view id);
  void resume(std::string_view id);
  void cancel(std::string_view id);
  void remove(std::string_view id, bool delete_file);
  // Each changes every record under one hold of the lock, then sends the
  // events, saves once and (resuming) schedules once.
  void pause_all();
  void resume_all();
  void resume_ids(const std::vector<std::string>& ids);
  void clear_finished();
  // Pauses and kills every run; no job starts afterwards.
  void shutdown();
  // After an update restart that failed: jobs may start again and the jobs
  // the update paused resume; nothing once quit has begun.
  void reopen();
  // The program's stop, read by every tool run and transfer outside a job's
  // own run (link analysis, searches, probes, channel listings): set first
  // thing on every way the program ends, so that none of them makes it wait
  // or outlives it, and what it cuts short reads as stopped, not failed.
  // Set under the state lock, which reopen and the timer's start read it
  // under.
  const std::atomic<bool>& tool_stop() const { return tool_stop_; }
  // Quit: the stop is never cleared.
  void stop_tool_runs();
  // An update's restart: the stop holds until reopen, after a restart that
  // failed, clears it (unless quit has set it meanwhile).
  void stop_tool_runs_for_update();
  void fail_job(std::string_view id, std::string message);

  // Records a run's outcome and drops its `running` entry under one hold of
  // the state lock, with the stop request read in the same hold: a control
  // operation either reaches the run (and its request decides here) or finds
  // the outcome already recorded. `own` is the run's stop value (its entry
  // is dropped only when it is still the run's own); without it the entry's.
  // With `only_if_held`, nothing happens once the entry is gone (someone
  // recorded the outcome through fail_job).
  void end_run(std::string_view id, const StopFlag& own, Outcome natural,
               bool only_if_held = false);

  // Changes the job's record under the state lock with `f(Job&)`, which must
  // not emit, kill or write files; the changed record stamped for an event,
  // or none when the job is no longer listed.
  template <class F>
  std::optional<Snapshot> change_job(std::string_view id, F&& f) {
    std::lock_guard lock(state_mu_);
    int i = find(state_, id);
    if (i < 0) return std::nullopt;
    Job& j = state_.jobs.edit(static_cast<std::size_t>(i));
    f(j);
    return stamp(j);
  }
  // The running entry's process-group handle for the run that owns `stop`;
  // a fresh one nobody else holds when the entry is gone.
  std::shared_ptr<util::GroupKiller> run_target(std::string_view id, const StopFlag& stop);

  AnalysisCache& analyses() { return analyses_; }

 private:
  friend struct StateAccess;
  // Locked access for tests: `f(State&)` runs under the state lock and must
  // not emit, kill, write files or call a locking operation.
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(state_mu_);
    return f(state_);
  }

  struct TimerState {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
  };

  Engine(std::shared_ptr<shell::Shell> app, fs::path tools_dir, fs::path data_dir,
         Settings settings, fs::path settings_path, Clock clock);

  void stop_timer();
  void timer_pass();
  // jobs.json's records as the start takes them (see load_jobs).
  std::vector<Job> read_list();
  // False when the thread could not start; the job has been failed then.
  bool start_worker(const Job& job, const StopFlag& stop);
  // The list index of `id`, or -1. Call under the state lock.
  static int find(const State& s, std::string_view id);
  // A copy of `j` for an event. Call under the state lock.
  Snapshot stamp(const Job& j) { return Snapshot{j, ++seq_}; }
  // Under the state lock: the stop request for a running job and its process
  // group, none when it is not running.
  std::optional<std::shared_ptr<util::GroupKiller>> stop_if_running(std::string_view id,
                                                                    std::uint8_t value);

  std::shared_ptr<shell::Shell> app_;
  fs::path tools_dir_;
  fs::path data_dir_;
  fs::path settings_path_;
  Clock clock_;

  mutable std::mutex settings_mu_;
  Settings settings_;
  // Keeps a settings save and the store of the same record together.
  std::mutex set_settings_mu_;

  mutable ListLock state_mu_;
  State state_;
  std::uint64_t seq_ = 0;  // under state_mu_
  bool stopped_ = false;   // under state_mu_: set by shutdown
  bool quit_ = false;      // under state_mu_: the tool stop is quit's
  Runner runner_;          // under state_mu_
  ThreadStarter starter_;  // under state_mu_

  mutable std::mutex cookie_mu_;
  std::map<std::string, std::string> cookie_store_;
  std::deque<std::string> cookie_order_;  // oldest first
  std::size_t cookie_bytes_ = 0;

  std::atomic<std::uint64_t> id_counter_{0};
  std::atomic<bool> busy_{false};
  std::atomic<bool> all_done_sent_{false};
  std::atomic<bool> tool_stop_{false};

  util::StoredFile jobs_file_;
  // Declared after everything its copies read, so it is stopped first.
  std::unique_ptr<util::CoalescingWriter> jobs_writer_;

  // Taken only around handing an event to the shell (which queues it), so
  // the check against newer copies and the send are one step.
  std::mutex emit_mu_;
  struct Sent {
    std::uint64_t seq = 0;
    bool removed = false;
  };
  std::unordered_map<std::string, Sent> sent_;  // under emit_mu_
  std::deque<std::string> removed_order_;       // under emit_mu_, oldest first
  // Remembers a removal in sent_ (emit_mu_ held).
  void note_removed(std::string_view id, std::uint64_t seq);
  // The page's last whole list holds every copy up to this stamp.
  std::uint64_t page_floor_ = 0;  // under emit_mu_
  // The list as read at start and its text for the page's first ask; the
  // text goes with that ask, used only if the list is still the same.
  struct WrittenAhead {
    std::vector<JobList::Ptr> from;
    std::string text;
  };
  WrittenAhead written_ahead_;  // under state_mu_
  bool page_asked_ = false;     // under state_mu_
  // State answers under way, and the job events that wait for them.
  int page_holds_ = 0;                                     // under emit_mu_
  std::vector<std::pair<const char*, std::string>> held_;  // under emit_mu_
  // Hands a job event to the shell, or keeps it while an answer is under
  // way (emit_mu_ held).
  void send(const char* name, std::string payload);
  void release_page_hold();

  std::mutex hooks_mu_;
  std::function<void()> show_main_;

  std::mutex timer_mu_;  // guards timer_, timer_state_ and timer_period_
  std::thread timer_;
  // The period of the last timer started, for reopen.
  std::optional<std::chrono::milliseconds> timer_period_;
  std::shared_ptr<TimerState> timer_state_;

  AnalysisCache analyses_;
};

// resume-after-update.json's text: a list of job ids. None when it is not a
// list of texts.
std::optional<std::vector<std::string>> parse_resume_list(std::string_view text);
std::string resume_list_text(const std::vector<std::string>& ids);

// Before an application update: writes the active job ids to
// resume-after-update.json and shuts the engine down.
void prepare_for_update(Engine& engine);
// At the next start: reads, deletes and resumes those jobs.
void resume_after_update(Engine& engine);

}  // namespace engine
