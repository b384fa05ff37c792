#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "build_config.h"
#include "net/http.h"
#include "shell/shell.h"
#include "tools/extract.h"
#include "tools/internal.h"
#include "tools/manifest.h"
#include "tools/progress.h"
#include "tools/tools.h"
#include "util/file.h"
#include "util/json.h"
#include "util/text.h"

namespace tools {

using detail::cleanup_old_in;
using detail::registry_text;
using detail::tools_ready;

namespace {

constexpr const char* kStoppedText = "Tool installation was stopped.";

struct Waiter {
  shell::Shell* events;
  boost::asio::any_io_executor pool;
  std::function<void(InstallResult)> done;
  // Set for a holder that does its own work under the lock on its own thread
  // (the yt-dlp self-update): called instead of posting a run; that holder
  // passes the lock on through hand_over().
  std::function<void()> granted;
  // Owns what `pool` runs on when the waiter does not outlive it by itself:
  // the thread that hands the lock over holds it until its post has returned.
  std::shared_ptr<void> keep_alive;
};

std::string hex_lower(const unsigned char* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

bool digest_matches(std::string_view actual_hex, std::string_view expected) {
  std::string_view e = util::trim(expected);
  return e.size() == actual_hex.size() && util::ascii_lower(e) == actual_hex;
}

}  // namespace

std::string ToolProgress::to_json() const {
  util::json::Writer w;
  w.begin_object()
      .field("id", id)
      .field("name", name)
      .field("version", version)
      .field("phase", phase)
      .field("received", received)
      .field("total", total)
      .field("index", index)
      .field("count", count)
      .end_object();
  return w.take();
}

Config default_config() {
  Config c;
  c.update_server = build::kUpdateServer;
  return c;
}

struct Tools::Impl : std::enable_shared_from_this<Tools::Impl> {
  fs::path dir;
  std::string user_agent;
  Config config;
  net::Client client;
  std::mutex registry_mu;
  std::atomic<bool> stop{false};

  // The installation lock: `busy` while a run holds it; later callers wait
  // in `waiters` without a thread of their own.
  std::mutex queue_mu;
  bool busy = false;
  std::deque<Waiter> waiters;

  Impl(fs::path d, std::string ua, Config c)
      : dir(std::move(d)), user_agent(std::move(ua)), config(std::move(c)) {
    net::ClientOptions o;
    o.user_agent = user_agent;
    o.connect_timeout = std::chrono::seconds(20);
    o.stall_time = config.stall_time;
    o.ca_file = config.ca_file;
    client = net::Client(std::move(o));
  }

  void set_installed(const std::string& key, const std::string& value) {
    std::lock_guard lock(registry_mu);
    Registry reg = read_registry(dir);
    reg[key] = value;
    (void)util::write_file_atomic(dir / "tools.json", registry_text(reg));
  }

  void emit(shell::Shell& events, const ToolProgress& p) { events.emit("tools", p.to_json()); }

  std::vector<std::string> urls() const {
    if (config.manifest_env) return manifest_urls(config.update_server, config.manifest_env);
    return manifest_urls(config.update_server);
  }

  util::Result<Manifest> fetch_manifest() {
    std::string last;
    for (const auto& url : urls()) {
      net::Request req;
      req.url = url;
      req.timeout = std::chrono::milliseconds(config.manifest_timeout);
      // The manifest is a few KiB; an endless body must not fill the memory.
      req.max_body = kMaxDocumentBytes;
      req.fail_on_http_error = true;
      req.stop = &stop;
      auto got = client.fetch(req);
      if (!got) {
        if (got.after_head() && got.kind() != net::FailureKind::http_status) {
          last = "Bad tools manifest: " + got.error();
        } else {
          last = fmt::format("Could not reach {}: {}", url_host(config.update_server), got.error());
        }
        continue;
      }
      auto m = parse_manifest(got->body);
      if (!m) {
        last = "Bad tools manifest: " + m.error();
        continue;
      }
      return m;
    }
    return util::Err(last);
  }

