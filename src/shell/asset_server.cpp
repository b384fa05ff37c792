#include "shell/asset_server.h"

#include "shell/assets.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <list>
#include <memory>

namespace shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Accepts the text only if digits fill it completely: from_chars takes no sign or space for an
// unsigned type, reports overflow as an error, and the end check refuses "12x". On false, out may
// still have been written.
bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// Falls back to the whole file for whatever it cannot read, since a server may ignore a Range
// header. With size 1000, "bytes=0-499" gives 0..499, while "bytes=500-100" and "bytes=0-1,5-6"
// give the whole file.
ByteRange parse_range(std::string_view header, std::uint64_t size) {
  ByteRange whole;
  header = trim_ows(header);
  if (header.substr(0, 6) != "bytes=") return whole;
  std::string_view ranges = trim_ows(header.substr(6));
  if (ranges.find(',') != std::string_view::npos) return whole;
  auto dash = ranges.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view a = trim_ows(ranges.substr(0, dash)), b = trim_ows(ranges.substr(dash + 1));
  ByteRange r;
  r.kind = ByteRange::Kind::Part;
  // No first number means the last N bytes: for size 1000, "-300" gives 700..999 and "-5000" is
  // cut to 0..999. A zero suffix or an empty file has no byte to send, and returning here also
  // keeps size - 1 from wrapping below zero.
  if (a.empty()) {
    std::uint64_t suffix = 0;
    if (!parse_u64(b, suffix)) return whole;
    if (suffix == 0 || size == 0) return {ByteRange::Kind::Unsatisfiable, 0, 0};
    r.first = suffix >= size ? 0 : size - suffix;
    r.last = size - 1;
    return r;
  }
  if (!parse_u64(a, r.first)) return whole;
  // An open end such as "900-" runs to the last byte. For an empty file last stays 0 rather than
  // wrapping, and the check on first below then reports the range as unsatisfiable.
  if (b.empty()) {
    r.last = size == 0 ? 0 : size - 1;
  } else if (!parse_u64(b, r.last) || r.last < r.first) {
    return whole;
  }
  // The start must lie inside the file, but an end past it is just clipped: for size 1000,
  // "900-5000" becomes 900..999 and "1000-" is unsatisfiable. Every Part returned thus has first
  // <= last < size, which respond relies on for its count.
  if (r.first >= size) return {ByteRange::Kind::Unsatisfiable, 0, 0};
  if (r.last >= size) r.last = size - 1;
  return r;
}

