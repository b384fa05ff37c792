#include "util/text.h"

#include <gtest/gtest.h>

TEST(Text, TrimUnicodeWhiteSpace) {
  EXPECT_EQ(util::trim("\xC2\xA0 x y\t\xE3\x80\x80"), "x y");
  EXPECT_EQ(util::trim("\xE2\x80\x8B"
                       "x"),
            "\xE2\x80\x8B"
            "x")
      << "ZWSP is not White_Space";
  EXPECT_EQ(util::trim("   "), "");
  EXPECT_EQ(util::trim("\xFF "), "\xFF");
}

TEST(Text, LossyUtf8MaximalSubparts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated: one subpart
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xF0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(util::lossy_utf8(c.in), c.out);

  // Long text is scanned a word at a time: a bad or multi-byte sequence at
  // any place of a word, or across two, is still found, by both forms.
  const std::string ascii(24, 'a');
  for (std::size_t at = 0; at + 2 <= ascii.size(); ++at) {
    std::string bad = ascii, good = ascii;
    bad[at] = '\xFF';
    good.replace(at, 2, "\xC3\xA9");
    std::string want = ascii;
    want.replace(at, 1, "\xEF\xBF\xBD");
    EXPECT_EQ(util::lossy_utf8(std::string_view(bad)), want) << at;
    EXPECT_EQ(util::lossy_utf8(std::string(bad)), want) << at;
    EXPECT_FALSE(util::is_valid_utf8(bad)) << at;
    EXPECT_EQ(util::lossy_utf8(std::string(good)), good) << at;
    EXPECT_TRUE(util::is_valid_utf8(good)) << at;
  }
}

TEST(Text, Scalars) {
  EXPECT_EQ(util::count_scalars("a\xC3\xA9\xE2\x82\xAC"), 3u);
  EXPECT_EQ(util::take_scalars("a\xC3\xA9\xE2\x82\xAC", 2), "a\xC3\xA9");
}
