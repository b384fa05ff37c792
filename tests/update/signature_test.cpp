/*
 * Checks the two decisions an update rests on: which of two versions is newer, and whether a build
 * was signed by the configured key. The version cases are a plain table, while the signature cases
 * use real minisign output that is then altered piece by piece. Refusals are compared by their
 * exact text where the reason matters.
 */
#include <gtest/gtest.h>

#include "update/minisign.h"
#include "update/version.h"
#include "update_support.h"

namespace {

using updatetest::KeyPair;

TEST(Version, PrecedenceFollowsTheVersionRules) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Numbers compare as numbers, so 1.0.9 is below 1.0.10 and beta.2 below beta.11. A pre-release
  // ranks below its release, a numeric part below a word, and what follows "+" does not count.
  const Case cases[] = {
      {"1.0.18", "1.0.18", 0},
      {"1.0.19", "1.0.18", 1},
      {"1.0.9", "1.0.10", -1},
      {"2.0.0", "1.99.99", 1},
      {"1.1.0", "1.0.99", 1},
      {"1.0.19-beta.1", "1.0.19", -1},
      {"1.0.19-beta.1", "1.0.18", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.18+build.5", "1.0.18", 0},
  };
  for (const auto& c : cases) {
    auto a = update::parse_version(c.a);
    auto b = update::parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(update::compare_versions(*a, *b), c.want) << c.a << " vs " << c.b;
    // Swapping the operands must flip the sign, which catches a comparison that is right in one
    // direction only.
    EXPECT_EQ(update::compare_versions(*b, *a), -c.want) << c.b << " vs " << c.a;
  }
  for (const char* bad : {"", "1.0", "1.0.18.1", "01.0.0", "1.0.x", "v1.0.18", "1.0.0-", "1.0.0-01",
                          "1.0.0+", "1.0.0-a..b", " 1.0.0"}) {
    EXPECT_FALSE(update::parse_version(bad)) << bad;
  }
}

class Signature : public ::testing::Test {
 protected:
  // Each pair costs a minisign run, so both are made once and shared by the tests of this suite.
  static void SetUpTestSuite() {
    keys_ = new KeyPair();
    other_ = new KeyPair();
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete other_;
  }
  static KeyPair* keys_;
  static KeyPair* other_;
};
KeyPair* Signature::keys_ = nullptr;
KeyPair* Signature::other_ = nullptr;

TEST_F(Signature, BothFormsVerifyAndEveryAlterationFails) {
  const std::string build = "#!/bin/sh\necho 1.0.19\n";
  auto key = update::parse_public_key(keys_->pubkey());
  ASSERT_TRUE(key) << key.error();
  // 152 base64 characters hold 112 to 114 bytes, enough for the comment line and the key line
  // together; the key line alone is 56 characters.
  EXPECT_EQ(keys_->pubkey().size(), 152u);

  const std::string hashed = keys_->sign(build);
  const std::string legacy = keys_->sign(build, true);
  // The signature line starts with two algorithm letters in base64: "ED" encodes to "RU" and "Ed"
  // to "RW".
  ASSERT_NE(hashed.find("\nRU"), std::string::npos) << "not the prehashed form";
  ASSERT_NE(legacy.find("\nRW"), std::string::npos) << "not the legacy form";
  for (const auto& sig : {hashed, legacy}) {
    EXPECT_TRUE(update::verify_signature(*key, build, sig).ok());
    auto tampered = build;
    // Flips one bit without changing the length: the "h" of echo becomes "i".
    tampered[12] ^= 1;
    EXPECT_FALSE(update::verify_signature(*key, tampered, sig).ok());
    EXPECT_FALSE(update::verify_signature(*key, build + "x", sig).ok());
  }

  // A trusted comment taken from another build's signature does not carry
  // over (the same build would get the same signature: Ed25519 is
  // deterministic).
  const std::string other_comment = keys_->sign(build + "old", false, "timestamp:2 file:evil");
  // Keeps this build's signature line and takes the other file's trusted comment along with the
  // signature that covers it. The leading newline keeps the search from matching inside "untrusted
  // comment:".
  auto swapped = hashed.substr(0, hashed.find("\ntrusted comment:")) +
                 other_comment.substr(other_comment.find("\ntrusted comment:"));
  auto swapped_result = update::verify_signature(*key, build, swapped);
  EXPECT_FALSE(swapped_result.ok());
  auto edited = hashed;
  // "timestamp:1" is 11 characters long, so just the digit changes.
  edited.replace(edited.find("timestamp:1"), 11, "timestamp:9");
  EXPECT_FALSE(update::verify_signature(*key, build, edited).ok());

  // Another key's signature names another key id.
  auto foreign = update::verify_signature(*key, build, other_->sign(build));
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error(), "The update was signed with another key than this build trusts.");

  for (const std::string& junk : {std::string(), std::string("untrusted comment: x\n"),
                                  hashed.substr(0, hashed.size() / 2)}) {
    auto r = update::verify_signature(*key, build, junk);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "The update's signature is not readable.");
  }
}

TEST_F(Signature, KeySettingMustBeAWholeKeyFile) {
  EXPECT_EQ(update::parse_public_key("").error(), "No update key is configured in this build.");
  // "RWQ=" decodes to the two letters "Ed" alone, with no key id or key after them.
  const std::string file = "untrusted comment: minisign public key\nRWQ=\n";
  // The 100-character cut is a multiple of four and so still decodes, to 75 bytes of a truncated
  // key file.
  for (const std::string& bad : {std::string("not base64!"), updatetest::base64("just one line"),
                                 updatetest::base64(file), keys_->pubkey().substr(0, 100)}) {
    auto r = update::parse_public_key(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "The update key of this build is not valid.");
  }
}

}  // namespace
