/*
 * Pins down what the JSON code accepts, how it converts numbers and what text it writes. Parsing
 * yields a result that holds either a value or an error message, and `read` then reports by its
 * return value whether that value fits the type of the variable it is given. The writing side is
 * compared as exact text, and the last test feeds written floats back through the parser.
 */
#include "util/json.h"

#include <gtest/gtest.h>

namespace json = util::json;

TEST(Json, StrictBreachesFail) {
  const char* bad[] = {
      "{\"a\":1,\"a\":2}",          // duplicate key
      "{\"a\":{\"b\":1,\"b\":1}}",  // duplicate key nested
      "\xEF\xBB\xBF{}",             // byte order mark
      "{} x",                       // trailing text
      "{}{}",                       // second value
      "[1e400]",                    // not finite
      "\"\xFF\"",                   // invalid UTF-8
      "",                           // nothing
      "{/*c*/}",                    // comments
  };
  for (const char* t : bad)
    EXPECT_FALSE(json::parse(t).ok()) << t;
  using namespace std::string_view_literals;
  // The `sv` suffix keeps the full length. As a plain C string the text would end at the NUL and
  // leave a valid object.
  EXPECT_EQ(json::parse("{\"a\":1}\0{\"b\":2}"sv).error(), "NUL byte in the text");
  EXPECT_EQ(json::parse("{\"x\":{\"url\":1,\"url\":2}}").error(), "duplicate key `url`");
}

TEST(Json, WhitespaceAroundAccepted) {
  auto r = json::parse(" \t\r\n[1]\n");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->size(), 1u);
}

// Both texts are balanced, so depth alone decides: 128 nested arrays pass and 129 fail.
TEST(Json, DepthLimit) {
  std::string ok(128, '['), deep(129, '[');
  ok += std::string(128, ']');
  deep += std::string(129, ']');
  EXPECT_TRUE(json::parse(ok).ok());
  EXPECT_FALSE(json::parse(deep).ok());
}

TEST(Json, NumberKinds) {
  // The last two numbers are the largest unsigned 64-bit value and one more. The latter still
  // parses, but `read` yields it only as a double.
  auto r = json::parse("[0,-0,5,-5,8.0,1e3,18446744073709551615,18446744073709551616]");
  ASSERT_TRUE(r.ok());
  const auto& v = *r;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double d = 0;
  EXPECT_TRUE(json::read(v[0], u32));
  EXPECT_FALSE(json::read(v[1], u32)) << "-0 carries a minus sign";
  EXPECT_TRUE(json::read(v[1], i64));
  EXPECT_FALSE(json::read(v[3], u64));
  EXPECT_TRUE(json::read(v[3], i64));
  EXPECT_EQ(i64, -5);
  EXPECT_FALSE(json::read(v[4], u32)) << "8.0 is not an integer";
  EXPECT_FALSE(json::read(v[5], u32)) << "1e3 is not an integer";
  EXPECT_TRUE(json::read(v[6], u64));
  EXPECT_FALSE(json::read(v[6], i64));
  EXPECT_FALSE(json::read(v[7], u64));
  EXPECT_TRUE(json::read(v[7], d));
  EXPECT_TRUE(json::read(v[2], d));
  EXPECT_EQ(d, 5.0);
  std::uint8_t u8 = 0;
  // 256 is one past the largest 8-bit value; it must be refused, not wrapped to 0.
  EXPECT_FALSE(json::read(json::Value(256u), u8));
  std::string s;
  EXPECT_FALSE(json::read(json::Value(nullptr), s));
}

TEST(Json, WriterForms) {
  json::Writer w;
  w.begin_object()
      .field("s", "a\"b\\\n\x01")
      .field("d", 0.0)
      .field("w", 100.0)
      .field("f", 0.1)
      .field("n", std::int64_t{-1})
      .field("inf", 1.0 / 0.0)
      .key("e")
      .begin_array()
      .end_array()
      .end_object();
  EXPECT_EQ(w.str(), R"({"s":"a\"b\\\n\u0001","d":0.0,"w":100.0,"f":0.1,"n":-1,"inf":0.0,"e":[]})");

  // With `true` the output is indented by two spaces a level, yet an empty object stays `{}` on
  // one line.
  json::Writer p(true);
  p.begin_object()
      .field("a", 1)
      .key("b")
      .begin_array()
      .value(true)
      .end_array()
      .key("c")
      .begin_object()
      .end_object()
      .end_object();
  EXPECT_EQ(p.str(), "{\n  \"a\": 1,\n  \"b\": [\n    true\n  ],\n  \"c\": {}\n}");
}

TEST(Json, InvalidUtf8ReplacedOnWrite) {
  // The literals are split because `b` is a hex digit and would otherwise be taken into the escape
  // before it. The bad byte becomes U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(json::quote("a\xFF"
                        "b"),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(Json, WholeFloatsAreWrittenOutWithPointZero) {
  // 100000 is where the shortest form turns to an exponent, `1e+05`, so the cases sit on both
  // sides of it. Comparing text also tells -0.0 from 0.0, which compare equal as numbers.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {99999.0, "99999.0"},
      {100000.0, "100000.0"},
      {200000.0, "200000.0"},
      {1e6, "1000000.0"},
      {1e15, "1000000000000000.0"},
      {-3e5, "-300000.0"},
      {2.5, "2.5"},
      {1e-7, "1e-07"},
  };
  for (const auto& [d, want] : cases) {
    std::string s;
    json::append_double(s, d);
    EXPECT_EQ(s, want);
  }
}

TEST(Json, RoundTripFloats) {
  // Equality is exact on purpose: the text must carry enough digits to restore the same double, up
  // to the largest finite one.
  for (double d : {0.1, 1.0 / 3.0, 1e20, 123456.789, -2.5, 1.7976931348623157e308, 1e300}) {
    std::string s;
    json::append_double(s, d);
    auto r = json::parse(s);
    ASSERT_TRUE(r.ok()) << s;
    double back = 0;
    ASSERT_TRUE(json::read(*r, back));
    EXPECT_EQ(back, d) << s;
  }
}
