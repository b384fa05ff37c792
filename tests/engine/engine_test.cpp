#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <thread>

#include "bad_lists.h"
#include "fixture.h"

namespace enginetest {

namespace {

void set_mtime(const fs::path& p, std::int64_t secs_from_now) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  struct timespec times[2];
  times[0] = times[1] = {now.tv_sec + secs_from_now, now.tv_nsec};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

}  // namespace

TEST_F(EngineTest, StartPausesActiveJobsAndPrunesInfo) {
  sb.write("data/jobs.json",
           "[{\"id\":\"a1\",\"status\":\"queued\",\"stage\":\"x\",\"speed\":5.0,\"eta\":9},"
           "{\"id\":\"b1\",\"status\":\"running\",\"progress\":40.0},"
           "{\"id\":\"c1\",\"status\":{\"processing\":null}},"
           "{\"id\":\"d1\",\"status\":\"scheduled\",\"startAt\":5},"
           "{\"id\":\"e1\",\"status\":\"done\",\"speed\":3.0}]");
  set_mtime(sb.write("data/info/old.json", "{}"), -86'401);
  set_mtime(sb.write("data/info/fresh.json", "{}"), -60);
  set_mtime(sb.write("data/info/future.json", "{}"), 3'600);
  fs::create_directories(data / "info/sub");
  set_mtime(data / "info/sub", -100'000);
  fs::create_symlink(data / "info/missing", data / "info/dangling");

  auto e = make_running();
  auto jobs = e->jobs();
  ASSERT_EQ(jobs.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(jobs[i].status, Status::paused);
    EXPECT_EQ(jobs[i].stage, "");
    EXPECT_EQ(jobs[i].speed, 0.0);
    EXPECT_EQ(jobs[i].eta, -1);
  }
  EXPECT_EQ(jobs[1].progress, 40.0);
  EXPECT_EQ(jobs[3].status, Status::scheduled);
  EXPECT_EQ(jobs[4].status, Status::done);
  EXPECT_EQ(jobs[4].speed, 3.0);
  EXPECT_FALSE(e->busy());
  EXPECT_TRUE(shell->events().empty());
  e->schedule();
  EXPECT_TRUE(gate.started().empty());  // nothing starts by itself

  EXPECT_FALSE(fs::exists(data / "info/old.json"));
  EXPECT_TRUE(fs::exists(data / "info/fresh.json"));
  EXPECT_FALSE(fs::exists(data / "info/future.json"));
  EXPECT_TRUE(fs::is_directory(data / "info/sub"));
  EXPECT_FALSE(fs::is_symlink(data / "info/dangling"));
}

TEST_F(EngineTest, DamagedListStartsEmptyAndIsKeptAsBadAtNextSave) {
  for (const char* text : kBadLists) {
    fs::remove_all(data);
    sb.write("data/jobs.json", text);
    auto e = make();
    EXPECT_TRUE(e->jobs().empty()) << text;
    EXPECT_EQ(testsupport::read_all(data / "jobs.json"), text);
    e->flush_jobs();
    EXPECT_EQ(testsupport::read_all(data / "jobs.json.bad"), text);
    EXPECT_EQ(testsupport::read_all(data / "jobs.json"), "[]");
    e->flush_jobs();  // only the damaged file is moved aside, once
    EXPECT_EQ(testsupport::read_all(data / "jobs.json.bad"), text);
  }
}

// A list that is there but cannot be read (here a folder, which no user
// can read as a file) may be all the user has: it is never written over.
TEST_F(EngineTest, UnreadableListIsKeptAsBad) {
  sb.write("data/jobs.json/inside", "precious");
  auto e = make();
  EXPECT_TRUE(e->jobs().empty());
  e->flush_jobs();
  EXPECT_EQ(testsupport::read_all(data / "jobs.json.bad/inside"), "precious");
  EXPECT_EQ(testsupport::read_all(data / "jobs.json"), "[]");
}

// Two records under one id would share controls and a temporary folder.
TEST_F(EngineTest, RepeatedIdsAtStartGetIdsOfTheirOwn) {
  sb.write("data/jobs.json",
           "[{\"id\":\"18c2f3a4b5c001\",\"status\":{\"error\":null},\"title\":\"first\"},"
           "{\"id\":\"18c2f3a4b5c001\",\"status\":{\"paused\":null},\"title\":\"second\"},"
           "{\"id\":\"other\"}]");
  auto e = make();
  auto jobs = e->jobs();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].id, "18c2f3a4b5c001");
  EXPECT_EQ(jobs[0].title, "first");
  EXPECT_NE(jobs[1].id, "18c2f3a4b5c001");
  EXPECT_NE(jobs[1].id, "other");
  EXPECT_EQ(jobs[1].title, "second");
  e->cancel(jobs[0].id);
  EXPECT_EQ(status_of(*e, jobs[0].id), Status::canceled);
  EXPECT_EQ(status_of(*e, jobs[1].id), Status::paused);
}

TEST_F(EngineTest, MissingListIsNotDamage) {
  auto e = make();
  e->flush_jobs();
  EXPECT_EQ(testsupport::read_all(data / "jobs.json"), "[]");
  EXPECT_FALSE(fs::exists(data / "jobs.json.bad"));
  EXPECT_FALSE(fs::exists(data / "jobs.json.tmp"));
}

// The list is read off the window's thread: an add and a quit that come
// while it is read wait for it, so the add lands in the whole list and the
// quit's save never writes an empty list over the file.
TEST_F(EngineTest, WhatComesBeforeTheListIsReadWaitsForIt) {
  const std::string text =
      "[{\"id\":\"a1\",\"status\":\"done\"},{\"id\":\"b1\",\"status\":\"error\"}]";
  sb.write("data/jobs.json", text);
  engine::Settings s;
  s.downloadDir = sb.path("dl").string();
  auto e = Engine::create_unread(shell, data / "bin", data, s, data / "settings.json");
  std::string added;
  std::thread adder([&] { added = add_one(*e); });
  std::thread quitter([&] { e->flush_jobs(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(testsupport::read_all(data / "jobs.json"), text);
  EXPECT_TRUE(shell->events().empty());
  e->load_jobs();
  adder.join();
  quitter.join();
  auto jobs = e->jobs();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].id, "a1");
  EXPECT_EQ(jobs[1].id, "b1");
  EXPECT_EQ(jobs[2].id, added);
  e->flush_jobs();
  auto saved = engine::read_jobs(testsupport::read_all(data / "jobs.json"));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->size(), 3u);
}

// The page takes the state answer whole and applies whatever reaches it
// later over what came before; the answer is built off the window's thread,
// while other threads go on changing jobs. Replays what the page is sent, in
// order, and checks that no record goes back to an older copy: a change made
// after the answer's copy reaches the page after the answer, and a copy
// stamped before it but sent late is not sent at all.
TEST_F(EngineTest, TheStateAnswerAndTheJobEventsNeverTakeARecordBack) {
  auto e = make();
  const std::string a = add_one(*e, "https://example.com/a");
  const std::string b = add_one(*e, "https://example.com/b");
  const auto titled = [&](const std::string& id, const char* title) {
    return e->change_job(id, [&](Job& j) { j.title = title; }).value();
  };
  // b: two changes whose threads have not sent them yet.
  auto b_older = titled(b, "b one");
  auto b_newer = titled(b, "b two");
  shell->clear();

  auto list = e->list_for_page();
  // a: changed after the answer's copy, and sent at once.
  e->emit_job(titled(a, "a later"));
  // The answer is posted here, then the hold ends.
  const std::size_t before_answer = shell->events().size();
  list.hold.reset();
  // What the page shows after each of the late copies.
  const auto shown = [&] {
    std::map<std::string, std::string> out;
    const auto events = shell->events();
    const auto apply = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) {
        if (events[i].name != "job") continue;
        auto v = util::json::parse(events[i].payload).value();
        out[v["id"].get<std::string>()] = v["title"].get<std::string>();
      }
    };
    apply(0, before_answer);
    for (const auto& p : list.jobs)
      out[p->id] = p->title;
    apply(before_answer, events.size());
    return out;
  };
  EXPECT_EQ(shown()[a], "a later");
  e->emit_job(b_older);
  EXPECT_EQ(shown()[b], "b two");
  e->emit_job(b_newer);
  EXPECT_EQ(shown()[b], "b two");
}

