#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// One request as the fixture server saw it.
struct RecordedRequest {
  std::string method;
  std::string target;  // path and query exactly as sent
  std::string path;    // path without the query, percent-decoded
  httplib::Headers headers;
  std::string body;

  // First value of that header (names compare without regard to case);
  // empty when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

// How the server answers one path (any method).
struct Route {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string content_type = "text/plain";
  std::string body{};

  // A generated body of this many bytes (FixtureServer::generated), streamed
  // in chunks instead of `body`, so that very large bodies cost no memory.
  std::optional<std::uint64_t> stream_size{};
  // Streams without Content-Length (chunked transfer encoding).
  bool chunked = false;
  std::size_t chunk_size = 64 * 1024;
  // Pause before each chunk: a slow body.
  std::chrono::milliseconds chunk_delay{0};
  // While this holds true the body waits: a transfer the test lets go on
  // when it has seen what it wanted to see meanwhile, however slow the
  // machine is.
  std::shared_ptr<std::atomic<bool>> held{};
  // After this many body bytes nothing more is sent and the connection is
  // held open until the server stops: a stalled body.
  std::optional<std::uint64_t> stall_after{};

  // Answers "Range: bytes=a-b" (also "a-" and "-n") with 206 and
  // Content-Range, and an unsatisfiable range with 416. Off: the range is
  // ignored and the whole body comes with `status`.
  bool ranges = false;

  // Replaces everything above when set.
  std::function<void(const httplib::Request&, httplib::Response&)> handler{};
};

// A loopback HTTP (or HTTPS) server for tests: 127.0.0.1 on a free port,
// served by its own thread, stopped and joined by the destructor. Paths
// without a route answer 404. Every request is recorded.
class FixtureServer {
 public:
  enum class Scheme { http, https };

  explicit FixtureServer(Scheme scheme = Scheme::http);
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https).
  std::string base() const;
  // base() followed by `path` (which starts with "/").
  std::string url(std::string_view path) const;

  void route(const std::string& path, Route route);
  // A plain answer: status, body and extra headers.
  void answer(const std::string& path, int status, std::string body,
              std::vector<std::pair<std::string, std::string>> headers = {});
  // A redirect to `location` (absolute, or a path on this server).
  void redirect(const std::string& path, const std::string& location, int status = 302);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_for(const std::string& path) const;
  std::size_t count(const std::string& path) const;
  // Where each request for `path` from the `from`th on asked its body to
  // start ("Range: bytes=N-"); none for a request without a range.
  std::vector<std::optional<std::uint64_t>> range_starts(const std::string& path,
                                                         std::size_t from = 0) const;

  // The byte at `offset` of every generated body, and a run of them.
  static char generated_byte(std::uint64_t offset);
  static std::string generated(std::uint64_t offset, std::size_t length);

  // PEM file of the certificate authority that signed the https servers'
  // certificate (made once per test process with the openssl command).
  static std::string ca_file();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  void serve(const Route& route, const httplib::Request& req, httplib::Response& res);
  // Waits up to `d`; false once the server is stopping.
  bool pause(std::chrono::milliseconds d);

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::map<std::string, std::shared_ptr<const Route>> routes_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace testsupport
