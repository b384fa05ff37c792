// The download list with long job lists, in the real program's window driven
// through WebKitWebDriver. Each figure is measured next to its baseline in
// the same run:
//
//   start     start → list drawn and painted, 1,000 jobs against an empty list
//             (rounds alternate, median of the per-round ratios); the page
//             work of a whole-list draw; the PSS of the program's process tree
//             5 s after the list was painted, 1,000 jobs against empty.
//   first     start → first contentful paint of the program with 0, 1,000,
//             10,000 and 50,000 jobs against the bare window of bench_shell
//             (the same page, no native side), and start → list painted
//             against the empty start; per-round ratios.
//   progress  one progress update (event handling + the list's frame work +
//             style and layout) at 10, 1,000 and 10,000 jobs, with the filter
//             showing the job ("All") and hiding it ("Completed"); each
//             sample is the mean of 20 updates in a row, as the page clock
//             steps in whole milliseconds.
//   bursts    1,000 links added to a 1,000-job list and then 1,000 finished
//             jobs cleared: time until the list settles and the longest
//             stretch the page was busy.
//   live      20 loopback downloads (8 at a time) with 1,000 jobs listed
//             against the empty list: the longest busy stretch of the page.
//   memory    the web process's memory over 10 scroll sweeps of 1,000 jobs
//             of mixed card heights (against its idle drift).
//   churn     the web process's memory over 12,000 jobs added and removed
//             next to a 1,000-job list.
//
//   bench_list [start|first|progress|bursts|live|memory|churn]...   (all when none is named)
//
// Run it the way the window tests run (a display and a session bus):
//   tests/shell/gui/run_gui.sh build/ci/bench/bench_list
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture_server.h"
#include "support/sandbox.h"
#include "webdriver.h"

namespace {

namespace fs = std::filesystem;
using guitest::Json;
using guitest::WebDriver;
using namespace std::chrono_literals;

std::int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Finished downloads in the job file's compact form: mostly done, some
// failed, paused and canceled, as a long-used list looks.
Json make_jobs(int n, std::int64_t base_ms) {
  Json jobs = Json::array();
  for (int i = 0; i < n; ++i) {
    const char* status = i % 20 == 7   ? "error"
                         : i % 33 == 5 ? "paused"
                         : i % 50 == 9 ? "canceled"
                                       : "done";
    const std::string id = "j" + std::to_string(i);
    Json j{{"id", id},
           {"url", "https://video.example.com/watch?v=" + id},
           {"title", "A fairly long video title number " + std::to_string(i) + " about something"},
           {"site", "Example"},
           {"kind", i % 4 == 3 ? "audio" : "video"},
           {"quality", "1080"},
           {"format", i % 4 == 3 ? "mp3" : "mp4"},
           {"status", status},
           {"progress", std::string(status) == "done" ? 100 : 37.5},
           {"downloaded", 3000000},
           {"total", 8000000},
           {"created", base_ms - static_cast<std::int64_t>(i) * 60000},
           {"file", "/tmp/none/" + id + ".mp4"}};
    if (std::string(status) == "done")
      j["finished"] = base_ms - static_cast<std::int64_t>(i) * 60000 + 30000;
    if (std::string(status) == "error") j["error"] = "ERROR: HTTP Error 404: Not Found";
    jobs.push_back(j);
  }
  return jobs;
}

// Sum of Pss over a process and all its descendants.
std::uint64_t tree_pss_kib(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char st = 0;
    pid_t ppid = 0;
    rest >> st >> ppid;
    parent[static_cast<pid_t>(std::stol(name))] = ppid;
  }
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, pp] : parent)
      if (tree.count(pp) && tree.insert(pid).second) grew = true;
  }
  std::uint64_t sum = 0;
  for (pid_t pid : tree) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    std::uint64_t value = 0;
    std::string unit;
    while (in >> key) {
      if (key == "Pss:") {
        in >> value >> unit;
        sum += value;
        break;
      }
      std::getline(in, unit);
    }
  }
  return sum;
}

// Ends with the page clock's time of the first frame that showed the list
// with its state, as the page marked it, or after a bare window's start
// failed. Read from the page's own mark: the driver's first script comes
// well after a short list is shown.
const char* kReadyPainted = R"(
  const [bare, done] = arguments;
  const check = () => {
    if (bare) {
      if (document.querySelector('.start-fail') === null) return setTimeout(check, 2);
      return requestAnimationFrame(() => done(performance.timeOrigin + performance.now()));
    }
    const m = performance.getEntriesByName('list-shown')[0];
    if (!m) return setTimeout(check, 2);
    done(performance.timeOrigin + m.startTime);
  };
  check();)";

