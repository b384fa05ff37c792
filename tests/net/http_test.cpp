/*
 * Runs net::Client against real loopback sockets and checks both ends of the exchange: the result
 * the caller gets and the requests a FixtureServer recorded. A test sets up its routes, builds a
 * client from a few options, fetches, and asserts on ok() before it reads the response or the
 * failure kind. Failures are told apart by net::FailureKind, and after_head() says whether the
 * response head had already come. closed_port() and BlackHole stand in for peers that refuse or
 * stay silent. libcurl's global state is set up once, before the first test.
 */
#include "net/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/fixture_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FixtureServer;
using testsupport::Route;

// googletest runs SetUp before the first test and TearDown after the last, so libcurl's
// process-wide setup is done before the tests start threads or clients.
class CurlEnvironment : public ::testing::Environment {
 public:
  // A fatal failure here makes googletest skip the tests, so none of them runs on a libcurl that
  // did not initialise.
  void SetUp() override { ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }
  void TearDown() override { curl_global_cleanup(); }
};
// The variable exists only to make the call during static initialisation, ahead of RUN_ALL_TESTS.
// googletest takes ownership of the object, so nothing here deletes it.
const auto* const kCurlEnv = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

using Clock = std::chrono::steady_clock;

// Each call returns a fresh value, so a test can change its own copy without affecting the others.
net::ClientOptions quick_options() {
  net::ClientOptions o;
  o.user_agent = "kqz-test/1";
  // A loopback connection is made or refused at once; the budget is for the
  // TLS handshake, which a sanitizer build at load 30 took over 2 s to end.
  o.connect_timeout = 20s;
  // Limit for the whole request. A single request can replace it through Request::timeout, and 0ms
  // in the options turns it off; the stalled-body test does both.
  o.timeout = 10s;
  return o;
}

// A port that was free a moment ago and has nothing listening now.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero from the initialiser, which asks the kernel to pick an unused port.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  // Reads back the port that the kernel chose; until this call addr still holds zero.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The socket was bound but never listened, so once it is closed a connection to this port is
  // refused instead of left waiting.
  close(fd);
  return ntohs(addr.sin_port);
}

// A listener that never accepts and whose queue is already full, so a new
// connection attempt gets no answer at all (the kernel drops its SYN).
class BlackHole {
 public:
  // Binds to a port of the kernel's choosing, then uses up the accept queue with its own
  // connections, so the object is ready as soon as it is built.
  BlackHole() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Linux still queues one completed connection with a backlog of 0, so the zero alone would let
    // the first client in. That is why the fillers below are needed.
    listen(listener_, 0);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, because the attempts made after the queue is full get no answer and a
      // blocking connect would hang the constructor.
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(fd);
    }
  }
  // The object has to outlive the request under test: once the listener is closed, the kernel
  // refuses new connections and the expected time-out would become a connect failure.
  ~BlackHole() {
    for (int fd : fillers_)
      close(fd);
    close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// Covers both directions of a plain GET: what the caller can read from the response, and how the
// client's own headers and the request's headers arrive together at the server.
TEST(Http, GetReturnsStatusHeadersAndBodyAndSendsHeaders) {
  FixtureServer server;
  // The route is keyed by path alone. The request below adds ?x=1 and still matches, while the
  // recorded target keeps the query.
  server.answer("/hello", 200, "hi there", {{"X-Answer", "42"}});
  auto options = quick_options();
  options.headers = {{"X-Client", "zorv"}};
  net::Client client(options);
  net::Request req;
  req.url = server.url("/hello?x=1");
  req.headers = {{"Referer", "https://example.com/page"}};
  auto res = client.fetch(req);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hi there");
  EXPECT_EQ(res->url, server.url("/hello?x=1"));
  // Lookup ignores case: the header was sent as X-Answer and is read here as x-answer, and below
  // as CONTENT-TYPE.
  EXPECT_EQ(res->header("x-answer"), "42");
  EXPECT_EQ(res->header("CONTENT-TYPE"), "text/plain");
  // A missing header is an empty optional, which keeps it distinct from a header whose value is
  // empty.
  EXPECT_FALSE(res->header("X-Missing").has_value());

  auto seen = server.requests_for("/hello");
  // ASSERT and not EXPECT, since the lines below index seen[0] and would read past the end of an
  // empty list.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/hello?x=1");
  EXPECT_EQ(seen[0].header("User-Agent"), "kqz-test/1");
  EXPECT_EQ(seen[0].header("X-Client"), "zorv");
  EXPECT_EQ(seen[0].header("Referer"), "https://example.com/page");
}

// An HTTP error status is a successful fetch unless the request sets fail_on_http_error: the 404
// arrives with ok() true and its body intact. The size cap test covers the opposite setting.
TEST(Http, PostSendsBodyAndErrorStatusIsAResponse) {
  FixtureServer server;
  server.answer("/api", 404, "{\"error\":1}");
  net::Client client(quick_options());
  net::Request req;
  req.url = server.url("/api");
  req.method = "POST";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = "{\"q\":\"x\"}";
  auto res = client.fetch(req);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "{\"error\":1}");
  auto seen = server.requests_for("/api");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "{\"q\":\"x\"}");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
}