// The list's text is written at start, before the page asks; the first ask
// takes it only if no record changed in between, and a later ask writes its
// own (a long list's text is not kept).
TEST_F(EngineTest, TheListWrittenAtStartGoesOnlyToAFirstAskThatFindsItUnchanged) {
  const std::string saved = R"([{"id":"a","status":"done","title":"A"},)"
                            R"({"id":"b","status":"error","title":"B"}])";
  for (const bool change : {false, true}) {
    SCOPED_TRACE(change ? "changed before the ask" : "unchanged");
    sb.write("data/jobs.json", saved);
    auto e = make();
    if (change) {
      e->change_job("b", [](Job& j) { j.title = "B later"; });
    }
    auto first = e->list_for_page();
    EXPECT_EQ(first.written.empty(), change);
    if (!change) {
      EXPECT_EQ(first.written, snapshot_to_json(first.jobs));
    }
    EXPECT_EQ(first.jobs.at(1)->title, change ? "B later" : "B");
    EXPECT_TRUE(e->list_for_page().written.empty());
  }
}

TEST_F(EngineTest, SaveDropsCookieFileAndWritesTheList) {
  sb.write("data/jobs.json", "[{\"id\":\"a1\",\"cookieFile\":\"/x/cookies.txt\"}]");
  auto e = make();
  EXPECT_EQ(e->jobs().at(0).cookieFile, "/x/cookies.txt");
  e->flush_jobs();
  std::string text = testsupport::read_all(data / "jobs.json");
  EXPECT_EQ(text.find("cookieFile"), std::string::npos);
  EXPECT_EQ(text, engine::jobs_to_json(e->jobs()));
}

