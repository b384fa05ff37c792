/*
 * Checks the range parser and the media type lookup as plain functions, then drives a running
 * AssetServer over loopback HTTP. The fixture writes one file of 200000 bytes, starts the server
 * and only then builds the client, because the port comes from the server. The scope starts
 * without that file, so a test that wants it served must allow it first, and an allow made after
 * the start counts from the next request. The last test works on raw sockets and the process's
 * descriptor limit instead.
 */
#include "shell/asset_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/sandbox.h"
#include "util/process.h"

namespace {

using shell::ByteRange;

// Both bounds are inclusive and cut to the size: with 1000 bytes, "bytes=-100" gives 1000 - 100 =
// 900 up to 999, and "bytes=-5000" starts at 0. A range that begins at or past the end, asks for
// the last zero bytes or meets an empty file is Unsatisfiable. Reversed, multiple, foreign-unit
// and malformed headers are ignored, which means the whole file.
TEST(ByteRanges, Table) {
  struct Case {
    const char* header;
    std::uint64_t size;
    ByteRange::Kind kind;
    std::uint64_t first, last;
  };
  using K = ByteRange::Kind;
  const Case cases[] = {
      {"bytes=0-99", 1000, K::Part, 0, 99},
      {"bytes=100-", 1000, K::Part, 100, 999},
      {"bytes=-100", 1000, K::Part, 900, 999},
      {"bytes=-5000", 1000, K::Part, 0, 999},
      {"bytes=990-5000", 1000, K::Part, 990, 999},
      {"bytes=1000-", 1000, K::Unsatisfiable, 0, 0},
      {"bytes=-0", 1000, K::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, K::Unsatisfiable, 0, 0},
      {"bytes=5-2", 1000, K::Whole, 0, 0},
      {"bytes=0-1,5-6", 1000, K::Whole, 0, 0},
      {"items=0-1", 1000, K::Whole, 0, 0},
      {"bytes=a-b", 1000, K::Whole, 0, 0},
      {"", 1000, K::Whole, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = shell::parse_range(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    // Only a Part has bounds worth comparing; the zeros in the other rows are filler.
    if (c.kind == K::Part) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
}

TEST(MediaTypes, ByExtension) {
  // The extension is matched without regard to case.
  EXPECT_EQ(shell::media_type_for("/a/b.MP4"), "video/mp4");
  EXPECT_EQ(shell::media_type_for("/a/b.webm"), "video/webm");
  EXPECT_EQ(shell::media_type_for("/a/b.mp3"), "audio/mpeg");
  // The dot belongs to the directory "a.b", so the file itself has no extension and gets the
  // generic type.
  EXPECT_EQ(shell::media_type_for("/a.b/c"), "application/octet-stream");
}

// Member order matters here: the server is built from scope_, so scope_ is declared first and is
// destroyed after it. The client comes last and so goes away before the server does.
class AssetServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    content_.resize(200000);
    // 7 is odd, so the low byte takes all 256 values before it repeats. A body that starts a few
    // bytes off therefore differs from the expected slice.
    for (std::size_t i = 0; i < content_.size(); ++i)
      content_[i] = static_cast<char>(i * 7);
    // The space in the name makes url_for escape it, which the first test looks for as "%20".
    file_ = box_.write("v/clip one.mp4", content_).string();
    ASSERT_TRUE(server_.start().ok());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_.port());
  }
  // The client already knows host and port, so the origin is cut off. What remains is a slash, the
  // token and then the escaped absolute path.
  std::string target() const {
    std::string url = server_.url_for(file_);
    return url.substr(server_.origin().size());
  }

  testsupport::Sandbox box_;
  std::string content_;
  std::string file_;
  shell::AssetScope scope_;
  shell::AssetServer server_{scope_};
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(AssetServerTest, RefusedBeforeAllowThenServedWhole) {
  EXPECT_NE(target().find("clip%20one.mp4"), std::string::npos);
  auto before = client_->Get(target());
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 403);
  ASSERT_TRUE(scope_.allow(file_).ok());
  auto after = client_->Get(target());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, content_);
  EXPECT_EQ(after->get_header_value("Content-Type"), "video/mp4");
  EXPECT_EQ(after->get_header_value("Accept-Ranges"), "bytes");
  // Without this header a browser does not let a page of another origin read the answer through
  // fetch.
  EXPECT_FALSE(after->has_header("Access-Control-Allow-Origin"));
}