TEST(Http, RefusesBadAddressesAndHeaderInjectionWithoutSending) {
  FixtureServer server;
  server.answer("/x", 200, "x");
  net::Client client(quick_options());
  struct Case {
    std::string url;
    net::Headers headers;
    net::FailureKind kind;
  };
  // Two addresses have a scheme the client does not speak, two do not parse (a space in the host,
  // no scheme at all), and two are good addresses with a line break in a header's value or name,
  // which would end that header line and start another.
  const Case cases[] = {
      {"ftp://127.0.0.1/", {}, net::FailureKind::refused_scheme},
      {"file:///etc/passwd", {}, net::FailureKind::refused_scheme},
      {"http://exa mple.com/", {}, net::FailureKind::bad_url},
      {"not a url", {}, net::FailureKind::bad_url},
      {server.url("/x"), {{"X-A", "v\r\nX-Injected: 1"}}, net::FailureKind::bad_request},
      {server.url("/x"), {{"X-A\nB", "v"}}, net::FailureKind::bad_request},
  };
  for (const auto& c : cases) {
    net::Request req;
    req.url = c.url;
    req.headers = c.headers;
    auto res = client.fetch(req);
    ASSERT_FALSE(res.ok()) << c.url;
    EXPECT_EQ(res.kind(), c.kind) << c.url;
    EXPECT_FALSE(res.error().empty());
  }
  // The bad-header cases point at a live route, so a count of zero shows that the client refused
  // them itself before sending anything.
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST(Http, ConnectFailuresAndTimeouts) {
  net::ClientOptions options;
  // The silent case has to wait this limit out in full, so it is kept short. The refused case gets
  // its answer at once and does not depend on it.
  options.connect_timeout = 300ms;
  net::Client client(options);

  net::Request refused;
  refused.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  auto res = client.fetch(refused);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.kind(), net::FailureKind::connect) << res.error();
  // No response head was received, so a caller can tell this failure from one that broke off a
  // body.
  EXPECT_FALSE(res.after_head());

  BlackHole hole;
  net::Request silent;
  silent.url = "http://127.0.0.1:" + std::to_string(hole.port()) + "/";
  auto start = Clock::now();
  res = client.fetch(silent);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.kind(), net::FailureKind::timeout) << res.error();
  // A loose bound: far above the 300 ms limit so a slow machine passes, yet low enough to catch a
  // limit that is not applied.
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Http, WholeRequestTimeoutAndStallGuardEndAStalledBody) {
  FixtureServer server;
  Route stalled;
  // The route announces 1000 bytes and goes quiet after 10, so the head arrives but the body never
  // completes.
  stalled.stream_size = 1000;
  stalled.stall_after = 10;
  server.route("/stalled", stalled);

  net::Client client(quick_options());
  net::Request req;
  req.url = server.url("/stalled");
  // Replaces the client's 10 s; long enough for the head to come first on a
  // loaded machine (a sanitizer build at load 30 took over 400 ms).
  req.timeout = 2s;
  auto start = Clock::now();
  auto res = client.fetch(req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.kind(), net::FailureKind::timeout) << res.error();
  // The kind is the same as for a connection that timed out; only after_head() shows that this one
  // had begun to answer.
  EXPECT_TRUE(res.after_head());
  // Below the client's own 10 s, so passing also proves that the request's 2 s took its place.
  EXPECT_LT(Clock::now() - start, 8s);

  // No overall time-out: the stall guard (no byte for a while) ends it.
  auto options = quick_options();
  // Zero means no limit. With the overall time-out gone, only the stall guard can end this
  // transfer.
  options.timeout = 0ms;
  options.stall_time = 1s;
  net::Client guarded(options);
  net::Request plain;
  plain.url = server.url("/stalled");
  start = Clock::now();
  res = guarded.fetch(plain);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.kind(), net::FailureKind::timeout) << res.error();
  // curl judges the speed over its last few seconds of samples, so the ten
  // bytes sent first keep it above the limit for about five seconds: a 1 s
  // guard ends the body after about 7 s, not 1.
  EXPECT_LT(Clock::now() - start, 20s);
}

