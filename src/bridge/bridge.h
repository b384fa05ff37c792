#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/request.h"
#include "browsers/browsers.h"
#include "engine/engine.h"
#include "shell/shell.h"
#include "util/json.h"

// The loopback bridge: the browser extension's way into the running program.
namespace bridge {

// The ports tried in order; the first that binds is the bridge's.
inline const std::vector<std::uint16_t> kPorts = {47815, 47816, 47817};

// What the bridge needs of the program. `hand_over` queues one hand-over item
// for the page (the application's external_add); it is passed in so this
// module stays below the application core.
struct Context {
  std::shared_ptr<shell::Shell> shell;
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<browsers::Seen> seen;
  std::function<void(util::json::Value item)> hand_over;
  std::string version;
};

// Timing of the socket layer (tests shorten it).
struct Limits {
  // A request's head must arrive within this, counted from the connection
  // (or the previous reply); an idle keep-alive connection is closed then.
  std::chrono::milliseconds head_deadline{2'000};
  // A request's body must arrive within this once its head is in.
  std::chrono::milliseconds read_deadline{10'000};
  // Connections served at once. A newcomer past it takes the place of the
  // connection that has waited longest for a head; only when every
  // connection is busy with a request is the newcomer closed.
  std::size_t max_connections = 64;
};

// One request's handling apart from the socket: the contact bookkeeping, the
// route and the add steps. Runs on the serving thread only.
class Handler {
 public:
  Handler(Context ctx, std::uint16_t port) : ctx_(std::move(ctx)), port_(port) {}

  // The reply for a request whose head is in, or none when it is an "/add"
  // whose body is to be read next.
  std::optional<Reply> on_head(const Head& head);
  // The reply of an "/add" for its body, or for a body that could not be
  // read (an error).
  Reply on_add_body(const util::Result<std::string>& body);

 private:
  void contact(const std::string& name, bool forced);

  Context ctx_;
  std::uint16_t port_;
};

// The listening server and its serving thread, owned by the application and
// stopped and joined at quit.
class Bridge {
 public:
  // Binds 127.0.0.1 on the first port of `ports` that can be bound (0 picks
  // a free one; tests). None when none can be bound.
  static std::unique_ptr<Bridge> bind(const std::vector<std::uint16_t>& ports = kPorts,
                                      Limits limits = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  std::uint16_t port() const { return port_; }

  // Starts serving on a thread of its own; connections that arrived since
  // the bind wait in the listen queue until then. Once only.
  void start(Context ctx);
  // Closes the listener and every connection and joins the thread.
  // Idempotent; also done by the destructor.
  void stop();

  struct Impl;

 private:
  explicit Bridge(std::unique_ptr<Impl> impl, std::uint16_t port);

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
};

}  // namespace bridge
