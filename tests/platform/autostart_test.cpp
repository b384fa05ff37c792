/*
 * Runs the autostart functions against a throw-away home folder and reads back the desktop entry
 * they leave on disk. Tests take the entry's location from entry_path(), change it through set()
 * or refresh(), then compare the whole file with expected_content() and ask is_enabled() for the
 * state. set() carries out a choice made in the program, so it may create, overwrite or remove the
 * entry; refresh() corrects an entry that is on and leaves an absent or switched-off one alone.
 * Environment variables belong to the whole process, so a test that clears them must restore them
 * before an assertion can leave it.
 */
#include "platform/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "build_config.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Sandbox;

// Executables outside the temporary folder (the sandbox is inside it, and a
// program there is deliberately not registered). They need not exist.
const fs::path kExe = "/opt/zorv/zorv";
const fs::path kMovedExe = "/usr/local/zorv/bin/zorv";

// Takes the program part of Exec already quoted and escaped, because " --minimized" has to follow
// outside the quotes as a separate argument. The comparison is byte for byte, so key order and the
// final line break count too.
std::string expected_content(const std::string& exec_value) {
  return "[Desktop Entry]\nType=Application\nName=ZORV Video Downloader\nExec=" + exec_value +
         " --minimized\nX-GNOME-Autostart-enabled=true\n";
}

// Identity of a file on disk: replacing it through a rename gives a new inode, while writing in
// place keeps the inode but moves the modification time. Both are needed to notice either kind of
// rewrite.
struct StatId {
  ino_t ino;
  timespec mtime;
};

StatId stat_of(const fs::path& p) {
  // Zeroed first, so a failed stat returns zeros instead of garbage; EXPECT only records the
  // failure and lets the function go on.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return {st.st_ino, st.st_mtim};
}

}  // namespace

TEST(Autostart, EntryPathAndExactContent) {
  Sandbox sb(true);
  const fs::path entry =
      sb.path("home/.config/autostart") / (std::string(build::kAppId) + ".desktop");
  EXPECT_EQ(autostart::entry_path(), entry);
  EXPECT_FALSE(autostart::is_enabled());

  ASSERT_TRUE(autostart::set(true, kExe).ok());
  EXPECT_EQ(sb.read("home/.config/autostart/" + std::string(build::kAppId) + ".desktop"),
            expected_content("/opt/zorv/zorv"));
  EXPECT_TRUE(autostart::is_enabled());
  // The temporary name beside the entry must be gone after a successful write.
  EXPECT_FALSE(fs::exists(entry.string() + ".tmp"));
}

