/*
 * Exercises the helpers that pick a free name in a folder and move files or folders there,
 * checking after failures as well as successes what is left on disk. Most tests build a small tree
 * in a Sandbox of their own, make one call, then compare the returned path or the system's error
 * text and read the files back. The central rule is that a move never replaces an existing target,
 * and that a failed move leaves its source where it was. Cases that need a second file system or a
 * private mount skip themselves, or stop early, where the machine offers none.
 */
#include "util/paths.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "support/sandbox.h"
#include "util/file.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_all;
using testsupport::Sandbox;

// Without O_EXCL or O_TRUNC an existing file keeps its content. A failed ASSERT_GE returns only
// from this helper, so the calling test goes on.
void touch(const fs::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  ::close(fd);
}

// A folder on a tmpfs other than the sandbox's file system, or none.
std::optional<fs::path> other_volume(const fs::path& than) {
  struct stat a, b;
  if (::stat(than.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0) return std::nullopt;
  // Equal device numbers mean a plain rename would work between the two folders, so the
  // cross-volume path would not be exercised.
  if (a.st_dev == b.st_dev) return std::nullopt;
  // mkdtemp writes the chosen name over the X characters in place, hence a mutable string.
  std::string tmpl = "/dev/shm/kqz-move-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return std::nullopt;
  return fs::path(tmpl);
}

// Removes the folder outside the sandbox even when a failed ASSERT returns from the test early.
// The error_code overload keeps the destructor from throwing when the removal fails.
struct Cleanup {
  fs::path p;
  ~Cleanup() {
    std::error_code ec;
    if (!p.empty()) fs::remove_all(p, ec);
  }
};

}  // namespace

TEST(UniquePath, NumberedVariants) {
  Sandbox sb;
  const fs::path d = sb.root();
  struct Case {
    std::vector<std::string> existing;
    std::string name;
    std::string expect;
  } cases[] = {
      {{}, "video.mp4", "video.mp4"},
      {{"video.mp4"}, "video.mp4", "video (1).mp4"},
      {{"clip.mp4", "clip (1).mp4", "clip (2).mp4", "clip (3).mp4"}, "clip.mp4", "clip (4).mp4"},
      // The plain name wins when it is free, whatever numbered forms exist.
      {{"free (1).mp4"}, "free.mp4", "free.mp4"},
      {{"README"}, "README", "README (1)"},
      {{".bashrc"}, ".bashrc", ".bashrc (1)"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
  };
  // The cases share one folder and files pile up, so order matters: the first needs video.mp4 to
  // be free, and the second creates it.
  for (const auto& c : cases) {
    for (const auto& e : c.existing)
      touch(d / e);
    auto r = util::unique_path(d, c.name);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(*r, d / c.expect) << c.name;
  }
}

TEST(UniquePath, FollowsSymlinksAndTakesInvalidUtf8Lossily) {
  Sandbox sb;
  fs::create_symlink(sb.path("nowhere"), sb.path("dangling.mp4"));
  // The link's target does not exist, so a check that follows links finds nothing there and the
  // plain name counts as free.
  EXPECT_EQ(*util::unique_path(sb.root(), "dangling.mp4"), sb.path("dangling.mp4"));
  touch(sb.path("bad\xEF\xBF\xBD.mp4"));
  // The stray byte FF becomes U+FFFD (EF BF BD) before the lookup, so the name collides with the
  // file just made and gets a number.
  EXPECT_EQ(*util::unique_path(sb.root(), "bad\xFF.mp4"), sb.path("bad\xEF\xBF\xBD (1).mp4"));
}

TEST(UniquePath, FullNameSpaceFailsInsteadOfOverwriting) {
  Sandbox sb;
  touch(sb.path("x.bin"));
  // With the plain name this takes 10000 names, up to "x (9999).bin", the last one tried.
  for (int n = 1; n <= 9999; ++n)
    touch(sb.path("x (" + std::to_string(n) + ").bin"));
  auto r = util::unique_path(sb.root(), "x.bin");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), util::errno_text(EEXIST));

  // The loop that moves tries every name too, and leaves everything as it was.
  sb.write("src/x.bin", "new");
  auto moved = util::move_to_free_name(sb.path("src/x.bin"), sb.root(), "x.bin");
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), util::errno_text(EEXIST));
  EXPECT_EQ(sb.read("src/x.bin"), "new");
  EXPECT_EQ(sb.read("x (9999).bin"), "");
}

