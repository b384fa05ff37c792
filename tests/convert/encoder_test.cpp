/*
 * Checks how the video encoder is chosen: ffmpeg is run on short test encodes, and the answer is
 * "vt", "vtsw" or "none". Most tests install a scripted fake ffmpeg in a sandbox, ask for the
 * answer and then compare the recorded command lines, or their number, so both the result and its
 * cost are covered. The remaining tests cover a single encode: its time limit, the end of its
 * process group, and a tool that cannot be started.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "convert/convert.h"
#include "media_fixtures.h"
#include "support/fake_tool.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The encoder answer is cached process-wide by ffmpeg's modification time
// and size, and every fake ffmpeg is the same executable: each one gets a
// modification time of its own.
void stamp_unique(const fs::path& file) {
  static std::atomic<int> n{0};
  // The counter grows with each call, so two fakes stamped within the same clock tick still
  // differ: the first gets 400 days ago plus 1 s, the second plus 2 s.
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400) +
                                std::chrono::seconds(++n));
}

// Returns the folder and not the executable, because the functions under test look for "ffmpeg"
// inside a tools folder.
fs::path fake_ffmpeg(const testsupport::Sandbox& box, const std::string& script) {
  const fs::path tools = box.path("bin");
  stamp_unique(testsupport::install_fake_tool(tools, "ffmpeg", script));
  return tools;
}

std::size_t runs(const fs::path& tools) {
  return testsupport::fake_tool_runs(tools, "ffmpeg").size();
}

// The command line of one test encode, as ffmpeg must receive it.
Args test_encode(const Args& before_input, const Args& extra) {
  // The position matters to ffmpeg, which applies options to the input or output that follows
  // them. So before_input stands ahead of -i, and extra comes after it, next to the output.
  Args a = {"-hide_banner", "-nostdin", "-v", "error"};
  a.insert(a.end(), before_input.begin(), before_input.end());
  a.insert(a.end(),
           {"-f", "lavfi", "-i", "color=c=black:s=640x360:d=0.2,format=nv12", "-frames:v", "3"});
  a.insert(a.end(), extra.begin(), extra.end());
  // The null muxer throws the encoded frames away; the exit status is the whole result.
  a.insert(a.end(), {"-f", "null", "-"});
  return a;
}

// h264_vaapi takes frames that lie in graphics memory, hence the hwupload after the conversion to
// nv12.
const Args kVaapiTest = test_encode({"-vaapi_device", "/dev/dri/renderD128"},
                                    {"-vf", "format=nv12,hwupload", "-c:v", "h264_vaapi"});
const Args kX264Test = test_encode({}, {"-c:v", "libx264"});

// Live members of a process group, zombies not counted.
int live_in_group(pid_t pgid) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    // Entries that are no process, or whose process has ended since the listing, yield no line and
    // are skipped.
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // The program name stands in parentheses and may itself contain spaces or ')'. Searching from
    // the end copes with "42 (a) b) S 1 42": the scan starts after the last ')' and reads state S,
    // parent 1 and group 42.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z') ++n;
  }
  return n;
}

TEST(GpuEncoder, DebianFfmpegWithoutGraphicsHardware) {
  if (fs::exists("/dev/dri/renderD128")) GTEST_SKIP() << "this machine has a render node";
  EXPECT_EQ(convert::gpu_encoder(convert_test::real_tools_dir()), "vtsw");
}

TEST(GpuEncoder, AnswersFromTheTwoTestEncodes) {
  struct Case {
    const char* script;
    std::string answer;
    // The hardware encode comes first, and the software one follows if it fails. So "vt" costs one
    // run and the other answers two. A tool ended by a signal counts as failed, just like exit
    // status 1.
    std::vector<Args> runs;
  } cases[] = {
      {"when h264_vaapi\nexit 0\nend\nexit 1\n", "vt", {kVaapiTest}},
      {"when libx264\nexit 0\nend\nexit 1\n", "vtsw", {kVaapiTest, kX264Test}},
      {"exit 1\n", "none", {kVaapiTest, kX264Test}},
      {"kill 11\n", "none", {kVaapiTest, kX264Test}},
  };
  for (const auto& c : cases) {
    testsupport::Sandbox box;
    const fs::path tools = fake_ffmpeg(box, c.script);
    EXPECT_EQ(convert::gpu_encoder(tools), c.answer) << c.script;
    EXPECT_EQ(testsupport::fake_tool_runs(tools, "ffmpeg"), c.runs) << c.script;
  }
}

TEST(GpuEncoder, CachedByModificationTimeAndSize) {
  testsupport::Sandbox box;
  const fs::path tools = fake_ffmpeg(box, "when libx264\nexit 0\nend\nexit 1\n");
  EXPECT_EQ(convert::gpu_encoder(tools), "vtsw");
  EXPECT_EQ(runs(tools), 2u);
  EXPECT_EQ(convert::gpu_encoder(tools), "vtsw");
  EXPECT_EQ(runs(tools), 2u) << "an unchanged ffmpeg starts no process";

  // Without ffmpeg the answer is "none" and the cache keeps its entry.
  testsupport::Sandbox empty;
  EXPECT_EQ(convert::gpu_encoder(empty.path("bin")), "none");
  EXPECT_EQ(convert::gpu_encoder(tools), "vtsw");
  EXPECT_EQ(runs(tools), 2u);

  // A replaced ffmpeg (new modification time) is tested again.
  stamp_unique(tools / "ffmpeg");
  // The script is a file of its own and no part of the cache key. Without the new stamp the old
  // answer "vtsw" would come back.
  box.write("bin/ffmpeg.script", "when h264_vaapi\nexit 0\nend\nexit 1\n");
  EXPECT_EQ(convert::gpu_encoder(tools), "vt");
  // One more run and not two, as the hardware encode now succeeds.
  EXPECT_EQ(runs(tools), 3u);

  // So is one of another size with the same modification time.
  const auto when = fs::last_write_time(tools / "ffmpeg");
  fs::resize_file(tools / "ffmpeg", fs::file_size(tools / "ffmpeg") + 16);
  // Resizing sets a new modification time, so the old one is put back to leave the size as the
  // sole difference.
  fs::last_write_time(tools / "ffmpeg", when);
  box.write("bin/ffmpeg.script", "exit 1\n");
  EXPECT_EQ(convert::gpu_encoder(tools), "none");
  // Both encodes fail this time, which adds two runs to the three before.
  EXPECT_EQ(runs(tools), 5u);
}

TEST(GpuEncoder, ConcurrentCallersAgree) {
  testsupport::Sandbox box;
  // The sleep makes it likely that the two calls overlap. The run count is left unchecked, so
  // callers are free to test twice as long as they agree.
  const fs::path tools = fake_ffmpeg(box, "sleep 100\nwhen libx264\nexit 0\nend\nexit 1\n");
  std::string a, b;
  std::thread t1([&] { a = convert::gpu_encoder(tools); });
  std::thread t2([&] { b = convert::gpu_encoder(tools); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, "vtsw");
  EXPECT_EQ(b, "vtsw");
  EXPECT_EQ(convert::gpu_encoder(tools), "vtsw");
}

TEST(EncoderTest, HangingEncodeIsKilledWithItsGroup) {
  testsupport::Sandbox box;
  const fs::path tools =
      fake_ffmpeg(box, "pidfile " + box.path("pid").string() + "\ngrandchild 60\nsleep 60000\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(
      convert::encoder_test(tools, {"-c:v", "libx264"}, {}, std::chrono::milliseconds(2000)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  const std::string pid_text = box.read("pid");
  ASSERT_FALSE(pid_text.empty()) << "the tool had started before the limit";
  // Using the tool's process id as a group id relies on encoder_test starting the tool as the
  // leader of its own group.
  const pid_t pgid = std::stoi(pid_text);
  // Killed processes can take a moment to leave /proc, hence the polling.
  EXPECT_TRUE(testsupport::wait_for([&] { return live_in_group(pgid) == 0; }))
      << "the tool and its grandchild are gone";
}

TEST(EncoderTest, StartFailureAndExitStatus) {
  testsupport::Sandbox box;
  EXPECT_FALSE(convert::encoder_test(box.path("none"), {}));
  const fs::path tools = fake_ffmpeg(box, "exit 0\n");
  // encoder_test takes the encoder options first and those before the input second, the reverse of
  // test_encode.
  EXPECT_TRUE(convert::encoder_test(tools, {"-c:v", "x"}, {"-pre"}));
  EXPECT_EQ(testsupport::fake_tool_runs(tools, "ffmpeg").back(),
            test_encode({"-pre"}, {"-c:v", "x"}));
}

// The full default limit: a hanging hardware test costs 10 s, then the
// software test still answers.
TEST(GpuEncoder, HangingHardwareTestFallsThroughAfterTenSeconds) {
  testsupport::Sandbox box;
  const fs::path tools =
      fake_ffmpeg(box, "when h264_vaapi\nsleep 60000\nend\nwhen libx264\nexit 0\nend\nexit 1\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(convert::gpu_encoder(tools), "vtsw");
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the limit really ran out; the upper one leaves room for the
  // software encode.
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(30));
}

}  // namespace