TEST_F(EngineTest, IdsAndCookieReferencesShareOneCounter) {
  clock_ms = 0x18c2f3a4b5c;
  auto e = make();
  std::string first = e->new_job_id();
  EXPECT_EQ(first, "18c2f3a4b5c000");
  EXPECT_EQ(e->new_job_id(), "18c2f3a4b5c001");
  EXPECT_EQ(e->store_cookies("t"), "c18c2f3a4b5c002");
  for (int i = 3; i < 4096; ++i)
    (void)e->new_job_id();
  EXPECT_EQ(e->new_job_id(), first);  // the 4,097th value wraps to 000
  clock_ms = 0x1;
  EXPECT_EQ(e->new_job_id(), "1001");
}

TEST_F(EngineTest, CookieStoreEmptiesPastFifty) {
  auto e = make();
  std::vector<std::string> refs;
  for (int i = 0; i < 51; ++i)
    refs.push_back(e->store_cookies("text" + std::to_string(i)));
  EXPECT_EQ(e->cookie_lookup(refs[0]), "text0");
  EXPECT_EQ(e->cookie_lookup(refs[50]), "text50");  // lookups do not consume
  std::string last = e->store_cookies("newest");
  EXPECT_EQ(e->cookie_lookup(last), "newest");
  EXPECT_FALSE(e->cookie_lookup(refs[50]));
  EXPECT_FALSE(e->cookie_lookup(std::nullopt));
}

