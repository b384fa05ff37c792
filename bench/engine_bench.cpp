/*
 * Times the engine's work on long job lists: reading, writing and saving them, adding jobs, and
 * the controls that change one job or the whole list. Made-up jobs are put straight into an
 * engine's state, and a shell that does nothing stands behind each engine, so no window work is
 * measured. No runner is set anywhere, so no download starts. Where a goal is relative, the action
 * and its yardstick are timed with a steady clock inside the same iteration and reported as
 * counters, next to the library's own time for the whole iteration. Engines work in a new
 * temporary folder, which is deleted at the end.
 */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/job.h"
#include "shell/shell.h"
#include "support/state_access.h"
#include "util/file.h"

namespace fs = std::filesystem;

namespace {

// A shell that drops everything: the benchmark measures the engine only.
class NullShell : public shell::Shell {
 public:
  void emit(std::string_view, std::string) override {}
  void show_window() override {}
  void unminimize_window() override {}
  void focus_window() override {}
  void hide_window() override {}
  std::optional<bool> window_focused() override { return true; }
  void notify(std::string, std::string) override {}
  void set_progress(std::optional<int>) override {}
  util::Status open(std::string) override { return {}; }
  util::Status reveal(std::string) override { return {}; }
  util::Status write_clipboard(std::string) override { return {}; }
  // The callback is answered at once, on the caller's thread, with nothing read. pick does the
  // same with an empty choice, so code waiting for an answer is not left hanging.
  void read_clipboard(std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }
  void pick(shell::DialogOptions, std::function<void(std::vector<std::string>)> done) override {
    done({});
  }
  util::Status allow_asset(std::string) override { return {}; }
  void exit(int) override {}
};

// Builds the same list for the same n on every call, which lets one benchmark name the ids of jobs
// another call made. Every third job, starting with the first, is paused and the rest are done: of
// 10,000 jobs, 3,334 are paused and 6,666 done.
std::vector<engine::Job> make_jobs(std::size_t n) {
  std::vector<engine::Job> jobs(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& j = jobs[i];
    // Counting from 100000 keeps the ids equally long, up to 149999 for the 50,000-job lists, and
    // no two are alike.
    j.id = "18c2f3a4b5c" + std::to_string(100000 + i);
    j.url = "https://www.youtube.com/watch?v=dQw4w9WgXc" + std::to_string(i);
    // The escapes are the UTF-8 bytes of a long dash, so the titles hold text beyond ASCII. The
    // space after them also ends the last escape; a hex digit there would be taken as part of it.
    j.title = "A fairly typical video title, part " + std::to_string(i) + " \xE2\x80\x94 live";
    j.thumbnail = "https://i.ytimg.com/vi/dQw4w9WgXcQ/hqdefault.jpg";
    j.site = "youtube";
    j.duration = 213.5 + static_cast<double>(i);
    j.kind = "video";
    j.quality = "1080";
    j.format = "mp4";
    j.dir = "/home/user/Downloads/ZORV Video Downloader";
    j.status = i % 3 ? engine::Status::done : engine::Status::paused;
    j.progress = i % 3 ? 100.0 : 42.7;
    j.downloaded = 52'428'800 + i;
    j.total = 104'857'600;
    j.eta = -1;
    j.file = j.dir + "/" + j.title + ".mp4";
    j.created = 1'702'800'000'000 + static_cast<std::int64_t>(i);
    j.finished = j.created + 60'000;
    j.autoDir = true;
  }
  return jobs;
}

// Built on the first call and kept for the rest of the program. The benchmarks fetch it before
// their loops, so building it is not timed.
const std::string& list_text() {
  static const std::string text = engine::jobs_to_json(make_jobs(10'000));
  return text;
}

// The caller owns the new folder and has to delete it.
fs::path temp_dir() {
  char tmpl[] = "/tmp/kqz-bench-XXXXXX";
  return fs::path(::mkdtemp(tmpl));
}

void BM_StrictRead10k(benchmark::State& state) {
  const auto& text = list_text();
  for (auto _ : state) {
    auto r = engine::read_jobs(text);
    benchmark::DoNotOptimize(r);
  }
  // Total bytes read over all iterations, from which the library works out the throughput. The
  // plain parse reports the same figure, so the two can be compared directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The yardstick for the strict read: the same text turned into a generic JSON value, without
// making jobs of it.
void BM_PlainParse10k(benchmark::State& state) {
  const auto& text = list_text();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Both reads in one loop, reported as a ratio (goal: at most 1.5).
void BM_StrictReadOverPlainParse(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const auto& text = list_text();
  clock::duration strict{}, plain{};
  for (auto _ : state) {
    // The middle reading ends one span and starts the next, so nothing falls between them. Both
    // results are destroyed at the end of the iteration, after the last reading, so freeing them
    // counts for neither side.
    auto t0 = clock::now();
    auto r = engine::read_jobs(text);
    auto t1 = clock::now();
    auto v = nlohmann::json::parse(text);
    auto t2 = clock::now();
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(v);
    strict += t1 - t0;
    plain += t2 - t1;
  }
  // 1.5 means that the strict read takes half as long again as the plain parse.
  state.counters["ratio"] =
      std::chrono::duration<double>(strict).count() / std::chrono::duration<double>(plain).count();
}

void BM_Write10k(benchmark::State& state) {
  auto jobs = make_jobs(10'000);
  for (auto _ : state) {
    auto text = engine::jobs_to_json(jobs);
    benchmark::DoNotOptimize(text);
  }
}

void BM_Save10k(benchmark::State& state) {
  fs::path dir = temp_dir();
  auto e = engine::Engine::create(std::make_shared<NullShell>(), dir / "bin", dir,
                                  engine::Settings{}, dir / "settings.json");
  auto jobs = make_jobs(10'000);
  // Puts the list straight into the state, so the 10,000 jobs do not go through add and its cost
  // stays out of the picture.
  engine::StateAccess::with_state(*e, [&](engine::State& s) { s.jobs = jobs; });
  for (auto _ : state)
    e->flush_jobs();
  // The engine lets go before its folder is deleted, so it does not still hold the folder as its
  // data directory when remove_all runs.
  e.reset();
  fs::remove_all(dir);
}

void BM_Add1000InOneCall(benchmark::State& state) {
  fs::path dir = temp_dir();
  // One set of requests serves all the iterations. The URLs differ, so no two items ask for the
  // same thing.
  std::vector<engine::NewJob> items(1'000);
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].url = "https://www.youtube.com/watch?v=x" + std::to_string(i);
    items[i].kind = "video";
    items[i].quality = "1080";
    items[i].format = "mp4";
    items[i].section = "10-20";
  }
  engine::Settings settings;
  settings.downloadDir = (dir / "dl").string();
  for (auto _ : state) {
    state.PauseTiming();
    // The new engine uses the same folder, so a list saved there by the last iteration has to go
    // before it is created.
    fs::remove(dir / "jobs.json");
    // No runner: jobs stay queued, so only adding is measured.
    auto e = engine::Engine::create(std::make_shared<NullShell>(), dir / "bin", dir, settings,
                                    dir / "settings.json");
    state.ResumeTiming();
    auto r = e->add(items);
    benchmark::DoNotOptimize(r);
  }
  fs::remove_all(dir);
}

// A whole-list action on 10,000 jobs against one save of the list it starts
// from, in the same iteration (the action asks the writer for one save and
// sends one event; goal: under 200 ms). `prepare` sets the list up outside the timing.
template <class Prepare, class Act>
void whole_list_action(benchmark::State& state, Prepare prepare, Act act) {
  using clock = std::chrono::steady_clock;
  fs::path dir = temp_dir();
  auto e = engine::Engine::create(std::make_shared<NullShell>(), dir / "bin", dir,
                                  engine::Settings{}, dir / "settings.json");
  const auto jobs = make_jobs(10'000);
  clock::duration acted{}, saved{};
  for (auto _ : state) {
    state.PauseTiming();
    // The action changes the list, so each iteration starts from a fresh copy. The copy and its
    // preparation are done while the timer is paused.
    auto list = jobs;
    prepare(list);
    engine::StateAccess::with_state(*e, [&](engine::State& s) { s.jobs = std::move(list); });
    state.ResumeTiming();
    auto t0 = clock::now();
    // The save comes first so that it measures the prepared list, before the action changes it.
    // The library's own time covers both steps; the counters below keep them apart.
    e->flush_jobs();
    auto t1 = clock::now();
    act(*e, dir);
    auto t2 = clock::now();
    saved += t1 - t0;
    acted += t2 - t1;
  }
  // Total action time over total save time, so 1 means the action costs as much as one save of the
  // list.
  state.counters["ratio"] =
      std::chrono::duration<double>(acted).count() / std::chrono::duration<double>(saved).count();
  // The mean for one action: 2 s in all over 20 iterations gives 100.
  state.counters["action_ms"] =
      1000 * std::chrono::duration<double>(acted).count() / static_cast<double>(state.iterations());
  e.reset();
  fs::remove_all(dir);
}

// Changes the status and nothing else, so progress, file and finish time stay as make_jobs set
// them.
void set_all(std::vector<engine::Job>& jobs, engine::Status s) {
  for (auto& j : jobs)
    j.status = s;
}

// All jobs start queued, and with no runner set they stay so until the action reaches them.
void BM_PauseAll10k(benchmark::State& state) {
  whole_list_action(
      state, [](auto& jobs) { set_all(jobs, engine::Status::queued); },
      [](engine::Engine& e, const fs::path&) { e.pause_all(); });
}

void BM_ResumeAll10k(benchmark::State& state) {
  whole_list_action(
      state, [](auto& jobs) { set_all(jobs, engine::Status::paused); },
      [](engine::Engine& e, const fs::path&) { e.resume_all(); });
}

// make_jobs leaves a third of the list paused, so the status is set to done throughout to give the
// action 10,000 finished jobs.
void BM_ClearFinished10k(benchmark::State& state) {
  whole_list_action(
      state, [](auto& jobs) { set_all(jobs, engine::Status::done); },
      [](engine::Engine& e, const fs::path&) { e.clear_finished(); });
}

// Writes the ids as a JSON array by hand. While the text is only "[" its size is 1, so the first
// id gets no comma and the later ones do, as in ["a","b"]. The ids are plain letters and digits
// and need no escaping. They match the jobs in the list because make_jobs gives the same ids each
// time.
void BM_ResumeAfterUpdate10k(benchmark::State& state) {
  std::string ids = "[";
  for (const auto& j : make_jobs(10'000))
    ids += (ids.size() > 1 ? ",\"" : "\"") + j.id + "\"";
  ids += "]";
  // The file is written inside the action, once per iteration, so its cost is part of the reported
  // action time.
  whole_list_action(
      state, [](auto& jobs) { set_all(jobs, engine::Status::paused); },
      [&](engine::Engine& e, const fs::path& dir) {
        (void)util::write_file_atomic(dir / "resume-after-update.json", ids);
        engine::resume_after_update(e);
      });
}

// One control as the window's thread runs it (the command's engine work and
// its event) with 50,000 jobs listed, against the same list's pause-all as
// the baseline (goal: each under 2 ms). The list's writer saves meanwhile
// on its own thread.
void BM_OneControl50k(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  fs::path dir = temp_dir();
  auto e = engine::Engine::create(std::make_shared<NullShell>(), dir / "bin", dir,
                                  engine::Settings{}, dir / "settings.json");
  auto jobs = make_jobs(50'000);
  engine::StateAccess::with_state(*e, [&](engine::State& s) { s.jobs = jobs; });
  // The single controls go to the last job, at the far end of the list from the first one, which
  // is the one removed. The ids are copied, so they stay usable after the list changes.
  const std::string last = jobs.back().id;
  const std::string first = jobs.front().id;
  clock::duration pause{}, resume{}, cancel{}, remove{}, all{};
  for (auto _ : state) {
    // Six readings mark out five spans with no gaps. The order matters: each control works on the
    // list as the one before it left it.
    auto t0 = clock::now();
    e->pause(last);
    auto t1 = clock::now();
    e->resume(last);
    auto t2 = clock::now();
    e->cancel(last);
    auto t3 = clock::now();
    e->remove(first, false);
    auto t4 = clock::now();
    e->pause_all();
    auto t5 = clock::now();
    pause += t1 - t0;
    resume += t2 - t1;
    cancel += t3 - t2;
    remove += t4 - t3;
    all += t5 - t4;
    state.PauseTiming();
    // Puts the removed job back at the front, outside the timing. Without it the list would shrink
    // by one each iteration, and the next remove would look for an id that is no longer there.
    engine::StateAccess::with_state(*e, [&](engine::State& s) { s.jobs.insert(0, jobs.front()); });
    state.ResumeTiming();
  }
  // Turns a summed span into the mean milliseconds for one iteration. It is called after the loop,
  // when the iteration count is final.
  auto ms = [&](clock::duration d) {
    return 1000 * std::chrono::duration<double>(d).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["pause_ms"] = ms(pause);
  state.counters["resume_ms"] = ms(resume);
  state.counters["cancel_ms"] = ms(cancel);
  state.counters["remove_ms"] = ms(remove);
  state.counters["pause_all_ms"] = ms(all);
  e.reset();
  fs::remove_all(dir);
}

// prepare_for_update with 50,000 active jobs: one pass and one save.
void BM_PrepareForUpdate50k(benchmark::State& state) {
  fs::path dir = temp_dir();
  auto jobs = make_jobs(50'000);
  // Replaces the mix of paused and done jobs, so that all 50,000 count as active.
  for (auto& j : jobs)
    j.status = engine::Status::queued;
  for (auto _ : state) {
    state.PauseTiming();
    // Clears what an earlier iteration may have left, so each one starts without the file. Making
    // the engine and copying in the list are also kept out of the timing.
    fs::remove(dir / "resume-after-update.json");
    auto e = engine::Engine::create(std::make_shared<NullShell>(), dir / "bin", dir,
                                    engine::Settings{}, dir / "settings.json");
    engine::StateAccess::with_state(*e, [&](engine::State& s) { s.jobs = jobs; });
    state.ResumeTiming();
    engine::prepare_for_update(*e);
  }
  fs::remove_all(dir);
}

}  // namespace

// The unit only sets how the times are printed. The counters named with _ms are already in
// milliseconds, and the ratios have no unit.
BENCHMARK(BM_OneControl50k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareForUpdate50k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PauseAll10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResumeAll10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClearFinished10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResumeAfterUpdate10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictRead10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainParse10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictReadOverPlainParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Add1000InOneCall)->Unit(benchmark::kMillisecond);

// Supplies main, which reads the library's command-line options, such as a filter on the names,
// and runs the benchmarks registered above.
BENCHMARK_MAIN();