TEST(MoveFile, SameVolumeNeverOverwrites) {
  Sandbox sb;
  sb.write("a.txt", "A");
  sb.write("b.txt", "B");
  auto st = util::move_file(sb.path("a.txt"), sb.path("b.txt"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), util::errno_text(EEXIST));
  EXPECT_EQ(sb.read("a.txt"), "A");
  EXPECT_EQ(sb.read("b.txt"), "B");

  ASSERT_TRUE(util::move_file(sb.path("a.txt"), sb.path("c.txt")).ok());
  EXPECT_FALSE(fs::exists(sb.path("a.txt")));
  EXPECT_EQ(sb.read("c.txt"), "A");

  // Missing target folder: the system's text for it.
  sb.write("d.txt", "D");
  auto missing = util::move_file(sb.path("d.txt"), sb.path("no/such/d.txt"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), util::errno_text(ENOENT));
  EXPECT_EQ(sb.read("d.txt"), "D");
}

TEST(MoveFile, AcrossVolumesCopiesExclusively) {
  Sandbox sb;
  auto shm = other_volume(sb.root());
  if (!shm) GTEST_SKIP() << "no second file system at /dev/shm";
  Cleanup cleanup{*shm};

  // 3 MiB + 17 is 768 blocks of 4096 bytes and 17 more, so the copy has to handle a short last
  // piece.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 31);
  auto src = sb.write("big.bin", big);
  ::chmod(src.c_str(), 0640);
  ASSERT_TRUE(util::move_file(src, *shm / "big.bin").ok());
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(read_all(*shm / "big.bin"), big);
  struct stat st;
  ASSERT_EQ(::stat((*shm / "big.bin").c_str(), &st), 0);
  // Under the common umask 022 a newly created file would not get 0640 by itself, so the mode must
  // have been carried over.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // An existing target on the other volume is not replaced.
  sb.write("again.bin", "new");
  // The temporary stream closes at the end of the statement, so "old" is on disk before the move
  // starts.
  std::ofstream(*shm / "again.bin") << "old";
  auto clash = util::move_file(sb.path("again.bin"), *shm / "again.bin");
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error(), util::errno_text(EEXIST));
  EXPECT_EQ(read_all(*shm / "again.bin"), "old");
  EXPECT_EQ(sb.read("again.bin"), "new");

  // Back the other way, into a missing folder: the copy's error, source kept.
  auto back = util::move_file(*shm / "big.bin", sb.path("missing/big.bin"));
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error(), util::errno_text(ENOENT));
  EXPECT_TRUE(fs::exists(*shm / "big.bin"));
}

// A disk that fills up during the copy: a 1 MiB tmpfs mounted in a private
// mount namespace of a forked child (root, or an unprivileged user namespace).
TEST(MoveFile, FullDiskDuringCopyRemovesThePartialTargetAndKeepsTheSource) {
  Sandbox sb;
  std::string big(3 * 1024 * 1024, 'z');
  auto src = sb.write("big.bin", big);
  fs::path small = sb.path("small");
  fs::create_directories(small);

  // The child must leave through _exit and use no gtest assertions: returning would run the
  // remaining tests twice and destroy the parent's sandbox.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The first call needs privilege; the second gains it inside a new user namespace, which
    // requires a single-threaded process, as a forked child is. Exit code 77 means the setup was
    // refused.
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(77);
    // Made private first, so that the tmpfs mount does not propagate back to the parent's
    // namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) _exit(77);
    auto st = util::move_file(src, small / "big.bin");
    // One bit per broken promise, so several can be reported at once: 6 means a partial target
    // remained and the source was damaged. The highest sum is 7, which cannot be mistaken for 77.
    int code = 0;
    if (st.ok() || st.error() != util::errno_text(ENOSPC)) code |= 1;
    // Checked here because the mount exists only in the child's namespace; the parent sees just
    // the empty folder beneath it.
    if (fs::exists(small / "big.bin")) code |= 2;
    if (read_all(src) != big) code |= 4;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Must come before the bit checks: 77 is 64 + 8 + 4 + 1, which would read as two failures.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount a private tmpfs here";
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the move did not fail with ENOSPC";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "a partial copy was left behind";
  EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "the source was lost";
}