// The bare window of bench_shell: WebKitGTK showing the same page with no
// native side (its start fails at the first command and says so).
struct BareWindow {};

// One start of the program in its own home, through a wrapper that records
// the exec time and the program's process id before it execs the program.
class Session {
 public:
  explicit Session(const Json& jobs, const std::vector<std::string>& bin_links = {})
      : Session(jobs.empty() ? std::string() : jobs.dump(), bin_links, false) {}
  // The job file's text as it is.
  // The job file's text as it is; `program` in place of this build's.
  explicit Session(const std::string& jobs_text, const std::string& program = KQZ_PROGRAM)
      : Session(jobs_text, {}, false, program) {}
  explicit Session(BareWindow) : Session(std::string(), {}, true) {}

 private:
  Session(const std::string& jobs_text, const std::vector<std::string>& bin_links, bool bare,
          const std::string& program = KQZ_PROGRAM) {
    const fs::path data = box_.path("home/.local/share") / KQZ_APP_ID;
    fs::create_directories(data / "bin");
    if (!jobs_text.empty()) std::ofstream(data / "jobs.json") << jobs_text;
    for (const auto& tool : bin_links)
      fs::create_symlink("/usr/bin/" + tool, data / "bin" / tool);
    stamp_ = box_.path("stamp");
    std::string exec = "exec '" + program + "' \"$@\"\n";
#ifdef KQZ_BARE
    if (bare)
      exec = "exec '" KQZ_BARE "' bare '--data=" + box_.path("bare").string() + "' \"$@\"\n";
#else
    if (bare) throw std::runtime_error("built without the bare window");
#endif
    const fs::path wrapper =
        box_.write("start.sh", "#!/bin/sh\necho $$ > '" + stamp_.string() + "'\ndate +%s%N >> '" +
                                   stamp_.string() + "'\n" + exec);
    fs::permissions(wrapper, fs::perms::owner_all);
    wd_.emplace();
    wd_->start_session(wrapper.string(), {});
    // Polled inside the page, so that the time does not move with the
    // driver's round trips; a script cut short by the page's own load is run
    // again.
    const auto until = std::chrono::steady_clock::now() + 90s;
    for (;;) {
      try {
        painted_at_ = js_async(kReadyPainted, Json::array({bare})).get<double>();
        break;
      } catch (const std::exception&) {
        if (std::chrono::steady_clock::now() > until) throw;
        std::this_thread::sleep_for(20ms);
      }
    }
    std::ifstream in(stamp_);
    in >> pid_ >> start_ns_;
  }

 public:
  ~Session() {
    try {
      wd_->end_session();
    } catch (const std::exception&) {
    }
  }

  Json js(const std::string& script, const Json& args = Json::array()) {
    return wd_->execute(script, args);
  }
  Json js_async(const std::string& script, const Json& args = Json::array()) {
    return wd_->execute_async(script, args);
  }
  // Milliseconds from the program's exec to the first frame painted after
  // the page had its state (the bare window: after its start failed).
  double painted_ms() const {
    return painted_at_ - static_cast<double>(start_ns_) / 1e6;
  }
  // Milliseconds from the program's exec to the page's first contentful
  // paint, as the page's paint timing has it.
  double first_paint_ms() {
    const Json at =
        js("const e = performance.getEntriesByType('paint').find((p) => p.name === "
           "'first-contentful-paint');"
           "return e ? performance.timeOrigin + e.startTime : null;");
    if (at.is_null()) throw std::runtime_error("no first-contentful-paint entry");
    return at.get<double>() - static_cast<double>(start_ns_) / 1e6;
  }
  pid_t pid() const {
    return pid_;
  }
  testsupport::Sandbox& box() {
    return box_;
  }

 private:
  testsupport::Sandbox box_{true};
  fs::path stamp_;
  std::optional<WebDriver> wd_;
  pid_t pid_ = 0;
  std::int64_t start_ns_ = 0;
  double painted_at_ = 0;
};

