#include "engine/run.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "engine/args.h"
#include "engine/capture.h"
#include "engine/finish.h"
#include "engine/info.h"
#include "engine/temp.h"
#include "util/file.h"
#include "util/links.h"
#include "util/paths.h"
#include "util/text.h"

namespace engine {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kEmitEvery = std::chrono::milliseconds(300);
constexpr auto kSaveEvery = std::chrono::seconds(10);

// YouTube links are read ahead so that yt-dlp gets the document through
// --load-info-json; nothing of a failed read reaches the user.
void pre_read(Engine& e, Job& job, const Settings& s) {
  set_stage(e, job.id, "Reading the video\u2026");
  auto answer = read_json(e, s, job.url, false, job.cookieFile, 0);
  if (!info_usable(answer)) return;
  std::error_code ec;
  fs::create_directories(e.info_dir(), ec);
  if (ec) return;
  fs::path file = e.info_dir() / (e.new_job_id() + ".json");
  if (!util::write_file_atomic(file, util::trim(answer->out))) return;
  job.infoFile = util::lossy_utf8(file.native());
  set_info_file(e, job.id, job.infoFile);
}

// aria2c's leftovers would make a later run without it resume from parts it
// cannot read: each control file goes with the file it belongs to.
void remove_aria2_leftovers(const fs::path& temp) {
  std::error_code ec;
  fs::directory_iterator it(temp, ec);
  if (ec) return;
  std::vector<fs::path> controls;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".aria2") controls.push_back(it->path());
  }
  for (const auto& c : controls) {
    fs::path data = c;
    data.replace_extension();
    ::unlink(data.c_str());
    ::unlink(c.c_str());
  }
}

class UpdateCycle {
 public:
  UpdateCycle(Engine& e, std::string id)
      : e_(e),
        id_(std::move(id)),
        last_emit_(Clock::now() - std::chrono::seconds(1)),
        last_save_(Clock::now()) {}

  void run(const RunProgress& p, bool immediate) {
    const auto now = Clock::now();
    const bool send = immediate || now - last_emit_ > kEmitEvery;
    held_ = !send;
    auto copy = e_.change_job(id_, [&](Job& j) {
      if (!p.title.empty() && (j.title.empty() || j.title == j.url)) j.title = p.title;
      if (!p.thumbnail.empty() && j.thumbnail.empty()) j.thumbnail = p.thumbnail;
      if (!p.site.empty() && j.site.empty()) j.site = p.site;
      if (p.duration > 0 && !(j.duration > 0)) j.duration = p.duration;
      if (p.status == RunStatus::running) j.status = Status::running;
      if (p.status == RunStatus::processing) j.status = Status::processing;
      if (!p.stage.empty()) j.stage = p.stage;
      if (!p.figures) return;
      if (j.kind == "torrent") {
        // A stopped run loses the pieces it had not verified yet; the next
        // one fetches them again, and the figures shown wait for it.
        j.progress = std::max(j.progress, p.progress);
        j.downloaded = std::max(j.downloaded, p.downloaded());
      } else {
        j.progress = p.progress;
        j.downloaded = p.downloaded();
      }
      j.total = p.total();
      j.speed = p.speed;
      j.eta = p.eta;
    });
    if (send && copy) emit(*copy, now);
    if (now - last_save_ > kSaveEvery) {
      e_.save_jobs();
      last_save_ = now;
    }
  }

  // When the update held back by the throttle is due; none without one.
  std::optional<Clock::time_point> due() const {
    if (!held_) return std::nullopt;
    return last_emit_ + kEmitEvery;
  }

  // Sends the held-back update even though no further line came.
  void flush() {
    if (!held_) return;
    held_ = false;
    if (auto copy = e_.change_job(id_, [](Job&) {})) emit(*copy, Clock::now());
  }

 private:
  void emit(const Snapshot& copy, Clock::time_point now) {
    e_.emit_job(copy);
    last_emit_ = now;
    e_.taskbar_progress();
  }

  Engine& e_;
  std::string id_;
  Clock::time_point last_emit_;
  Clock::time_point last_save_;
  bool held_ = false;
};

bool retry_applies(const RunProgress& p) {
  if (!p.error) return true;
  const std::string& m = *p.error;
  return m.find("aria2c") != std::string::npos || m.find("403") != std::string::npos ||
         m.find("Forbidden") != std::string::npos;
}

void end_naturally(RunningEntry& run, const Job& job, const RunPlan& plan, const RunProgress& p,
                   bool succeeded, const fs::path& temp) {
  // A stop decides over whatever the tool's end would have led to.
  if (run.stopped()) {
    run.end({});
    return;
  }
  std::vector<fs::path> produced;
  if (!plan.produced) {
    produced = ytdlp_outputs(p, temp);
  } else if (auto one = plan.produced(p, temp)) {
    produced.push_back(std::move(*one));
  }
  if (succeeded && !produced.empty()) {
    if (plan.incomplete) {
      if (auto why = plan.incomplete(temp)) {
        run.fail(*why);
        return;
      }
    }
    // The record keeps the first video, whose title it took; the others
    // are saved beside it.
    finish_job(run, job, produced.front(), {produced.begin() + 1, produced.end()});
  } else if (plan.retry_allowed && retry_applies(p)) {
    clear_dir(temp);
    run.end({Outcome::Kind::retry});
  } else if (p.error) {
    run.fail(*p.error);
  } else if (succeeded) {
    run.fail("The download finished but no file was produced.");
  } else if (!p.last_lines.empty()) {
    run.fail(p.last_lines.back());
  } else {
    run.fail("Download failed.");
  }
}

