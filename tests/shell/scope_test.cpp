/*
 * Exercises the asset scope against real files in a temporary sandbox: a path is refused until
 * that one file has been allowed. The tests call allow() first, then pass check() or
 * open_in_scope() the same path, another spelling of it, or a path whose file has since changed.
 * Each test has its own sandbox and scope, so none depends on another.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "shell/asset_scope.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;

TEST(AssetScope, RefusedBeforeAllowServedAfter) {
  testsupport::Sandbox box;
  auto file = box.write("media/clip.mp4", "data").string();
  shell::AssetScope scope;
  EXPECT_TRUE(scope.empty());
  EXPECT_FALSE(scope.check(file));
  ASSERT_TRUE(scope.allow(file).ok());
  auto hit = scope.check(file);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->string(), file);
  // Only that file: a neighbour stays refused.
  auto other = box.write("media/other.mp4", "x").string();
  EXPECT_FALSE(scope.check(other));
}

TEST(AssetScope, AllowRejectsWhatIsNotOneExistingFile) {
  testsupport::Sandbox box;
  box.write("d/f", "x");
  shell::AssetScope scope;
  // In order: empty, relative, missing, a folder, and a path with ".." that does lead to an
  // existing file.
  const std::string bad[] = {
      "",
      "relative/path",
      (box.root() / "missing").string(),
      (box.root() / "d").string(),
      (box.root() / "d/../d/f").string(),
  };
  for (const auto& p : bad)
    EXPECT_FALSE(scope.allow(p).ok()) << p;
  EXPECT_TRUE(scope.empty());
}

TEST(AssetScope, DotDotAndDotAreRefusedEvenWhenTheyLandOnAnAllowedFile) {
  testsupport::Sandbox box;
  auto file = box.write("a/f.mp4", "x").string();
  box.write("b/keep", "x");
  shell::AssetScope scope;
  ASSERT_TRUE(scope.allow(file).ok());
  EXPECT_FALSE(scope.check((box.root() / "b/../a/f.mp4").string()));
  EXPECT_FALSE(scope.check((box.root() / "a/./f.mp4").string()));
  // The explicit length 2 keeps the NUL byte in the string. A C call would stop at that NUL and
  // see just the allowed name.
  EXPECT_FALSE(scope.check(file + std::string("\0x", 2)));
}

TEST(AssetScope, SymlinkSwappedInAfterAllowIsRefused) {
  testsupport::Sandbox box;
  auto file = box.write("a/f.mp4", "video").string();
  auto secret = box.write("secret.txt", "secret").string();
  shell::AssetScope scope;
  ASSERT_TRUE(scope.allow(file).ok());
  // The path's text stays the same while its target changes, so comparing text alone would let the
  // secret through.
  fs::remove(file);
  fs::create_symlink(secret, file);
  EXPECT_FALSE(scope.check(file));
  EXPECT_EQ(shell::open_in_scope(scope, file), -1);
}

TEST(AssetScope, AllowStoresTheCanonicalPath) {
  testsupport::Sandbox box;
  auto real = box.write("real/f.mp4", "video").string();
  fs::create_directory_symlink(box.root() / "real", box.root() / "alias");
  shell::AssetScope scope;
  ASSERT_TRUE(scope.allow((box.root() / "alias/f.mp4").string()).ok());
  auto hit = scope.check(real);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->string(), real);
  int fd = shell::open_in_scope(scope, real);
  ASSERT_GE(fd, 0);
  char buf[8] = {};
  // Five bytes is the length of "video", so the descriptor reads the real file.
  EXPECT_EQ(::read(fd, buf, sizeof buf), 5);
  ::close(fd);
}

}  // namespace