// Installs a recorder of the page's longest busy stretches: a timer that
// asks to run every 5 ms and notes how late it ran, and the frame intervals.
const char* kBusyProbe = R"(
  window.__busy = {late: [], frames: [], on: true, list: []};
  // The list's own passes, timed (the page calls them by their global names).
  if (!window.__listTimed) {
    window.__listTimed = true;
    for (const name of ['flushList', 'renderList']) {
      const f = window[name];
      if (typeof f !== 'function') continue;
      window[name] = function (...a) {
        const t = performance.now();
        const r = f.apply(this, a);
        if (window.__busy.on) window.__busy.list.push(performance.now() - t);
        return r;
      };
    }
  }
  let last = performance.now();
  const tick = () => {
    const now = performance.now();
    window.__busy.late.push(now - last);
    last = now;
    if (window.__busy.on) setTimeout(tick, 5);
  };
  setTimeout(tick, 5);
  let prev = performance.now();
  const frame = (t) => {
    window.__busy.frames.push(t - prev);
    prev = t;
    if (window.__busy.on) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  return null;)";

const char* kBusyRead = R"(
  window.__busy.on = false;
  const b = window.__busy;
  return {longest: Math.max(0, ...b.late), over50: b.late.filter((x) => x > 50).length,
          frameMax: Math.max(0, ...b.frames), frames: b.frames.length,
          listMax: Math.max(0, ...b.list), listPasses: b.list.length};)";

void bench_start(int rounds) {
  const std::int64_t now_ms = wall_ns() / 1'000'000;
  std::vector<double> ratio, empty_ms, full_ms, draw_ms, pss_empty, pss_full, pss_added;
  for (int r = 0; r <= rounds; ++r) {
    double painted[2] = {0, 0};
    double pss[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      const int side = (r + k) % 2;  // alternate which side goes first
      Session s(side ? make_jobs(1000, now_ms) : Json::array());
      painted[side] = s.painted_ms();
      if (side) {
        // A whole-list draw from nothing: a filter with no jobs, then "All".
        const double draw = s.js(R"(
          setFilter('audio'); setFilter('files');
          const t = performance.now();
          setFilter('all');
          if (typeof flushList === 'function') flushList();
          document.body.offsetHeight;
          return performance.now() - t;)");
        if (r > 0) draw_ms.push_back(draw);
      }
      std::this_thread::sleep_for(5s);
      pss[side] = static_cast<double>(tree_pss_kib(s.pid())) / 1024.0;
    }
    if (r == 0) continue;  // warm-up round
    empty_ms.push_back(painted[0]);
    full_ms.push_back(painted[1]);
    ratio.push_back(painted[1] / painted[0]);
    pss_empty.push_back(pss[0]);
    pss_full.push_back(pss[1]);
    pss_added.push_back(pss[1] - pss[0]);
    std::printf(
        "  round %d: painted empty %.0f ms, 1000 jobs %.0f ms (%.2fx); PSS %.0f / %.0f MiB\n", r,
        painted[0], painted[1], painted[1] / painted[0], pss[0], pss[1]);
  }
  std::printf(
      "start: painted empty %.0f ms, 1000 jobs %.0f ms, ratio %.2f [%.2f..%.2f] (goal <= 1.2)\n",
      median(empty_ms), median(full_ms), median(ratio),
      *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()));
  std::printf("start: whole-list draw of 1000 jobs, page work %.0f ms median (goal < 300)\n",
              median(draw_ms));
  std::printf(
      "memory: PSS empty %.0f MiB, 1000 jobs %.0f MiB, added %.1f MiB [%.1f..%.1f] (goal <= 50)\n",
      median(pss_empty), median(pss_full), median(pss_added),
      *std::min_element(pss_added.begin(), pss_added.end()),
      *std::max_element(pss_added.begin(), pss_added.end()));
  std::fflush(stdout);
}