TEST(Http, RedirectChainGivesFinalHeadersAndAddress) {
  FixtureServer server;
  // Every hop sends its own X-Hop and Location, so headers carried over from an earlier response
  // would show up in the final one.
  server.route("/r0", {.status = 301, .headers = {{"Location", "/r1"}, {"X-Hop", "0"}}});
  server.route("/r1", {.status = 302, .headers = {{"Location", "/r2"}, {"X-Hop", "1"}}});
  server.route("/r2", {.status = 307, .headers = {{"Location", "/final"}, {"X-Hop", "2"}}});
  server.answer("/final", 200, "done", {{"X-Final", "yes"}});
  net::Client client(quick_options());

  // Headers-only mode must not stop at the first head it sees: it has to pass over the three 3xx
  // heads and return the one from /final.
  for (bool headers_only : {false, true}) {
    SCOPED_TRACE(headers_only ? "headers only" : "full");
    net::Request req;
    req.url = server.url("/r0");
    req.headers_only = headers_only;
    auto res = client.fetch(req);
    ASSERT_TRUE(res.ok()) << res.error();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->url, server.url("/final"));
    EXPECT_EQ(res->header("X-Final"), "yes");
    // Headers collected from a hop must be dropped when the next response starts, or the caller
    // would find a Location on a 200.
    EXPECT_FALSE(res->header("X-Hop").has_value());
    EXPECT_FALSE(res->header("Location").has_value());
    EXPECT_EQ(res->body, headers_only ? "" : "done");
  }

  // Three redirects with a limit of two.
  auto options = quick_options();
  // The chain /r0, /r1, /r2, /final takes three redirects, so the third one goes over the limit
  // and the fetch fails instead of returning the last 3xx.
  options.max_redirects = 2;
  net::Client strict(options);
  auto res = strict.fetch({.url = server.url("/r0")});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.kind(), net::FailureKind::too_many_redirects) << res.error();

  // Without following, the 3xx itself is the answer.
  options = quick_options();
  options.follow_redirects = false;
  net::Client manual(options);
  res = manual.fetch({.url = server.url("/r0")});
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->status, 301);
  // The value is passed on as the server wrote it, still relative; a caller that follows by hand
  // must resolve it against the request's address.
  EXPECT_EQ(res->header("Location"), "/r1");
}

TEST(Http, RedirectsStayOnHttpAndHttps) {
  FixtureServer plain;
  FixtureServer secure(FixtureServer::Scheme::https);
  // Both servers have a /file with different text, so the body shows which of them answered.
  secure.answer("/file", 200, "secret");
  secure.redirect("/to-http", plain.url("/file"));
  secure.redirect("/to-https", secure.url("/file"));
  plain.answer("/file", 200, "plain");
  plain.redirect("/to-ftp", "ftp://127.0.0.1/file");
  plain.redirect("/to-file", "file:///etc/passwd");
  plain.redirect("/to-https", secure.url("/file"));

  auto options = quick_options();
  options.ca_file = FixtureServer::ca_file();
  net::Client client(options);

  // These start on an allowed http address, so the scheme check has to apply to each redirect
  // target and not just to the address the caller gave.
  for (const std::string path : {"/to-ftp", "/to-file"}) {
    auto res = client.fetch({.url = plain.url(path)});
    ASSERT_FALSE(res.ok()) << path;
    EXPECT_EQ(res.kind(), net::FailureKind::refused_scheme) << path << ": " << res.error();
  }

  // http is allowed as a starting point, but a redirect from https down to http is refused.
  auto down = client.fetch({.url = secure.url("/to-http")});
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.kind(), net::FailureKind::refused_scheme) << down.error();
  // Nothing else in this test leads to the plain /file, so zero proves that the downgraded request
  // was never sent.
  EXPECT_EQ(plain.count("/file"), 0u);

  // The opposite direction is allowed: http may redirect to https, even on another port.
  auto up = client.fetch({.url = plain.url("/to-https")});
  ASSERT_TRUE(up.ok()) << up.error();
  EXPECT_EQ(up->body, "secret");
  EXPECT_EQ(up->url, secure.url("/file"));

  auto same = client.fetch({.url = secure.url("/to-https")});
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(same->body, "secret");

  // Without the test authority the certificate is not trusted.
  net::Client untrusted(quick_options());
  auto bad = untrusted.fetch({.url = secure.url("/file")});
  ASSERT_FALSE(bad.ok());
  // A certificate failure has its own kind, apart from connect, although both happen before any
  // response.
  EXPECT_EQ(bad.kind(), net::FailureKind::tls) << bad.error();
}

