/*
 * Checks how the tools folder is looked up, recorded and tidied, using files written by hand into
 * a sandbox. ToolsDir lays out bin and tools.json, then the tests call the lookup functions or
 * Tools and examine paths, the registry map or the disk. The tool files hold dummy text, so their
 * presence decides, not what a program reports. An invalid registry counts as empty, and path
 * lookup and later writes build on that.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "support/sandbox.h"
#include "tools/tools.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Sandbox;

struct ToolsDir {
  Sandbox box;
  fs::path bin = box.path("bin");
  // Built before the constructor body creates bin, which works because constructing Tools leaves
  // the disk alone.
  tools::Tools tools{bin, "ZORV-Video-Downloader/1.0.0"};

  ToolsDir() { fs::create_directories(bin); }
  void touch(const std::string& rel, const std::string& content = "x") {
    box.write("bin/" + rel, content);
  }
  void registry(const std::string& json) { box.write("bin/tools.json", json); }
};

TEST(Registry, LocationsFollowTheRegistry) {
  struct Case {
    const char* what;
    const char* registry;  // nullptr: no tools.json
    std::vector<std::string> files;
    const char* expect;
  };
  // Expected paths are relative to bin. When the recorded folder is gone, the answer is bin/yt-dlp
  // even if that file is absent too, as in the fourth case, where only run.py exists. In the last
  // case the number under x voids the whole registry, so the recorded folder is ignored although
  // it is there.
  const Case cases[] = {
      {"no registry", nullptr, {"yt-dlp"}, "yt-dlp"},
      {"folder and main present",
       R"({"yt-dlp.dir":"yt-dlp-1","yt-dlp.main":"run.py"})",
       {"yt-dlp-1/run.py"},
       "yt-dlp-1/run.py"},
      {"folder without main uses the exe name",
       R"({"yt-dlp.dir":"yt-dlp-1"})",
       {"yt-dlp-1/yt-dlp"},
       "yt-dlp-1/yt-dlp"},
      {"recorded folder removed: bin/yt-dlp, not bin/<main>",
       R"({"yt-dlp.dir":"yt-dlp-1","yt-dlp.main":"run.py"})",
       {"run.py"},
       "yt-dlp"},
      {"main without folder is ignored", R"({"yt-dlp.main":"run.py"})", {"run.py"}, "yt-dlp"},
      {"a number value empties the registry",
       R"({"yt-dlp.dir":"yt-dlp-1","x":1})",
       {"yt-dlp-1/yt-dlp"},
       "yt-dlp"},
  };
  for (const auto& c : cases) {
    ToolsDir t;
    if (c.registry) t.registry(c.registry);
    for (const auto& f : c.files)
      t.touch(f);
    EXPECT_EQ(tools::ytdlp_path(t.bin), t.bin / c.expect) << c.what;
  }
}

TEST(Registry, InvalidRegistryReadsEmpty) {
  // A number, a top-level array, cut-off text, a repeated key and a null value: each makes the
  // registry read as empty.
  for (const char* text :
       {R"({"a":1})", R"(["a"])", "{", R"({"a":"1","a":"2"})", R"({"a":null})"}) {
    ToolsDir t;
    t.registry(text);
    EXPECT_TRUE(t.tools.installed().empty()) << text;
  }
  // Without this valid file, an installed() that always returned nothing would pass the loop
  // above.
  ToolsDir t;
  t.registry(R"({"yt-dlp":"2024.01.01","ffmpeg":"6.0"})");
  EXPECT_EQ(t.tools.installed(), (tools::Registry{{"ffmpeg", "6.0"}, {"yt-dlp", "2024.01.01"}}));
}

TEST(Registry, JsRuntimePrefersDeno) {
  ToolsDir t;
  EXPECT_FALSE(tools::find_js_runtime(t.bin));
  t.touch("qjs");
  auto q = tools::find_js_runtime(t.bin);
  ASSERT_TRUE(q);
  // The runtime is reported as quickjs although its file is called qjs.
  EXPECT_EQ(q->first, "quickjs");
  EXPECT_EQ(q->second, t.bin / "qjs");
  // qjs stays in place, so the next lookup shows an order of preference, not just presence.
  t.touch("deno");
  auto d = tools::find_js_runtime(t.bin);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, "deno");
  EXPECT_EQ(d->second, t.bin / "deno");
  EXPECT_EQ(tools::exe_name("ffmpeg"), "ffmpeg");
}

TEST(Registry, ReadyNeedsEveryToolButAria2) {
  ToolsDir t;
  t.touch("ffmpeg");
  t.touch("ffprobe");
  t.touch("yt-dlp");
  EXPECT_FALSE(t.tools.ready()) << "no JavaScript runtime";
  t.touch("qjs");
  EXPECT_TRUE(t.tools.ready()) << "without tools.json, bin/yt-dlp counts";
  fs::remove(t.bin / "ffprobe");
  EXPECT_FALSE(t.tools.ready());
  t.touch("ffprobe");
  // A dangling symbolic link does not count: metadata is read through it.
  fs::remove(t.bin / "ffmpeg");
  fs::create_symlink(t.bin / "nowhere", t.bin / "ffmpeg");
  EXPECT_FALSE(t.tools.ready());
}

TEST(Registry, SetInstalledReplacesAnInvalidFileAndWritesPretty) {
  ToolsDir t;
  // Text that does not parse counts as empty, so the first write starts over with ffmpeg alone.
  // Later writes keep the keys already there.
  t.registry("not json");
  t.tools.set_installed("ffmpeg", "6.1");
  EXPECT_EQ(t.box.read("bin/tools.json"), "{\n  \"ffmpeg\": \"6.1\"\n}");
  t.tools.set_installed("deno", "2.0");
  t.tools.set_installed("ffmpeg", "7.0");
  EXPECT_EQ(t.tools.installed(), (tools::Registry{{"deno", "2.0"}, {"ffmpeg", "7.0"}}));
  EXPECT_FALSE(fs::exists(t.bin / "tools.json.tmp"));
}

TEST(Registry, ConcurrentSetInstalledLosesNoKey) {
  ToolsDir t;
  constexpr int kThreads = 8, kKeys = 40;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kKeys; ++k) {
        // A call has to keep all other keys while it changes one, so overlapping calls could
        // overwrite each other's work. The names t0-0 to t7-39 are distinct, so 8 * 40 = 320
        // entries must remain.
        t.tools.set_installed("t" + std::to_string(i) + "-" + std::to_string(k), "v");
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(t.tools.installed().size(), std::size_t{kThreads * kKeys});
}

TEST(Registry, CleanupRemovesLeftoversOnly) {
  ToolsDir t;
  // The recorded yt-dlp-2024.1 stays, while the unrecorded yt-dlp-2023.9 and the .new folder go.
  // other-0 is just as unrecorded, but lacks the yt-dlp prefix.
  t.registry(R"({"yt-dlp":"2024.1","yt-dlp.dir":"yt-dlp-2024.1","other.dir":"other-1"})");
  t.touch("ffmpeg.old-1700000000000", "old");
  t.touch("yt-dlp-2024.1/yt-dlp");
  t.touch("yt-dlp-2023.9/yt-dlp");
  t.touch("yt-dlp-2024.2.new/yt-dlp");
  t.touch("other-1/x");
  t.touch("other-0/x");
  t.touch("dir.old-5/keep");  // a folder: removing it "as a file" fails
  t.touch("ffmpeg");
  t.tools.cleanup_old();
  EXPECT_FALSE(fs::exists(t.bin / "ffmpeg.old-1700000000000"));
  EXPECT_TRUE(fs::exists(t.bin / "yt-dlp-2024.1/yt-dlp"));
  EXPECT_FALSE(fs::exists(t.bin / "yt-dlp-2023.9"));
  EXPECT_FALSE(fs::exists(t.bin / "yt-dlp-2024.2.new"));
  EXPECT_TRUE(fs::exists(t.bin / "other-1/x"));
  EXPECT_TRUE(fs::exists(t.bin / "other-0/x")) << "only yt-dlp folders are cleaned";
  EXPECT_TRUE(fs::exists(t.bin / "dir.old-5/keep"));
  EXPECT_TRUE(fs::exists(t.bin / "ffmpeg"));
  // A missing folder is not an error.
  tools::Tools missing(t.box.path("absent"), "ua");
  missing.cleanup_old();
  EXPECT_FALSE(fs::exists(t.box.path("absent")));
}

TEST(Registry, ConstructionTouchesNothing) {
  Sandbox box;
  tools::Tools t(box.path("bin"), "ua");
  EXPECT_FALSE(fs::exists(box.path("bin")));
  EXPECT_FALSE(t.ready());
  EXPECT_TRUE(t.installed().empty());
  EXPECT_EQ(tools::ytdlp_path(box.path("bin")), box.path("bin") / "yt-dlp");
}

}  // namespace