  // Downloads one package to `path` while hashing it; steps 4 to 11.
  util::Status download(shell::Shell& events, const ToolEntry& e, ToolProgress& p,
                        const fs::path& path) {
    using Clock = std::chrono::steady_clock;
    const std::string& name = e.display_name();
    p.phase = "download";
    p.received = 0;
    p.total = e.size;
    emit(events, p);

    crypto_hash_sha256_state sha;
    crypto_hash_sha256_init(&sha);
    int fd = -1;
    std::string local_error;  // set when our side (the file) failed
    Clock::time_point last_event{};
    std::uint64_t expected = e.size;

    net::Request req;
    req.url = e.url;
    req.fail_on_http_error = true;
    req.stop = &stop;
    // A server that keeps sending is cut off well past the stated size; the
    // digest then fails it like any other wrong body.
    constexpr std::uint64_t kSlack = 1u << 20;
    req.max_body = e.size > (UINT64_MAX - kSlack) / 2 ? UINT64_MAX : e.size * 2 + kSlack;
    req.min_rate = config.min_rate;

    auto head = [&](const net::Response& r) -> bool {
      if (auto n = r.content_length()) expected = *n;
      p.total = expected;
      ::unlink(path.c_str());
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd < 0) {
        local_error = util::errno_text(errno);
        return false;
      }
      last_event = Clock::now();
      return true;
    };
    auto sink = [&](std::string_view chunk) -> bool {
      crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(chunk.data()),
                                chunk.size());
      if (auto wrote = util::write_all(fd, chunk); !wrote) {
        local_error = wrote.error();
        return false;
      }
      p.received += chunk.size();
      const auto now = Clock::now();
      if (now - last_event > std::chrono::milliseconds(150)) {
        emit(events, p);
        last_event = now;
      }
      return true;
    };

    auto got = client.fetch_to(req, sink, {}, head);
    const bool opened = fd >= 0;
    if (opened && ::close(fd) != 0 && got && local_error.empty()) {
      local_error = util::errno_text(errno);
    }
    fd = -1;

    bool cut = false;
    if (!got) {
      if (!local_error.empty()) return util::Err(local_error);
      if (got.kind() == net::FailureKind::size_cap) {
        cut = true;
      } else if (got.kind() == net::FailureKind::stopped ||
                 (got.after_head() && got.kind() != net::FailureKind::http_status)) {
        return util::Err(fmt::format("Download of {} was interrupted: {}", name, got.error()));
      } else {
        return util::Err(fmt::format("Download of {} failed: {}", name, got.error()));
      }
    } else if (!local_error.empty()) {
      return util::Err(local_error);
    }
    if (cut && !opened) {
      // A stated length over the cap is refused before the head callback:
      // the package is not the one the manifest describes.
      ::unlink(path.c_str());
      return util::Err(
          fmt::format("{} failed the security check (checksum mismatch). Please try again.", name));
    }
    if (!opened) {
      // An empty body without a head callback cannot happen; be safe anyway.
      return util::Err(fmt::format("Download of {} failed: no response", name));
    }