TEST(Http, HeadersOnlyReturnsAtOnceOnAHugeBodyAndUsesGet) {
  FixtureServer server;
  // 200 MiB, or 209,715,200 bytes. The figure is compared with Content-Length below, while none of
  // the body may reach the caller.
  constexpr std::uint64_t kHuge = 200ull * 1024 * 1024;
  Route huge;
  huge.stream_size = kHuge;
  huge.content_type = "application/zip";
  huge.headers = {{"Content-Disposition", "attachment; filename=\"big.zip\""}};
  server.route("/big.zip", huge);
  server.redirect("/go", "/big.zip");

  net::Client client(quick_options());
  net::Request req;
  req.url = server.url("/go");
  req.headers_only = true;
  // The route has no range support, so it ignores this header and answers 200 with the full
  // length. The client has to cut the body off itself.
  req.headers = {{"Range", "bytes=0-0"}};
  auto start = Clock::now();
  auto res = client.fetch(req);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->url, server.url("/big.zip"));
  EXPECT_EQ(res->header("Content-Length"), std::to_string(kHuge));
  EXPECT_EQ(res->header("Content-Type"), "application/zip");
  EXPECT_EQ(res->header("content-disposition"), "attachment; filename=\"big.zip\"");
  EXPECT_TRUE(res->body.empty());
  auto seen = server.requests_for("/big.zip");
  // A single request reached the file, so the headers did not come from a separate probe followed
  // by a second fetch.
  ASSERT_EQ(seen.size(), 1u);
  // Headers-only is a GET that is abandoned after the head, not a HEAD request.
  EXPECT_EQ(seen[0].method, "GET");
}

TEST(Http, RangedRequestsAgainstTheFixture) {
  FixtureServer server;
  Route ranged;
  ranged.body = "0123456789";
  ranged.ranges = true;
  server.route("/ranged", ranged);
  server.answer("/plain", 200, "0123456789");
  net::Client client(quick_options());

  // Both ends of a byte range are inclusive: 2-4 of the ten digits is the three bytes "234".
  auto partial = client.fetch({.url = server.url("/ranged"), .headers = {{"Range", "bytes=2-4"}}});
  ASSERT_TRUE(partial.ok()) << partial.error();
  EXPECT_EQ(partial->status, 206);
  EXPECT_EQ(partial->body, "234");
  EXPECT_EQ(partial->header("Content-Range"), "bytes 2-4/10");

  // The start, 50, lies past the ten bytes, so the server answers 416. Like the 404 earlier, this
  // is still an ok() result.
  auto empty = client.fetch({.url = server.url("/ranged"), .headers = {{"Range", "bytes=50-"}}});
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty->status, 416);

  // A server may ignore Range and send everything with 200, so a caller has to see 206 before it
  // treats the body as a part.
  auto ignored = client.fetch({.url = server.url("/plain"), .headers = {{"Range", "bytes=0-0"}}});
  ASSERT_TRUE(ignored.ok()) << ignored.error();
  EXPECT_EQ(ignored->status, 200);
  EXPECT_EQ(ignored->body, "0123456789");
}

TEST(Http, StreamingDeliversChunksAndProgress) {
  FixtureServer server;
  // Not a multiple of the 16,384-byte chunk: 18 full chunks make 294,912 bytes and a short one of
  // 5,088 ends the stream.
  constexpr std::uint64_t kSize = 300'000;
  Route stream;
  stream.stream_size = kSize;
  stream.chunk_size = 16 * 1024;
  server.route("/stream", stream);
  // Copied after the sizes are set, so both routes send the same bytes and differ only in how the
  // length is conveyed.
  Route chunked = stream;
  chunked.chunked = true;
  server.route("/chunked", chunked);

  net::Client client(quick_options());
  for (const std::string path : {"/stream", "/chunked"}) {
    SCOPED_TRACE(path);
    std::string got;
    std::uint64_t last_progress = 0;
    std::optional<std::uint64_t> total_seen;
    int head_calls = 0;
    // The callbacks are, in order, the sink, the progress report and the head; returning true from
    // the sink or the head callback lets the transfer go on.
    auto res = client.fetch_to(
        {.url = server.url(path)},
        [&](std::string_view chunk) {
          got.append(chunk);
          return true;
        },
        [&](std::uint64_t n, std::optional<std::uint64_t> total) {
          // Progress is a running total, not a step. It may repeat a value but must not go back.
          EXPECT_GE(n, last_progress);
          last_progress = n;
          total_seen = total;
        },
        [&](const net::Response& head) {
          ++head_calls;
          EXPECT_EQ(head.status, 200);
          return true;
        });
    ASSERT_TRUE(res.ok()) << res.error();
    EXPECT_EQ(head_calls, 1);
    // Bytes handed to the sink are not also gathered in the response.
    EXPECT_TRUE(res->body.empty());
    EXPECT_EQ(got.size(), kSize);
    // Comparing content as well as size catches chunks that were lost, repeated or put out of
    // order in equal measure.
    EXPECT_EQ(got, FixtureServer::generated(0, kSize));
    EXPECT_EQ(last_progress, kSize);
    // Only the first route states its length in advance. A chunked response has no stated length,
    // so the total stays empty to the end.
    if (path == "/stream") {
      EXPECT_EQ(total_seen, kSize);
    } else {
      EXPECT_FALSE(total_seen.has_value());
    }
  }
}