// The first paint of the program against the bare window, with lists of
// 0, 1,000, 10,000 and 50,000 jobs, and the list painted against the empty
// start. Each round starts every side once, in an order that turns with the
// round. With BENCH_LIST_BEFORE naming another build of the program, its
// empty and 50,000-job starts join the rounds as sides of their own.
void bench_first(int rounds) {
  const std::int64_t now_ms = wall_ns() / 1'000'000;
  const std::vector<int> sizes = {0, 1000, 10000, 50000};
  std::map<int, std::string> texts;
  for (int n : sizes)
    if (n) texts[n] = make_jobs(n, now_ms).dump();
  const int kBare = -1;
  const int kBefore = 1'000'000;  // added to a size: the other build's side
  const char* before = std::getenv("BENCH_LIST_BEFORE");
  std::vector<int> sides = {kBare};
  sides.insert(sides.end(), sizes.begin(), sizes.end());
  if (before) sides.insert(sides.end(), {kBefore, kBefore + 50000});
  std::map<int, std::vector<double>> fcp, painted, fcp_ratio, painted_ratio;
  for (int r = 0; r <= rounds; ++r) {
    std::map<int, double> f, p;
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const int side = sides[(k + static_cast<std::size_t>(r)) % sides.size()];
      if (side == kBare) {
        Session s{BareWindow{}};
        f[side] = s.first_paint_ms();
      } else if (side >= kBefore) {
        const int n = side - kBefore;
        Session s(n ? texts[n] : std::string(), before);
        f[side] = s.first_paint_ms();
        p[side] = s.painted_ms();
      } else {
        Session s(side ? texts[side] : std::string());
        f[side] = s.first_paint_ms();
        p[side] = s.painted_ms();
      }
    }
    if (r == 0) continue;  // warm-up round
    std::printf("  round %d: first paint bare %.0f ms", r, f[kBare]);
    for (int n : sizes) {
      fcp[n].push_back(f[n]);
      painted[n].push_back(p[n]);
      fcp_ratio[n].push_back(f[n] / f[kBare]);
      painted_ratio[n].push_back(p[n] / p[0]);
      std::printf(", %d jobs %.0f (list %.0f)", n, f[n], p[n]);
    }
    fcp[kBare].push_back(f[kBare]);
    if (before)
      for (int n : {0, 50000}) {
        fcp[kBefore + n].push_back(f[kBefore + n]);
        painted[kBefore + n].push_back(p[kBefore + n]);
        fcp_ratio[kBefore + n].push_back(f[kBefore + n] / f[kBare]);
        painted_ratio[kBefore + n].push_back(p[kBefore + n] / p[kBefore]);
        std::printf(", before %d jobs %.0f (list %.0f)", n, f[kBefore + n], p[kBefore + n]);
      }
    std::printf("\n");
    std::fflush(stdout);
  }
  const auto range = [](const std::vector<double>& v) {
    char out[64];
    std::snprintf(out, sizeof out, "%.2f [%.2f..%.2f]", median(v),
                  *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    return std::string(out);
  };
  std::printf("first: first paint bare %.0f ms\n", median(fcp[kBare]));
  for (int n : sizes)
    std::printf(
        "first: %5d jobs: first paint %.0f ms, %s of bare (goal <= 1.05); list painted %.0f ms, "
        "%s of the empty start%s\n",
        n, median(fcp[n]), range(fcp_ratio[n]).c_str(), median(painted[n]),
        range(painted_ratio[n]).c_str(), n == 50000 ? " (goal <= 1.3)" : "");
  if (before)
    for (int n : {0, 50000})
      std::printf(
          "first: before, %5d jobs: first paint %.0f ms, %s of bare; list painted %.0f ms, %s of "
          "its empty start\n",
          n, median(fcp[kBefore + n]), range(fcp_ratio[kBefore + n]).c_str(),
          median(painted[kBefore + n]), range(painted_ratio[kBefore + n]).c_str());
  std::fflush(stdout);
}

// One progress update as the job event delivers it, with the list's frame
// work run at once and style and layout forced, after a second of quiet (so
// the filter switch's own work and animations are over). The page clock
// (performance.now) steps in whole milliseconds in this WebKit, as coarse as
// the figure itself: so each sample times 20 updates in a row with two
// readings and gives their mean, which resolves 0.05 ms; 60 samples.
const char* kProgressProbe = R"(
  const [filter, done] = arguments;
  setFilter(filter);
  const base = state.jobs.get('j0');
  setTimeout(() => {
    const per = [];
    let i = 0;
    for (let sample = 0; sample < 60; sample++) {
      const t = performance.now();
      for (let k = 0; k < 20; k++, i++) {
        const rec = Object.assign({}, base, {status: 'running', stage: '',
                                              progress: 10 + (i % 160) / 2, downloaded: 100000 * i,
                                              speed: 1e6 + i, eta: 200 - (i % 200)});
        state.jobs.set(rec.id, rec);
        renderOne(rec);
        if (typeof flushList === 'function') flushList();
        document.body.offsetHeight;
      }
      per.push((performance.now() - t) / 20);
    }
    done(per);
  }, 1000);)";

