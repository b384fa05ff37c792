/*
 * Checks package unpacking and tool warm-up against real files and processes. The extraction tests
 * build a zip with chosen names, modes and contents, run extract_dir or extract_and_swap on a
 * sandboxed tools folder, and then look at contents, permission bits, error texts and leftover
 * staging names. Where a write could land outside that folder, a hash of everything around it is
 * compared before and after. The warm-up tests run shell scripts that write down their process
 * ids, so that the test can ask the kernel whether they are still alive.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/sandbox.h"
#include "tools/extract.h"
#include "tools/tools.h"
#include "util/clock.h"
#include "zip_maker.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Sandbox;
using toolstest::make_zip;
using toolstest::ZipMember;

// Uses lstat so that a symbolic link is reported as a link; following it would let a link to a
// regular file pass the regular-file checks below.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every path and content under `root` except the `skip` folder, hashed, so a
// write anywhere outside the tools folder shows.
std::string tree_hash(const fs::path& root, const fs::path& skip) {
  // Names are hashed along with contents, so an added empty file or a rename shows too. Entries
  // are taken in directory order without sorting, so compare hashes only of the same tree.
  std::string all;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // Neither the skipped folder's name nor anything below it enters the hash; without turning
    // recursion off, the iterator would still descend into it.
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    all += it->path().string() + "\n";
    if (it->is_regular_file()) all += read(it->path());
  }
  return toolstest::sha256_hex(all);
}

// A sandbox with the tools folder at <root>/area/bin, a sentinel beside it,
// and a unique absolute name that an absolute entry would create.
struct Area {
  // Must stay the first member: the paths below are initialised from it in order of declaration.
  Sandbox box;
  fs::path area = box.path("area");
  fs::path bin = area / "bin";
  fs::path pkg = box.path("pkg.zip");
  // The process id keeps test processes that run at the same time from checking each other's name.
  std::string abs_name = "/kqz-tools-test-abs-" + std::to_string(::getpid());

  Area() {
    fs::create_directories(bin);
    box.write("area/sentinel", "keep");
  }
  // The package itself lies in the hashed tree, so it has to be built before the first hash is
  // taken.
  std::string outside() const { return tree_hash(box.root(), bin); }
};

TEST(Extract, DirEntriesStayInsideAndBecomeRegularFiles) {
  Area a;
  // The leading octal digits of a mode give the file type: 0100000 is a regular file, 040000 a
  // folder, 0120000 a symbolic link whose content is its target, 0010000 a fifo and 0020000 a
  // character device. From inside tool-1, the target ../../sentinel would reach the sentinel
  // beside the tools folder.
  make_zip(a.pkg, {
                      {"../evil", "E", 0100644},
                      {a.abs_name, "A", 0100644},
                      {"a/../b", "B", 0100644},
                      {"a/../../x", "X", 0100644},
                      {"..\\evil", "W", 0100644},
                      {"lib/", "", 040755},
                      {"lib/mod.py", "print(1)", 0100666},
                      {"outside-link", "../../sentinel", 0120777},
                      {"main", "/etc/passwd", 0120777},
                      {"suid", "S", 0104777},
                      {"private", "P", 0100600},
                      {"group", "G", 0100664},
                      {"fifo", "F", 0010644},
                      {"dev", "D", 0020644},
                  });
  const std::string before = a.outside();
  auto st = tools::extract_dir(a.pkg, a.bin, "tool-1", {"main"});
  ASSERT_TRUE(st) << st.error();
  const fs::path t = a.bin / "tool-1";
  EXPECT_EQ(a.outside(), before);
  EXPECT_FALSE(fs::exists(a.abs_name));
  EXPECT_EQ(read(a.area / "sentinel"), "keep");
  // Had the climbing names been followed from tool-1, ../evil and a/../../x would both have landed
  // here, one level up. The hash leaves this folder out, so it needs checks of its own.
  EXPECT_FALSE(fs::exists(a.bin / "evil"));
  EXPECT_FALSE(fs::exists(a.bin / "x"));
  // A backslash is an ordinary character in a Linux file name, so this entry could otherwise turn
  // up as a file with that literal name.
  EXPECT_FALSE(fs::exists(t / "..\\evil"));
  // The name a/../b goes down and up again without leaving the folder, so it is unpacked as b.
  EXPECT_EQ(read(t / "b"), "B");
  EXPECT_EQ(read(t / "lib/mod.py"), "print(1)");
  // Links arrive as regular files holding the link text.
  EXPECT_TRUE(S_ISREG(mode_of(t / "outside-link")));
  EXPECT_EQ(read(t / "outside-link"), "../../sentinel");
  EXPECT_TRUE(S_ISREG(mode_of(t / "main")));
  EXPECT_EQ(read(t / "main"), "/etc/passwd");
  // Write permission for group and others is dropped, and so is setuid: 0777 and 04777 both give
  // 0755, 0664 and 0666 give 0644, and 0600 stays as it is.
  EXPECT_EQ(mode_of(t / "main") & 07777, 0755u);
  EXPECT_EQ(mode_of(t / "suid") & 07777, 0755u);
  EXPECT_EQ(mode_of(t / "private") & 07777, 0600u);
  EXPECT_EQ(mode_of(t / "group") & 07777, 0644u);
  EXPECT_EQ(mode_of(t / "lib/mod.py") & 07777, 0644u);
  EXPECT_TRUE(S_ISREG(mode_of(t / "fifo")));
  EXPECT_EQ(read(t / "fifo"), "F");
  EXPECT_TRUE(S_ISREG(mode_of(t / "dev")));
  EXPECT_EQ(read(t / "dev"), "D");
  // The new folder is staged under this name, which must be gone after success.
  EXPECT_FALSE(fs::exists(a.bin / "tool-1.new"));
}

TEST(Extract, DirReplacesTheSameVersionAndKeepsItOnFailure) {
  Area a;
  // A file that the new package lacks: it must vanish, which shows that the folder is replaced as
  // a whole and not merged.
  a.box.write("area/bin/tool-1/stale", "old");
  a.box.write("area/bin/tool-1/main", "old main");
  make_zip(a.pkg, {{"main", "new main", 0100644}});
  ASSERT_TRUE(tools::extract_dir(a.pkg, a.bin, "tool-1", {"main"}));
  EXPECT_EQ(read(a.bin / "tool-1/main"), "new main");
  EXPECT_FALSE(fs::exists(a.bin / "tool-1/stale"));

  make_zip(a.pkg, {{"main", "newer", 0100644}});
  // The last argument lists files the package must contain. This package has main but not the
  // second one, so the call fails before the installed folder is replaced.
  auto missing = tools::extract_dir(a.pkg, a.bin, "tool-1", {"main", "lib/needed.py"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Package is missing lib/needed.py");
  EXPECT_EQ(read(a.bin / "tool-1/main"), "new main") << "the installed folder keeps working";
  EXPECT_FALSE(fs::exists(a.bin / "tool-1.new"));

  // This is the same path as a.pkg, so the next call reads plain text where a zip should be.
  a.box.write("pkg.zip", "not a zip");
  auto broken = tools::extract_dir(a.pkg, a.bin, "tool-1", {"main"});
  ASSERT_FALSE(broken);
  // Searching backwards from position 0 tests for a prefix; the detail after it is left open.
  EXPECT_EQ(broken.error().rfind("Broken package: ", 0), 0u) << broken.error();
  auto absent = tools::extract_dir(a.box.path("none.zip"), a.bin, "tool-1", {"main"});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "No such file or directory");
  EXPECT_EQ(read(a.bin / "tool-1/main"), "new main");
}

// A verified package may still be a small file that unpacks to gigabytes:
// unpacking stops at the bound, cleans up and keeps the installed version.
TEST(Extract, UnpackingStopsAtTheBoundAndKeepsTheInstalledVersion) {
  Area a;
  a.box.write("area/bin/tool-1/main", "old main");
  a.box.write("area/bin/ffmpeg", "old ffmpeg");
  // Four MiB of zeros compress very well, giving a small package that unpacks to four times the 1
  // MiB floor.
  const std::string zeros(4u << 20, '\0');
  make_zip(a.pkg, {{"main", "new", 0100755}, {"lib/big.bin", zeros, 0100644}});
  const auto package_size = fs::file_size(a.pkg);
  ASSERT_LT(package_size, 1u << 20);
  // The floor applies while the package is under 1048576 / 20, so up to 52428 bytes.
  EXPECT_EQ(tools::unpack_limit(a.pkg), 1u << 20);  // 20 x the size is less than the floor
  auto dir = tools::extract_dir(a.pkg, a.bin, "tool-1", {"main"});
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(),
            "The package unpacks to more than 1 MiB, more than such a package can hold; the "
            "installed version was kept.");
  EXPECT_EQ(read(a.bin / "tool-1/main"), "old main");
  EXPECT_FALSE(fs::exists(a.bin / "tool-1.new"));

  // ffprobe comes first and fits within the bound, so it may already be staged when ffmpeg exceeds
  // it. The checks below require both staged files to be gone and neither tool to be swapped in.
  make_zip(a.pkg, {{"ffprobe", "new probe", 0100755}, {"ffmpeg", zeros, 0100755}});
  auto swap = tools::extract_and_swap(a.pkg, a.bin, {"ffprobe", "ffmpeg"});
  ASSERT_FALSE(swap);
  EXPECT_EQ(read(a.bin / "ffmpeg"), "old ffmpeg");
  EXPECT_FALSE(fs::exists(a.bin / "ffmpeg.new"));
  EXPECT_FALSE(fs::exists(a.bin / "ffprobe.new"));
  EXPECT_FALSE(fs::exists(a.bin / "ffprobe"));

  // At the bound itself it unpacks.
  make_zip(a.pkg, {{"main", std::string(1u << 20, '\0'), 0100755}});
  EXPECT_TRUE(tools::extract_dir(a.pkg, a.bin, "tool-1", {"main"}));
  EXPECT_EQ(fs::file_size(a.bin / "tool-1/main"), 1u << 20);
  // The bound follows the package's size, up to 4 GiB.
  a.box.write("big.zip", std::string(3u << 20, 'x'));
  // Only the size matters here, as the file is no zip at all: 3 MiB times 20 is 60 MiB.
  EXPECT_EQ(tools::unpack_limit(a.box.path("big.zip")), 60u << 20);
}

// A quit ends an unpacking at the next piece it writes, not at its end: a
// package far past its bound answers as stopped, not as too large, and a
// sound one swaps nothing in.
TEST(Extract, AStopEndsTheUnpackingAtTheNextPiece) {
  Area a;
  a.box.write("area/bin/tool-1/main", "old main");
  a.box.write("area/bin/ffmpeg", "old ffmpeg");
  // Set before the calls start, so the outcome does not depend on timing.
  const std::atomic<bool> stop{true};
  const std::string zeros(4u << 20, '\0');
  for (const std::string& body : {std::string("new"), zeros}) {
    SCOPED_TRACE(body.size());
    make_zip(a.pkg, {{"main", body, 0100755}, {"ffmpeg", body, 0100755}});
    auto dir = tools::extract_dir(a.pkg, a.bin, "tool-1", {"main"}, &stop);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), "The unpacking was stopped.");
    auto swap = tools::extract_and_swap(a.pkg, a.bin, {"ffmpeg"}, &stop);
    ASSERT_FALSE(swap);
    EXPECT_EQ(swap.error(), "The unpacking was stopped.");
    EXPECT_EQ(read(a.bin / "tool-1/main"), "old main");
    EXPECT_EQ(read(a.bin / "ffmpeg"), "old ffmpeg");
    EXPECT_FALSE(fs::exists(a.bin / "tool-1.new"));
    EXPECT_FALSE(fs::exists(a.bin / "ffmpeg.new"));
  }
}

TEST(Extract, SwapPicksRegularEntriesByBaseName) {
  Area a;
  a.box.write("area/bin/ffmpeg", "old ffmpeg");
  ::chmod((a.bin / "ffmpeg").c_str(), 0700);
  // The first four entries must be passed over: a climbing path, an absolute path, a link and a
  // folder. FFMPEG then matches without regard to case and wins over the later other/ffmpeg, which
  // shows that the first usable entry counts. The device entry is accepted for ffprobe, but
  // written as a regular file.
  make_zip(a.pkg, {
                      {"../ffmpeg", "escaped", 0100755},
                      {a.abs_name + "/ffmpeg", "absolute", 0100755},
                      {"ffmpeg", "/etc/passwd", 0120777},
                      {"ffprobe/", "", 040755},
                      {"some/path/FFMPEG", "new ffmpeg", 0104777},
                      {"other/ffmpeg", "second", 0100755},
                      {"dev/ffprobe", "probe content", 0020644},
                  });
  const std::string before = a.outside();
  // Taken before the swap, as a lower limit for the time stamp in the old copy's name.
  const std::int64_t t0 = util::now_ms();
  auto st = tools::extract_and_swap(a.pkg, a.bin, {"ffmpeg", "ffprobe"});
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(a.outside(), before);
  EXPECT_EQ(read(a.bin / "ffmpeg"), "new ffmpeg");
  EXPECT_EQ(mode_of(a.bin / "ffmpeg") & 07777, 0755u);
  EXPECT_TRUE(S_ISREG(mode_of(a.bin / "ffprobe")));
  EXPECT_EQ(read(a.bin / "ffprobe"), "probe content");
  EXPECT_EQ(mode_of(a.bin / "ffprobe") & 07777, 0755u);
  EXPECT_FALSE(fs::exists(a.bin / "ffmpeg.new"));

  std::vector<fs::path> old;
  for (auto& e : fs::directory_iterator(a.bin)) {
    if (e.path().filename().string().rfind("ffmpeg.old-", 0) == 0) old.push_back(e.path());
  }
  // Just one old copy: ffmpeg was installed before and was set aside, and the name carries a time
  // stamp that is not known in advance.
  ASSERT_EQ(old.size(), 1u);
  // The prefix "ffmpeg.old-" has 11 characters, so the stamp in milliseconds starts at index 11.
  const std::int64_t stamp = std::stoll(old[0].filename().string().substr(11));
  EXPECT_GE(stamp, t0);
  EXPECT_EQ(read(old[0]), "old ffmpeg");

  tools::Tools t(a.bin, "ua");
  t.cleanup_old();
  EXPECT_FALSE(fs::exists(old[0]));
  EXPECT_EQ(read(a.bin / "ffmpeg"), "new ffmpeg");
}

TEST(Extract, SwapStopsBeforeTouchingAnythingWhenAFileIsMissing) {
  Area a;
  a.box.write("area/bin/ffmpeg", "old ffmpeg");
  // The folder entry named ffprobe does not count as the file, so the failure comes after ffmpeg
  // has been staged.
  make_zip(a.pkg, {{"ffmpeg", "new", 0100755}, {"ffprobe/", "", 040755}});
  auto st = tools::extract_and_swap(a.pkg, a.bin, {"ffmpeg", "ffprobe"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Package is missing ffprobe");
  EXPECT_EQ(read(a.bin / "ffmpeg"), "old ffmpeg");
  EXPECT_EQ(read(a.bin / "ffmpeg.new"), "new") << "the first staged file stays";
  // An old copy would mean that the installed ffmpeg had been moved aside before the package was
  // known to be complete.
  for (auto& e : fs::directory_iterator(a.bin)) {
    EXPECT_EQ(e.path().filename().string().find(".old-"), std::string::npos);
  }
}

TEST(Extract, SwapNeverLetsTheToolDisappear) {
  Area a;
  a.box.write("area/bin/ffmpeg", "v0");
  make_zip(a.pkg, {{"ffmpeg", "fresh", 0100755}});
  std::atomic<bool> done{false};
  std::atomic<long> opens{0}, misses{0};
  const std::string target = (a.bin / "ffmpeg").string();
  // Opens the tool over and over while the main thread swaps it. If a swap first moved the old
  // file away and then put the new one in place, an open between the two steps would fail and
  // count as a miss.
  std::thread reader([&] {
    while (!done) {
      int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        ++misses;
      } else {
        ::close(fd);
      }
      ++opens;
    }
  });
  for (int i = 0; i < 200; ++i) {
    auto st = tools::extract_and_swap(a.pkg, a.bin, {"ffmpeg"});
    ASSERT_TRUE(st) << st.error();
    // Old copies would pile up under one stamp per millisecond otherwise.
    tools::Tools(a.bin, "ua").cleanup_old();
  }
  done = true;
  reader.join();
  // Zero misses mean something only if the reader was really busy during the swaps, hence the
  // lower limit on opens.
  EXPECT_GT(opens.load(), 200);
  EXPECT_EQ(misses.load(), 0);
}

TEST(Extract, SetModeDropsGroupAndWorldWrite) {
  Sandbox box;
  const fs::path p = box.write("f", "x");
  // Each pair is the requested mode and the expected one: keep the bits within 0755, then add read
  // and write for the owner. So 0070 becomes 0050 and then 0650, and 0 becomes 0600.
  const std::pair<unsigned, unsigned> cases[] = {
      {0777, 0755}, {04777, 0755}, {0, 0600},    {0644, 0644},
      {0666, 0644}, {0400, 0600},  {0070, 0650},
  };
  for (auto [in, want] : cases) {
    tools::set_mode(p, in);
    EXPECT_EQ(mode_of(p) & 07777, want) << std::oct << in;
  }
  ::chmod(p.c_str(), 0640);
  // Without a mode the file keeps the one it has.
  tools::set_mode(p, std::nullopt);
  EXPECT_EQ(mode_of(p) & 07777, 0640u);
}

bool running(pid_t pid) {
  // Signal 0 delivers nothing and only tells whether the process can be signalled. It succeeds for
  // a zombie too, so the state is read next.
  if (::kill(pid, 0) != 0) return false;
  // A zombie that the container's init does not reap is not running.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The line reads like "42 (sh) Z 1". The name in parentheses may itself contain spaces or
  // parentheses, so the last closing one is sought, and the state letter stands two characters
  // after it. If the entry vanished meanwhile, the line is empty and the answer is true; a caller
  // that polls gets false from kill the next time.
  auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) != "Z";
}

// Gives -1 while the file is missing or still empty: the shell creates it before echo writes the
// number, so a poll can fall in between.
pid_t read_pid(const fs::path& p) {
  std::string s = read(p);
  return s.empty() ? -1 : static_cast<pid_t>(std::stol(s));
}

TEST(WarmUp, HungToolIsKilledWithItsGroupAndReaped) {
  Sandbox box;
  const fs::path dir = box.path("bin");
  // The script starts a sleep of its own and waits for it. Killing the script alone would leave
  // that sleep running, so both ids are written down and checked.
  box.write("bin/hang",
            "#!/bin/sh\nsleep 300 &\necho $! > \"$(dirname \"$0\")/grandchild\"\n"
            "echo $$ > \"$(dirname \"$0\")/pid\"\nwait\n");
  box.write("bin/quick", "#!/bin/sh\necho $1 > \"$(dirname \"$0\")/quick-ran\"\n");
  ::chmod((dir / "hang").c_str(), 0755);
  ::chmod((dir / "quick").c_str(), 0755);
  const auto start = std::chrono::steady_clock::now();
  tools::warm_up(dir, {"hang", "missing", "quick"}, std::chrono::seconds(1));
  const auto took = std::chrono::steady_clock::now() - start;
  // The hanging script has to use up its whole one-second limit, while the upper limit shows that
  // nobody waited for the 300-second sleep.
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(10));
  const pid_t pid = read_pid(dir / "pid");
  const pid_t grandchild = read_pid(dir / "grandchild");
  ASSERT_GT(pid, 0);
  ASSERT_GT(grandchild, 0);
  // Reaped by the warm-up: the id is gone, not a zombie.
  EXPECT_NE(::kill(pid, 0), 0);
  // The sleep is not a child of this process, so the test cannot wait on it directly. It may
  // linger briefly after the kill, hence the polling.
  EXPECT_TRUE(testsupport::wait_for([&] { return !running(grandchild); }));
  EXPECT_EQ(read(dir / "quick-ran"), "--version\n") << "later files still run";
}

TEST(WarmUp, StopEndsTheRunningTool) {
  Sandbox box;
  const fs::path dir = box.path("bin");
  // With exec the sleep takes over the shell's process, so the recorded id is that of the sleeping
  // tool itself.
  box.write("bin/hang", "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 300\n");
  ::chmod((dir / "hang").c_str(), 0755);
  std::atomic<bool> stop{false};
  // The tool is listed twice with a limit of 120 seconds each, so finishing within five seconds
  // takes a stop that ends the running one and also keeps the second from running on.
  std::thread t([&] { tools::warm_up(dir, {"hang", "hang"}, std::chrono::seconds(120), &stop); });
  // Waits for the id, so that the stop arrives while the tool is running and not before it starts.
  ASSERT_TRUE(testsupport::wait_for([&] { return read_pid(dir / "pid") > 0; }));
  const auto asked = std::chrono::steady_clock::now();
  stop = true;
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  // The id no longer exists at all, so the tool was reaped as well as killed.
  EXPECT_NE(::kill(read_pid(dir / "pid"), 0), 0);
}

}  // namespace