void finish_run(Engine& e) {
  e.save_jobs();
  e.schedule();
}

}  // namespace

void set_stage(Engine& e, std::string_view id, std::string_view stage) {
  if (auto copy = e.change_job(id, [&](Job& j) { j.stage = std::string(stage); }))
    e.emit_job(*copy);
}

std::vector<fs::path> ytdlp_outputs(const RunProgress& p, const fs::path& temp_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(temp_dir, ec);
  if (ec) return out;
  std::vector<fs::path> seen;
  for (const auto& line : p.files) {
    if (line.empty()) continue;
    fs::path file(line);
    // yt-dlp runs inside the temporary folder and names its files from there.
    if (file.is_relative()) file = temp_dir / file;
    if (!fs::exists(file, ec)) continue;
    // Compared after resolving links and "..", so neither can lead outside.
    fs::path real = fs::weakly_canonical(file, ec);
    if (ec || real == root || !util::is_within(real, root)) continue;
    if (real.parent_path() == root && real.filename() == "cookies.txt") continue;
    if (std::find(seen.begin(), seen.end(), real) != seen.end()) continue;
    seen.push_back(real);
    out.push_back(file);
  }
  return out;
}

std::optional<Job> set_info_file(Engine& engine, std::string_view id, std::string info_file) {
  return engine.change_job(id, [&](Job& j) { j.infoFile = std::move(info_file); });
}

namespace {

// Runs the plan's tool to its end with its lines read into `progress`:
// whether it ended by itself with status 0, or none when it could not start
// (the run has then ended).
std::optional<bool> run_tool(RunningEntry& run, const Job& job, const RunPlan& plan,
                             RunProgress& progress, const fs::path& temp) {
  Engine& e = run.engine();
  auto started = run.start(plan.command);
  if (!started) {
    // A pause, cancel or remove that came first (shutdown included) decides
    // the outcome; the failed start only matters to a run nobody stopped.
    run.fail(fmt::format("Could not start the download engine: {}", started.error()));
    return std::nullopt;
  }
  util::Child child = std::move(started).value();

  UpdateCycle cycle(e, job.id);
  bool ended_complete = false;
  {
    LineChannel channel;
    std::thread out_reader(output_reader, child.take_stdout(), channel.sender());
    std::thread err_reader;
    try {
      err_reader = std::thread(output_reader, child.take_stderr(), channel.sender());
    } catch (...) {
      // The started reader must end before it is dropped: the tool goes,
      // its output closes, and the worker's catch fails the job.
      util::kill_tree(child.pid());
      out_reader.join();
      throw;
    }
    for (;;) {
      bool timed_out = false;
      auto due = cycle.due();
      auto line = due ? channel.recv_until(*due, timed_out) : channel.recv();
      if (timed_out) {
        cycle.flush();
        continue;
      }
      if (!line) break;
      if (!plan.readout && line->starts_with("[#")) continue;
      LineAnswer answer = apply_line(progress, job, *line);
      if (answer != LineAnswer::none) cycle.run(progress, answer == LineAnswer::immediate);
      // aria2c removes its control file once the content is whole; from
      // then on nothing it does (telling its trackers it stops, which a
      // silent tracker holds for minutes) is part of the download.
      if (progress.complete && !ended_complete && plan.produced && plan.produced(progress, temp)) {
        util::kill_tree(child.pid());
        ended_complete = true;
      }
    }
    // The last stage shows before the outcome does.
    cycle.flush();
    out_reader.join();
    err_reader.join();
  }

  // Reaped only once no control can kill the group any more.
  (void)child.wait_exit();
  run.detach();
  auto status = child.wait();
  return ended_complete || (status && status->success());
}

void run_download(RunningEntry& run, Job& job) {
  Engine& e = run.engine();
  const Settings s = e.settings();
  const auto checked_temp = job_temp_dir(job);
  if (!checked_temp || !util::link_href(job.url)) {
    run.fail(std::string(kDamagedRecord));
    return;
  }
  const fs::path temp = *checked_temp;
  {
    std::error_code ec;
    fs::create_directories(temp, ec);
  }

  RunPlan plan;
  if (job.kind == "file" || job.kind == "torrent") {
    auto prepared = prepare_transfer(run, job, s, temp);
    if (!prepared) return;
    plan = std::move(*prepared);
  } else {
    if (util::is_youtube(job.url) && !info_fresh(job.infoFile)) pre_read(e, job, s);
    plan.command = ytdlp_command(e, download_args(e, job, s, temp), temp);
    plan.retry_allowed = use_aria2c(e, job, s);
    if (plan.retry_allowed) line_buffered(plan.command);
    if (!plan.retry_allowed) remove_aria2_leftovers(temp);
  }

  for (;;) {
    RunProgress progress;
    progress.parts = plan.parts;
    progress.expected_total = plan.expected_total;
    const auto succeeded = run_tool(run, job, plan, progress, temp);
    if (!succeeded) return;
    if (*succeeded && plan.then && !run.stopped()) {
      auto next = plan.then(run);
      if (!next) return;
      plan = std::move(*next);
      continue;
    }
    end_naturally(run, job, plan, progress, *succeeded, temp);
    return;
  }
}

}  // namespace

void run_job(std::shared_ptr<Engine> engine, Job job, StopFlag stop) {
  Engine& e = *engine;
  {
    RunningEntry run(engine, job.id, std::move(stop));
    run_download(run, job);
  }
  finish_run(e);
}

}  // namespace engine