TEST_F(AssetServerTest, RangesAndHead) {
  ASSERT_TRUE(scope_.allow(file_).ok());
  auto part = client_->Get(target(), {{"Range", "bytes=100-199"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  // Inclusive bounds: 100 to 199 is 100 bytes, not 99.
  EXPECT_EQ(part->body, content_.substr(100, 100));
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 100-199/200000");

  auto tail = client_->Get(target(), {{"Range", "bytes=-10"}});
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->body, content_.substr(content_.size() - 10));

  auto beyond = client_->Get(target(), {{"Range", "bytes=300000-"}});
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->status, 416);
  // A refused range still reports the full size, with a star in place of the bounds.
  EXPECT_EQ(beyond->get_header_value("Content-Range"), "bytes */200000");

  auto head = client_->Head(target());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // HEAD announces the length a GET would have, but sends no body.
  EXPECT_EQ(head->get_header_value("Content-Length"), "200000");
  EXPECT_TRUE(head->body.empty());
}

TEST_F(AssetServerTest, RefusesWithoutTokenWrongHostOrMethod) {
  ASSERT_TRUE(scope_.allow(file_).ok());
  std::string t = target();
  // Skips the leading slash and the token, so the rest starts with the slash of the file's path.
  std::string without_token = t.substr(1 + server_.token().size());
  auto no_token = client_->Get(without_token);
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 404);

  // Has the length of the real token, so comparing lengths alone would not turn it away.
  std::string wrong = "/" + std::string(server_.token().size(), '0') + without_token;
  auto bad_token = client_->Get(wrong);
  ASSERT_TRUE(bad_token);
  EXPECT_EQ(bad_token->status, 404);

  auto host = client_->Get(t, {{"Host", "localhost"}});
  ASSERT_TRUE(host);
  EXPECT_EQ(host->status, 400);

  auto post = client_->Post(t, "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_NE(post->status, 200);

  auto options = client_->Options(t);
  ASSERT_TRUE(options);
  // A refused OPTIONS without the allow header also fails a browser's cross-origin preflight.
  EXPECT_EQ(options->status, 405);
  EXPECT_FALSE(options->has_header("Access-Control-Allow-Origin"));
}

TEST_F(AssetServerTest, EncodedDotDotCannotLeaveTheScope) {
  ASSERT_TRUE(scope_.allow(file_).ok());
  // The file exists, one level above the folder of the allowed clip, so the 403 comes from the
  // scope and not from a missing file.
  std::string secret = box_.write("secret.txt", "secret").string();
  // ".." spelled with escapes so no client normalises it away.
  std::string t = "/" + server_.token() + box_.root().string() + "/v/%2E%2E/secret.txt";
  auto res = client_->Get(t);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
}

TEST_F(AssetServerTest, StopsPromptly) {
  server_.stop();
  // A second stop must be harmless.
  server_.stop();
  // No response at all is expected here, not an error status: nothing answers on the port any
  // more.
  auto res = client_->Get(target());
  EXPECT_FALSE(res);
}

// A connection to the listener that sends nothing.
util::Fd idle_connection(std::uint16_t port) {
  util::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used in
  // a function that returns one.
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// User plus system time of the whole process. The server's threads run inside the test process, so
// a spinning accept loop shows up here.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Out of descriptors with connections queued, the listener waits instead of
// spinning; with a full house of idle connections the player is still
// served.
TEST_F(AssetServerTest, NeitherSpinsWithoutDescriptorsNorLocksThePlayerOut) {
  ASSERT_TRUE(scope_.allow(file_).ok());
  {
    std::vector<util::Fd> queued;
    for (int i = 0; i < 10; ++i)
      queued.push_back(idle_connection(server_.port()));
    // Handed over as they come: the listener has accepted them all.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    queued.clear();
    // These sockets are opened while the limit still allows it; once it is lowered, the test could
    // not make them either.
    for (int i = 0; i < 10; ++i)
      queued.push_back(idle_connection(server_.port()));
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // The lowest free number: no further descriptor can be made.
    const int lowest = ::dup(0);
    // dup returns the lowest free number. It is closed again at once, since only the number is
    // needed.
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit tight = old;
    // The limit is one above the highest number allowed. If the lowest free number is 40, then 0
    // to 39 are taken and a limit of 40 rules out 40 itself, so accept has nothing to hand out.
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const double before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double used = cpu_seconds() - before;
    // Restored before the result is judged, because the rest of the test needs new descriptors.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    // A loop that retries without waiting would burn close to a full second of CPU in this
    // one-second window.
    EXPECT_LT(used, 0.3) << "the accept loop spun";
  }

  // The crowd stays open until the test ends, so the request below has to get through while all 80
  // are connected.
  std::vector<util::Fd> crowd;
  for (int i = 0; i < 80; ++i)
    crowd.push_back(idle_connection(server_.port()));
  auto res = client_->Get(target());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), content_.size());
}

}  // namespace