    p.phase = "verify";
    emit(events, p);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&sha, digest);
    if (cut || !digest_matches(hex_lower(digest, sizeof digest), e.sha256)) {
      ::unlink(path.c_str());
      return util::Err(
          fmt::format("{} failed the security check (checksum mismatch). Please try again.", name));
    }
    return {};
  }

  InstallResult run(shell::Shell& events) {
    if (stop) return util::Err(kStoppedText);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return util::Err(ec.message());

    auto manifest = fetch_manifest();
    if (!manifest) return util::Err(manifest.error());
    const std::vector<ToolEntry> todo = select_entries(*manifest, dir);

    std::vector<std::string> done;
    for (std::size_t i = 0; i < todo.size(); ++i) {
      const ToolEntry& e = todo[i];
      const fs::path dl = dir / ".dl";
      fs::create_directories(dl, ec);
      if (ec) return util::Err(ec.message());
      const fs::path package = dl / (e.id + ".zip");

      ToolProgress p;
      p.id = e.id;
      p.name = e.display_name();
      p.version = e.version;
      p.index = i;
      p.count = todo.size();
      if (auto st = download(events, e, p, package); !st) return util::Err(st.error());

      p.phase = "install";
      emit(events, p);
      if (e.is_dir()) {
        const std::string folder = e.folder_name();
        if (auto st = extract_dir(package, dir, folder, e.files, &stop); !st) {
          return util::Err(stop ? kStoppedText : st.error());
        }
        set_installed(e.id + ".dir", folder);
        if (!e.files.empty()) set_installed(e.id + ".main", e.files.front());
        warm_up(dir / folder, e.files, config.warm_up_limit, &stop);
      } else {
        if (auto st = extract_and_swap(package, dir, e.files, &stop); !st)
          return util::Err(stop ? kStoppedText : st.error());
        warm_up(dir, e.files, config.warm_up_limit, &stop);
      }
      // A warm-up cut short by quitting leaves the tool unrecorded, so the
      // next run installs it again.
      if (stop) return util::Err(kStoppedText);
      ::unlink(package.c_str());
      set_installed(e.id, e.version);
      p.phase = "done";
      emit(events, p);
      done.push_back(e.id);
    }
    cleanup_old_in(dir);
    return done;
  }

  // Runs one installation on the current (pool) thread, then hands the lock
  // to the next waiter.
  void run_and_hand_over(Waiter w) {
    InstallResult result = run_caught(*w.events);
    finish(std::move(w), std::move(result));
  }

  InstallResult run_caught(shell::Shell& events) {
    try {
      return run(events);
    } catch (const std::exception& ex) {
      return util::Err(ex.what());
    } catch (...) {
      return util::Err("Tool installation failed.");
    }
  }

  void finish(Waiter w, InstallResult result) {
    try {
      if (w.done) w.done(std::move(result));
    } catch (...) {
    }
    hand_over();
  }

  void hand_over() {
    std::optional<Waiter> next;
    {
      std::lock_guard lock(queue_mu);
      if (waiters.empty()) {
        busy = false;
        return;
      }
      next = std::move(waiters.front());
      waiters.pop_front();
    }
    start(std::move(*next));
  }

  // A run posted to a pool that is shut down before it starts still answers
  // its caller and passes the lock on.
  struct Ticket {
    std::shared_ptr<Impl> impl;
    std::optional<Waiter> waiter;
    ~Ticket() {
      if (waiter) impl->finish(std::move(*waiter), util::Err(kStoppedText));
    }
  };

  void start(Waiter w) {
    if (w.granted) {
      w.granted();
      return;
    }
    auto ticket = std::make_shared<Ticket>();
    ticket->impl = shared_from_this();
    boost::asio::any_io_executor pool = w.pool;
    // The receiver may run the posted work, finish and return before post()
    // itself has returned here; this keeps its executor alive until then.
    const std::shared_ptr<void> keep_alive = w.keep_alive;
    ticket->waiter = std::move(w);
    boost::asio::post(pool, [ticket]() {
      Waiter mine = std::move(*ticket->waiter);
      ticket->waiter.reset();
      ticket->impl->run_and_hand_over(std::move(mine));
    });
  }

  void install(Waiter w) {
    if (stop) {
      if (w.done) w.done(util::Err(kStoppedText));
      return;
    }
    {
      std::lock_guard lock(queue_mu);
      if (busy) {
        waiters.push_back(std::move(w));
        return;
      }
      busy = true;
    }
    start(std::move(w));
  }

  void request_stop() {
    stop = true;
    std::deque<Waiter> dropped;
    {
      std::lock_guard lock(queue_mu);
      dropped.swap(waiters);
    }
    for (auto& w : dropped) {
      try {
        if (w.done) w.done(util::Err(kStoppedText));
      } catch (...) {
      }
    }
  }
};

