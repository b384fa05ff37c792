/*
 * Exercises how a tool's output is read, at two levels. The OutputReader tests run
 * engine::output_reader on its own thread over a raw pipe and take the lines from a LineChannel
 * until recv gives nullopt. The Capture tests put a scripted fake yt-dlp in a sandbox folder and
 * hand its command to engine::run_capture, which returns the exit success with both streams, or an
 * error text. In the pipe tests the end of the stream shows only once the write end is closed, so
 * the order of closing, receiving and joining matters.
 */
#include "engine/capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_tool.h"
#include "support/sandbox.h"
#include "support/tools_sandbox.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
using engine::LineChannel;
using testsupport::Sandbox;

// Feeds `bytes` through a pipe into one output reader, `step` bytes per
// write, and collects its lines.
std::vector<std::string> split(const std::string& bytes, std::size_t step = 3) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  util::Fd rd(fds[0]);
  util::Fd wr(fds[1]);
  LineChannel channel;
  std::thread reader(engine::output_reader, std::move(rd), channel.sender());
  // Writing on a thread of its own lets this one receive meanwhile, so nothing depends on the pipe
  // or the channel holding the whole input.
  std::thread writer([&] {
    // Small writes, so lines and terminators straddle reads.
    for (std::size_t i = 0; i < bytes.size(); i += step)
      EXPECT_GT(::write(wr.get(), bytes.data() + i, std::min(step, bytes.size() - i)), 0);
    // Without this close the reader would wait for more bytes, and the receive loop below would
    // never end.
    wr.reset();
  });
  std::vector<std::string> lines;
  while (auto l = channel.recv())
    lines.push_back(*l);
  writer.join();
  reader.join();
  return lines;
}

TEST(OutputReader, SplitsAtCarriageReturnAndLineFeed) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  // With the default step of 3 the first case is written as "10%", "\r20", "%\r3", "0%\n". Blank
  // lines are dropped, the rest are trimmed, an invalid UTF-8 byte becomes U+FFFD, and an
  // unterminated last line still counts.
  const Case cases[] = {
      {"10%\r20%\r30%\n", {"10%", "20%", "30%"}},
      {"a\r\nb", {"a", "b"}},
      {"done", {"done"}},
      {"\n\n\r\r\n   \nx\n", {"x"}},
      {"  padded \t\n", {"padded"}},
      {std::string("\x66\xff\x67\n"), {"f\xef\xbf\xbdg"}},
      {"", {}},
      {std::string(20000, 'z') + "\nend", {std::string(20000, 'z'), "end"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(split(c.bytes), c.lines) << c.bytes.substr(0, 40);
}

// Debian's yt-dlp ends no post-processor record with a line end; an error
// after post-processing began lands on the same line.
TEST(OutputReader, PostProcessorRecordsWithoutLineEnds) {
  const std::string error = "ERROR: Postprocessing: To ignore this, add a trailing '?' to the map.";
  const std::vector<std::string> records = {"[kqzpp] started|VideoRemuxer",
                                            "[kqzpp] finished|VideoRemuxer",
                                            "[kqzpp] started|Metadata", error};
  // All of it in one write: the records come apart anyway.
  std::string glued;
  for (const auto& r : records)
    glued += r;
  EXPECT_EQ(split(glued + "\n", glued.size() + 1), records);
  // A warning glued to a record starts a line of its own too; the step of 100 exceeds the text, so
  // it goes in one write.
  EXPECT_EQ(split("[kqzpp] started|MergerWARNING: late\nnext\n", 100),
            (std::vector<std::string>{"[kqzpp] started|Merger", "WARNING: late", "next"}));

  // Written one by one with the tool still running: each record arrives as
  // soon as it is written, not at the end of the stream.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  util::Fd wr(fds[1]);
  LineChannel channel;
  std::thread reader(engine::output_reader, util::Fd(fds[0]), channel.sender());
  for (std::size_t i = 0; i + 1 < records.size(); ++i) {
    ASSERT_EQ(::write(wr.get(), records[i].data(), records[i].size()),
              static_cast<ssize_t>(records[i].size()));
    // The write end is still open here, so a reader that held an unterminated record back would
    // leave this recv blocked.
    EXPECT_EQ(channel.recv(), records[i]);
  }
  ASSERT_GT(::write(wr.get(), error.data(), error.size()), 0);
  wr.reset();
  EXPECT_EQ(channel.recv(), error);
  EXPECT_EQ(channel.recv(), std::nullopt);
  reader.join();
}

TEST(OutputReader, StopsWhenTheReceiverIsGone) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  util::Fd wr(fds[1]);
  // Held in an optional so that the receiving side can be destroyed while the sender taken from it
  // lives on.
  std::optional<LineChannel> channel(std::in_place);
  auto tx = channel->sender();
  channel.reset();
  std::string line = "x";
  EXPECT_FALSE(engine::forward_line(tx, line));
  // The buffer is emptied even when the line could not be delivered.
  EXPECT_TRUE(line.empty());
  // The reader leaves at its first line, without waiting for the stream's end.
  ASSERT_EQ(::write(wr.get(), "a\nb\n", 4), 4);
  // The write end stays open, so join returns only if the failed send ends the reader.
  std::thread reader(engine::output_reader, util::Fd(fds[0]), tx);
  reader.join();
}

class Capture : public ::testing::Test {
 protected:
  util::Command cmd(const std::string& script) {
    testsupport::install_fake_ytdlp(bin, script);
    return engine::tool_command(bin, {"--flag", "value"});
  }

  Sandbox sb;
  // Initialized from sb, so it must stay declared after it.
  fs::path bin = sb.path("bin");
};

TEST_F(Capture, ExitOneIsAResultWithItsOutput) {
  // The script's doubled braces come out as single ones, and its \xff as a raw byte that the
  // capture turns into U+FFFD.
  auto r = engine::run_capture(cmd("out {{\"a\":1}}\nerr ERROR: bad \\xff\nexit 1\n"),
                               std::chrono::seconds(10));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->out, "{\"a\":1}\n");
  EXPECT_EQ(r->err, "ERROR: bad \xef\xbf\xbd\n");
  EXPECT_EQ(testsupport::fake_tool_runs(bin, "yt-dlp").at(0),
            (std::vector<std::string>{"--flag", "value"}));
}

