// The real program's window, driven through WebKitWebDriver under Xvfb.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "webdriver.h"

namespace {

namespace fs = std::filesystem;
using guitest::Child;
using guitest::Json;
using guitest::WebDriver;

class AppGui : public ::testing::Test {
 protected:
  // The program finds its data folder through XDG_DATA_HOME, which the
  // sandbox set before the driver (and so the program) inherits it.
  fs::path data_dir() const { return box_.path("home/.local/share") / KQZ_APP_ID; }

  void start() {
    wd_.start_session(KQZ_PROGRAM, {});
    // Commands answer once the start-up step has registered the state.
    ASSERT_TRUE(testsupport::wait_for([&] { return invoke("get_state").contains("ok"); },
                                      std::chrono::seconds(30)));
  }

  // {"ok": answer} or {"err": rejection text}
  Json invoke(const std::string& name, const Json& args = Json::object()) {
    return wd_.execute_async(
        "const [name, args, done] = arguments;"
        "window.__KQZ__.invoke(name, args).then(v => done({ok: v}), e => done({err: e}));",
        Json::array({name, args}));
  }

  testsupport::Sandbox box_{true};
  WebDriver wd_;
};

TEST_F(AppGui, PlayFileOpensExactlyThatFileToThePlayer) {
  fs::path video = box_.path("home/Downloads/ZORV Video Downloader/clip one.mp4");
  fs::create_directories(video.parent_path());
  Child ffmpeg({"ffmpeg",    "-v",         "error",       "-y",
                "-f",        "lavfi",      "-i",          "testsrc=size=320x240:rate=25",
                "-f",        "lavfi",      "-i",          "sine=frequency=440",
                "-t",        "1",          "-c:v",        "libx264",
                "-pix_fmt",  "yuv420p",    "-c:a",        "aac",
                "-movflags", "+faststart", video.string()});
  ASSERT_EQ(ffmpeg.wait_exit(60000), 0);
  Json jobs = Json::array({Json{{"id", "finished"},
                                {"status", "done"},
                                {"file", video.string()},
                                {"dir", video.parent_path().string()}}});
  fs::create_directories(data_dir());
  box_.write(fs::relative(data_dir() / "jobs.json", box_.path("")).string(), jobs.dump());

  start();
  // The page's policy keeps fetch away from the player's listener, so the
  // scope is read from outside and the page proves it with a <video>.
  std::string url = wd_.execute("return window.__KQZ__.convertFileSrc(arguments[0])",
                                Json::array({video.string()}));
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  auto path_start = url.find('/', 7);
  httplib::Client client(url.substr(0, path_start));
  auto status = [&](const std::string& target) {
    auto res = client.Get(target);
    return res ? res->status : -1;
  };
  const std::string target = url.substr(path_start);
  const std::string play_script =
      "const [path, done] = arguments; const v = document.createElement('video');"
      "v.muted = true; document.body.appendChild(v);"
      // This web view may announce the metadata before it has listed the
      // streams (width 0 until then), so the width is read once it is known.
      "const report = () => { if (v.videoWidth) done(v.videoWidth); };"
      "v.onloadedmetadata = report; v.onresize = report; v.onloadeddata = report;"
      "v.onerror = () => done('error ' + (v.error && v.error.code));"
      "v.src = window.__KQZ__.convertFileSrc(path);";

  EXPECT_EQ(status(target), 403);
  EXPECT_EQ(wd_.execute_async(play_script, Json::array({video.string()})).type(),
            Json::value_t::string);

  EXPECT_EQ(invoke("play_file", {{"id", "nobody"}})["err"], "Not found");
  EXPECT_EQ(invoke("play_file", {{"id", "finished"}})["ok"], video.string());
  EXPECT_EQ(status(target), 200);
  EXPECT_EQ(wd_.execute_async(play_script, Json::array({video.string()})), 320);

  // Only that file: its neighbour stays out of reach.
  fs::path other = box_.write("home/Downloads/ZORV Video Downloader/other.mp4", "x");
  std::string other_url = wd_.execute("return window.__KQZ__.convertFileSrc(arguments[0])",
                                      Json::array({other.string()}));
  EXPECT_EQ(status(other_url.substr(path_start)), 403);
}

TEST_F(AppGui, PickersAnswerWhatTheDialogAnswered) {
  start();
  EXPECT_EQ(invoke("automation_answer_dialog", {{"paths", nullptr}})["ok"], nullptr);
  EXPECT_EQ(invoke("pick_folder"), Json({{"ok", nullptr}}));
  EXPECT_EQ(invoke("automation_answer_dialog", {{"paths", nullptr}})["ok"], nullptr);
  EXPECT_EQ(invoke("pick_media_files"), Json({{"ok", Json::array()}}));

  const std::string path = box_.path("media/a clip.mkv").string();
  EXPECT_EQ(invoke("automation_answer_dialog", {{"paths", {path}}})["ok"], nullptr);
  EXPECT_EQ(invoke("pick_media_file"), Json({{"ok", path}}));
  EXPECT_EQ(invoke("automation_answer_dialog", {{"paths", {path, "/tmp/b.mp4"}}})["ok"], nullptr);
  EXPECT_EQ(invoke("pick_media_files"), Json({{"ok", {path, "/tmp/b.mp4"}}}));

  EXPECT_EQ(invoke("automation_answer_dialog", {{"paths", 3}})["err"],
            "invalid args `paths` for command `automation_answer_dialog`: expected an array of "
            "texts or null");
}

}  // namespace
