/*
 * Runs the local HTTP bridge on a loopback port and talks to it with hand-written request text, so
 * that header checks, body limits and deadlines are met as a client on the socket would meet them.
 * The fixture gives the bridge a real engine, a recording shell, a contact store on a fake clock
 * and a callback that collects the items handed over. A test sends through a raw client, reads the
 * answer, then looks at these for the side effects. Tests that need other limits drop the bridge
 * and start a new one, and the port test at the end works without the fixture.
 */
#include "bridge/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "raw_client.h"
#include "shell/recording_shell.h"
#include "support/sandbox.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
namespace json = util::json;
using namespace std::chrono_literals;
using bridgetest::Client;

class BridgeTest : public ::testing::Test {
 protected:
  // The engine and the contact store must exist before start(), which puts them into the bridge's
  // context. The store takes its time from now, so a test moves the clock by changing that field.
  // Port 0 lets the system pick a free port, so tests running side by side do not collide.
  void SetUp() override {
    fs::create_directories(box.path("data"));
    engine = engine::Engine::create(shell, box.path("data/bin"), box.path("data"), {},
                                    box.path("data/settings.json"));
    seen = browsers::Seen::load(box.path("data/extensions.json"), [this] { return now.load(); });
    start({0});
  }
  // The bridge goes first: its context holds the engine and a callback into this fixture, and both
  // have to be usable for as long as it serves.
  void TearDown() override {
    bridge.reset();
    engine->shutdown();
  }

  // Binding and serving are separate steps: the port is known after bind, requests are answered
  // after start. A test that wants its own limits resets the bridge set up before and calls this
  // again, which changes the port, so clients must be opened afterwards.
  void start(const std::vector<std::uint16_t>& ports, bridge::Limits limits = {}) {
    bridge = bridge::Bridge::bind(ports, limits);
    ASSERT_TRUE(bridge);
    bridge::Context ctx;
    ctx.shell = shell;
    ctx.engine = engine;
    ctx.seen = seen;
    ctx.version = "1.0.18";
    // Locked because requests are served while the test's own thread reads the list through
    // handed_items().
    ctx.hand_over = [this](json::Value item) {
      std::lock_guard lock(mu);
      handed.push_back(std::move(item));
    };
    bridge->start(std::move(ctx));
  }

  // Needs a bound bridge, and must be built again after a restart because the port is part of the
  // text.
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(bridge->port()) + "\r\n"; }

  // Builds a request that passes the header checks unless extra spoils it. Each line in extra must
  // bring its own \r\n, since the blank line that ends the head follows directly. A POST gets a
  // Content-Length even with an empty body, so its end is stated as 0 bytes.
  std::string request(const std::string& start_line, const std::string& extra = "",
                      const std::string& body = "") {
    std::string r = start_line + "\r\n" + host() + "X-Zorv-Client: 1\r\n" + extra;
    if (!body.empty() || start_line.rfind("POST", 0) == 0)
      r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
  }

  // One request on a connection of its own, closed on return. Tests about keep-alive or closing
  // hold a Client themselves.
  Client::Response exchange(const std::string& raw) {
    Client c(bridge->port());
    EXPECT_TRUE(c.connected());
    c.send(raw);
    return c.read();
  }

  // Returns a copy, so a test can go through the items without holding the lock.
  std::vector<json::Value> handed_items() {
    std::lock_guard lock(mu);
    return handed;
  }

  testsupport::Sandbox box;
  std::shared_ptr<shell::RecordingShell> shell = std::make_shared<shell::RecordingShell>();
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<browsers::Seen> seen;
  std::atomic<std::int64_t> now{1'700'000'000'000};
  // mu and handed are declared below and so are destroyed before this member; the reset in
  // TearDown ends the bridge while the callback's targets still exist.
  std::unique_ptr<bridge::Bridge> bridge;
  std::mutex mu;
  std::vector<json::Value> handed;
};

TEST_F(BridgeTest, PingOverKeepAliveWithExactlyTheProgramsHeaders) {
  Client c(bridge->port());
  ASSERT_TRUE(c.connected());
  // The second round goes out on the same connection, so it gets an answer only if the first left
  // it open. The query string does not keep /ping from matching.
  for (int i = 0; i < 2; ++i) {
    c.send(request("GET /ping?from=test HTTP/1.1"));
    auto r = c.read();
    ASSERT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.body, R"({"app":"zorv-video-downloader","ok":true,"version":"1.0.18"})");
    EXPECT_NE(r.head.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(r.head.find("Cache-Control: no-store\r\n"), std::string::npos);
    EXPECT_EQ(r.head.find("Access-Control"), std::string::npos);
  }
  EXPECT_EQ(exchange(request("OPTIONS /ping HTTP/1.1")).status, 403);
  auto dup = exchange(request("GET /ping HTTP/1.1", host()));  // Host twice
  EXPECT_EQ(dup.status, 403);
  EXPECT_EQ(dup.body, R"({"ok":false})");
  // 404, not 403: the request passes the header checks and fails at the choice of method and path.
  EXPECT_EQ(exchange(request("HEAD /ping HTTP/1.1")).status, 404);
}

