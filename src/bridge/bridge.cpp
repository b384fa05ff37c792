#include "bridge/bridge.h"

#include <fcntl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <list>
#include <memory>
#include <optional>

#include "bridge/parser.h"
#include "bridge/records.h"
#include "util/links.h"
#include "util/text.h"

namespace bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = util::json;
using tcp = asio::ip::tcp;

// ---- handling ----

void Handler::contact(const std::string& name, bool forced) {
  const std::string id = browsers::id_from_name(name);
  const bool fresh = ctx_.seen ? ctx_.seen->touch(id) : false;
  if (!forced && !fresh) return;
  if (ctx_.shell) {
    json::Value payload = {{"id", id}, {"name", browsers::display_name(id)}};
    ctx_.shell->emit("extension-seen", json::write(payload));
  }
}

std::optional<Reply> Handler::on_head(const Head& head) {
  const Decision d = decide(head, port_);
  if (d.route == Route::forbidden) return forbidden_reply();
  // Recorded before routing, so a contact counts whatever the path.
  if (d.browser) contact(*d.browser, d.forced);
  switch (d.route) {
    case Route::ping:
      return ping_reply(ctx_.version);
    case Route::add:
      return std::nullopt;
    default:
      return not_found_reply();
  }
}

Reply Handler::on_add_body(const util::Result<std::string>& body) {
  if (!body || !util::is_valid_utf8(*body)) return bad_request_reply();
  auto req = read_add_request(*body);
  if (!req) return bad_request_reply();
  // An address is never near 64 KiB; one that long would weigh on every
  // copy of the hand-over.
  if (req->url.size() > 64 * 1024) return bad_request_reply("not a web link");
  // Parsed once: what goes on is the href that was checked.
  auto href = util::http_href(req->url);
  if (!href) return bad_request_reply("not a web link");
  req->url = std::move(*href);
  std::optional<std::string> ref;
  if (!req->cookies.empty() && ctx_.engine)
    ref = ctx_.engine->store_cookies(cookie_text(req->cookies));
  if (ctx_.hand_over) ctx_.hand_over(hand_over_item(*req, ref));
  return ok_reply();
}

// ---- sockets ----

class Session;

struct Bridge::Impl {
  // Declared before the io_context: sessions destroyed with its pending
  // handlers still count themselves out.
  Limits limits;
  std::size_t connections = 0;
  // Connections waiting for a request's head, oldest first: the ones a
  // newcomer may displace when the house is full.
  std::list<std::weak_ptr<Session>> waiting;
  std::optional<Handler> handler;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};

  void accept();
};

namespace {

bool is_parse_error(const beast::error_code& ec) {
  static const auto& http_category = http::make_error_code(http::error::need_more).category();
  return ec.category() == http_category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Bridge::Impl& impl) : stream_(std::move(socket)), impl_(impl) {
    ++impl_.connections;
  }
  ~Session() {
    stop_waiting();
    --impl_.connections;
  }