// Two layers of escaping apply in order. For /opt/a$b/zorv the quoting rule yields \$ and the
// string rule then makes it \\$; the C++ literal doubles each backslash once more. Swapping the
// layers would give a different count of backslashes.
TEST(Autostart, ExecQuotingAndEscaping) {
  struct Case {
    std::string exe;
    std::string exec;
  } cases[] = {
      {"/opt/zorv/zorv", "/opt/zorv/zorv"},
      {"/opt/My Apps/zorv", "\"/opt/My Apps/zorv\""},
      // Inside quotes "$" is escaped, then the string rule doubles the backslash.
      {"/opt/a$b/zorv", "\"/opt/a\\\\$b/zorv\""},
      // "%" alone does not need quotes; it is doubled.
      {"/opt/100%/zorv", "/opt/100%%/zorv"},
      // One backslash: "\\" by quoting, "\\\\" by the string rule.
      {"/opt/back\\slash/zorv", "\"/opt/back\\\\\\\\slash/zorv\""},
      {"/opt/My $%\\ dir/zorv", "\"/opt/My \\\\$%%\\\\\\\\ dir/zorv\""},
      {"/opt/say\"hi\"/z", "\"/opt/say\\\\\"hi\\\\\"/z\""},
      {"/opt/tick`/z", "\"/opt/tick\\\\`/z\""},
      {"/opt/it's/z", "\"/opt/it's/z\""},
      // A line break cannot end the line early.
      {"/opt/a\nb/z", "\"/opt/a\\nb/z\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(autostart::entry_content(c.exe), expected_content(c.exec)) << c.exe;
}

// Checked against the reference validator where it is installed.
TEST(Autostart, ContentPassesDesktopFileValidate) {
  if (::access("/usr/bin/desktop-file-validate", X_OK) != 0)
    GTEST_SKIP() << "desktop-file-validate is not installed";
  Sandbox sb;
  auto file = sb.write("x.desktop", autostart::entry_content("/opt/My $%\\ \"dir\"/zorv"));
  // The single quotes hold only while the sandbox path has no single quote in it. popen captures
  // standard output alone, so standard error is merged in for the failure message.
  std::string cmd = "/usr/bin/desktop-file-validate '" + file.string() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  // Reads to the end before pclose, so the validator cannot block on a full pipe or be cut off
  // while still writing.
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
    out.append(buf, n);
  // This is a wait status, not a plain exit code; zero means a normal exit with code 0.
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out.find("error"), std::string::npos) << out;
}

TEST(Autostart, SecondEnableDoesNotRewrite) {
  Sandbox sb(true);
  ASSERT_TRUE(autostart::set(true, kExe).ok());
  fs::path entry = *autostart::entry_path();
  // The 20 ms pause that follows gives a rewrite a visibly later modification time; without it, a
  // second write could land on the same timestamp and pass unnoticed.
  StatId before = stat_of(entry);
  ::usleep(20000);
  ASSERT_TRUE(autostart::set(true, kExe).ok());
  ASSERT_TRUE(autostart::refresh(kExe).ok());
  StatId after = stat_of(entry);
  EXPECT_EQ(before.ino, after.ino);
  EXPECT_EQ(before.mtime.tv_sec, after.mtime.tv_sec);
  EXPECT_EQ(before.mtime.tv_nsec, after.mtime.tv_nsec);
}

TEST(Autostart, SwitchedOffByTheDesktop) {
  // Two ways to be off: Hidden=true wins although the GNOME key still says true, and the GNOME key
  // is false with spaces around its equals sign.
  const std::string switched_off[] = {
      "[Desktop Entry]\nType=Application\nName=ZORV Video Downloader\n"
      "Exec=/opt/zorv/zorv --minimized\nX-GNOME-Autostart-enabled=true\nHidden=true\n",
      "[Desktop Entry]\nType=Application\nExec=/opt/zorv/zorv --minimized\n"
      "X-GNOME-Autostart-enabled = false\n",
  };
  for (const auto& text : switched_off) {
    // A new sandbox for each text, since the end of the loop body leaves an enabled entry behind.
    Sandbox sb(true);
    fs::path entry = *autostart::entry_path();
    fs::create_directories(entry.parent_path());
    sb.write(fs::relative(entry, sb.root()).string(), text);
    EXPECT_FALSE(autostart::is_enabled()) << text;

    // The start-up refresh leaves the user's choice alone, even after a move.
    ASSERT_TRUE(autostart::refresh(kMovedExe).ok());
    EXPECT_EQ(testsupport::read_all(entry), text);

    // Switching it on from the program writes our content over it.
    ASSERT_TRUE(autostart::set(true, kExe).ok());
    EXPECT_EQ(testsupport::read_all(entry), expected_content("/opt/zorv/zorv"));
    EXPECT_TRUE(autostart::is_enabled());
  }

  // The switch counts only in the main group.
  Sandbox sb(true);
  fs::path entry = *autostart::entry_path();
  sb.write(fs::relative(entry, sb.root()).string(),
           "[Desktop Entry]\nExec=/opt/zorv/zorv\n[Desktop Action x]\nHidden=true\n");
  // Hidden=true sits under another group header here, and the GNOME key is absent; neither
  // switches the entry off.
  EXPECT_TRUE(autostart::is_enabled());
}

TEST(Autostart, RefreshRewritesAnEntryThatIsOn) {
  Sandbox sb(true);
  // Nothing registered: the refresh creates nothing.
  ASSERT_TRUE(autostart::refresh(kMovedExe).ok());
  EXPECT_FALSE(fs::exists(*autostart::entry_path()));

  ASSERT_TRUE(autostart::set(true, kExe).ok());
  ASSERT_TRUE(autostart::refresh(kMovedExe).ok());
  EXPECT_EQ(testsupport::read_all(*autostart::entry_path()),
            expected_content("/usr/local/zorv/bin/zorv"));
}

TEST(Autostart, DisableRemovesAndTolerateMissing) {
  Sandbox sb(true);
  ASSERT_TRUE(autostart::set(true, kExe).ok());
  ASSERT_TRUE(autostart::set(false).ok());
  EXPECT_FALSE(fs::exists(*autostart::entry_path()));
  EXPECT_FALSE(autostart::is_enabled());
  // Disabling twice is a success: the wanted state already holds.
  EXPECT_TRUE(autostart::set(false).ok());
}

TEST(Autostart, TemporaryFolderExecutableIsNotRegistered) {
  Sandbox sb(true);
  fs::path temp_exe = fs::temp_directory_path() / "unpacked/zorv";
  ASSERT_TRUE(autostart::set(true, temp_exe).ok());
  EXPECT_FALSE(fs::exists(*autostart::entry_path()));
  // The path has to be normalised before it is compared, as /tmp/../tmp/x/zorv is /tmp/x/zorv.
  // Declining to register still reports ok, so callers cannot tell it from a write by the status.
  ASSERT_TRUE(autostart::set(true, "/tmp/../tmp/x/zorv").ok());
  EXPECT_FALSE(fs::exists(*autostart::entry_path()));

  // An existing entry stays as it is.
  ASSERT_TRUE(autostart::set(true, kExe).ok());
  ASSERT_TRUE(autostart::set(true, temp_exe).ok());
  EXPECT_EQ(testsupport::read_all(*autostart::entry_path()), expected_content("/opt/zorv/zorv"));

  // Only the folder itself counts, not a name that begins like it.
  ASSERT_TRUE(autostart::set(true, "/tmpx/zorv").ok());
  // A plain text prefix test would take /tmpx for /tmp; the comparison must go by whole path
  // components.
  EXPECT_EQ(testsupport::read_all(*autostart::entry_path()), expected_content("/tmpx/zorv"));
}

TEST(Autostart, NoHomeFolderAndUnwritableFolder) {
  Sandbox sb(true);
  {
    // Copied into strings because unsetenv may invalidate what getenv returned. Both variables
    // must be set at this point, since a std::string cannot be built from a null pointer.
    std::string home = std::getenv("HOME");
    std::string config = std::getenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(autostart::entry_path(), std::nullopt);
    EXPECT_FALSE(autostart::is_enabled());
    // Results are collected while the variables are missing and asserted after they are restored.
    // A failing ASSERT returns at once and would otherwise leave later tests without a home
    // folder.
    auto on = autostart::set(true, kExe);
    auto off = autostart::set(false);
    // Without an explicit executable the same error has to come back.
    auto on_real = autostart::set(true);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ASSERT_FALSE(on.ok());
    EXPECT_EQ(on.error(), "no home folder");
    ASSERT_FALSE(off.ok());
    EXPECT_EQ(off.error(), "no home folder");
    ASSERT_FALSE(on_real.ok());
    EXPECT_EQ(on_real.error(), "no home folder");
  }
  // A file where the autostart folder should be: the system's error.
  sb.write("home/.config/autostart", "not a folder");
  // The environment is back, so the entry path resolves again and the failure now comes from the
  // file system. The wording depends on the system, hence just a check that there is some.
  auto st = autostart::set(true, kExe);
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().empty());
}
