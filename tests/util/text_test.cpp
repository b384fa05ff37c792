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
}

TEST(Text, Scalars) {
  EXPECT_EQ(util::count_scalars("a\xC3\xA9\xE2\x82\xAC"), 3u);
  EXPECT_EQ(util::take_scalars("a\xC3\xA9\xE2\x82\xAC", 2), "a\xC3\xA9");
}