TEST_F(BridgeTest, AddStoresCookiesAndHandsTheItemOver) {
  std::string body =
      R"({"url":"https://v.example/watch?v=1","title":"A video","pageUrl":"https://v.example/",
          "cookies":[{"domain":"v.example","name":"sid","value":"s3cret","secure":true}],
          "media":[{"url":"https://cdn/x.mp4"}]})";
  auto r = exchange(request("POST /add HTTP/1.1", "", body));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  auto items = handed_items();
  ASSERT_EQ(items.size(), 1u);
  const auto& item = items[0];
  EXPECT_EQ(item["url"], "https://v.example/watch?v=1");
  EXPECT_EQ(item["media"].size(), 1u);
  ASSERT_TRUE(item["cookieRef"].is_string());
  auto text = engine->cookie_lookup(item["cookieRef"].get<std::string>());
  ASSERT_TRUE(text);
  // The domain gains a leading dot, "secure":true becomes the second TRUE, and a cookie without an
  // expiry gets 0.
  EXPECT_EQ(*text, "# Netscape HTTP Cookie File\n.v.example\tTRUE\t/\tTRUE\t0\tsid\ts3cret\n");

  // Only unusable cookies still give a reference; an empty list gives none.
  exchange(request("POST /add HTTP/1.1", "",
                   R"({"url":"https://a/","cookies":[{"domain":"a","name":"","value":"v"}]})"));
  exchange(request("POST /add HTTP/1.1", "", R"({"url":"https://a/","cookies":[]})"));
  items = handed_items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(*engine->cookie_lookup(items[1]["cookieRef"].get<std::string>()),
            "# Netscape HTTP Cookie File\n");
  EXPECT_TRUE(items[2]["cookieRef"].is_null());
}

TEST_F(BridgeTest, BadAddBodiesAreRefusedAndNothingIsHandedOver) {
  // Two kinds of refusal: a body of the wrong shape, and a url that is a string but no web
  // address. In the fourth case \xc3 opens a two-byte UTF-8 character that the quote cuts short.
  // The fifth has a usable cookie, which does not save an ftp link.
  const std::pair<std::string, std::string> cases[] = {
      {"42", "bad request"},
      {"{}", "bad request"},
      {R"({"url":7})", "bad request"},
      {"{\"url\":\"https://a/\",\"title\":\"\xc3\"}", "bad request"},
      {R"({"url":"ftp://a/","cookies":[{"domain":"a","name":"n","value":"v"}]})", "not a web link"},
      {R"({"url":"just text"})", "not a web link"},
  };
  for (const auto& [body, error] : cases) {
    auto r = exchange(request("POST /add HTTP/1.1", "", body));
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, R"({"error":")" + error + R"(","ok":false})") << body;
  }
  EXPECT_TRUE(handed_items().empty());
}

TEST_F(BridgeTest, BrowserContactsAreAnnouncedOncePerSilence) {
  const std::string brave = "X-Zorv-Browser: Brave Browser\r\n";
  auto seen_events = [&] { return shell->events_named("extension-seen"); };

  // A contact counts even when the path is unknown.
  EXPECT_EQ(exchange(request("GET /nowhere HTTP/1.1", brave)).status, 404);
  ASSERT_EQ(seen_events().size(), 1u);
  EXPECT_EQ(seen_events()[0].payload, R"({"id":"brave","name":"Brave"})");
  EXPECT_TRUE(fs::exists(box.path("data/extensions.json")));

  // The clock moves by 240,000, which is still within the silence, so a plain ping adds no event.
  // Nor does "Install" with a capital, while "update" is announced regardless.
  now += 4 * 60'000;
  exchange(request("GET /ping HTTP/1.1", brave));
  exchange(request("GET /ping HTTP/1.1", brave + "X-Zorv-Event: Install\r\n"));
  EXPECT_EQ(seen_events().size(), 1u);
  exchange(request("GET /ping HTTP/1.1", brave + "X-Zorv-Event: update\r\n"));
  EXPECT_EQ(seen_events().size(), 2u);
  EXPECT_EQ(seen->last_seen("brave"), now.load());

  // No browser named: nothing recorded, nothing announced.
  exchange(request("GET /ping HTTP/1.1", "X-Zorv-Event: install\r\n"));
  // A refused request records nothing.
  exchange(request("OPTIONS /ping HTTP/1.1", "X-Zorv-Browser: Vivaldi\r\n"));
  EXPECT_EQ(seen_events().size(), 2u);
  EXPECT_EQ(seen->last_seen("vivaldi"), 0);

  // Firefox gets no id of its own: it is recorded under the general chromium entry, whose first
  // contact is announced at once.
  exchange(request("GET /ping HTTP/1.1", "X-Zorv-Browser: Firefox\r\n"));
  ASSERT_EQ(seen_events().size(), 3u);
  EXPECT_EQ(seen_events()[2].payload, R"({"id":"chromium","name":"your browser"})");
}

TEST_F(BridgeTest, OversizeBodyIsRefusedWithoutBeingRead) {
  // Only the head is sent: the answer must not wait for the 9 MiB.
  std::string head =
      "POST /add HTTP/1.1\r\n" + host() + "X-Zorv-Client: 1\r\nContent-Length: 9437184\r\n\r\n";
  Client c2(bridge->port());
  c2.send(head);
  auto r = c2.read(3s);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"bad request","ok":false})");
  // The unsent body makes the connection useless: bytes arriving later would be taken for the next
  // request.
  EXPECT_TRUE(c2.closed_within(3s));
  EXPECT_TRUE(handed_items().empty());
}

TEST_F(BridgeTest, ChunkedBodyPastTheLimitIsRefused) {
  // The size limit is what refuses the body here, not the time it takes: a
  // sanitizer build on a loaded machine took over 10 s to read the 8 MiB.
  bridge.reset();
  bridge::Limits limits;
  limits.read_deadline = 120s;
  start({0}, limits);
  Client c(bridge->port());
  c.send("POST /add HTTP/1.1\r\n" + host() +
         "X-Zorv-Client: 1\r\nTransfer-Encoding: chunked\r\n\r\n");
  // A whole request, then more than 8 MiB of spaces in 1 MiB chunks: read
  // to its end, the body would be a good one.
  std::thread writer([&] {
    // The first chunk's size, 14, is hexadecimal for the 20 bytes of the JSON object. Nine chunks
    // of 1,048,576 spaces follow, 9 MiB in all. Spaces after a JSON value are allowed, so the size
    // is the one thing wrong with the body. A failed send means the bridge has hung up, and the
    // writer stops.
    std::string chunk(1 << 20, ' ');
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    if (!c.send(std::string("14\r\n{\"url\":\"https://a/\"}\r\n"))) return;
    for (int i = 0; i < 9; ++i)
      if (!c.send(size + chunk + "\r\n")) return;
    c.send("0\r\n\r\n");
  });
  // Read while the writer is still sending: the refusal may come before the last chunk, and
  // neither side should wait for the other.
  auto r = c.read(120s);
  writer.join();
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(handed_items().empty());
}

TEST_F(BridgeTest, SlowClientDoesNotHoldUpOthersAndIsCutOff) {
  bridge.reset();
  bridge::Limits limits;
  limits.read_deadline = 500ms;
  start({0}, limits);

  // One client stalls inside the head, the other inside the body, with 7 of its 100 bytes sent, so
  // the deadline is tested in both phases.
  Client slow(bridge->port());
  slow.send("POST /add HTTP/1.1\r\n" + host());  // and nothing more
  Client slow_body(bridge->port());
  slow_body.send("POST /add HTTP/1.1\r\n" + host() +
                 "X-Zorv-Client: 1\r\nContent-Length: 100\r\n\r\n{\"url\":");

  auto t0 = std::chrono::steady_clock::now();
  auto r = exchange(request("GET /ping HTTP/1.1"));
  EXPECT_EQ(r.status, 200);
  // The bound lies below the 500 ms deadline, so the ping cannot pass by waiting until the slow
  // clients are cut off.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);

  EXPECT_TRUE(slow.closed_within(3s));
  EXPECT_TRUE(slow_body.closed_within(3s));
  EXPECT_TRUE(handed_items().empty());
}

// 100 local clients that each send a byte a second and reconnect when cut
// off: the extension's ping still gets its answer within a second, every
// time. A refused request's connection closes at once.
TEST_F(BridgeTest, SlowClientsNeverKeepThePingOut) {
  auto refused = std::make_unique<Client>(bridge->port());
  refused->send(request("GET /ping HTTP/1.1", "Origin: https://evil.example\r\n"));
  EXPECT_EQ(refused->read().status, 403);
  EXPECT_TRUE(refused->closed_within(500ms));

  constexpr int kSlow = 100;
  constexpr auto kRun = 8s;
  std::atomic<bool> done{false};
  std::thread crowd([&] {
    const std::string head = "GET /ping HTTP/1.1\r\n" + host() + "X-Zorv-Client: 1\r\n";
    std::vector<std::unique_ptr<Client>> slow;
    std::vector<std::size_t> sent(kSlow, 0);
    for (int i = 0; i < kSlow; ++i)
      slow.push_back(std::make_unique<Client>(bridge->port()));
    const auto until = std::chrono::steady_clock::now() + kRun;
    while (!done && std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < kSlow; ++i) {
        // Past its end the head starts again from "GET", so no blank line ever appears and the
        // request stays unfinished however long the client lasts. A failed send means it was cut
        // off; it reconnects and begins at byte 0.
        const char byte = head[sent[i] % head.size()];
        if (!slow[i]->send(std::string_view(&byte, 1))) {
          slow[i] = std::make_unique<Client>(bridge->port());
          sent[i] = 0;
          continue;
        }
        ++sent[i];
      }
      std::this_thread::sleep_for(1s);
    }
  });
  // The crowd fills the house before the first ping.
  std::this_thread::sleep_for(1500ms);
  int answered = 0;
  for (int i = 0; i < 10; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    Client c(bridge->port());
    c.send(request("GET /ping HTTP/1.1"));
    auto r = c.read(1s);
    const auto took = std::chrono::steady_clock::now() - t0;
    // EXPECT, not ASSERT: returning early would destroy the crowd thread unjoined, which ends the
    // process. With quick answers the ten pings take about 4 s from the 1.5 s mark, inside the
    // crowd's 8 s.
    EXPECT_EQ(r.status, 200) << "ping " << i;
    EXPECT_LT(took, 1s) << "ping " << i;
    if (r.status == 200) ++answered;
    std::this_thread::sleep_for(400ms);
  }
  done = true;
  crowd.join();
  EXPECT_EQ(answered, 10);
}