TEST(Http, SizeCapHttpErrorsAndSinkAbort) {
  FixtureServer server;
  Route stated;
  // Here the length is announced, so the head alone shows that the cap of 1000 will be passed. The
  // chunked copy reveals it only as bytes arrive.
  stated.stream_size = 5000;
  server.route("/stated", stated);
  Route unstated = stated;
  unstated.chunked = true;
  unstated.chunk_size = 512;
  server.route("/unstated", unstated);
  server.answer("/missing", 404, "not here");

  net::Client client(quick_options());
  for (const std::string path : {"/stated", "/unstated"}) {
    std::uint64_t delivered = 0;
    auto res =
        client.fetch_to({.url = server.url(path), .max_body = 1000}, [&](std::string_view chunk) {
          delivered += chunk.size();
          return true;
        });
    ASSERT_FALSE(res.ok()) << path;
    EXPECT_EQ(res.kind(), net::FailureKind::size_cap) << path << ": " << res.error();
    EXPECT_TRUE(res.after_head());
    // The sink must never get more than the cap. With 512-byte chunks the second would bring the
    // total to 1024, so the check has to come before delivery, not after it.
    EXPECT_LE(delivered, 1000u) << path;
  }
  // Exactly at the cap is fine.
  auto exact = client.fetch({.url = server.url("/stated"), .max_body = 5000});
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(exact->body.size(), 5000u);

  bool sink_called = false;
  // With fail_on_http_error the 404 becomes a failure, and its page must not reach the sink, where
  // it could be taken for the wanted content.
  auto missing = client.fetch_to({.url = server.url("/missing"), .fail_on_http_error = true},
                                 [&](std::string_view) { return sink_called = true; });
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.kind(), net::FailureKind::http_status);
  EXPECT_NE(missing.error().find("404"), std::string::npos);
  EXPECT_FALSE(sink_called);

  // A sink that returns false ends the transfer as aborted, which is kept apart from stopped, the
  // kind for the caller's stop flag.
  auto refused =
      client.fetch_to({.url = server.url("/unstated")}, [](std::string_view) { return false; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.kind(), net::FailureKind::aborted);
}

TEST(Http, StopTokenEndsATransferInFlight) {
  FixtureServer server;
  Route slow;
  // 1000 chunks with 50 ms between them take about 50 s, far beyond the 5 s bound below, so only
  // the stop flag can explain a quick end.
  slow.stream_size = 1'000'000;
  slow.chunk_size = 1000;
  slow.chunk_delay = 50ms;
  server.route("/slow", slow);
  net::Client client(quick_options());

  // Atomic because another thread sets it while the fetch reads it. The request holds only a
  // pointer, so the flag must outlive the call.
  std::atomic<bool> stop{false};
  std::uint64_t received = 0;
  std::thread stopper;
  auto start = Clock::now();
  auto res =
      client.fetch_to({.url = server.url("/slow"), .stop = &stop}, [&](std::string_view chunk) {
        received += chunk.size();
        // Starting the thread from the first chunk guarantees that the transfer is under way. The
        // check keeps later chunks from assigning over a joinable thread, which would terminate
        // the process.
        if (!stopper.joinable()) {
          stopper = std::thread([&] { stop = true; });
        }
        return true;
      });
  // Must come before the ASSERT lines: they return on failure, and destroying a thread that is
  // still joinable terminates the process. If no chunk came, there is no thread to join.
  if (stopper.joinable()) stopper.join();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.kind(), net::FailureKind::stopped) << res.error();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_LT(received, 1'000'000u);

  // Already set: nothing is transferred.
  auto early = client.fetch({.url = server.url("/slow"), .stop = &stop});
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.kind(), net::FailureKind::stopped);
}

}  // namespace
