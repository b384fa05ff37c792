#include "util/names.h"

#include <gtest/gtest.h>

#include <string>

#include "util/text.h"

TEST(SanitizeName, Table) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"a/b:c", 80, "a_b_c"},
      {"\"*<>?\\|", 80, "_______"},
      {"con", 80, "download"},
      {"Con", 80, "download"},
      {"CON", 80, "download"},
      {"lpt2", 80, "download"},
      {"CON.txt", 80, "CON.txt"},
      {"COM4", 80, "COM4"},
      {" . . ", 80, "download"},
      {"Name .. ", 80, "Name"},
      // The tab is replaced before trailing characters are trimmed.
      {"Name\t", 80, "Name_"},
      {"a\nb\rc\x1F"
       "d",
       80, "a_b_c_d"},
      // DEL and non-ASCII stay.
      {"x\x7Fy\xC3\xA9", 80, "x\x7Fy\xC3\xA9"},
      // Unicode white space at the ends goes after the trailing trim.
      {"\xE3\x80\x80title\xC2\xA0", 80, "title"},
      {"abc", 0, "download"},
      {"", 80, "download"},
      // Invalid UTF-8 becomes U+FFFD, one scalar each.
      {"a\xFF"
       "b",
       80,
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(util::sanitize_name(c.in, c.max), c.out) << c.in;
}

TEST(SanitizeName, CutsInScalarsAndTrimsWhatTheCutExposes) {
  std::string hundred(100, 'x');
  EXPECT_EQ(util::sanitize_name(hundred, 80), std::string(80, 'x'));

  std::string exposed = std::string(77, 'x') + " ." + std::string(20, 'y');
  EXPECT_EQ(util::sanitize_name(exposed, 79), std::string(77, 'x'));

  // Three bytes per character: 80 characters are 240 bytes, never a split one.
  std::string kana;
  for (int i = 0; i < 100; ++i)
    kana += "\xE3\x81\x82";
  std::string cut = util::sanitize_name(kana, 80);
  EXPECT_EQ(cut.size(), 240u);
  EXPECT_EQ(util::count_scalars(cut), 80u);
  EXPECT_TRUE(util::is_valid_utf8(cut));
}

// Linux takes 255 bytes for a name: non-Latin names are cut in bytes, at a
// character boundary, keeping the extension.
TEST(SanitizeName, CutsToTheFileSystemsBytesKeepingTheExtension) {
  struct Case {
    std::string one;  // one character, repeated
    std::size_t count;
  } scripts[] = {{"\xD0\x96", 180}, {"\xE6\x97\xA5", 180}, {"\xF0\x9F\x98\x80", 80}, {"x", 300}};
  for (const auto& c : scripts) {
    std::string stem;
    for (std::size_t i = 0; i < c.count; ++i)
      stem += c.one;
    for (std::size_t max : {std::size_t{80}, std::size_t{180}, std::size_t{1000}}) {
      std::string cut = util::sanitize_name(stem + ".zip", max);
      EXPECT_LE(cut.size(), 255u) << c.one << " " << max;
      EXPECT_LE(util::count_scalars(cut), max);
      EXPECT_TRUE(util::is_valid_utf8(cut));
      EXPECT_TRUE(cut.ends_with(".zip")) << cut;
      EXPECT_TRUE(cut.starts_with(c.one));
      // As long as it can be.
      EXPECT_TRUE(cut.size() + c.one.size() > 255 || util::count_scalars(cut) == max ||
                  cut.size() == stem.size() + 4)
          << cut;
      // A folder name (no extension) the same.
      std::string folder = util::sanitize_name(stem, max);
      EXPECT_LE(folder.size(), 255u);
      EXPECT_TRUE(util::is_valid_utf8(folder));
    }
  }
  // An "extension" too long or with a space is part of the name.
  std::string long_ext = std::string(300, 'a') + ".abcdefghijklmnopqrstuvwxyz";
  EXPECT_EQ(util::sanitize_name(long_ext, 1000), std::string(255, 'a'));
  EXPECT_EQ(util::sanitize_name(std::string(300, 'a') + ". b", 1000), std::string(255, 'a'));
  // A name that fits is not touched.
  EXPECT_EQ(util::sanitize_name(std::string(251, 'a') + ".zip", 1000),
            std::string(251, 'a') + ".zip");
  EXPECT_EQ(util::sanitize_name(std::string(252, 'a') + ".zip", 1000),
            std::string(251, 'a') + ".zip");
}

// The free-name step numbers a name that is already cut to the limit: the
// stem gives way (at a character boundary) so that " (n)" fits, and an
// extension too long to keep beside the number is cut with the stem.
TEST(NumberedName, FitsTheLimitWithItsNumber) {
  const std::string cjk = "\xE6\x97\xA5";
  auto times = [](const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
      out += unit;
    return out;
  };
  struct Case {
    std::string name;
    int n;
    std::string expect;
  } cases[] = {
      {"a.mkv", 2, "a (2).mkv"},
      {"README", 1, "README (1)"},
      {"..", 1, ".. (1)"},
      {std::string(251, 'x') + ".mkv", 1, std::string(247, 'x') + " (1).mkv"},
      {std::string(251, 'x') + ".mkv", 9999, std::string(244, 'x') + " (9999).mkv"},
      {times(cjk, 83) + ".zip", 1, times(cjk, 82) + " (1).zip"},
      {"x." + std::string(252, 'e'), 1, "x." + std::string(249, 'e') + " (1)"},
  };
  for (const auto& c : cases) {
    const std::string got = util::numbered_name(c.name, c.n);
    EXPECT_EQ(got, c.expect) << c.name.size();
    EXPECT_LE(got.size(), util::kMaxNameBytes);
    EXPECT_TRUE(util::is_valid_utf8(got));
  }
}