Tools::Tools(fs::path tools_dir, std::string user_agent, Config config)
    : impl_(
          std::make_shared<Impl>(std::move(tools_dir), std::move(user_agent), std::move(config))) {
  if (sodium_init() < 0) {
    // SHA-256 works without the library's start-up; nothing to report.
  }
}

Tools::~Tools() {
  // A run still in flight keeps the state alive; it only has to end soon.
  impl_->request_stop();
}

const fs::path& Tools::dir() const {
  return impl_->dir;
}
const Config& Tools::config() const {
  return impl_->config;
}
const std::string& Tools::user_agent() const {
  return impl_->user_agent;
}

bool Tools::ready() const {
  return tools_ready(impl_->dir);
}

Registry Tools::installed() const {
  return read_registry(impl_->dir);
}

void Tools::set_installed(const std::string& key, const std::string& value) {
  impl_->set_installed(key, value);
}

void Tools::cleanup_old() {
  cleanup_old_in(impl_->dir);
}

void Tools::install(shell::Shell& events, boost::asio::any_io_executor pool,
                    std::function<void(InstallResult)> done) {
  impl_->install(Waiter{&events, std::move(pool), std::move(done), {}, {}});
}

void Tools::install(shell::Shell& events, boost::asio::thread_pool& pool,
                    std::function<void(InstallResult)> done) {
  install(events, boost::asio::any_io_executor(pool.get_executor()), std::move(done));
}

InstallResult Tools::install(shell::Shell& events, boost::asio::thread_pool& pool) {
  auto promise = std::make_shared<std::promise<InstallResult>>();
  auto future = promise->get_future();
  install(events, pool, [promise](InstallResult r) { promise->set_value(std::move(r)); });
  return future.get();
}

void Tools::stop() {
  impl_->request_stop();
}

bool Tools::stopped() const {
  return impl_->stop.load();
}

const std::atomic<bool>& Tools::stop_token() const {
  return impl_->stop;
}

bool Tools::lock_installation() {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> held;
  };
  auto gate = std::make_shared<Gate>();
  auto answer = [gate](bool held) {
    {
      std::lock_guard lock(gate->mu);
      gate->held = held;
    }
    gate->cv.notify_all();
  };
  impl_->install(Waiter{
      nullptr, {}, [answer](InstallResult) { answer(false); }, [answer] { answer(true); }, {}});
  std::unique_lock lock(gate->mu);
  gate->cv.wait(lock, [&] { return gate->held.has_value(); });
  return *gate->held;
}

void Tools::unlock_installation() {
  impl_->hand_over();
}

InstallResult Tools::install_here(shell::Shell& events) {
  // A private executor run by this thread: when the lock comes to this
  // caller, its run is posted here and executes below. The thread that hands
  // the lock over may still be inside that post when the run has ended, so
  // it shares ownership of the executor (see Waiter::keep_alive).
  struct Slot {
    std::mutex mu;
    std::optional<InstallResult> result;
  };
  auto context = std::make_shared<boost::asio::io_context>();
  auto slot = std::make_shared<Slot>();
  auto work = boost::asio::make_work_guard(*context);
  impl_->install(Waiter{&events,
                        context->get_executor(),
                        [context, slot](InstallResult r) {
                          {
                            std::lock_guard lock(slot->mu);
                            slot->result = std::move(r);
                          }
                          context->stop();
                        },
                        {},
                        context});
  context->run();
  work.reset();
  std::lock_guard lock(slot->mu);
  if (!slot->result) return util::Err(kStoppedText);
  return std::move(*slot->result);
}

}  // namespace tools
