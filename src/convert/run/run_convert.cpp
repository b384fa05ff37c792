#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "convert/run/convert_run.h"
#include "engine/finish.h"
#include "engine/run.h"
#include "engine/running.h"
#include "engine/temp.h"
#include "util/file.h"
#include "util/text.h"

namespace convert_run {

namespace {

using engine::Engine;
using engine::Job;
using engine::Outcome;
using engine::RunningEntry;
using engine::Status;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kPollEvery = std::chrono::milliseconds(150);
constexpr auto kExitingPoll = std::chrono::milliseconds(2);
constexpr auto kUpdateEvery = std::chrono::milliseconds(400);
constexpr std::size_t kErrorLines = 30;

// What the reader threads share with the worker, each under its own mutex.
struct Shared {
  std::mutex progress_mu;
  std::vector<double> progress;  // seconds written, per part

  std::mutex errors_mu;
  std::deque<std::string> errors;  // the last kErrorLines lines of stderr

  // A stream that ends means its process is exiting: the monitor wakes for
  // it instead of finding out up to a whole poll later.
  std::mutex wake_mu;
  std::condition_variable wake_cv;
  std::uint64_t streams_ended = 0;

  void stream_ended(std::atomic<int>& of_proc) {
    ++of_proc;
    {
      std::lock_guard lock(wake_mu);
      ++streams_ended;
    }
    wake_cv.notify_all();
  }

  void add_error(std::string line) {
    std::lock_guard lock(errors_mu);
    errors.push_back(std::move(line));
    if (errors.size() > kErrorLines) errors.pop_front();
  }
  std::vector<std::string> error_lines() {
    std::lock_guard lock(errors_mu);
    return {errors.begin(), errors.end()};
  }
  double done() {
    std::lock_guard lock(progress_mu);
    double sum = 0;
    for (double v : progress)
      sum += v;
    return sum;
  }
};

// Calls `f` with each line of `fd` (split at LF, a CR before it dropped)
// until the stream ends or a read fails.
template <class F>
void for_each_line(const util::Fd& fd, F&& f) {
  std::string line;
  char buf[8192];
  for (;;) {
    const ssize_t n = fd.read(buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        line += buf[i];
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      f(line);
      line.clear();
    }
  }
  if (!line.empty()) f(line);
}

// A line that is not valid UTF-8 is skipped rather than ending the read: a
// reader that stopped would leave ffmpeg blocked on a full pipe.
void progress_reader(util::Fd fd, Shared& shared, std::optional<std::size_t> part,
                     std::atomic<int>& ended) {
  for_each_line(fd, [&](const std::string& line) {
    if (!part || !util::is_valid_utf8(line)) return;
    if (auto t = progress_seconds(line)) {
      std::lock_guard lock(shared.progress_mu);
      shared.progress[*part] = *t;
    }
  });
  shared.stream_ended(ended);
}

void error_reader(util::Fd fd, Shared& shared, std::atomic<int>& ended) {
  for_each_line(fd, [&](const std::string& line) { shared.add_error(util::lossy_utf8(line)); });
  shared.stream_ended(ended);
}

// The exit of `pid` without reaping it, so that its id (which is also the
// run's process-group id) cannot be reused while the engine may still kill
// it. None while it runs; a failed poll counts as running.
std::optional<bool> peek_exit(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return std::nullopt;
  if (info.si_pid == 0) return std::nullopt;
  return info.si_code == CLD_EXITED && info.si_status == 0;
}

// One started ffmpeg process with its two readers. Dropped while it still
// runs, it is killed; its readers are always joined before the child is
// reaped.
struct Proc {
  util::Child child;
  std::optional<bool> ended_ok;  // set once its exit was seen
  std::atomic<int> streams_ended{0};
  std::thread out_reader;
  std::thread err_reader;

  Proc() = default;
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  ~Proc() {
    if (!ended_ok) util::kill_tree(child.pid());
    if (out_reader.joinable()) out_reader.join();
    if (err_reader.joinable()) err_reader.join();
  }
};

// Bytes of the files directly inside `dir`; 0 when it cannot be read.
std::uint64_t temp_size(const fs::path& dir) {
  std::uint64_t sum = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    auto n = it->file_size(fec);
    if (!fec) sum += n;
  }
  return sum;
}

class Monitor {
 public:
  Monitor(Engine& e, const Job& job, const Plan& plan, Shared& shared)
      : e_(e),
        id_(job.id),
        plan_(plan),
        shared_(shared),
        base_(stage_base(plan)),
        start_(SteadyClock::now()),
        last_(start_ - std::chrono::seconds(1)) {}

