/*
 * Covers the text side of the bridge between page and program: reading a call, comparing tokens,
 * building the scripts, and the Reply object that carries one answer back.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(Bridge, ParseCallTable) {
  auto ok = shell::parse_call(R"(["tok","echo",{"b":[1,2],"a":"x"}])");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->token, "tok");
  EXPECT_EQ(ok->name, "echo");
  // The arguments are parsed and written out again, so keys come back sorted and "b" moves behind
  // "a".
  EXPECT_EQ(ok->args_json, R"({"a":"x","b":[1,2]})");

  auto null_args = shell::parse_call(R"(["t","n",null])");
  ASSERT_TRUE(null_args.ok());
  EXPECT_EQ(null_args->args_json, "null");

  // A call is exactly three elements with strings in the first two. Repeated keys and text after
  // the array are refused too.
  const char* bad[] = {
      "",
      "{}",
      R"(["t","n"])",
      R"(["t","n",{},1])",
      R"([1,"n",{}])",
      R"(["t",2,{}])",
      R"(["t","n",{"a":1,"a":2}])",
      "[\"t\",\"n\",{}] x",
  };
  for (const char* m : bad)
    EXPECT_FALSE(shell::parse_call(m).ok()) << m;
}

TEST(Bridge, TokenMatching) {
  EXPECT_TRUE(shell::token_matches("abc", "abc"));
  EXPECT_FALSE(shell::token_matches("abc", "abd"));
  EXPECT_FALSE(shell::token_matches("abc", "ab"));
  // Equal, but empty strings never count as a match.
  EXPECT_FALSE(shell::token_matches("", ""));
}

TEST(Bridge, UnknownCommandTextNamesIt) {
  EXPECT_EQ(shell::unknown_command_text("nope"), "Unknown command: nope");
}

TEST(Bridge, StartScriptQuotesItsData) {
  std::string s = shell::start_script({"a\"b</script>\u2028", "http://127.0.0.1:1/x"});
  EXPECT_NE(s.find(R"(var TOKEN = "a\"b</script>)"), std::string::npos);
  EXPECT_NE(s.find(R"("http://127.0.0.1:1/x")"), std::string::npos);
  EXPECT_NE(s.find("Object.freeze"), std::string::npos);
  EXPECT_NE(shell::deliver_script().find("__KQZ_DELIVER__(t, n, p)"), std::string::npos);
}

TEST(Bridge, ReplyAnswersOnceAndRejectsWhenDropped) {
  std::vector<std::string> sent;
  {
    shell::Reply r([&](std::string s) { sent.push_back(std::move(s)); });
    // Copies share one answer: the copy resolves first, so the later reject on r is ignored.
    shell::Reply copy = r;
    copy.resolve(R"({"x":1})");
    r.reject("late");
    EXPECT_TRUE(r.answered());
  }
  {
    // Going out of scope unanswered sends a rejection, so the page's promise does not hang.
    shell::Reply dropped([&](std::string s) { sent.push_back(std::move(s)); });
  }
  ASSERT_EQ(sent.size(), 2u);
  // The first character tells the outcome, 1 for resolved and 0 for rejected; the rest is the
  // payload.
  EXPECT_EQ(sent[0], R"(1{"x":1})");
  EXPECT_EQ(sent[1].substr(0, 1), "0");
}

TEST(Bridge, ReplyRacingThreadsAnswerOnce) {
  std::atomic<int> count{0};
  shell::Reply r([&](std::string) { ++count; });
  std::vector<std::thread> threads;
  // Each thread holds its own copy of r, and odd and even threads compete with different outcomes.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([r, i] { i % 2 ? r.resolve("1") : r.reject("x"); });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(count.load(), 1);
}

}  // namespace