TEST_F(Capture, SuccessAndBothStreamsDrainedWhileLarge) {
  // More than a pipe holds on both streams: neither may block the other.
  std::string script;
  // Each stream gets 3000 lines of 40 characters and a line end, 123,000 bytes, written in turns.
  for (int i = 0; i < 3000; ++i)
    script += "out " + std::string(40, 'o') + "\nerr " + std::string(40, 'e') + "\n";
  auto r = engine::run_capture(cmd(script), std::chrono::seconds(20));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->out.size(), 3000u * 41);
  EXPECT_EQ(r->err.size(), 3000u * 41);
}

TEST_F(Capture, TimeOutKillsTheWholeGroup) {
  auto t0 = std::chrono::steady_clock::now();
  // The grandchild holds both pipes: the call returns only once it is dead.
  auto r = engine::run_capture(cmd("out partial\ngrandchild 30\nsleep 30000\n"),
                               std::chrono::milliseconds(400));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "This link took too long to read. Please try again.");
  // The lower bound shows that the full time was allowed, the upper one that the call did not wait
  // for the sleeping processes.
  EXPECT_GE(took, std::chrono::milliseconds(400));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(Capture, ALingeringGrandchildCannotOutliveTheTimeOut) {
  auto t0 = std::chrono::steady_clock::now();
  // The script itself ends right after "hi", but the grandchild keeps the pipes open, so the run
  // still counts as timed out.
  auto r = engine::run_capture(cmd("grandchild 30\nout hi\n"), std::chrono::milliseconds(500));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), engine::kTooLong);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(Capture, MissingProgram) {
  auto r = engine::run_capture(engine::tool_command(sb.path("none"), {}), std::chrono::seconds(5));
  ASSERT_FALSE(r.ok());
  // The tail is the system's text for ENOENT: the failure comes from starting the program, not
  // from the time limit.
  EXPECT_EQ(r.error(), "Could not start the download engine: No such file or directory");
}

TEST_F(Capture, ToolsFolderFirstOnPathAndUtf8Output) {
  const char* old = std::getenv("PATH");
  // Copied because the setenv below may invalidate the pointer getenv returned.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  auto check = [&](const std::string& want_path) {
    auto r = engine::run_capture(cmd("env PATH PYTHONIOENCODING\n"), std::chrono::seconds(10));
    ASSERT_TRUE(r.ok()) << r.error();
    // Both checks run the same fake tool, so the last recorded environment is the one of this run.
    auto env = util::json::parse(testsupport::fake_tool_env(bin, "yt-dlp").back());
    ASSERT_TRUE(env.ok());
    EXPECT_EQ((*env)["PATH"], want_path);
    EXPECT_EQ((*env)["PYTHONIOENCODING"], "utf-8");
  };
  ::setenv("PATH", "/usr/bin:/bin", 1);
  check(bin.string() + ":/usr/bin:/bin");
  ::unsetenv("PATH");
  // With no PATH to inherit there must be no trailing colon, since an empty entry means the
  // current directory.
  check(bin.string());
  if (saved) ::setenv("PATH", saved->c_str(), 1);
}

}  // namespace