void bench_progress() {
  const std::int64_t now_ms = wall_ns() / 1'000'000;
  std::map<std::string, std::vector<double>> p50, p95;
  for (int n : {10, 1000, 10000}) {
    Session s(make_jobs(n, now_ms));
    for (const char* filter : {"all", "done"}) {
      // First pass warms the code paths; the second is measured.
      s.js_async(kProgressProbe, Json::array({filter}));
      std::vector<double> t;
      for (const auto& one : s.js_async(kProgressProbe, Json::array({filter})))
        t.push_back(one.get<double>());
      std::printf(
          "progress: %5d jobs, filter %-4s: one update, mean of 20 in a row: median %.2f ms, "
          "p95 %.2f ms, max %.2f ms\n",
          n, filter, median(t), quantile(t, 0.95), *std::max_element(t.begin(), t.end()));
      p50[filter].push_back(median(t));
      p95[filter].push_back(quantile(t, 0.95));
    }
  }
  for (const char* filter : {"all", "done"})
    std::printf("progress: filter %s, p95 ratio 10,000 / 10 jobs %.2f (goal p95 < 4 ms)\n", filter,
                p95[filter][2] / std::max(0.01, p95[filter][0]));
  std::fflush(stdout);
}

// Time until the page's "All" counter reads `want` and a frame went by,
// after adding window.__items ("add") or pressing "Clear finished".
Json settle(Session& s, const std::string& kick, int want) {
  s.js(kBusyProbe);
  return s.js_async(R"(
    const [kick, want, done] = arguments;
    const t0 = performance.now();
    if (kick === 'add') {
      call('add_downloads', {items: window.__items});
    } else {
      document.getElementById('btnClear').click();
    }
    const check = () => {
      if (document.getElementById('c-all').textContent === String(want)) {
        requestAnimationFrame(() => setTimeout(() => {
          window.__busy.on = false;
          const b = window.__busy;
          done({ms: performance.now() - t0, longest: Math.max(0, ...b.late),
                frameMax: Math.max(0, ...b.frames), listMax: Math.max(0, ...b.list),
                listSum: b.list.reduce((x, y) => x + y, 0), listPasses: b.list.length});
        }));
      } else {
        setTimeout(check, 20);
      }
    };
    check();)",
                    Json::array({kick, want}));
}

void print_burst(const std::string& what, const Json& r) {
  std::printf(
      "bursts: %s: settled %.0f ms, longest busy %.0f ms, longest frame %.0f ms; list "
      "passes %d, %.0f ms in all, longest %.0f ms (goal: under 1 s of page work at 1000)\n",
      what.c_str(), r["ms"].get<double>(), r["longest"].get<double>(), r["frameMax"].get<double>(),
      r["listPasses"].get<int>(), r["listSum"].get<double>(), r["listMax"].get<double>());
}

void bench_bursts() {
  const std::int64_t now_ms = wall_ns() / 1'000'000;
  for (int n : {10, 1000}) {
    Session s(make_jobs(n, now_ms));
    // Links scheduled for tomorrow: each one a job event, none of them runs.
    Json items = Json::array();
    for (int i = 0; i < n; ++i)
      items.push_back(Json{{"url", "http://127.0.0.1:9/f" + std::to_string(i) + ".zip"},
                           {"kind", "file"},
                           {"quality", "best"},
                           {"format", ""},
                           {"startAt", now_ms + 24LL * 3600 * 1000}});
    s.js("window.__items = arguments[0]; return null;", Json::array({items}));
    Json add = settle(s, "add", 2 * n);
    print_burst("add " + std::to_string(n) + " links to " + std::to_string(n) + " jobs", add);
    const int finished = s.js(
        "return Array.from(state.jobs.values()).filter((j) => "
        "['done','canceled'].includes(j.status)).length");
    Json clear = settle(s, "clear", 2 * n - finished);
    print_burst(
        "clear " + std::to_string(finished) + " finished of " + std::to_string(2 * n) + " jobs",
        clear);
    std::fflush(stdout);
  }
}

