/*
 * Covers how a browser is named, remembered, found and started. Names and user agents map to short
 * ids, and a registry keeps the time of the last contact for each id in memory, with a JSON file
 * behind it. The list joins the executables found in the search folders with those times, and an
 * entry of the list is what gets launched. Tests of the registry set the clock by hand, and fake
 * executables in a sandbox stand for the browsers.
 */
#include "browsers/browsers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/browsers.h"
#include "support/fake_tool.h"
#include "support/sandbox.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
namespace json = util::json;
using testsupport::Sandbox;

// In milliseconds, the unit of the registry's clock.
constexpr std::int64_t kMinute = 60'000;

TEST(BrowserIds, FromNameTakesTheFirstMatchingRule) {
  // Case is ignored, and the order of the rules decides, not the position in the text:
  // "Chrome/120.0 OPR/106.0 Opera" gives opera although Chrome comes first. "Opera GX" likewise
  // has to be tried before "Opera". Text that matches nothing, even empty text, gives chromium.
  const std::pair<const char*, const char*> cases[] = {
      {"Microsoft Edge", "edge"},
      {"Opera GX", "operagx"},
      {"OPERA", "opera"},
      {"Brave Browser", "brave"},
      {"Vivaldi", "vivaldi"},
      {"Google Chrome", "chrome"},
      {"Firefox", "chromium"},
      {"", "chromium"},
      {"Mozilla/5.0 Chrome/120.0 OPR/106.0 Opera", "opera"},
      {"Mozilla/5.0 Chrome/120.0 Safari/537.36 Edge/120", "edge"},
      // Edge's user agent names it only as "Edg".
      {"Mozilla/5.0 Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0", "chrome"},
  };
  for (const auto& [text, id] : cases)
    EXPECT_EQ(browsers::id_from_name(text), id) << text;
}

TEST(BrowserIds, DisplayNameOfTableIdsOnly) {
  EXPECT_EQ(browsers::display_name("operagx"), "Opera GX");
  EXPECT_EQ(browsers::display_name("chrome"), "Google Chrome");
  // chromium is the fallback id and has no name of its own. Ids, unlike names, are matched with
  // their case.
  EXPECT_EQ(browsers::display_name("chromium"), "your browser");
  EXPECT_EQ(browsers::display_name("Chrome"), "your browser");
}

// A registry over a controllable clock.
struct SeenFixture {
  Sandbox box;
  std::int64_t now = 1'700'000'000'000;
  // The clock reads `now` through `this`, so a test moves time by changing the field, and the
  // fixture must outlive the registry.
  std::shared_ptr<browsers::Seen> load() {
    return browsers::Seen::load(box.path("extensions.json"), [this] { return now; });
  }
  // Gives nullopt both for an absent file and for one that does not parse.
  std::optional<json::Value> file() {
    if (!fs::exists(box.path("extensions.json"))) return std::nullopt;
    auto v = json::parse(box.read("extensions.json"));
    if (!v) return std::nullopt;
    return *v;
  }
};

TEST(Seen, AnnouncesFirstContactAndAfterTenMinutesOfSilence) {
  SeenFixture f;
  auto seen = f.load();
  EXPECT_TRUE(seen->touch("chrome"));
  EXPECT_EQ(f.box.read("extensions.json"), "{\"chrome\":" + std::to_string(f.now) + "}");
  const auto first_write = f.now;

  f.now += 5 * kMinute;
  EXPECT_FALSE(seen->touch("chrome"));
  EXPECT_EQ(seen->last_seen("chrome"), f.now);  // in memory at once
  f.now += 8 * kMinute;                         // 13 minutes after the write
  EXPECT_FALSE(seen->touch("chrome"));          // measured to the last contact
  // A contact that is not announced is not written, so the file still holds the first time
  // although memory is 13 minutes ahead.
  EXPECT_EQ((*f.file())["chrome"], first_write);

  f.now += 10 * kMinute;  // exactly ten minutes: not more than ten
  EXPECT_FALSE(seen->touch("chrome"));
  // One millisecond past the limit is enough.
  f.now += 10 * kMinute + 1;
  EXPECT_TRUE(seen->touch("chrome"));
  EXPECT_EQ((*f.file())["chrome"], f.now);

  // Another browser has its own gap; the file holds both.
  EXPECT_TRUE(seen->touch("chromium"));
  EXPECT_EQ(f.file()->size(), 2u);
}

TEST(Seen, ClockGoingBackwardsAnnouncesNothing) {
  SeenFixture f;
  auto seen = f.load();
  EXPECT_TRUE(seen->touch("edge"));
  f.now -= 60 * kMinute;
  // The gap is negative here, so it is not over ten minutes, yet last_seen() follows the clock
  // back.
  EXPECT_FALSE(seen->touch("edge"));
  EXPECT_EQ(seen->last_seen("edge"), f.now);
}

TEST(Seen, LoadKeepsValidFileAndIgnoresDamagedOnes) {
  {
    SeenFixture f;
    f.box.write("extensions.json", "{\"brave\":123,\"chromium\":-5}");
    auto seen = f.load();
    EXPECT_EQ(seen->last_seen("brave"), 123);
    EXPECT_EQ(seen->last_seen("chromium"), -5);
    // Zero stands for a browser that was never seen.
    EXPECT_EQ(seen->last_seen("edge"), 0);
    // Not announced: the file's contact is recent.
    f.now = 123 + 5 * kMinute;
    EXPECT_FALSE(seen->touch("brave"));
  }
  // One bad entry voids the whole file: the fourth text has a valid brave entry, which still must
  // read as 0. Text, fractions and repeated keys are refused.
  for (const char* bad : {"", "null", "[]", "{\"brave\":123,\"edge\":\"1\"}", "{\"a\":1.5}",
                          "{\"a\":1,\"a\":2}", "not json"}) {
    SeenFixture f;
    f.box.write("extensions.json", bad);
    auto seen = f.load();
    EXPECT_EQ(seen->last_seen("brave"), 0) << bad;
    // The next announced contact replaces the damaged file.
    EXPECT_TRUE(seen->touch("vivaldi")) << bad;
    EXPECT_EQ(f.box.read("extensions.json"), "{\"vivaldi\":" + std::to_string(f.now) + "}");
  }
}