TEST(MoveDir, ExclusiveRenameAndNoCrossingVolumes) {
  Sandbox sb;
  sb.write("t/a/one.txt", "1");
  sb.write("t/a/sub/two.txt", "2");
  sb.write("t/b/keep.txt", "k");
  auto clash = util::move_dir(sb.path("t/a"), sb.path("t/b"));
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error(), util::errno_text(EEXIST));
  EXPECT_EQ(sb.read("t/a/sub/two.txt"), "2");
  // A merge of the two folders would have put one.txt here.
  EXPECT_FALSE(fs::exists(sb.path("t/b/one.txt")));

  ASSERT_TRUE(util::move_dir(sb.path("t/a"), sb.path("t/c")).ok());
  EXPECT_EQ(sb.read("t/c/sub/two.txt"), "2");
  EXPECT_FALSE(fs::exists(sb.path("t/a")));

  auto shm = other_volume(sb.root());
  // A plain return, not a skip, since the same-volume half has already been checked.
  if (!shm) return;
  Cleanup cleanup{*shm};
  auto cross = util::move_dir(sb.path("t/c"), *shm / "c");
  ASSERT_FALSE(cross.ok());
  // Unlike a single file, a folder is not copied to another volume; the caller gets EXDEV and the
  // tree stays whole.
  EXPECT_EQ(cross.error(), util::errno_text(EXDEV));
  EXPECT_TRUE(fs::exists(sb.path("t/c/one.txt")));
}

TEST(MoveToFreeName, SkipsTakenNamesAndMovesFilesAndFolders) {
  Sandbox sb;
  sb.write("out/video.mp4", "old");
  // A dangling symlink looks free to unique_path but the move must not
  // replace it: the next name is used.
  fs::create_symlink(sb.path("nowhere"), sb.path("out/video (1).mp4"));
  sb.write("tmp/video.mp4", "new");
  auto r = util::move_to_free_name(sb.path("tmp/video.mp4"), sb.path("out"), "video.mp4");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, sb.path("out/video (2).mp4"));
  EXPECT_EQ(sb.read("out/video (2).mp4"), "new");
  EXPECT_EQ(sb.read("out/video.mp4"), "old");
  EXPECT_TRUE(fs::is_symlink(sb.path("out/video (1).mp4")));

  sb.write("tmp/Album/track.mp3", "t");
  // The existing folder is empty on purpose: a plain rename(2) may replace an empty directory, so
  // only an exclusive move goes on to "Album (1)".
  fs::create_directories(sb.path("out/Album"));
  auto d = util::move_to_free_name(sb.path("tmp/Album"), sb.path("out"), "Album");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(*d, sb.path("out/Album (1)"));
  EXPECT_EQ(sb.read("out/Album (1)/track.mp3"), "t");

  // A missing source is not a taken name, so the error comes back instead of further numbers being
  // tried.
  auto gone = util::move_to_free_name(sb.path("tmp/none"), sb.path("out"), "none");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), util::errno_text(ENOENT));
}