void bench_live() {
  const std::int64_t now_ms = wall_ns() / 1'000'000;
  testsupport::FixtureServer server;
  testsupport::Route route;
  route.stream_size = 3 * 1024 * 1024;
  route.chunk_size = 32 * 1024;
  route.chunk_delay = 40ms;
  route.content_type = "application/zip";
  for (int i = 0; i < 20; ++i)
    server.route("/pack" + std::to_string(i) + ".zip", route);
  double longest[2] = {0, 0};
  for (int side : {0, 1}) {
    Session s(side ? make_jobs(1000, now_ms) : Json::array(), {"aria2c"});
    s.js_async("const done = arguments[0]; saveSettings({maxConcurrent: 8}).then(done, done);");
    Json items = Json::array();
    for (int i = 0; i < 20; ++i)
      items.push_back(Json{{"url", server.url("/pack" + std::to_string(i) + ".zip")},
                           {"kind", "file"},
                           {"quality", "best"},
                           {"format", ""},
                           {"dir", s.box().path("downloads").string()}});
    s.js(kBusyProbe);
    s.js("call('add_downloads', {items: arguments[0]}); return null;", Json::array({items}));
    const bool finished = testsupport::wait_for(
        [&] {
          return s.js(
                     "return Array.from(state.jobs.values()).filter((j) => "
                     "j.url.startsWith(arguments[0]) && ['done', 'error'].includes(j.status))"
                     ".length",
                     Json::array({server.base()})) == 20;
        },
        180s);
    Json busy = s.js(kBusyRead);
    longest[side] = busy["longest"].get<double>();
    std::printf(
        "live: 20 downloads with %4d jobs listed%s: longest busy %.0f ms, stretches over "
        "50 ms %d, longest frame %.0f ms over %d frames; longest list pass %.0f ms of %d\n",
        side ? 1000 : 0, finished ? "" : " (did not finish)", longest[side],
        busy["over50"].get<int>(), busy["frameMax"].get<double>(), busy["frames"].get<int>(),
        busy["listMax"].get<double>(), busy["listPasses"].get<int>());
  }
  std::printf("live: longest busy ratio 1000 / empty %.2f (goal: never > 50 ms)\n",
              longest[1] / std::max(1.0, longest[0]));
  std::fflush(stdout);
}

// Resident memory of the program's web process (a descendant named
// WebKitWebProcess), in MiB: [Rss, Anonymous].
std::pair<double, double> web_rss_mib(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> comm;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char st = 0;
    pid_t ppid = 0;
    rest >> st >> ppid;
    const auto pid = static_cast<pid_t>(std::stol(name));
    parent[pid] = ppid;
    comm[pid] = line.substr(open + 1, close - open - 1);
  }
  for (const auto& [pid, name] : comm) {
    if (name.rfind("WebKitWebProces", 0) != 0) continue;
    bool mine = false;
    for (pid_t p = pid; p > 1 && !mine; p = parent.count(p) ? parent[p] : 0)
      mine = p == root;
    if (!mine) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key, unit;
    std::uint64_t value = 0;
    double rss = 0, anon = 0;
    while (in >> key) {
      if (key == "Rss:" || key == "Anonymous:") {
        in >> value >> unit;
        (key == "Rss:" ? rss : anon) = static_cast<double>(value) / 1024.0;
      }
      std::getline(in, unit);
    }
    return {rss, anon};
  }
  throw std::runtime_error("no web process below the program");
}

// One sweep: down the whole list a screen every two frames, then back up
// (longer than a script may run: it ends by setting window.__swept).
const char* kSweep = R"(
  window.__swept = false;
  const done = () => { window.__swept = true; };
  const list = document.getElementById('list');
  let dir = 1, frame = 0;
  const step = () => {
    if (++frame % 2 === 0) {
      const before = list.scrollTop;
      list.scrollTop += dir * list.clientHeight;
      if (list.scrollTop === before) {
        if (dir < 0) return done(null);
        dir = -1;
      }
    }
    requestAnimationFrame(step);
  };
  requestAnimationFrame(step);
  return null;)";

void run_sweep(Session& s) {
  s.js(kSweep);
  if (!testsupport::wait_for([&] { return s.js("return window.__swept") == true; }, 600s))
    throw std::runtime_error("a sweep did not end");
}