  void read_head() {
    parser_.emplace();
    detail::prepare(*parser_);
    // A short deadline for the head and the idle time before it: a slow or
    // idle client loses its connection quickly, it never holds a place
    // that a real request needs.
    stream_.expires_after(impl_.limits.head_deadline);
    stop_waiting();
    waiting_ = impl_.waiting.insert(impl_.waiting.end(), weak_from_this());
    http::async_read_header(
        stream_, buf_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().close(ec);
  }

  // Closes a connection still waiting for its head, once; false when it
  // was displaced already.
  bool displace() {
    if (displaced_) return false;
    displaced_ = true;
    close();
    return true;
  }

 private:
  void stop_waiting() {
    if (!waiting_) return;
    impl_.waiting.erase(*waiting_);
    waiting_.reset();
  }

  void on_head(beast::error_code ec) {
    stop_waiting();
    if (ec) {
      if (is_parse_error(ec))
        send(bad_request_reply(), false);
      else
        close();
      return;
    }
    auto head = detail::head_of(*parser_);
    if (!head) {
      send(bad_request_reply(), false);
      return;
    }
    if (auto reply = impl_.handler->on_head(*head)) {
      // A body left unread makes the connection unusable for a next request,
      // and a refused client gets no second try on the same connection.
      const bool keep = head->keep_alive && !head->has_body && head->method != "HEAD" &&
                        static_cast<unsigned>(reply->status) < 400;
      send(std::move(*reply), keep);
      return;
    }
    if (head->content_length && *head->content_length > kMaxBody) {
      // Refused before a byte of it is read.
      send(impl_.handler->on_add_body(util::Err("too large")), false);
      return;
    }
    keep_ = head->keep_alive;
    parser_->body_limit(kMaxBody);
    stream_.expires_after(impl_.limits.read_deadline);
    auto expect = header_value(*head, "expect");
    if (expect && util::ascii_lower(*expect) == "100-continue") {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      http::async_write(stream_, *cont,
                        [self = shared_from_this(), cont](beast::error_code wec, std::size_t) {
                          if (wec)
                            self->close();
                          else
                            self->read_body();
                        });
      return;
    }
    read_body();
  }

  void read_body() {
    http::async_read(
        stream_, buf_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    if (ec && !is_parse_error(ec)) {
      close();  // the client went away or ran out of time
      return;
    }
    if (ec) {
      send(impl_.handler->on_add_body(util::Err(ec.message())), false);
      return;
    }
    std::string body = std::move(parser_->get().body());
    send(impl_.handler->on_add_body(std::move(body)), keep_);
  }

  void send(Reply reply, bool keep) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(reply.status);
    for (auto& [name, value] : reply.headers)
      res->set(name, value);
    res->body() = std::move(reply.body);
    res->keep_alive(keep);
    res->prepare_payload();
    stream_.expires_after(impl_.limits.read_deadline);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res, keep](beast::error_code ec, std::size_t) {
                        if (ec || !keep)
                          self->linger();
                        else
                          self->read_head();
                      });
  }

  // Ends the sending side and discards what the client still sends for a
  // moment, so that closing with unread bytes does not reset the connection
  // before the client has read the reply.
  void linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      close();
      return;
    }
    stream_.expires_after(std::min(impl_.limits.read_deadline, std::chrono::milliseconds(1000)));
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec)
                                self->close();
                              else
                                self->drain();
                            });
  }

  beast::tcp_stream stream_;
  Bridge::Impl& impl_;
  beast::flat_buffer buf_{kHeaderLimit};
  std::optional<detail::Parser> parser_;
  bool keep_ = false;
  std::array<char, 4096> scratch_{};
  std::optional<std::list<std::weak_ptr<Session>>::iterator> waiting_;
  bool displaced_ = false;
};

namespace {

// Makes room for a newcomer: the connection that has waited longest for a
// head goes. False when every connection is busy with a request.
bool displace_oldest_waiting(Bridge::Impl& impl) {
  for (const auto& entry : impl.waiting) {
    // The entry leaves the list when its session's read ends.
    auto oldest = entry.lock();
    if (oldest && oldest->displace()) return true;
  }
  return false;
}

}  // namespace

void Bridge::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of
      // spinning.
      retry.expires_after(std::chrono::milliseconds(100));
      retry.async_wait([this](beast::error_code wec) {
        if (!wec) accept();
      });
      return;
    }
    // The displaced connection counts itself out only once its handler has
    // run, so the house may be one over for a moment.
    if (connections < limits.max_connections || displace_oldest_waiting(*this)) {
      std::make_shared<Session>(std::move(socket), *this)->read_head();
    } else {
      beast::error_code cec;
      socket.close(cec);
    }
    accept();
  });
}

Bridge::Bridge(std::unique_ptr<Impl> impl, std::uint16_t port)
    : impl_(std::move(impl)), port_(port) {}

Bridge::~Bridge() {
  stop();
}

std::unique_ptr<Bridge> Bridge::bind(const std::vector<std::uint16_t>& ports, Limits limits) {
  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  for (std::uint16_t port : ports) {
    auto impl = std::make_unique<Impl>();
    impl->limits = limits;
    beast::error_code ec;
    const tcp::endpoint ep(loopback, port);
    impl->acceptor.open(ep.protocol(), ec);
    if (ec) continue;
    // Not inherited by the web view's processes, which would hold the port.
    ::fcntl(impl->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    // SO_REUSEADDR only: a restart can bind again at once, while a second
    // listener on the same port (SO_REUSEPORT) stays impossible.
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) continue;
    impl->acceptor.bind(ep, ec);
    if (ec) continue;
    impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    const auto bound = impl->acceptor.local_endpoint(ec);
    if (ec) continue;
    return std::unique_ptr<Bridge>(new Bridge(std::move(impl), bound.port()));
  }
  return nullptr;
}

void Bridge::start(Context ctx) {
  if (thread_.joinable() || stopped_) return;
  impl_->handler.emplace(std::move(ctx), port_);
  impl_->accept();
  thread_ = std::thread([impl = impl_.get()] {
    for (;;) {
      try {
        impl->ioc.run();
        return;
      } catch (const std::exception&) {
        // One request's failure drops its connection, never the bridge.
      }
    }
  });
}

void Bridge::stop() {
  if (stopped_.exchange(true)) return;
  impl_->ioc.stop();
  if (thread_.joinable()) thread_.join();
  // With the thread gone, dropping the io_context destroys the pending
  // operations and with them every connection; then the listener closes.
  impl_.reset();
}

}  // namespace bridge