  void update() {
    const double length = plan_.span.length;
    const double done = shared_.done();
    const double percent = length > 0 ? std::clamp(done * 100 / length, 0.0, 99.0) : 0.0;
    const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start_).count();
    const double factor = elapsed > 1 ? done / elapsed : 0;
    std::int64_t eta = -1;
    std::string stage = base_;
    if (factor > 0) {
      const double left = std::max(length - done, 0.0) / factor;
      // A crawl at the start must not overflow the conversion.
      constexpr double kMax = 9e18;
      eta = !(left < kMax) ? static_cast<std::int64_t>(kMax) : static_cast<std::int64_t>(left);
      stage = fmt::format("{} \u00b7 {:.1f}\u00d7 speed", base_, factor);
    }
    const std::uint64_t downloaded = temp_size(plan_.temp);
    auto copy = e_.change_job(id_, [&](Job& j) {
      j.status = Status::processing;
      j.stage = stage;
      // Never backwards; a percent that is not a number leaves it too.
      if (percent > j.progress) j.progress = percent;
      j.eta = eta;
      j.downloaded = downloaded;
      j.speed = 0;
    });
    if (copy) {
      e_.emit_job(*copy);
      e_.taskbar_progress();
    }
    last_ = SteadyClock::now();
  }

  bool due() const { return SteadyClock::now() - last_ > kUpdateEvery; }

 private:
  Engine& e_;
  std::string id_;
  const Plan& plan_;
  Shared& shared_;
  std::string base_;
  SteadyClock::time_point start_;
  SteadyClock::time_point last_;
};

struct Attempt {
  bool good = false;
  bool start_failed = false;
};

// Starts the processes and watches them until all have exited. Every
// started process is in `procs`, exited but not reaped, when it returns.
Attempt run_processes(RunningEntry& run, const Job& job, const Plan& plan,
                      std::vector<ProcCommand> commands, Shared& shared,
                      std::vector<std::unique_ptr<Proc>>& procs) {
  Engine& e = run.engine();
  pid_t group = 0;
  for (auto& pc : commands) {
    // A stop that came while the file was probed: start nothing more.
    if (run.stopped()) break;
    if (group > 0) pc.command.join_group(group);
    auto started = run.start(pc.command);
    std::string failure;
    if (started) {
      auto proc = std::make_unique<Proc>();
      proc->child = std::move(started).value();
      try {
        proc->out_reader = std::thread(progress_reader, proc->child.take_stdout(), std::ref(shared),
                                       pc.part, std::ref(proc->streams_ended));
        proc->err_reader = std::thread(error_reader, proc->child.take_stderr(), std::ref(shared),
                                       std::ref(proc->streams_ended));
      } catch (const std::system_error& err) {
        failure = err.code().message();
      }
      // Every process of the run is in the first one's group, within the
      // controls' reach from its start.
      if (group == 0) group = proc->child.pid();
      procs.push_back(std::move(proc));
    } else {
      failure = started.error();
    }
    if (!failure.empty()) {
      for (auto& p : procs)
        util::kill_tree(p->child.pid());
      run.fail(fmt::format("Could not start the converter: {}", failure));
      return {false, true};
    }
  }

  if (procs.empty()) return {false, false};

  Monitor monitor(e, job, plan, shared);
  std::uint64_t seen_ended = 0;
  for (;;) {
    if (run.stopped())
      for (auto& p : procs)
        util::kill_tree(p->child.pid());
    bool all = true;
    for (auto& p : procs) {
      if (!p->ended_ok) p->ended_ok = peek_exit(p->child.pid());
      if (!p->ended_ok) all = false;
    }
    if (all || monitor.due()) monitor.update();
    if (all) break;
    // Both streams closed: the exit is a moment away.
    const bool closing = std::any_of(procs.begin(), procs.end(), [](const auto& p) {
      return !p->ended_ok && p->streams_ended.load() == 2;
    });
    std::unique_lock lock(shared.wake_mu);
    shared.wake_cv.wait_for(lock, closing ? kExitingPoll : kPollEvery,
                            [&] { return shared.streams_ended != seen_ended; });
    seen_ended = shared.streams_ended;
  }
  for (auto& p : procs) {
    p->out_reader.join();
    p->err_reader.join();
  }
  bool good = !procs.empty() && procs.size() == commands.size();
  for (auto& p : procs)
    good = good && *p->ended_ok;
  return {good, false};
}

// Joins the parts into the output; false with the reason in the error lines.
bool join_parts(RunningEntry& run, const Job& job, const Plan& plan, pid_t group, Shared& shared) {
  Engine& e = run.engine();
  set_stage(e, job.id, "Joining the parts\u2026");
  std::vector<fs::path> parts;
  for (unsigned i = 0; i < plan.parts; ++i)
    parts.push_back(plan.part_path(i));
  if (!util::write_file_atomic(plan.list_path(), concat_list(parts))) return false;

  std::error_code ec;
  const bool with_audio = fs::exists(plan.audio_path(), ec);
  auto cmd = join_command(e.tools_dir(), plan, with_audio);
  // In the run's group, so that a stop during the join ends it too.
  if (group > 0) cmd.join_group(group);
  auto started = run.start(cmd);
  if (!started) {
    shared.add_error(started.error());
    return false;
  }
  util::Child child = std::move(started).value();
  const std::string err = util::read_to_end(child.stderr_pipe());
  auto status = child.wait();
  if (status && status->success()) return true;
  shared.add_error(std::string(util::trim(util::lossy_utf8(err))));
  return false;
}