// Memory of the web process while the list is scrolled: 10 sweeps of a
// 1,000-job list of mixed card heights (growth after the first sweep, against
// the drift of the same process left alone for as long as one sweep takes).
void bench_memory() {
  const std::int64_t now_ms = wall_ns() / 1'000'000;
  Json jobs = make_jobs(1000, now_ms);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (i % 9 == 4)
      jobs[i]["playlist"] =
          "A playlist with a long name that takes room " + std::to_string(i) + std::string(80, 'x');
    if (i % 11 == 6) jobs[i]["section"] = "10-75";
  }
  Session s(jobs);
  std::this_thread::sleep_for(3s);
  const auto at_rest = web_rss_mib(s.pid());
  const auto t0 = std::chrono::steady_clock::now();
  run_sweep(s);
  const auto sweep_time = std::chrono::steady_clock::now() - t0;
  const auto first = web_rss_mib(s.pid());
  std::this_thread::sleep_for(sweep_time);
  const auto idle = web_rss_mib(s.pid());
  std::printf("memory: web process at rest %.0f MiB, after one sweep %.0f MiB (%.1f s a sweep)\n",
              at_rest.first, first.first, std::chrono::duration<double>(sweep_time).count());
  std::pair<double, double> now = idle;
  for (int sweep = 2; sweep <= 10; ++sweep) {
    run_sweep(s);
    now = web_rss_mib(s.pid());
    std::printf("  sweep %2d: Rss %.0f MiB, anonymous %.0f MiB\n", sweep, now.first, now.second);
    std::fflush(stdout);
  }
  std::printf(
      "memory: 10 sweeps of 1000 mixed jobs: web process +%.1f MiB after the first sweep "
      "(anonymous +%.1f), idle drift over one sweep's time %+.1f MiB (goal <= 100)\n",
      now.first - idle.first, now.second - idle.second, idle.first - first.first);
}

// 12,000 jobs added and removed in 60 rounds of 200 next to the 1,000-job
// list (growth after the first round).
void bench_churn() {
  Session s(make_jobs(1000, wall_ns() / 1'000'000));
  std::this_thread::sleep_for(3s);
  const char* kRound = R"(
    const n = arguments[0];
    window.__round = null;
    const done = (v) => { window.__round = v === null ? 'ok' : v; };
    const items = [];
    for (let i = 0; i < n; i++)
      items.push({url: 'http://127.0.0.1:9/r' + i + '.zip', kind: 'file', quality: 'best',
                  format: '', startAt: Date.now() + 86400000});
    call('add_downloads', {items}).then(async (ids) => {
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50)));
      for (const id of ids) await call('remove', {id, deleteFile: false});
      const gone = () => ids.every((id) => !state.jobs.has(id));
      const wait = () => (gone() ? requestAnimationFrame(() => done(null)) : setTimeout(wait, 20));
      wait();
    }, (e) => done(String(e)));
    return null;)";
  const auto next_round = [&] {
    s.js(kRound, Json::array({200}));
    Json r;
    if (!testsupport::wait_for([&] { return !(r = s.js("return window.__round")).is_null(); },
                               600s) ||
        r != "ok")
      throw std::runtime_error("a round of adds and removals failed: " + r.dump());
  };
  next_round();
  const auto after_first = web_rss_mib(s.pid());
  for (int round = 2; round <= 60; ++round)
    next_round();
  const auto after_all = web_rss_mib(s.pid());
  // The page's own tables must be back at the size of the list it shows:
  // what grows beyond them is the engine's garbage, not the page's records.
  const Json tables = s.js(
      "return [state.jobs.size, listView.order.length, listView.seq.size, "
      "listView.heights.size, listView.counted.size, cards.size, cardPool.length, "
      "state.removedJobs.size, document.getElementsByTagName('*').length]");
  std::printf(
      "memory: 12,000 jobs added and removed (60 x 200): web process +%.1f MiB after the "
      "first round (anonymous +%.1f) (goal <= 30); page tables [jobs, order, seq, heights, "
      "counted, cards, pool, removed ids, elements] %s\n",
      after_all.first - after_first.first, after_all.second - after_first.second,
      tables.dump().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> want(argv + 1, argv + argc);
  const auto on = [&](const char* name) { return want.empty() || want.count(name) > 0; };
  try {
    if (on("start")) bench_start(5);
    if (on("first")) bench_first(7);
    if (on("progress")) bench_progress();
    if (on("bursts")) bench_bursts();
    if (on("live")) bench_live();
    if (on("memory")) bench_memory();
    if (on("churn")) bench_churn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_list: %s\n", e.what());
    return 1;
  }
  return 0;
}
