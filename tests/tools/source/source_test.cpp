/*
 * Runs a whole install of the four tools against a locally served manifest and checks the outcome
 * from three sides: the events sent, the registry left behind and the installed programs
 * themselves. A child process serves the packed folder and prints its address, which the test
 * passes to the installer as the manifest's location. The expected versions come from the same
 * manifest, read straight from disk. A second install into the same folder must then find nothing
 * to do.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/thread_pool.hpp>
#include <fstream>

#include "shell/recording_shell.h"
#include "support/sandbox.h"
#include "tools/tools.h"
#include "util/json.h"
#include "util/process.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The serving step of the repository's tool source on the packed folder;
// stopped (its group killed and reaped) by the destructor.
class ToolSource {
 public:
  // ASSERT_ macros cannot be used in a constructor, so a failed start is recorded with ADD_FAILURE
  // and leaves the address empty; the test's check of the address prefix then ends it.
  ToolSource() {
    auto started = util::new_tool_command(KQZ_TOOL_SOURCE_SCRIPT)
                       .arg("serve")
                       .arg(KQZ_TOOL_SOURCE_DIR)
                       .set_stdout(util::Stdio::pipe)
                       .start();
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    child_ = std::move(*started);
    // The first line is the manifest's address.
    char c = 0;
    // Read byte by byte, so nothing after the newline is taken from the pipe; the loop also ends
    // if the server exits without printing one.
    while (child_.stdout_pipe().read(&c, 1) == 1 && c != '\n')
      url_ += c;
  }
  ~ToolSource() {
    if (child_.pid() > 0) {
      util::kill_tree(child_.pid());
      (void)child_.wait();
    }
  }
  const std::string& url() const { return url_; }

 private:
  util::Child child_;
  std::string url_;
};

std::string packed_manifest() {
  std::ifstream in(fs::path(KQZ_TOOL_SOURCE_DIR) / "manifest.json");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ToolSource, FreshInstallThenNothingToDo) {
  // Declared first and so destroyed last: the server stays up for both installs.
  ToolSource source;
  ASSERT_EQ(source.url().rfind("http://127.0.0.1:", 0), 0u) << source.url();
  auto manifest = util::json::parse(packed_manifest());
  ASSERT_TRUE(manifest) << manifest.error();
  std::map<std::string, std::string> versions;
  for (const auto& e : (*manifest)["tools"]) {
    versions[e["id"].get<std::string>()] = e["version"].get<std::string>();
  }
  // Debian's epoch ("7:" of ffmpeg's "7:5.1.9-0+deb12u1") would read as the
  // major version.
  for (const auto& [id, version] : versions)
    EXPECT_EQ(version.find(':'), std::string::npos) << id << " " << version;

  testsupport::Sandbox box;
  const fs::path bin = box.path("data/bin");
  tools::Config config;
  // Normally nothing listens on port 1, so a successful install must have found its manifest
  // through manifest_env.
  config.update_server = "https://127.0.0.1:1";
  config.manifest_env = source.url();
  tools::Tools tools(bin, "ZORV-Video-Downloader/1.0.0", config);
  shell::RecordingShell shell;
  boost::asio::thread_pool pool(2);

  auto got = tools.install(shell, pool);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (std::vector<std::string>{"yt-dlp", "ffmpeg", "aria2c", "deno"}));

  // Per entry: one first "download" at 0 of `size`, throttled "download"
  // events, then "verify", "install", "done"; entries one after the other.
  std::vector<std::string> order;
  std::string last_phase;
  for (const auto& ev : shell.events_named("tools")) {
    auto v = util::json::parse(ev.payload);
    ASSERT_TRUE(v);
    const std::string id = (*v)["id"], phase = (*v)["phase"];
    // An id other than the latest one opens a new entry. Going back to an earlier id would add it
    // a second time and fail the comparison of `order` with the result below.
    if (order.empty() || order.back() != id) {
      ASSERT_EQ(phase, "download") << id;
      EXPECT_EQ((*v)["received"], 0u) << id;
      order.push_back(id);
    } else if (phase == "download") {
      EXPECT_EQ(last_phase, "download") << id;
    } else {
      const std::string want = last_phase == "download" ? "verify"
                               : last_phase == "verify" ? "install"
                                                        : "done";
      EXPECT_EQ(phase, want) << id;
    }
    EXPECT_EQ((*v)["count"], 4u);
    last_phase = phase;
  }
  EXPECT_EQ(order, *got);
  EXPECT_EQ(last_phase, "done");

  const auto reg = tools.installed();
  for (const auto& [id, version] : versions)
    EXPECT_EQ(reg.at(id), version) << id;
  EXPECT_EQ(reg.at("yt-dlp.dir"), "yt-dlp-" + versions["yt-dlp"]);
  EXPECT_EQ(reg.at("yt-dlp.main"), "yt-dlp");
  EXPECT_TRUE(tools.ready());

  const fs::path ytdlp = tools::ytdlp_path(bin);
  EXPECT_EQ(ytdlp, bin / ("yt-dlp-" + versions["yt-dlp"]) / "yt-dlp");
  // Four entries give five programs, because ffprobe comes with ffmpeg.
  for (const fs::path& exe :
       {bin / "ffmpeg", bin / "ffprobe", bin / "aria2c", bin / "deno", ytdlp}) {
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0) << exe;
    // The mask drops the file type but keeps setuid, setgid and sticky: 0100755 becomes 0755,
    // while a setuid file would show as 04755.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << exe;
    auto child = util::new_tool_command(exe.string())
                     .arg(exe.filename() == "ffmpeg" || exe.filename() == "ffprobe" ? "-version"
                                                                                    : "--version")
                     .set_stdout(util::Stdio::pipe)
                     .set_stderr(util::Stdio::null)
                     .start();
    ASSERT_TRUE(child) << child.error();
    // The pipe is drained before the wait; a child blocked on a full pipe would not exit.
    const std::string out = util::read_to_end(child->stdout_pipe());
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << exe;
    EXPECT_FALSE(util::is_blank(out)) << exe;
  }
  // The wrapper drops the options this yt-dlp does not know.
  auto wrapped = util::new_tool_command(ytdlp.string())
                     .arg("--progress-delta")
                     .arg("1")
                     .arg("--js-runtimes")
                     .arg("deno:" + (bin / "deno").string())
                     .arg("--version")
                     .set_stdout(util::Stdio::pipe)
                     .start();
  ASSERT_TRUE(wrapped) << wrapped.error();
  EXPECT_EQ(util::trim(util::read_to_end(wrapped->stdout_pipe())), versions["yt-dlp"]);
  EXPECT_TRUE(wrapped->wait()->success());

  // A second run: nothing to do, no event, the clean-up ran.
  shell.clear();
  // Two kinds of leftovers, a replaced file and the folder of another yt-dlp version, which must
  // go although nothing is installed.
  box.write("data/bin/ffmpeg.old-1", "old");
  box.write("data/bin/yt-dlp-0.0.1/yt-dlp", "old");
  auto again = tools.install(shell, pool);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->empty());
  EXPECT_TRUE(shell.events_named("tools").empty());
  EXPECT_FALSE(fs::exists(bin / "ffmpeg.old-1"));
  EXPECT_FALSE(fs::exists(bin / "yt-dlp-0.0.1"));
  // Lets queued work finish; the pool's destructor alone would stop it first.
  pool.join();
}

}  // namespace