std::string_view media_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes = {{
      {".mp4", "video/mp4"},
      {".m4v", "video/mp4"},
      {".webm", "video/webm"},
      {".mkv", "video/x-matroska"},
      {".mov", "video/quicktime"},
      {".ogv", "video/ogg"},
      {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4"},
      {".aac", "audio/aac"},
      {".ogg", "audio/ogg"},
      {".opus", "audio/ogg"},
      {".wav", "audio/wav"},
      {".flac", "audio/flac"},
      {".jpg", "image/jpeg"},
      {".png", "image/png"},
      {".webp", "image/webp"},
  }};
  // The last dot counts only if no slash follows it, so "/a.b/clip" has no extension. The result
  // views a string literal and stays valid after path is gone.
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos)
    return "application/octet-stream";
  // Lower-cases a copy, ASCII letters only and without regard to locale, so "CLIP.MP4" is found as
  // ".mp4".
  std::string ext(path.substr(dot));
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (auto [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

std::string random_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop asks
  // again for the remainder until all 16 are filled.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two characters, high half first: 0xa7 becomes "a7".
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The acceptor is built on io and must be destroyed before it, so io has to stay declared first.
struct AssetServer::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
};

namespace {

using Stream = beast::tcp_stream;

// The player needs a handful of connections; more than this are someone
// else's, and the one that waited longest for a request makes room.
constexpr std::size_t kMaxConnections = 64;

// Touched on the serving thread only.
struct Connections {
  std::size_t count = 0;
  // Connections waiting for a request, oldest first.
  std::list<Stream*> waiting;
};

// What all sessions share, fixed once start() has built it. Sessions see it as const, yet can
// update the connection counts, because those sit behind a pointer.
struct Serving {
  const AssetScope& scope;
  std::string token;
  std::string host;  // "127.0.0.1:PORT"
  std::shared_ptr<Connections> connections = std::make_shared<Connections>();
};
// Makes each awaited operation return its error code as a value instead of throwing, so a dropped
// connection is an ordinary branch.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Sends a short text answer and tells whether the connection can take another request: the write
// succeeded and the client wants to keep it.
asio::awaitable<bool> send_status(Stream& stream, const http::request<http::empty_body>& req,
                                  http::status status, std::string_view text) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  if (status == http::status::method_not_allowed) res.set(http::field::allow, "GET, HEAD");
  if (req.method() != http::verb::head) res.body() = std::string(text);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  // A HEAD answer has no body but must state the length a GET would have. prepare_payload has just
  // set it from the empty body, so this has to come after.
  if (req.method() == http::verb::head) res.content_length(text.size());
  auto [ec, n] = co_await http::async_write(stream, res, kTuple);
  co_return !ec && req.keep_alive();
}

// Answers one request; false tells session to end the connection. The cheap checks on the request
// text come first, so the file system is not touched until Host, method and token have passed.
asio::awaitable<bool> respond(Stream& stream, const http::request<http::empty_body>& req,
                              const Serving& srv) {
  if (req.count(http::field::host) != 1 || req[http::field::host] != srv.host)
    co_return co_await send_status(stream, req, http::status::bad_request, "Bad host");
  if (req.method() != http::verb::get && req.method() != http::verb::head)
    co_return co_await send_status(stream, req, http::status::method_not_allowed,
                                   "Method not allowed");
  std::string_view target = req.target();
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  std::string prefix = "/" + srv.token + "/";
  // At least one character must follow the prefix, so "/TOKEN/" alone is not found.
  if (target.size() <= prefix.size() || target.substr(0, prefix.size()) != prefix)
    co_return co_await send_status(stream, req, http::status::not_found, "Not found");
  std::string path;
  // Starts one character early to keep the prefix's last slash as the root of the path:
  // "/TOKEN/home/a%20b.mp4" decodes to "/home/a b.mp4".
  if (!percent_decode_strict(target.substr(prefix.size() - 1), path))
    co_return co_await send_status(stream, req, http::status::bad_request, "Bad path");
  int fd = open_in_scope(srv.scope, path);
  if (fd < 0) co_return co_await send_status(stream, req, http::status::forbidden, "Forbidden");
  // Closes the descriptor on every way out, including when the coroutine is destroyed while
  // suspended in a write.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The size is taken from the open descriptor, not the path, so it belongs to the same file the
  // bytes are read from.
  if (::fstat(fd, &st) != 0)
    co_return co_await send_status(stream, req, http::status::internal_server_error, "Error");
  auto size = static_cast<std::uint64_t>(st.st_size);
  ByteRange range;
  if (auto it = req.find(http::field::range); it != req.end())
    range = parse_range(it->value(), size);
  if (range.kind == ByteRange::Kind::Unsatisfiable) {
    http::response<http::empty_body> res{http::status::range_not_satisfiable, req.version()};
    res.set(http::field::content_range, "bytes */" + std::to_string(size));
    res.content_length(0);
    res.keep_alive(req.keep_alive());
    auto [ec, n] = co_await http::async_write(stream, res, kTuple);
    co_return !ec && req.keep_alive();
  }
  std::uint64_t first = 0, count = size;
  http::response<http::buffer_body> res{http::status::ok, req.version()};
  if (range.kind == ByteRange::Kind::Part) {
    res.result(http::status::partial_content);
    first = range.first;
    // Both ends are inclusive: 0..499 is 500 bytes.
    count = range.last - range.first + 1;
    res.set(http::field::content_range, "bytes " + std::to_string(range.first) + "-" +
                                            std::to_string(range.last) + "/" +
                                            std::to_string(size));
  }
  res.set(http::field::content_type, media_type_for(path));
  res.set(http::field::accept_ranges, "bytes");
  res.set(http::field::cache_control, "no-store");
  res.content_length(count);
  res.keep_alive(req.keep_alive());
  // No data is attached yet, so the header can go out alone. The more flag promises later chunks;
  // it is false for HEAD and for an empty file, where the header is followed by nothing.
  res.body().data = nullptr;
  res.body().more = req.method() != http::verb::head && count > 0;
  http::response_serializer<http::buffer_body> sr{res};
  if (auto [ec, n] = co_await http::async_write_header(stream, sr, kTuple); ec) co_return false;
  if (req.method() == http::verb::head || count == 0) {
    if (!sr.is_done()) {
      auto [ec, n] = co_await http::async_write(stream, sr, kTuple);
      if (ec) co_return false;
    }
    co_return req.keep_alive();
  }
  // Lives in the coroutine's frame, so each running response holds 64 KiB of its own, whatever the
  // size of the file.
  std::array<char, 64 * 1024> chunk;
  std::uint64_t offset = first, left = count;
  while (left > 0) {
    // Reads at an explicit offset and at most what is left of the range. A short read is fine,
    // because the loop advances by what was got.
    ssize_t got = ::pread(fd, chunk.data(), std::min<std::uint64_t>(left, chunk.size()),
                          static_cast<off_t>(offset));
    // A file that shrank under us cannot complete the promised length.
    if (got <= 0) co_return false;
    offset += static_cast<std::uint64_t>(got);
    left -= static_cast<std::uint64_t>(got);
    res.body().data = chunk.data();
    res.body().size = static_cast<std::size_t>(got);
    res.body().more = left > 0;
    // Renewed for each chunk, so a long file may take as long as it needs while a client that
    // stops reading for 60 seconds is dropped.
    stream.expires_after(std::chrono::seconds(60));
    auto [ec, n] = co_await http::async_write(stream, sr, kTuple);
    // need_buffer is the serializer's normal report that it has used up this chunk and expects
    // another, not a failure.
    if (ec && ec != http::error::need_buffer) co_return false;
  }
  co_return req.keep_alive();
}

// Runs one connection until a read fails, times out, or respond returns false. The count is kept
// by a guard object so that it drops on every exit, exceptions included.
asio::awaitable<void> session(tcp::socket socket, const Serving& srv) {
  Connections& conns = *srv.connections;
  struct Counted {
    Connections& c;
    explicit Counted(Connections& c) : c(c) { ++c.count; }
    ~Counted() { --c.count; }
  } counted{conns};
  Stream stream(std::move(socket));
  // Outlives the single request, because a read may already bring in the start of the next one.
  // The parser, in contrast, is good for one message and is made anew each time.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    // GET and HEAD need no body here, so a request that carries one fails the read and ends the
    // connection.
    parser.body_limit(0);
    stream.expires_after(std::chrono::seconds(30));
    struct Listed {
      std::list<Stream*>& list;
      std::list<Stream*>::iterator at;
      ~Listed() { list.erase(at); }
    } listed{conns.waiting, conns.waiting.insert(conns.waiting.end(), &stream)};
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (ec) break;
    if (!co_await respond(stream, parser.get(), srv)) break;
  }
  // The client may have gone already, so a failed shutdown changes nothing.
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Closes the connection that has waited longest for a request and is still
// open (a closed one leaves the list once its read ends). False when every
// connection is busy with a request.
bool displace_oldest_waiting(Connections& conns) {
  for (Stream* stream : conns.waiting) {
    if (!stream->socket().is_open()) continue;
    beast::error_code ec;
    stream->socket().close(ec);
    return true;
  }
  return false;
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const Serving> srv) {
  asio::steady_timer retry(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors and the like: the connection stays queued, so
      // trying again at once would spin.
      retry.expires_after(std::chrono::milliseconds(100));
      co_await retry.async_wait(kTuple);
      continue;
    }
    // A displaced session lowers the count only when its coroutine unwinds, so the count can stand
    // above the limit for a moment.
    if (srv->connections->count >= kMaxConnections && !displace_oldest_waiting(*srv->connections)) {
      beast::error_code cec;
      socket.close(cec);
      continue;
    }
    // The lambda keeps its own share of srv, so the reference given to session stays valid for as
    // long as the connection runs.
    asio::co_spawn(
        acceptor.get_executor(),
        [s = std::move(socket), srv]() mutable -> asio::awaitable<void> {
          co_await session(std::move(s), *srv);
        },
        asio::detached);
  }
}

}  // namespace