TEST_F(BridgeTest, ExpectContinueGetsItsInterimAnswer) {
  Client c(bridge->port());
  std::string body = R"({"url":"https://a/"})";
  c.send("POST /add HTTP/1.1\r\n" + host() + "X-Zorv-Client: 1\r\nExpect: 100-continue\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  // The body is held back until the 100 arrives; the final 200 then comes on the same connection.
  auto interim = c.read();
  EXPECT_EQ(interim.status, 100);
  c.send(body);
  EXPECT_EQ(c.read().status, 200);
  EXPECT_EQ(handed_items().size(), 1u);
}

TEST_F(BridgeTest, MalformedHeadsGetBadRequest) {
  EXPECT_EQ(exchange("NOT HTTP AT ALL\r\n\r\n").status, 400);
  // A valid ping apart from the 20,000 bytes of padding, so the length of the head is what gets it
  // refused.
  std::string big = request("GET /ping HTTP/1.1", "X-Pad: " + std::string(20000, 'a') + "\r\n");
  EXPECT_EQ(exchange(big).status, 400);
}

// Three free ports, the first two held by other listeners.
TEST(BridgePorts, TakesTheFirstFreeOfTheList) {
  auto held1 = bridge::Bridge::bind({0});
  auto held2 = bridge::Bridge::bind({0});
  auto probe = bridge::Bridge::bind({0});
  ASSERT_TRUE(held1 && held2 && probe);
  const std::uint16_t free_port = probe->port();
  // Releases the port, so that the bind below can take it as the third choice.
  probe.reset();

  auto b = bridge::Bridge::bind({held1->port(), held2->port(), free_port});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->port(), free_port);
  // b now holds the third port as well, so the same list yields no bridge.
  EXPECT_FALSE(bridge::Bridge::bind({held1->port(), held2->port(), free_port}));

  // Served only once started; a connection made before waits in the queue.
  Client early(free_port);
  ASSERT_TRUE(early.connected());
  early.send("GET /ping HTTP/1.1\r\nHost: localhost:" + std::to_string(free_port) +
             "\r\nX-Zorv-Client: 1\r\n\r\n");
  // An empty context is enough here: this ping names no browser and hands nothing over.
  b->start(bridge::Context{});
  EXPECT_EQ(early.read().status, 200);

  // Stopping with a connection open returns promptly and closes it.
  Client idle(free_port);
  ASSERT_TRUE(idle.connected());
  auto t0 = std::chrono::steady_clock::now();
  b->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(idle.closed_within(2s));
  EXPECT_FALSE(Client(free_port).connected());
}

}  // namespace
