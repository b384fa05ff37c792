/*
 * Feeds raw HTTP heads to parse_head() and its result, together with the port, to decide(), then
 * checks the chosen route, the browser name and the forced flag. A malformed or oversized head
 * already fails in parse_head(); a well-formed one that is not welcome gets a route of forbidden
 * or not_found. The reply builders are checked separately as plain data, and no socket is opened.
 */
#include "bridge/request.h"

#include <gtest/gtest.h>

namespace {

using bridge::Route;

// Must match the port written in kGood and in the Host rows, or the expected pings would turn into
// refusals.
constexpr std::uint16_t kPort = 47815;

// Each line in `headers` brings its own CRLF; the last one added here forms the blank line that
// ends the head.
std::string req(const std::string& start, const std::string& headers) {
  return start + "\r\n" + headers + "\r\n";
}

// The smallest set of headers that is admitted, which the cases then extend.
const std::string kGood = "Host: 127.0.0.1:47815\r\nX-Zorv-Client: 1\r\n";

TEST(RequestCheck, TableOfRawRequests) {
  struct Case {
    std::string raw;
    Route route;
  };
  // OPTIONS is refused even with good headers and an extension origin, so a browser's preflight
  // gets no approval. For an admitted request the method and path must match exactly, case
  // included, after the query is cut off: "/ping?x=1&y" is ping, "/ping/" and "/PING" are not
  // found.
  const Case cases[] = {
      {req("GET /ping HTTP/1.1", kGood), Route::ping},
      {req("GET /ping?x=1&y HTTP/1.1", kGood), Route::ping},
      {req("POST /add HTTP/1.1", kGood), Route::add},
      {req("OPTIONS /ping HTTP/1.1", kGood + "Origin: chrome-extension://abc\r\n"),
       Route::forbidden},
      {req("OPTIONS /nowhere HTTP/1.1", ""), Route::forbidden},
      {req("POST /ping HTTP/1.1", kGood), Route::not_found},
      {req("HEAD /ping HTTP/1.1", kGood), Route::not_found},
      {req("GET /add HTTP/1.1", kGood), Route::not_found},
      {req("GET /ping/ HTTP/1.1", kGood), Route::not_found},
      {req("GET /PING HTTP/1.1", kGood), Route::not_found},
      {req("get /ping HTTP/1.1", kGood), Route::not_found},
      {req("GET http://127.0.0.1:47815/ping HTTP/1.1", kGood), Route::not_found},
      // Host
      {req("GET /ping HTTP/1.1", "Host: localhost:47815\r\nX-Zorv-Client: \r\n"), Route::ping},
      {req("GET /ping HTTP/1.1", "host: LOCALHOST:47815\r\nX-Zorv-Client: 1\r\n"),
       Route::forbidden},
      {req("GET /ping HTTP/1.1", "Host: localhost:47816\r\nX-Zorv-Client: 1\r\n"),
       Route::forbidden},
      {req("GET /ping HTTP/1.1", "Host: 127.0.0.1\r\nX-Zorv-Client: 1\r\n"), Route::forbidden},
      {req("GET /ping HTTP/1.1", "Host: evil.example:47815\r\nX-Zorv-Client: 1\r\n"),
       Route::forbidden},
      {req("GET /ping HTTP/1.1", "X-Zorv-Client: 1\r\n"), Route::forbidden},
      {req("GET /ping HTTP/1.1", kGood + "Host: 127.0.0.1:47815\r\n"), Route::forbidden},
      {req("GET /ping HTTP/1.1", kGood + "Host: evil.example\r\n"), Route::forbidden},
      // Origin
      {req("GET /ping HTTP/1.1", kGood + "Origin: moz-extension://anything\r\n"), Route::ping},
      {req("GET /ping HTTP/1.1", kGood + "Origin: extension://x\r\n"), Route::ping},
      {req("GET /ping HTTP/1.1", kGood + "Origin: chrome-extension://\r\n"), Route::ping},
      {req("GET /ping HTTP/1.1", kGood + "Origin: null\r\n"), Route::forbidden},
      {req("GET /ping HTTP/1.1", kGood + "Origin: https://evil.example\r\n"), Route::forbidden},
      {req("GET /ping HTTP/1.1", kGood + "Origin: chrome-extension:/abc\r\n"), Route::forbidden},
      {req("GET /ping HTTP/1.1", kGood + "Origin: Chrome-Extension://abc\r\n"), Route::forbidden},
      {req("GET /ping HTTP/1.1", kGood + "Origin: extension:/\r\n"), Route::forbidden},
      {req("GET /ping HTTP/1.1",
           kGood + "Origin: chrome-extension://a\r\nOrigin: https://evil.example\r\n"),
       Route::forbidden},
      {req("GET /ping HTTP/1.1",
           kGood + "Origin: chrome-extension://a\r\nOrigin: chrome-extension://a\r\n"),
       Route::forbidden},
      // X-Zorv-Client
      {req("GET /ping HTTP/1.1", "Host: 127.0.0.1:47815\r\n"), Route::forbidden},
      {req("GET /ping HTTP/1.1", "Host: 127.0.0.1:47815\r\nx-zorv-client:\r\n"), Route::ping},
  };
  // What the header rows establish: Host is compared exactly, with its port, and a second Host is
  // refused even if it repeats the right value. Origin may be absent, but if present it must occur
  // once and start with one of the three lowercase extension schemes; nothing need follow the
  // slashes. X-Zorv-Client only has to be there, even empty, and its name may be in any case.
  for (const auto& c : cases) {
    auto head = bridge::parse_head(c.raw);
    // Parsing succeeds for each row, even without a Host, so the refusals come from decide()
    // alone.
    ASSERT_TRUE(head.ok()) << c.raw << head.error();
    EXPECT_EQ(bridge::decide(*head, kPort).route, c.route) << c.raw;
  }
}

TEST(RequestCheck, BrowserContactOnlyForAdmittedRequests) {
  struct Case {
    std::string extra;
    std::optional<std::string> browser;
    bool forced;
  };
  // The first X-Zorv-Browser wins. forced needs the exact lowercase word install or update and a
  // browser name as well, so an event on its own gives neither.
  const Case cases[] = {
      {"X-Zorv-Browser: Brave\r\n", "Brave", false},
      {"X-Zorv-Browser: Brave\r\nX-Zorv-Browser: Edge\r\n", "Brave", false},
      {"X-Zorv-Browser: Brave\r\nX-Zorv-Event: install\r\n", "Brave", true},
      {"X-Zorv-Browser: Brave\r\nX-Zorv-Event: update\r\n", "Brave", true},
      {"X-Zorv-Browser: Brave\r\nX-Zorv-Event: Install\r\n", "Brave", false},
      {"X-Zorv-Event: install\r\n", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // An unknown path on purpose: the browser is noted although the route is not_found.
    auto head = bridge::parse_head(req("GET /nowhere HTTP/1.1", kGood + c.extra));
    ASSERT_TRUE(head.ok());
    auto d = bridge::decide(*head, kPort);
    EXPECT_EQ(d.route, Route::not_found);
    EXPECT_EQ(d.browser, c.browser) << c.extra;
    EXPECT_EQ(d.forced, c.forced) << c.extra;
  }
  auto refused = bridge::parse_head(req("OPTIONS /ping HTTP/1.1", kGood + "X-Zorv-Browser: x\r\n"));
  ASSERT_TRUE(refused.ok());
  // A forbidden request must leave no trace of a browser, even if it names one.
  EXPECT_FALSE(bridge::decide(*refused, kPort).browser);
}

TEST(RequestCheck, HeadLimits) {
  EXPECT_FALSE(bridge::parse_head("GET /ping HTTP/1.1\r\nHost: x\r\n").ok());  // unfinished
  EXPECT_FALSE(bridge::parse_head("GARBAGE\r\n\r\n").ok());
  // The padding alone is as long as the limit, so the rest of the head pushes it over.
  std::string big = kGood + "X-Pad: " + std::string(bridge::kHeaderLimit, 'a') + "\r\n";
  EXPECT_FALSE(bridge::parse_head(req("GET /ping HTTP/1.1", big)).ok());
  std::string many = kGood;
  // kGood already has two fields, which makes kMaxFields + 2 in total.
  for (std::size_t i = 0; i < bridge::kMaxFields; ++i)
    many += "X-" + std::to_string(i) + ": 1\r\n";
  EXPECT_FALSE(bridge::parse_head(req("GET /ping HTTP/1.1", many)).ok());

  // Only the head is given here. A length of 9000000 is more than 8 MiB and still parses, so the
  // size of a body is not judged at this stage.
  auto h = bridge::parse_head(req("POST /add HTTP/1.1", kGood + "Content-Length: 9000000\r\n"));
  ASSERT_TRUE(h.ok()) << h.error();
  EXPECT_EQ(h->content_length, 9000000u);
  EXPECT_TRUE(h->has_body);
  // HTTP/1.1 keeps the connection open unless a Connection header says otherwise.
  EXPECT_TRUE(h->keep_alive);
}

TEST(Replies, CompactSortedBodyAndExactlyTwoHeaders) {
  auto r = bridge::ping_reply("1.0.18");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"app":"zorv-video-downloader","ok":true,"version":"1.0.18"})");
  // Comparing the whole list makes an extra header, such as one granting cross-origin reading,
  // fail the test.
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}));
  EXPECT_EQ(bridge::bad_request_reply("not a web link").body,
            R"({"error":"not a web link","ok":false})");
  EXPECT_EQ(bridge::forbidden_reply().status, 403u);
  EXPECT_EQ(bridge::not_found_reply().body, R"({"ok":false})");
}

}  // namespace
