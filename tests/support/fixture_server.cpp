/*
 * Runs a local HTTP or HTTPS server that answers from a table of routes and records what it was
 * asked. Tests add routes and read the records from their own thread while the library's threads
 * handle requests, so both tables and the stop flag are guarded by one mutex. A request is
 * recorded, its route looked up, and the answer sent whole or streamed with delays, holds and
 * stalls. Each of those waits goes through pause(), which the destructor cuts short.
 */
#include "support/fixture_server.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "support/sandbox.h"

namespace testsupport {

namespace {

// The lengths are compared first, so the three-iterator std::equal cannot run past b. The casts
// are needed because tolower() is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Accepts plain digits only: empty text, a sign, trailing characters and overflow give no value.
std::optional<std::uint64_t> to_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range; none for anything else
// (then the whole body is served, as servers do with ranges they ignore).
struct ByteRange {
  // Both ends are inclusive. When satisfiable is false they carry no meaning, and serve() answers
  // 416.
  std::uint64_t first = 0, last = 0;
  bool satisfiable = true;
};
std::optional<ByteRange> parse_range(const std::string& header, std::uint64_t size) {
  std::string_view v = header;
  if (v.rfind("bytes=", 0) != 0) return std::nullopt;
  v.remove_prefix(6);
  if (v.find(',') != v.npos) return std::nullopt;
  auto dash = v.find('-');
  if (dash == v.npos) return std::nullopt;
  auto a = v.substr(0, dash), b = v.substr(dash + 1);
  ByteRange r;
  // The suffix form counts from the end: with size 10, "bytes=-3" gives 7 to 9, and "bytes=-50" is
  // limited to the whole body, 0 to 9.
  if (a.empty()) {
    auto n = to_u64(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return ByteRange{0, 0, false};
    r.first = size - std::min(*n, size);
    r.last = size - 1;
    return r;
  }
  auto first = to_u64(a);
  if (!first) return std::nullopt;
  // With size 10, "bytes=4-" and "bytes=4-99" both give 4 to 9, and "bytes=12-" cannot be
  // satisfied. For an empty body size - 1 wraps round, but the check of first against size returns
  // before that value is used.
  std::optional<std::uint64_t> last =
      b.empty() ? std::optional<std::uint64_t>(size - 1) : to_u64(b);
  if (!last || (!b.empty() && *last < *first)) return std::nullopt;
  if (*first >= size) return ByteRange{0, 0, false};
  r.first = *first;
  r.last = std::min(*last, size - 1);
  return r;
}

// A certificate authority and a server certificate for 127.0.0.1, made
// once per test process and removed with the process's static objects.
struct Certificates {
  Sandbox dir;
  std::string ca, cert, key;

  Certificates() {
    const auto d = dir.root().string();
    // Must exist before the commands run, since the last one reads it. Clients match the address
    // they connect to against these names.
    dir.write("server.ext",
              "basicConstraints=CA:FALSE\n"
              "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    // The folder comes from mkdtemp, so it holds no shell-special characters.
    const std::string cmd =
        "cd '" + d +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Fixture Test CA' 2>/dev/null"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout server.key -out server.csr -subj '/CN=127.0.0.1' 2>/dev/null"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out server.pem -days 2 -extfile server.ext 2>/dev/null";
    // The commands are chained with &&, so a failure in one of them gives a non-zero status here.
    if (std::system(cmd.c_str()) != 0) {
      throw std::runtime_error("openssl failed to make certificates");
    }
    ca = d + "/ca.pem";
    cert = d + "/server.pem";
    key = d + "/server.key";
  }
};

const Certificates& certificates() {
  // Made on the first call, so plain HTTP tests never run openssl. If the constructor throws, the
  // next call tries again.
  static const Certificates certs;
  return certs;
}

}  // namespace

// The first match wins. A missing header and an empty one both give empty text; has_header() tells
// them apart.
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

bool RecordedRequest::has_header(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& kv) { return iequals(kv.first, name); });
}

std::string FixtureServer::ca_file() {
  return certificates().ca;
}

char FixtureServer::generated_byte(std::uint64_t offset) {
  // Depends on the offset alone, so a part of a huge body can be made without the bytes before it.
  // Offset 27 gives "b".
  return static_cast<char>('a' + offset % 26);
}

std::string FixtureServer::generated(std::uint64_t offset, std::size_t length) {
  std::string out(length, '\0');
  for (std::size_t i = 0; i < length; ++i)
    out[i] = generated_byte(offset + i);
  return out;
}

FixtureServer::FixtureServer(Scheme scheme) {
  if (scheme == Scheme::https) {
    const auto& c = certificates();
    server_ = std::make_unique<httplib::SSLServer>(c.cert.c_str(), c.key.c_str());
    scheme_ = "https";
  } else {
    server_ = std::make_unique<httplib::Server>();
    scheme_ = "http";
  }
  if (!server_->is_valid()) throw std::runtime_error("fixture server could not be set up");
  // One request per connection, so stopping never waits for idle keep-alive
  // connections.
  server_->set_keep_alive_max_count(1);
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_->Get(".*", h);
  server_->Post(".*", h);
  server_->Put(".*", h);
  server_->Patch(".*", h);
  server_->Delete(".*", h);
  server_->Options(".*", h);
  // The system picks a free port. It is bound before the thread starts, so the port is known and
  // servers in parallel tests do not collide.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fixture server could not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Without this wait, a stop() called soon after construction could come before the server is
  // listening.
  if (!wait_for([this] { return server_->is_running(); })) {
    throw std::runtime_error("fixture server did not start");
  }
}

FixtureServer::~FixtureServer() {
  {
    // Set under the mutex so that a thread about to wait in pause() cannot miss the wake-up.
    // Waiting handlers have to be released before the join, or a stalled response would hold it
    // up.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FixtureServer::base() const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_);
}

std::string FixtureServer::url(std::string_view path) const {
  return base() + std::string(path);
}

void FixtureServer::route(const std::string& path, Route route) {
  // Shared and constant, so replacing a route leaves a request that is already using the old one
  // undisturbed. The next request gets the new one.
  auto shared = std::make_shared<const Route>(std::move(route));
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(shared);
}

void FixtureServer::answer(const std::string& path, int status, std::string body,
                           std::vector<std::pair<std::string, std::string>> headers) {
  Route r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  route(path, std::move(r));
}

void FixtureServer::redirect(const std::string& path, const std::string& location, int status) {
  Route r;
  r.status = status;
  r.headers = {{"Location", location}};
  route(path, std::move(r));
}

std::vector<RecordedRequest> FixtureServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FixtureServer::requests_for(const std::string& path) const {
  std::vector<RecordedRequest> out;
  std::lock_guard lock(mutex_);
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t FixtureServer::count(const std::string& path) const {
  return requests_for(path).size();
}

std::vector<std::optional<std::uint64_t>> FixtureServer::range_starts(const std::string& path,
                                                                      std::size_t from) const {
  // Holds one entry per request from index `from` on, in order of arrival. "bytes=100-" gives 100,
  // and a request without a Range header gives an empty entry, which keeps the positions aligned.
  std::vector<std::optional<std::uint64_t>> out;
  auto requests = requests_for(path);
  for (std::size_t i = from; i < requests.size(); ++i) {
    std::uint64_t first = 0;
    if (std::sscanf(requests[i].header("Range").c_str(), "bytes=%lu-", &first) == 1)
      out.push_back(first);
    else
      out.push_back(std::nullopt);
  }
  return out;
}

bool FixtureServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  // The wait gives up the mutex, so other requests go on meanwhile. The result is false once the
  // server is stopping, which tells the caller to give up.
  stop_cv_.wait_for(lock, d, [this] { return stopping_; });
  return !stopping_;
}

void FixtureServer::handle(const httplib::Request& req, httplib::Response& res) {
  // The library would cut bodies to the requested range on its own; ranges
  // are this fixture's decision (Route::ranges), so its parse is dropped.
  // The request object itself is not const inside the library.
  const_cast<httplib::Request&>(req).ranges.clear();

  RecordedRequest rec{req.method, req.target, req.path, req.headers, req.body};
  std::shared_ptr<const Route> route;
  {
    // Recording comes before the lookup, so requests answered with 404 are counted too. The lock
    // ends before serve(), because pause() takes the same mutex and would deadlock.
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(rec));
    auto it = routes_.find(req.path);
    if (it != routes_.end()) route = it->second;
  }
  if (!route) {
    res.status = 404;
    res.set_content("no route", "text/plain");
    return;
  }
  serve(*route, req, res);
}

void FixtureServer::serve(const Route& route, const httplib::Request& req, httplib::Response& res) {
  if (route.handler) {
    // A custom handler takes over completely; the route's status, headers, body and delays are not
    // applied.
    route.handler(req, res);
    return;
  }
  res.status = route.status;
  for (const auto& [k, v] : route.headers)
    res.set_header(k, v);

  const bool generated_body = route.stream_size.has_value();
  const std::uint64_t size = generated_body ? *route.stream_size : route.body.size();
  std::uint64_t first = 0, length = size;
  if (route.ranges && req.has_header("Range")) {
    // A header that parse_range() turns down falls through to the full body with the route's own
    // status.
    if (auto range = parse_range(req.get_header_value("Range"), size)) {
      if (!range->satisfiable) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
      }
      res.status = 206;
      first = range->first;
      // The ends are inclusive, hence the 1: "bytes=4-6" of 10 bytes has length 3 and is reported
      // as "bytes 4-6/10".
      length = range->last - range->first + 1;
      res.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                          std::to_string(range->last) + "/" + std::to_string(size));
    }
  }

  const bool plain = !generated_body && !route.chunked && route.chunk_delay.count() == 0 &&
                     !route.stall_after && !route.held;
  if (plain) {
    res.set_content(route.body.substr(first, length), route.content_type);
    return;
  }

  // Streamed: the provider writes from `first` for `length` bytes, with the
  // route's pauses and stall.
  const Route copy = route;
  // The library calls this after serve() has returned, so the route is captured as a copy. The
  // offset counts from 0 within the part being sent, so the place in the full body is first +
  // offset.
  auto provide = [this, copy, first, length](std::uint64_t offset, httplib::DataSink& sink) {
    if (offset >= length) {
      // A chunked body has no announced length, so its end must be signalled.
      if (copy.chunked) sink.done();
      return true;
    }
    // Stays silent until the server stops, then returns false to break off the response. As the
    // length is tested first, a stall point at or past the end has no effect.
    if (copy.stall_after && offset >= *copy.stall_after) {
      while (pause(std::chrono::milliseconds(50))) {
      }
      return false;
    }
    // Checked again before each chunk, so a test can hold and release a transfer while it runs.
    while (copy.held && copy.held->load())
      if (!pause(std::chrono::milliseconds(20))) return false;
    if (copy.chunk_delay.count() > 0 && !pause(copy.chunk_delay)) return false;
    std::uint64_t n = std::min<std::uint64_t>(copy.chunk_size, length - offset);
    // Shortens the chunk so that exactly stall_after bytes go out. With chunks of 64 and a stall
    // at 100, it sends 64, then 36, then stalls.
    if (copy.stall_after) n = std::min<std::uint64_t>(n, *copy.stall_after - offset);
    std::string chunk =
        copy.stream_size ? generated(first + offset, n) : copy.body.substr(first + offset, n);
    return sink.write(chunk.data(), chunk.size());
  };
  if (route.chunked) {
    res.set_chunked_content_provider(
        route.content_type,
        [provide](size_t offset, httplib::DataSink& sink) { return provide(offset, sink); });
  } else {
    res.set_content_provider(length, route.content_type,
                             [provide](size_t offset, size_t, httplib::DataSink& sink) {
                               return provide(offset, sink);
                             });
  }
}

}  // namespace testsupport