TEST_F(EngineTest, CookieStoreIsBoundedInBytes) {
  auto e = make();
  // A text over the cap keeps its whole lines up to the cap.
  const std::string line(1000, 'x');
  std::string big;
  while (big.size() <= engine::kCookieTextMax)
    big += line + "\n";
  const std::string cut = e->cookie_lookup(e->store_cookies(big)).value();
  EXPECT_LE(cut.size(), engine::kCookieTextMax);
  EXPECT_GT(cut.size(), engine::kCookieTextMax - line.size() - 1);
  EXPECT_TRUE(cut.ends_with("x\n"));
  EXPECT_EQ(e->cookie_lookup(e->store_cookies(std::string(engine::kCookieTextMax + 1, 'y'))), "");

  // Full-size texts: the oldest go first once the total would pass the cap.
  std::vector<std::string> refs;
  for (int i = 0; i < 20; ++i)
    refs.push_back(
        e->store_cookies(std::string(engine::kCookieTextMax, static_cast<char>('a' + i))));
  const std::size_t kept = engine::kCookieStoreMax / engine::kCookieTextMax;
  std::size_t total = 0;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    auto text = e->cookie_lookup(refs[i]);
    EXPECT_EQ(text.has_value(), i >= refs.size() - kept) << i;
    if (text) total += text->size();
  }
  EXPECT_LE(total, engine::kCookieStoreMax);
  // A small text after them still fits, by dropping the oldest kept one.
  EXPECT_EQ(e->cookie_lookup(e->store_cookies("small")), "small");
  EXPECT_FALSE(e->cookie_lookup(refs[refs.size() - kept]));
  EXPECT_TRUE(e->cookie_lookup(refs.back()));
}

TEST_F(EngineTest, SetSettingsSanitizesKeepsFolderAndSaves) {
  engine::Settings s;
  s.downloadDir = "/first";
  auto e = make(s);
  engine::Settings next;
  next.downloadDir = "  ";
  next.maxConcurrent = 0;
  next.afterDone = "Sleep";
  auto stored = e->set_settings(next);
  EXPECT_EQ(stored.downloadDir, "/first");
  EXPECT_EQ(stored.maxConcurrent, 1u);
  EXPECT_EQ(stored.afterDone, "");
  EXPECT_EQ(e->settings(), stored);
  EXPECT_EQ(engine::Settings::load(data / "settings.json", "/other"), stored);
}

TEST_F(EngineTest, NotifyOnlyWithoutFocus) {
  auto e = make();
  shell->set_focused(true);
  e->notify_user("T", "B");
  EXPECT_TRUE(shell->notifications().empty());
  shell->set_focused(std::nullopt);
  e->notify_user("T", "B");
  shell->set_focused(false);
  e->notify_user("T2", "B2");
  ASSERT_EQ(shell->notifications().size(), 2u);
  EXPECT_EQ(shell->notifications()[1].first, "T2");
}

TEST_F(EngineTest, TaskbarProgressIsTheCutMean) {
  sb.write("data/jobs.json", "[]");
  auto e = make();
  engine::StateAccess::with_state(*e, [](engine::State& s) {
    Job a, b, c;
    a.id = "a";
    a.status = Status::running;
    a.progress = 30;
    b.id = "b";
    b.status = Status::processing;
    b.progress = 61;
    c.id = "c";
    c.status = Status::paused;
    c.progress = 99;
    s.jobs = {a, b, c};
  });
  e->taskbar_progress();
  engine::StateAccess::with_state(*e, [](engine::State& s) { s.jobs.edit(0).progress = 250; });
  e->taskbar_progress();
  engine::StateAccess::with_state(
      *e, [](engine::State& s) { s.jobs.resize(1), s.jobs.edit(0).status = Status::done; });
  e->taskbar_progress();
  auto p = shell->progress();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0], 45);
  EXPECT_EQ(p[1], 100);
  EXPECT_EQ(p[2], std::nullopt);
}

TEST_F(EngineTest, ToolsReadyFollowsTheYtdlpFile) {
  auto e = make();
  EXPECT_FALSE(e->tools_ready());
  sb.write("data/bin/yt-dlp", "");
  EXPECT_TRUE(e->tools_ready());
}

TEST_F(EngineTest, EventPayloadsAreExact) {
  auto e = make_running();
  std::string id = add_one(*e);
  auto ev = shell->events_named("job");
  ASSERT_GE(ev.size(), 1u);
  Job stored = e->job(id).value();
  auto parsed = util::json::parse(ev[0].payload);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->size(), 32u);
  EXPECT_FALSE(parsed->contains("cookieFile"));
  EXPECT_EQ((*parsed)["id"], id);
  EXPECT_EQ((*parsed)["status"], "queued");
  gate.finish(id);
  ASSERT_TRUE(wait_status(*e, id, Status::done));
  e->remove(id, false);
  auto removed = shell->events_named("job-removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].payload, "\"" + id + "\"");
}

}  // namespace enginetest