TEST(Seen, UnwritableFileKeepsMemoryCorrect) {
  SeenFixture f;
  // The parent folder does not exist, so the write fails; the contact is announced and remembered
  // all the same.
  auto seen =
      browsers::Seen::load(f.box.path("missing/dir/extensions.json"), [&f] { return f.now; });
  EXPECT_TRUE(seen->touch("opera"));
  EXPECT_EQ(seen->last_seen("opera"), f.now);
}

// Fake browser executables in a system and a user folder.
struct Installed {
  Sandbox box;
  // The folders are built from `box`, which therefore has to be declared before them.
  fs::path system = box.path("usr/bin");
  fs::path user = box.path("home/.local/bin");
  // The order matters: an executable in an earlier folder is preferred.
  std::vector<fs::path> dirs() const { return {system, user}; }
  fs::path add(const fs::path& dir, const std::string& name) {
    return testsupport::install_fake_tool(dir, name, "out started\n");
  }
};

TEST(BrowserList, FindsInstalledBrowsersInTableOrderWithLastSeen) {
  Installed in;
  in.add(in.system, "vivaldi");
  in.add(in.user, "google-chrome");  // only in the user's folder
  in.add(in.system, "opera");        // Opera and Opera GX are two browsers
  in.add(in.user, "opera-gx");
  in.add(in.system, "microsoft-edge-stable");
  in.add(in.user, "microsoft-edge");  // the system folder wins
  in.add(in.system, "chromium");      // not in the table

  auto seen = browsers::Seen::load(in.box.path("extensions.json"), [] { return 5'000'000; });
  seen->touch("opera");
  auto list = browsers::list(*seen, in.dirs());

  std::vector<std::string> ids;
  for (const auto& b : list)
    ids.push_back(b.id);
  // The order is that of the built-in table, neither alphabetical nor by folder.
  EXPECT_EQ(ids, (std::vector<std::string>{"chrome", "edge", "operagx", "opera", "vivaldi"}));
  EXPECT_EQ(list[0].path, (in.user / "google-chrome").string());
  EXPECT_EQ(list[1].path, (in.system / "microsoft-edge-stable").string());
  EXPECT_EQ(list[1].name, "Microsoft Edge");
  EXPECT_EQ(list[3].lastSeen, 5'000'000);
  EXPECT_EQ(list[0].lastSeen, 0);

  json::Writer w;
  browsers::write_browser(w, list[4]);
  // Compared as text because the writer emits the keys in a fixed order, not a sorted one.
  EXPECT_EQ(w.str(), "{\"id\":\"vivaldi\",\"name\":\"Vivaldi\",\"path\":\"" +
                         (in.system / "vivaldi").string() +
                         "\",\"extUrl\":\"vivaldi://extensions/\",\"lastSeen\":0}");
}

TEST(BrowserList, DefaultSearchFoldersFollowHome) {
  Sandbox box(true);
  auto dirs = platform::browser_search_dirs();
  ASSERT_GE(dirs.size(), 2u);
  EXPECT_EQ(dirs.front(), fs::path("/usr/bin"));
  // One more folder follows the user's own, hence the second from the end.
  EXPECT_EQ(dirs[dirs.size() - 2], box.path("home/.local/bin"));
  // Removing HOME after the first call also shows that the earlier folders were not cached.
  testsupport::EnvVar no_home("HOME", std::nullopt);
  for (const auto& d : platform::browser_search_dirs())
    EXPECT_EQ(d.string().find(box.root().string()), std::string::npos) << d;
}

TEST(BrowserLaunch, OpensANewWindowAndReapsTheProcess) {
  Installed in;
  const fs::path pidfile = in.box.path("brave.pid");
  // The pidfile line has the fake tool record its process id, which is needed below.
  testsupport::install_fake_tool(in.system, "brave-browser", "pidfile " + pidfile.string() + "\n");
  auto seen = browsers::Seen::load(in.box.path("extensions.json"));
  auto list = browsers::list(*seen, in.dirs());
  ASSERT_EQ(list.size(), 1u);
  ASSERT_TRUE(browsers::open_new_window(list[0]).ok());
  // Starting does not wait for the browser to run, so the test polls for its record.
  ASSERT_TRUE(testsupport::wait_for(
      [&] { return testsupport::fake_tool_runs(in.system, "brave-browser").size() == 1; }));
  EXPECT_EQ(testsupport::fake_tool_runs(in.system, "brave-browser")[0],
            std::vector<std::string>{"--new-window"});
  // Reaped: no zombie is left under its id.
  ASSERT_TRUE(testsupport::wait_for([&] { return fs::exists(pidfile); }));
  // A process that ended but was not waited for keeps its /proc entry, so the entry going away
  // proves the reaping.
  const std::string proc = "/proc/" + testsupport::read_all(pidfile);
  EXPECT_TRUE(testsupport::wait_for([&] { return !fs::exists(proc); }));
}

TEST(BrowserLaunch, MissingExecutableGivesTheSystemText) {
  // Built by hand, with a path that does not exist, to make the start itself fail.
  browsers::Browser b{"chrome", "Google Chrome", "/nonexistent/google-chrome", "", 0};
  auto r = browsers::open_new_window(b);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory");
}

}  // namespace
