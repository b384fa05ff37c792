/*
 * Checks where the platform layer puts data and downloads, what it reports about the running
 * system, and how it starts systemctl. The folder tests steer it through environment variables and
 * a user-dirs.dirs file in the sandbox, and the lookups follow each change at once. The power
 * tests put a scripted systemctl on PATH, call the waiting or non-waiting form, and then read the
 * recorded argument lists. EnvVar objects undo their change at the end of their scope, so the
 * order and nesting of those scopes decides what each call sees.
 */
#include "platform/platform.h"

#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "build_config.h"
#include "platform/xdg.h"
#include "support/fake_tool.h"
#include "support/sandbox.h"
#include "util/file.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Sandbox;

// Sets or removes one variable for a scope.
using testsupport::EnvVar;

}  // namespace

TEST(Platform, DataDir) {
  Sandbox sb(true);
  const fs::path home = sb.path("home");
  EXPECT_EQ(*platform::data_dir(), home / ".local/share" / build::kAppId);
  {
    EnvVar rel("XDG_DATA_HOME", "relative/data");  // ignored, as XDG says
    EXPECT_EQ(*platform::data_dir(), home / ".local/share" / build::kAppId);
  }
  {
    EnvVar unset("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(*platform::data_dir(), home / ".local/share" / build::kAppId);
    // XDG_DATA_HOME is still unset here, so both sources of the folder are gone and an error is
    // the only possible answer.
    EnvVar nohome("HOME", std::nullopt);
    auto r = platform::data_dir();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "no home folder");
  }
}

TEST(Platform, DownloadDir) {
  Sandbox sb(true);
  const fs::path home = sb.path("home");
  const fs::path data = sb.path("data");
  const std::string product = build::kProductName;
  // Not configured: ~/Downloads.
  EXPECT_EQ(platform::download_dir(), home / "Downloads");
  EXPECT_EQ(platform::default_download_dir(data), home / "Downloads" / product);

  // Each case is the whole user-dirs.dirs text and the folder expected from it. Spaces around the
  // key and equals sign are accepted, \" inside the value becomes a plain quote, and a trailing
  // slash is dropped: /srv/dl/ must equal /srv/dl, which path comparison would treat as different.
  // The key must match in full, so XDG_DOWNLOAD_DIRS is not taken.
  struct Case {
    std::string file;
    std::optional<fs::path> expect;
  } cases[] = {
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/T\xC3\xA9l\xC3\xA9"
       "chargements\"\n",
       home / "T\xC3\xA9l\xC3\xA9"
              "chargements"},
      {"  XDG_DOWNLOAD_DIR = \"/srv/dl/\"\n", fs::path("/srv/dl")},
      {"XDG_DOWNLOAD_DIR=\"$HOME/with \\\"quote\\\"\"\n", home / "with \"quote\""},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home},
      // Neither $HOME-relative nor absolute: not usable, the default holds.
      {"XDG_DOWNLOAD_DIR=\"dl\"\n", home / "Downloads"},
      {"XDG_DOWNLOAD_DIRS=\"/x\"\n", home / "Downloads"},
  };
  for (const auto& c : cases) {
    // Overwritten on each round within one process, so a result cached from the first lookup would
    // fail the second case.
    sb.write("home/.config/user-dirs.dirs", c.file);
    EXPECT_EQ(platform::download_dir(), c.expect) << c.file;
  }

  sb.write("home/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
  {
    // An absolute folder needs no home folder; a $HOME one does.
    EnvVar nohome("HOME", std::nullopt);
    EXPECT_EQ(platform::download_dir(), fs::path("/srv/dl"));
    sb.write("home/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n");
    EXPECT_EQ(platform::download_dir(), std::nullopt);
    // With no usable download folder, the product folder moves under the data folder passed in, so
    // there is still an answer.
    EXPECT_EQ(platform::default_download_dir(data), data / product);
  }
}

TEST(Platform, SystemFacts) {
  std::string libc = platform::libc_version();
  EXPECT_TRUE(libc.starts_with("2.")) << libc;
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  // Compared with the running kernel's own machine name instead of a fixed one, so the test holds
  // on each architecture.
  EXPECT_EQ(platform::arch(), u.machine);
  auto exe = platform::executable_path();
  ASSERT_TRUE(exe.ok()) << exe.error();
  EXPECT_EQ(*exe, fs::canonical("/proc/self/exe"));
  // Tied to the name of the test binary; renaming that build target means changing this line.
  EXPECT_EQ(exe->filename(), "test_platform");
}

// systemctl is found through PATH; PATH points only at the sandbox, so the
// real one can never be reached from here.
TEST(Platform, PowerActionsRunSystemctlAndReportRefusals) {
  Sandbox sb;
  const fs::path bin = sb.path("bin");
  // Declared after the sandbox, so PATH is restored before the folder it points to is destroyed.
  EnvVar path("PATH", bin.string());
  testsupport::install_fake_tool(bin, "systemctl", "exit 0\n");

  ASSERT_TRUE(platform::suspend().ok());
  ASSERT_TRUE(platform::poweroff().ok());
  // The record holds arguments without the program name, one list per run in call order.
  EXPECT_EQ(testsupport::fake_tool_runs(bin, "systemctl"),
            (std::vector<std::vector<std::string>>{{"suspend"}, {"poweroff"}}));

  testsupport::install_fake_tool(
      bin, "systemctl", "err Failed to suspend system via logind: Access denied\nexit 1\n");
  auto refused = platform::suspend();
  ASSERT_FALSE(refused.ok());
  // What systemctl wrote to standard error becomes the error text, without its line break.
  EXPECT_EQ(refused.error(), "Failed to suspend system via logind: Access denied");

  testsupport::install_fake_tool(bin, "systemctl", "exit 4\n");
  auto silent = platform::poweroff();
  ASSERT_FALSE(silent.ok());
  // With nothing on standard error, the message is built from the action and the exit status.
  EXPECT_EQ(silent.error(), "systemctl poweroff failed with exit status 4");

  fs::remove(bin / "systemctl");
  auto missing = platform::suspend();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), util::errno_text(ENOENT));
}

// The non-waiting form hands back a running child: the caller decides when
// to reap it, and what systemctl prints is not read.
TEST(Platform, PowerCommandsStartWithoutWaiting) {
  Sandbox sb;
  const fs::path bin = sb.path("bin");
  EnvVar path("PATH", bin.string());
  testsupport::install_fake_tool(bin, "systemctl", "out chatter\nsleep 400\nexit 3\n");

  // The clock covers both starts together. Each child sleeps before it exits, so a start that
  // waited for its child would exceed the 300 ms limit.
  auto t0 = std::chrono::steady_clock::now();
  auto sleeping = platform::start_suspend();
  ASSERT_TRUE(sleeping.ok()) << sleeping.error();
  auto off = platform::start_poweroff();
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  EXPECT_FALSE(sleeping->stdout_pipe().valid());
  // The exit code arrives through wait(); a child that later fails does not turn a successful
  // start into an error.
  EXPECT_EQ(sleeping->wait().value().code(), 3);
  EXPECT_EQ(off->wait().value().code(), 3);
  auto runs = testsupport::fake_tool_runs(bin, "systemctl");
  // The two children run at the same time and may record themselves in either order, so the list
  // is sorted before comparing.
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{"poweroff"}, {"suspend"}}));

  fs::remove(bin / "systemctl");
  auto missing = platform::start_poweroff();
  ASSERT_FALSE(missing.ok());
  // A program that cannot be found fails the start itself, so the caller gets no child to wait
  // for.
  EXPECT_EQ(missing.error(), util::errno_text(ENOENT));
}
