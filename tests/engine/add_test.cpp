/*
 * Checks what adding downloads to the engine leaves behind. A batch of link requests goes into
 * add(), and the tests compare the job records that come out with the events held by the recording
 * shell and with the files on disk. jobs.json is read after flush_jobs(), so a save still pending
 * cannot spoil the comparison. The last test needs no engine: it covers the JSON reader that
 * builds such requests.
 */
#include <sys/stat.h>

#include "fixture.h"

namespace enginetest {

// A batch is all or nothing: the good links on either side of the ftp one leave no job, no event
// and no list file.
TEST_F(EngineTest, BadLinkInTheMiddleAddsNothing) {
  auto e = make_running();
  // The cookie text goes on the record before the bad link, so the refusal has something on disk
  // to undo.
  std::string ref = e->store_cookies("# Netscape HTTP Cookie File\n");
  auto first = link("https://example.com/a");
  first.cookieRef = ref;
  auto r = e->add({first, link("ftp://example.com/b"), link("https://example.com/c")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not a web link: ftp://example.com/b");
  EXPECT_TRUE(e->jobs().empty());
  EXPECT_TRUE(shell->events().empty());
  EXPECT_FALSE(fs::exists(data / "jobs.json"));
  // The first record's cookie file was written and is gone again.
  EXPECT_FALSE(fs::exists(sb.path("dl/.zorv-temp")));

  // The message quotes the link exactly as given, blanks included, which is why two spaces follow
  // the colon.
  auto untrimmed = e->add({link(" not a link ")});
  ASSERT_FALSE(untrimmed.ok());
  EXPECT_EQ(untrimmed.error(), "Not a web link:  not a link ");
}

// An empty batch is a success, not an error. It returns no ids and sends no event, yet the list is
// still saved: the file holds "[]" rather than being absent.
TEST_F(EngineTest, EmptyAddStillSavesAndSchedules) {
  auto e = make_running();
  auto r = e->add({});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(shell->events_named("job").empty());
  e->flush_jobs();
  EXPECT_EQ(testsupport::read_all(data / "jobs.json"), "[]");
}

TEST_F(EngineTest, AddFillsTheRecord) {
  engine::Settings s;
  s.downloadDir = "/Users/a/Movies/Clips";
  s.autoFolders = true;
  s.maxConcurrent = 1;
  auto e = make(s);  // no runner: jobs stay queued
  // The blanks around this link show two treatments: the stored url is trimmed, while the title
  // that falls back to the link keeps it as typed.
  auto base = link("  https://example.com/v  ");
  // A kind of "playlist" is not kept; the record comes out as "video".
  base.kind = "playlist";
  base.title = "  ";
  base.duration = 12.5;
  base.subs = true;
  auto same = link("https://example.com/2");
  // Differs from downloadDir in letter case and by a trailing slash, and still counts as the same
  // folder. Only the comparison is lenient: the record keeps this spelling.
  same.dir = "/users/a/movies/clips/";
  same.title = " Mine ";
  auto other = link("https://example.com/3");
  other.dir = "/tmp/other";
  // The records of one add share their creation time however slow the add,
  // so the list keeps them in the order they were given.
  clock_tick = 7;
  auto r = e->add({base, same, other});
  clock_tick = 0;
  ASSERT_TRUE(r.ok()) << r.error();
  auto jobs = e->jobs();
  ASSERT_EQ(jobs.size(), 3u);
  for (const auto& j : jobs)
    EXPECT_EQ(j.created, jobs[0].created) << j.id;
  EXPECT_EQ(jobs[0].url, "https://example.com/v");
  // A title of nothing but blanks counts as no title. A title with text, such as " Mine ", is
  // stored untrimmed.
  EXPECT_EQ(jobs[0].title, "  https://example.com/v  ");
  EXPECT_EQ(jobs[0].kind, "video");
  EXPECT_EQ(jobs[0].dir, "/Users/a/Movies/Clips");
  EXPECT_EQ(jobs[0].duration, 12.5);
  EXPECT_TRUE(jobs[0].subs);
  EXPECT_EQ(jobs[0].eta, -1);
  EXPECT_EQ(jobs[0].status, Status::queued);
  EXPECT_TRUE(jobs[0].autoDir);
  EXPECT_EQ(jobs[1].title, " Mine ");
  EXPECT_EQ(jobs[1].dir, "/users/a/movies/clips/");
  EXPECT_TRUE(jobs[1].autoDir);
  // /tmp/other is not the download folder, so autoDir stays off even though autoFolders is on in
  // the settings.
  EXPECT_FALSE(jobs[2].autoDir);
  // One event for the three records, in order.
  auto sent = shell->events_named("jobs");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, "[" + engine::job_to_json(jobs[0]) + "," +
                                 engine::job_to_json(jobs[1]) + "," + engine::job_to_json(jobs[2]) +
                                 "]");
  EXPECT_TRUE(shell->events_named("job").empty());
  e->flush_jobs();
  EXPECT_EQ(testsupport::read_all(data / "jobs.json"), engine::jobs_to_json(jobs));
}

// A torrent without a title takes it from the link's dn parameter, decoded, and falls back to
// "Torrent".
TEST_F(EngineTest, TorrentTitles) {
  auto e = make();
  auto torrent = [](std::string url, std::optional<std::string> title = std::nullopt) {
    NewJob n = link(std::move(url));
    n.kind = "torrent";
    n.title = std::move(title);
    return n;
  };
  // The upper-case scheme is accepted, and "My+File" becomes "My File". A given title wins over
  // dn. "dn=%20" decodes to a blank and so counts as no name. The last entry shows that dn is also
  // read from a web link to a torrent.
  auto r = e->add({torrent("MAGNET:?xt=urn:btih:abc&dn=My+File"),
                   torrent("magnet:?xt=urn:btih:abc&dn=My+File", "Own"),
                   torrent("magnet:?xt=urn:btih:abc"), torrent("magnet:?dn=%20&x=1"),
                   torrent("https://example.com/a.torrent?dn=Web%20Name")});
  ASSERT_TRUE(r.ok()) << r.error();
  auto jobs = e->jobs();
  EXPECT_EQ(jobs[0].title, "My File");
  EXPECT_EQ(jobs[0].kind, "torrent");
  EXPECT_EQ(jobs[1].title, "Own");
  EXPECT_EQ(jobs[2].title, "Torrent");
  EXPECT_EQ(jobs[3].title, "Torrent");
  EXPECT_EQ(jobs[4].title, "Web Name");

  // The kind is compared with case: the same magnet link passes as "torrent" above but is refused
  // under "Torrent".
  NewJob capital = torrent("magnet:?xt=urn:btih:abc");
  capital.kind = "Torrent";
  EXPECT_FALSE(e->add({capital}).ok());
}

// A start time close to now is treated as now: 20 seconds ahead is queued with startAt cleared to
// 0, while 40 seconds ahead is scheduled and keeps its time. A time in the past, even a negative
// one, is queued.
TEST_F(EngineTest, StartTimesQueueOrSchedule) {
  auto e = make();
  auto soon = link("https://example.com/a");
  soon.startAt = clock_ms + 20'000;
  auto later = link("https://example.com/b");
  later.startAt = clock_ms + 40'000;
  auto past = link("https://example.com/c");
  past.startAt = -5;
  ASSERT_TRUE(e->add({soon, later, past}).ok());
  auto jobs = e->jobs();
  EXPECT_EQ(jobs[0].status, Status::queued);
  EXPECT_EQ(jobs[0].startAt, 0);
  EXPECT_EQ(jobs[1].status, Status::scheduled);
  EXPECT_EQ(jobs[1].startAt, clock_ms + 40'000);
  EXPECT_EQ(jobs[2].status, Status::queued);
}

// An infoRef must be a plain file name that exists in data/info. One that does not qualify never
// fails the add; the job just gets an empty infoFile.
TEST_F(EngineTest, InfoRefTable) {
  sb.write("data/info/abc123.json", "{}");
  sb.write("data/info/.json", "{}");
  // This file exists, so its refusal below comes from the hyphen in the name and not from a
  // missing file.
  sb.write("data/info/ab-c.json", "{}");
  std::string long_stem(59, 'a');  // 64 bytes with ".json"
  sb.write("data/info/" + long_stem + ".json", "{}");
  // 58 letters and ".json" make 63 bytes, the longest name accepted here; one letter more is
  // refused although that file exists too.
  std::string max_stem(58, 'b');
  sb.write("data/info/" + max_stem + ".json", "{}");
  auto e = make();
  struct Case {
    std::string ref;
    bool set;
  };
  std::vector<Case> cases = {
      {"abc123.json", true},          {".json", true},
      {max_stem + ".json", true},     {"ab-c.json", false},
      {"../info/abc123.json", false}, {"missing.json", false},
      {long_stem + ".json", false},   {"abc123.JSON", false},
  };
  for (const auto& c : cases) {
    auto n = link("https://example.com/x");
    n.infoRef = c.ref;
    auto r = e->add({n});
    ASSERT_TRUE(r.ok());
    Job j = e->job(r->at(0)).value();
    if (c.set)
      EXPECT_EQ(j.infoFile, (data / "info" / c.ref).string()) << c.ref;
    else
      EXPECT_EQ(j.infoFile, "") << c.ref;
  }
}

// A section that cannot be used is dropped to an empty string, and the add still succeeds.
// "0-0.2000001" would be stored as 0.000-0.200, which is too short, while "0-0.2005" rounds up to
// 0.201 and survives.
TEST_F(EngineTest, SectionsAreStoredWithThreeDecimals) {
  auto e = make();
  std::vector<std::pair<std::string, std::string>> cases = {
      {"10-20", "10.000-20.000"},
      {"12.5 - 30", "12.500-30.000"},
      {"20-10", ""},
      {"abc", ""},
      // Its stored form would no longer be a section: the run would take the
      // whole media under a section's name.
      {"0-0.2000001", ""},
      {"0-0.2005", "0.000-0.201"}};
  for (const auto& [in, want] : cases) {
    auto n = link("https://example.com/x");
    n.section = in;
    auto r = e->add({n});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(e->job(r->at(0))->section, want) << in;
  }
}

// The stored cookie text is written to a file in the job's own temporary folder, and both are
// closed to other users. An unknown reference is not an error; that job simply has no cookie file.
TEST_F(EngineTest, CookieFileIsPrivate) {
  auto e = make();
  std::string ref = e->store_cookies("cookie text");
  auto n = link("https://example.com/x");
  n.cookieRef = ref;
  auto unknown = link("https://example.com/y");
  unknown.cookieRef = "c-none";
  auto r = e->add({n, unknown});
  ASSERT_TRUE(r.ok());
  Job j = e->job(r->at(0)).value();
  fs::path file = sb.path("dl/.zorv-temp") / j.id / "cookies.txt";
  EXPECT_EQ(j.cookieFile, file.string());
  EXPECT_EQ(testsupport::read_all(file), "cookie text");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask strips the file type bits from st_mode, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(e->job(r->at(1))->cookieFile, "");
  EXPECT_EQ(e->cookie_lookup(ref), "cookie text");  // still stored
  // Never written to the list file or the events.
  e->flush_jobs();
  EXPECT_EQ(testsupport::read_all(data / "jobs.json").find("cookies.txt"), std::string::npos);
}

// The reader takes a record either as an object with named fields or as an array of values in a
// fixed order.
TEST(NewJobReader, FormsAndErrors) {
  using util::json::parse;
  // The unknown field "extra" is ignored, and a null title reads as no title. The second record
  // has 13 values, the shortest array accepted, since cookieRef is the 13th.
  auto ok = engine::read_new_jobs(*parse(
      R"([{"url":"u","kind":"audio","quality":"best","format":"mp3","title":null,"subs":true,
          "startAt":-3,"duration":2,"extra":{"x":1}},
         ["u2","t",null,null,null,"video","720","mp4",false,null,null,null,null]])"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->at(0).kind, "audio");
  EXPECT_FALSE(ok->at(0).title);
  EXPECT_TRUE(ok->at(0).subs);
  // The reader passes a negative start time through unchanged; treating it as past is left to
  // add().
  EXPECT_EQ(ok->at(0).startAt, -3);
  EXPECT_EQ(ok->at(0).duration, 2.0);
  EXPECT_EQ(ok->at(1).title, "t");
  EXPECT_EQ(ok->at(1).quality, "720");

  struct Case {
    const char* text;
    const char* error;
  };
  // Null is refused for subs and url, though title may be null. The array of 12 values stops just
  // before cookieRef, and the one of 18 is one over the limit. In the last row a good first record
  // does not rescue the list from the bad second one.
  std::vector<Case> bad = {
      {R"([{"kind":"video","quality":"","format":""}])", "missing field `url`"},
      {R"([{"url":"u","quality":"","format":""}])", "missing field `kind`"},
      {R"([{"url":"u","kind":"v","quality":"","format":"","subs":null}])",
       "invalid type for `subs`: expected a boolean"},
      {R"([{"url":null,"kind":"v","quality":"","format":""}])",
       "invalid type for `url`: expected a string"},
      {R"([{"url":"u","kind":"v","quality":"","format":"","startAt":1.5}])",
       "invalid type for `startAt`: expected an integer"},
      {R"([["u","t",null,null,null,"video","720","mp4",false,null,null,null]])",
       "missing field `cookieRef`"},
      {R"([["u",null,null,null,null,"video","720","mp4",false,null,null,null,null,null,null,null,
            null,null]])",
       "invalid length 18, expected at most 17 values"},
      {R"([{"url":"u","kind":"v","quality":"","format":""}, 5])",
       "invalid type: expected a download record"},
  };
  for (const auto& c : bad) {
    auto r = engine::read_new_jobs(*parse(c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace enginetest