// The token is drawn here, not in start(), so it stays the same for the life of the object.
AssetServer::AssetServer(const AssetScope& scope)
    : scope_(scope), token_(random_token()), impl_(std::make_unique<Impl>()) {}

// Destroying a thread that is still joinable would terminate the program, so it is joined first.
AssetServer::~AssetServer() {
  stop();
}

// A second call while running succeeds and changes nothing. Each set-up step runs only if the ones
// before it succeeded, and the first error is the one reported.
util::Status AssetServer::start() {
  if (thread_.joinable()) return {};
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol(), ec);
  // Not inherited by the web view's processes, which would hold the port.
  if (!ec) ::fcntl(impl_->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return util::Err("Cannot listen for the player: " + ec.message());
  // Port 0 let the system choose, so the real port is known only now; the Host value that respond
  // compares needs it.
  port_ = impl_->acceptor.local_endpoint().port();
  auto srv = std::make_shared<const Serving>(
      Serving{scope_, token_, "127.0.0.1:" + std::to_string(port_)});
  // Spawned before the thread starts, since run() returns at once when the context has no work.
  asio::co_spawn(impl_->io, accept_loop(impl_->acceptor, srv), asio::detached);
  thread_ = std::thread([this] {
    // A failure inside one connection must not end the serving.
    while (!impl_->io.stopped()) {
      try {
        impl_->io.run();
      } catch (...) {
      }
    }
  });
  return {};
}

// The order matters: stop() on the context may be called from another thread, but the acceptor may
// not be used from two, so it is closed only after the serving thread has been joined.
void AssetServer::stop() {
  if (!thread_.joinable()) return;
  impl_->io.stop();
  thread_.join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

std::string AssetServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// Escapes byte by byte, so names that are not UTF-8 survive the trip through
// percent_decode_strict: "/a b.mp4" ends as "/a%20b.mp4". Slashes stay plain. The port is 0 until
// start() has succeeded, so call it after that.
std::string AssetServer::url_for(std::string_view path) const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = origin() + "/" + token_;
  if (path.empty() || path.front() != '/') out += '/';
  // Unsigned on purpose: a negative char would index before the start of kHex.
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace shell