TEST(MoveToFreeName, ConcurrentMoversGetDistinctNames) {
  Sandbox sb;
  fs::create_directories(sb.path("out"));
  constexpr int kMovers = 8;
  for (int i = 0; i < kMovers; ++i)
    sb.write("src/" + std::to_string(i), std::to_string(i));
  std::vector<std::thread> threads;
  // Sized up front so that each thread writes only its own element and no lock is needed; the
  // joins come before the reads.
  std::vector<fs::path> got(kMovers);
  for (int i = 0; i < kMovers; ++i) {
    threads.emplace_back([&, i] {
      auto r =
          util::move_to_free_name(sb.path("src/" + std::to_string(i)), sb.path("out"), "same.mp4");
      if (r) got[i] = *r;
    });
  }
  for (auto& t : threads)
    t.join();
  // Each source holds its own index, so eight different contents prove that eight separate files
  // survived.
  std::set<std::string> contents;
  for (const auto& p : got) {
    ASSERT_FALSE(p.empty());
    contents.insert(read_all(p));
  }
  EXPECT_EQ(contents.size(), static_cast<std::size_t>(kMovers)) << "a move replaced another";
}

TEST(MoveFallbacks, LinkMoveNeverOverwrites) {
  Sandbox sb;
  sb.write("a", "A");
  sb.write("b", "B");
  auto clash = util::detail::move_file_by_link(sb.path("a"), sb.path("b"));
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error(), util::errno_text(EEXIST));
  EXPECT_EQ(sb.read("a"), "A");
  EXPECT_EQ(sb.read("b"), "B");
  ASSERT_TRUE(util::detail::move_file_by_link(sb.path("a"), sb.path("c")).ok());
  EXPECT_FALSE(fs::exists(sb.path("a")));
  EXPECT_EQ(sb.read("c"), "A");
  struct stat st;
  ASSERT_EQ(::stat(sb.path("c").c_str(), &st), 0);
  // A file still reachable under its old name as well would have a link count of 2.
  EXPECT_EQ(st.st_nlink, 1u);
}

TEST(MoveFallbacks, FolderByEntries) {
  Sandbox sb;
  sb.write("src/one.txt", "1");
  sb.write("src/sub/two.txt", "2");
  fs::create_symlink("one.txt", sb.path("src/link"));
  fs::create_directories(sb.path("taken"));

  auto clash = util::detail::move_dir_by_entries(sb.path("src"), sb.path("taken"));
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error(), util::errno_text(EEXIST));
  // Even an empty target folder is refused, and nothing may be moved into it before the refusal.
  EXPECT_TRUE(fs::is_empty(sb.path("taken")));

  // The target lies inside the source, so moving entry by entry would descend into its own output.
  // EINVAL is also what rename(2) gives for this.
  auto into_itself = util::detail::move_dir_by_entries(sb.path("src"), sb.path("src/sub/inner"));
  ASSERT_FALSE(into_itself.ok());
  EXPECT_EQ(into_itself.error(), util::errno_text(EINVAL));
  EXPECT_FALSE(fs::exists(sb.path("src/sub/inner")));

  ASSERT_TRUE(util::detail::move_dir_by_entries(sb.path("src"), sb.path("dst")).ok());
  EXPECT_FALSE(fs::exists(sb.path("src")));
  EXPECT_EQ(sb.read("dst/one.txt"), "1");
  EXPECT_EQ(sb.read("dst/sub/two.txt"), "2");
  // The link is carried over as a link with its relative text unchanged, not replaced by the
  // content of one.txt.
  EXPECT_EQ(fs::read_symlink(sb.path("dst/link")), "one.txt");
}

// "/tmpx/y" starts with the characters of "/tmp" but its first component differs. Dot-dot parts
// are resolved before comparing: "/tmp/../tmp/a" becomes "/tmp/a", inside, while "/tmp/../etc"
// becomes "/etc", outside. A folder counts as within itself, with or without a trailing slash.
TEST(IsWithin, ComponentsNotPrefixes) {
  EXPECT_TRUE(util::is_within("/tmp/x/y", "/tmp"));
  EXPECT_TRUE(util::is_within("/tmp", "/tmp/"));
  EXPECT_TRUE(util::is_within("/tmp/../tmp/a", "/tmp"));
  EXPECT_FALSE(util::is_within("/tmpx/y", "/tmp"));
  EXPECT_FALSE(util::is_within("/tmp/../etc", "/tmp"));
  EXPECT_FALSE(util::is_within("/", "/tmp"));
}