// The output name: the job's own when it is one plain file name (a stored
// record must not lead the result out of the temporary folder).
std::string output_file_name(const Job& job, const convert::Preset& preset) {
  const std::string& n = job.fileName;
  if (!n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
      n.find('\0') == std::string::npos)
    return n;
  return convert::output_name(fs::path(job.sourceFile), preset);
}

void run_body(RunningEntry& run, const Job& job) {
  Engine& e = run.engine();
  const convert::Preset* preset = convert::preset(job.format);
  if (!preset) {
    run.fail("Unknown format.");
    return;
  }
  const fs::path source(job.sourceFile);
  std::error_code ec;
  if (job.sourceFile.empty() || !fs::is_regular_file(source, ec)) {
    run.fail("The original file was moved or deleted.");
    return;
  }

  const auto temp = engine::job_temp_dir(job);
  if (!temp) {
    run.fail("The conversion's record is damaged.");
    return;
  }
  Plan plan;
  plan.preset = preset;
  plan.source = source;
  // Absolute, so the concat list names the parts wherever ffmpeg resolves it.
  plan.temp = fs::absolute(*temp, ec);
  if (ec) plan.temp = *temp;
  fs::create_directories(plan.temp, ec);

  if (auto copy = e.change_job(job.id, [](Job& j) {
        j.status = Status::processing;
        j.stage = "Reading the file\u2026";
      }))
    e.emit_job(*copy);

  plan.probe = convert::probe(e.tools_dir(), source, &e.tool_stop());
  const double duration = plan.probe.duration > 0 ? plan.probe.duration : job.duration;
  plan.span = span_of(*preset, duration, job.section);

  if (preset->audio_only && plan.probe.audio.empty()) {
    run.fail("This file has no sound to convert.");
    return;
  }
  if (!preset->audio_only && plan.probe.video.empty()) {
    run.fail("This file has no video picture - pick an audio format instead.");
    return;
  }

  const bool h264 = convert::needs_h264_encode(*preset, plan.probe);
  plan.encoder = h264 || preset->key == "3gp" ? convert::gpu_encoder(e.tools_dir(), &e.tool_stop())
                                              : std::string(convert::kNoEncoder);
  plan.level = choose_level(job.convLevel, plan.encoder);
  plan.output = plan.temp / output_file_name(job, *preset);
  plan.parts = part_count(plan.span.length, h264, plan.level, machine_threads());

  Shared shared;
  shared.progress.assign(plan.parts, 0.0);
  std::vector<std::unique_ptr<Proc>> procs;
  std::vector<ProcCommand> commands;
  try {
    commands = build_commands(e.tools_dir(), plan);
  } catch (const std::invalid_argument&) {
    run.fail("Unknown format.");
    return;
  }
  Attempt attempt = run_processes(run, job, plan, std::move(commands), shared, procs);
  if (attempt.start_failed) return;  // the run has ended; procs are reaped on return

  const pid_t group = procs.empty() ? 0 : procs.front()->child.pid();
  bool good = attempt.good;
  if (good && plan.parts >= 2 && !run.stopped()) good = join_parts(run, job, plan, group, shared);

  // Only now may the ids go: nothing can kill them any more.
  run.detach();
  for (auto& p : procs)
    (void)p->child.wait();
  procs.clear();

  if (run.stopped()) {
    run.end({});
    return;
  }
  std::error_code fec;
  const auto size = fs::file_size(plan.output, fec);
  if (good && !fec && size > 0) {
    engine::finish_job(run, job, plan.output);
    return;
  }
  const auto lines = shared.error_lines();
  if (plan.level < 3 && !preset->audio_only && !convert::can_copy_video(*preset, plan.probe)) {
    convert_log(e, fmt::format("level {} ({}) failed: {}", plan.level, plan.encoder,
                               fmt::join(lines, " | ")));
    engine::clear_dir(plan.temp);
    run.end({Outcome::Kind::requeue, {}, 0, static_cast<std::uint8_t>(plan.level + 1)});
    return;
  }
  run.fail(conversion_error(lines, plan.probe));
}

}  // namespace

std::optional<double> progress_seconds(std::string_view line) {
  if (line.size() < 12 || !(line.starts_with("out_time_us=") || line.starts_with("out_time_ms=")))
    return std::nullopt;
  const std::string_view v = util::trim(line.substr(12));
  double d = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty() || !std::isfinite(d))
    return std::nullopt;
  // ffmpeg writes both keys in microseconds.
  return d < 0 ? 0 : d / 1'000'000;
}

void run_convert(std::shared_ptr<engine::Engine> engine, engine::Job job, engine::StopFlag stop) {
  {
    RunningEntry run(engine, job.id, std::move(stop));
    run_body(run, job);
  }
  engine->save_jobs();
  engine->schedule();
}

engine::Engine::Runner with_conversions(engine::Engine::Runner downloads) {
  return [downloads = std::move(downloads)](std::shared_ptr<engine::Engine> e, engine::Job job,
                                            engine::StopFlag stop) {
    if (job.kind == "convert")
      run_convert(std::move(e), std::move(job), std::move(stop));
    else
      downloads(std::move(e), std::move(job), std::move(stop));
  };
}

}  // namespace convert_run
