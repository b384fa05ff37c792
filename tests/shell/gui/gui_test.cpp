// The real program window, driven through WebKitWebDriver under Xvfb.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "support/sandbox.h"
#include "webdriver.h"

namespace {

using guitest::Child;
using guitest::Json;
using guitest::WebDriver;

std::string unique_app_id() {
  static std::atomic<int> n{0};
  return "app.zorv.kqz.gui" + std::to_string(::getpid()) + "n" + std::to_string(n++);
}

// A page server on another loopback port: the outside world for these tests.
class OutsideServer {
 public:
  OutsideServer() {
    server_.Get("/frame.html", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.set_content("<!DOCTYPE html><p id=inner>outside frame</p>", "text/html");
    });
    server_.Get("/.*", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.set_content("<!DOCTYPE html><p>outside page</p>", "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~OutsideServer() {
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int hits() const { return hits_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::atomic<int> hits_{0};
  std::thread thread_;
};

// One object under one well-known name on the test's own session bus,
// served from a thread of its own. A derived class calls stop() first in its
// destructor: the thread's calls use the derived object.
class BusService {
 public:
  bool ready() const { return ready_; }

 protected:
  BusService() = default;
  ~BusService() = default;

  void start(const char* xml, const char* path, const char* name,
             const GDBusInterfaceVTable* vtable) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([=, this] {
      g_main_context_push_thread_default(ctx_);
      serve(xml, path, name, vtable);
      g_main_loop_run(loop_);
      on_stop();
      if (bus_) {
        g_dbus_connection_unregister_object(bus_, object_id_);
        g_object_unref(bus_);
      }
      g_main_context_pop_thread_default(ctx_);
    });
    testsupport::wait_for([this] { return ready_.load(); });
  }
  void stop() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  // On the service's thread, once its loop has ended.
  virtual void on_stop() {}

  GDBusConnection* bus_ = nullptr;

 private:
  void serve(const char* xml, const char* path, const char* name,
             const GDBusInterfaceVTable* vtable) {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) return;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    object_id_ = g_dbus_connection_register_object(bus_, path, info->interfaces[0], vtable, this,
                                                   nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", name, 4u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    ready_ = r != nullptr;
  }

  std::atomic<bool> ready_{false};
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  guint object_id_ = 0;
  std::thread thread_;
};

// The desktop's settings portal on the test's own session bus, answering the
// light/dark preference (1 dark, 2 light) and announcing changes.
class FakePortal : public BusService {
 public:
  explicit FakePortal(std::uint32_t scheme) : scheme_(scheme) {
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
           GDBusMethodInvocation* call, gpointer data) {
          auto* self = static_cast<FakePortal*>(static_cast<BusService*>(data));
          // The portal wraps the value once more, as the real one does.
          g_dbus_method_invocation_return_value(
              call, g_variant_new(
                        "(v)", g_variant_new_variant(g_variant_new_uint32(self->scheme_.load()))));
        },
        nullptr,
        nullptr,
        {}};
    start(
        "<node><interface name='org.freedesktop.portal.Settings'>"
        "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='v' direction='out'/></method>"
        "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
        "</interface></node>",
        "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Desktop", &vtable);
  }
  ~FakePortal() { stop(); }
  void change(std::uint32_t scheme) {
    scheme_ = scheme;
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.Settings", "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance",
                                                "color-scheme", g_variant_new_uint32(scheme)),
                                  nullptr);
  }

 private:
  std::atomic<std::uint32_t> scheme_;
};

// A file manager on the test's own session bus that takes "ShowItems" and
// never answers, as one that is slow to start.
class SlowFileManager : public BusService {
 public:
  SlowFileManager() {
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
           GDBusMethodInvocation* call, gpointer data) {
          auto* self = static_cast<SlowFileManager*>(static_cast<BusService*>(data));
          self->held_.push_back(call);
          ++self->calls_;
        },
        nullptr,
        nullptr,
        {}};
    start(
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/>"
        "</method></interface></node>",
        "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", &vtable);
  }
  ~SlowFileManager() { stop(); }
  int calls() const { return calls_; }

 private:
  void on_stop() override {
    for (auto* call : held_)
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed", "gone");
  }

  std::atomic<int> calls_{0};
  std::vector<GDBusMethodInvocation*> held_;
};

class Gui : public ::testing::Test {
 protected:
  std::vector<std::string> host_args(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--app-id=" + app_id_,
                                     "--data-dir=" + box_.path("data").string()};
    for (auto& e : extra)
      args.push_back(std::move(e));
    return args;
  }

  void start(std::vector<std::string> extra = {}) {
    wd_.start_session(KQZ_SHELL_HOST, host_args(std::move(extra)));
    // The page's own script has wired its listener once it says so.
    ASSERT_TRUE(testsupport::wait_for(
        [&] {
          return wd_.execute("return document.getElementById('bridgeState').textContent") ==
                 "Bridge ready";
        },
        std::chrono::seconds(20)));
  }

  // {"ok": answer} or {"err": rejection text}
  Json invoke(const std::string& name, const Json& args = Json::object()) {
    return wd_.execute_async(
        "const [name, args, done] = arguments;"
        "window.__KQZ__.invoke(name, args).then(v => done({ok: v}), e => done({err: e}));",
        Json::array({name, args}));
  }

  // Starts collecting the payloads of `event` in the page; the answer is what
  // listen's promise resolved with.
  Json collect(const std::string& event) {
    return wd_.execute_async(
        "const [name, done] = arguments; window.__got = window.__got || {};"
        "window.__got[name] = [];"
        "window.__KQZ__.listen(name, e => window.__got[name].push(e.payload))"
        "  .then(u => done(typeof u), e => done('rejected ' + e));",
        Json::array({event}));
  }

  // The payloads collected so far, once at least `count` arrived (or after
  // the deadline).
  Json collected(const std::string& event, std::size_t count, int timeout_ms = 10000) {
    return wd_.execute_async(
        "const [name, count, ms, done] = arguments; const t0 = Date.now();"
        "(function poll() { const got = window.__got[name];"
        "  if (got.length >= count || Date.now() - t0 > ms) done(got); else setTimeout(poll, 10);"
        "})();",
        Json::array({event, count, timeout_ms}));
  }

  testsupport::Sandbox box_;
  std::string app_id_ = unique_app_id();
  WebDriver wd_;
};

TEST_F(Gui, WindowSizePolicyAndScreenshot) {
  OutsideServer outside;
  start();
  Json rect = wd_.window_rect();
  EXPECT_EQ(rect["width"], 1140);
  EXPECT_EQ(rect["height"], 760);
  EXPECT_EQ(wd_.url(), "kqz://app/index.html");

  Json small = wd_.set_window_rect(500, 400);
  EXPECT_EQ(small["width"], 880);
  EXPECT_EQ(small["height"], 600);
  wd_.set_window_rect(1140, 760);

  // Inline script is refused by the policy; an inline style attribute works.
  Json inline_script = wd_.execute(
      "const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
      "document.body.appendChild(s); return typeof window.__inline;");
  EXPECT_EQ(inline_script, "undefined");
  Json inline_style = wd_.execute(
      "const d = document.createElement('div'); d.setAttribute('style', 'width: 123px');"
      "document.body.appendChild(d); return d.offsetWidth;");
  EXPECT_EQ(inline_style, 123);

  // The page cannot reach another loopback port.
  Json fetched = wd_.execute_async(
      "const [url, done] = arguments;"
      "fetch(url).then(r => done('fetched ' + r.status), e => done('refused'));",
      Json::array({outside.origin() + "/data"}));
  EXPECT_EQ(fetched, "refused");
  EXPECT_EQ(outside.hits(), 0);

  std::string png = wd_.screenshot();
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  std::ofstream(KQZ_SCREENSHOT, std::ios::binary) << png;
}

TEST_F(Gui, BridgeAnswersOnlyTheTopFramesStartScript) {
  OutsideServer outside;
  start({"--frame-source=" + outside.origin()});

  Json echo = invoke("echo", {{"list", {1, "two", nullptr, true}}, {"nested", {{"x", 1.5}}}});
  EXPECT_EQ(echo["ok"], Json({{"list", {1, "two", nullptr, true}}, {"nested", {{"x", 1.5}}}}));
  EXPECT_EQ(invoke("fail", {{"message", "Not found"}})["err"], "Not found");
  EXPECT_EQ(invoke("nope")["err"], "Unknown command: nope");
  EXPECT_EQ(invoke("Echo")["err"], "Unknown command: Echo");

  // A message without the token is refused and runs nothing: the emit it
  // asks for never arrives, while a proper one sent after it does.
  EXPECT_EQ(collect("leak"), "function");
  Json raw = wd_.execute_async(
      "const done = arguments[0];"
      "window.webkit.messageHandlers.kqz.postMessage(JSON.stringify(['', 'emit', {name: 'leak', "
      "payload: 1}])).then(v => done(String(v)), e => done('rejected ' + e));");
  EXPECT_EQ(raw.get<std::string>().substr(0, 8), "0Refused");
  EXPECT_EQ(invoke("emit", {{"name", "leak"}, {"payload", 2}})["ok"], nullptr);
  EXPECT_EQ(collected("leak", 1), Json::array({2}));

  // An outside frame loads, has no bindings and cannot run commands.
  Json frame = wd_.execute_async(
      "const [url, done] = arguments; const f = document.createElement('iframe');"
      "f.onload = () => done(f); f.src = url; document.body.appendChild(f);",
      Json::array({outside.origin() + "/frame.html"}));
  wd_.switch_to_frame(frame);
  EXPECT_EQ(wd_.execute("return document.getElementById('inner').textContent"), "outside frame");
  EXPECT_EQ(wd_.execute("return typeof window.__KQZ__"), "undefined");
  Json from_frame = wd_.execute_async(
      "const done = arguments[0]; const h = window.webkit && window.webkit.messageHandlers.kqz;"
      "if (!h) { done('no handler'); return; }"
      "h.postMessage(JSON.stringify(['0123456789abcdef0123456789abcdef', 'emit', {name: 'leak', "
      "payload: 3}])).then(v => done(String(v)), e => done('rejected ' + e));");
  EXPECT_NE(from_frame, "1null");
  wd_.switch_to_parent();
  EXPECT_EQ(invoke("emit", {{"name", "leak"}, {"payload", 4}})["ok"], nullptr);
  EXPECT_EQ(collected("leak", 2), Json::array({2, 4}));

  // The top frame stays on the app's page; new windows are refused.
  wd_.execute("window.__marker = 'still here'; return null;");
  EXPECT_EQ(wd_.execute("return window.open(arguments[0]) === null",
                        Json::array({outside.origin() + "/popup.html"})),
            true);
  wd_.execute("location.href = arguments[0]; return null;",
              Json::array({outside.origin() + "/away.html"}));
  wd_.execute_async("setTimeout(arguments[0], 800);");
  EXPECT_EQ(wd_.url(), "kqz://app/index.html");
  EXPECT_EQ(wd_.execute("return window.__marker"), "still here");
}

// A player host the page may frame, but offline (nothing listens there): a
// top-frame navigation to it once left WebKit's error page in the window,
// with the start script and its token injected. about:blank did the same.
TEST_F(Gui, TopFrameNeverStaysOffTheAppsPage) {
  const std::string offline = "http://127.0.0.1:1";
  start({"--frame-source=" + offline});
  auto back_on_the_page = [&] {
    return testsupport::wait_for(
        [&] {
          try {
            return wd_.url() == "kqz://app/index.html" &&
                   wd_.execute("return document.getElementById('bridgeState').textContent") ==
                       "Bridge ready";
          } catch (...) {
            return false;
          }
        },
        std::chrono::seconds(20));
  };
  for (const std::string& target : {offline + "/watch?v=x", std::string("about:blank")}) {
    wd_.execute("location.href = arguments[0]; return null;", Json::array({target}));
    // Time for the load to fail (or commit) and the app's page to return.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(back_on_the_page()) << target;
    EXPECT_EQ(wd_.url(), "kqz://app/index.html") << target;
    EXPECT_EQ(invoke("echo", {{"x", 1}})["ok"], Json({{"x", 1}})) << target;
  }

  // A call the strict reader refuses says so; a call without the token gets
  // the other refusal.
  Json bad = wd_.execute_async(
      "const done = arguments[0];"
      "window.__KQZ__.invoke('echo', {x: '\\ud800'}).then(v => done('ok'), e => done(String(e)));");
  EXPECT_EQ(bad,
            "Refused: the call's arguments could not be read (invalid text or nesting too deep)");
  Json deep = wd_.execute_async(
      "const done = arguments[0]; let v = 1; for (let i = 0; i < 200; ++i) v = [v];"
      "window.__KQZ__.invoke('echo', {v}).then(x => done('ok'), e => done(String(e)));");
  EXPECT_EQ(deep,
            "Refused: the call's arguments could not be read (invalid text or nesting too deep)");
}

TEST_F(Gui, EventsArriveInOrderWithEveryPayloadIntact) {
  start();
  EXPECT_EQ(collect("burst"), "function");
  EXPECT_EQ(invoke("burst", {{"name", "burst"}, {"count", 100}})["ok"], nullptr);
  Json got = collected("burst", 100);
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(got[i], Json({{"i", i}})) << i;

  const Json payloads = Json::array({
      Json({{"a", {1, 2}}, {"b", {{"c", nullptr}}}}),
      "say \"hi\" \\ back",
      "line\u2028separator\u2029end",
      "</script><script>window.__pwned = 1</script>",
      42,
      -1.25,
      nullptr,
      true,
      Json::array(),
      "",
  });
  EXPECT_EQ(collect("kinds"), "function");
  for (const auto& p : payloads)
    EXPECT_EQ(invoke("emit", {{"name", "kinds"}, {"payload", p}})["ok"], nullptr);
  EXPECT_EQ(collected("kinds", payloads.size()), payloads);
  EXPECT_EQ(wd_.execute("return typeof window.__pwned"), "undefined");
}

// Every event hands the page a fresh set of arguments; none of them may stay
// behind in the program once the page has run it. The warm-up is a burst of
// the same size, so queues and allocator caches that grow to a burst's
// high-water mark (and stay there) are full before the heap is first read.
TEST_F(Gui, EventsLeaveNothingOnTheHeap) {
  start();
  Json listening = wd_.execute_async(
      "const done = arguments[0]; window.__count = 0;"
      "window.__KQZ__.listen('soak', () => { window.__count++; }).then(() => done(true));");
  ASSERT_EQ(listening, true);
  // About the size of a running job's record.
  const std::string pad(600, 'x');
  std::int64_t sent = 0;
  auto burst = [&](std::int64_t count) {
    ASSERT_EQ(invoke("burst", {{"name", "soak"}, {"count", count}, {"pad", pad}})["ok"], nullptr);
    sent += count;
    // The page runs a script only between events, so on a busy machine a
    // read can time out while the burst is still being handled.
    const auto seen_all = [&] {
      try {
        return wd_.execute("return window.__count") == sent;
      } catch (const std::exception&) {
        return false;
      }
    };
    ASSERT_TRUE(testsupport::wait_for(seen_all, std::chrono::minutes(4)))
        << wd_.execute("return window.__count") << " of " << sent;
  };
  auto heap = [&] { return invoke("heap")["ok"].get<std::int64_t>(); };

  // Under the sanitizers every event costs many times more; a fifth of the
  // events still puts a leak of hundreds of bytes each far above the allowance.
#if defined(__SANITIZE_ADDRESS__)
  const std::int64_t events = 20'000;
#else
  const std::int64_t events = 100'000;
#endif
  burst(events);
  const std::int64_t before = heap();
  burst(events);
  const std::int64_t grown = heap() - before;
  // A leaked argument set costs hundreds of bytes per event, MiBs in all; the
  // allowance is far below that and well above allocator noise.
  EXPECT_LT(grown, 2 << 20) << grown / events << " bytes per event";
}

TEST_F(Gui, LocalStorageSurvivesARestart) {
  start();
  wd_.execute("localStorage.setItem('kqz.check', 'kept'); return null;");
  wd_.end_session();
  start();
  EXPECT_EQ(wd_.execute("return localStorage.getItem('kqz.check')"), "kept");
}

TEST_F(Gui, PlayerListenerServesOnlyAllowedFiles) {
  std::string video = box_.path("media/clip one.mp4").string();
  std::filesystem::create_directories(box_.path("media"));
  Child ffmpeg({"ffmpeg",    "-v",         "error", "-y",
                "-f",        "lavfi",      "-i",    "testsrc=size=320x240:rate=25",
                "-f",        "lavfi",      "-i",    "sine=frequency=440",
                "-t",        "1",          "-c:v",  "libx264",
                "-pix_fmt",  "yuv420p",    "-c:a",  "aac",
                "-movflags", "+faststart", video});
  ASSERT_EQ(ffmpeg.wait_exit(60000), 0);
  std::string bytes = testsupport::read_all(video);

  start();
  std::string url =
      wd_.execute("return window.__KQZ__.convertFileSrc(arguments[0])", Json::array({video}));
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  auto path_start = url.find('/', 7);
  httplib::Client client(url.substr(0, path_start));
  std::string target = url.substr(path_start);

  auto before = client.Get(target);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 403);

  EXPECT_EQ(invoke("allow_asset", {{"path", video}})["ok"], nullptr);
  EXPECT_EQ(invoke("allow_asset", {{"path", box_.path("media/missing.mp4").string()}})["err"],
            "File not found: " + box_.path("media/missing.mp4").string());
  auto whole = client.Get(target);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, bytes);
  auto part = client.Get(target, {{"Range", "bytes=10-19"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, bytes.substr(10, 10));
  auto second_slash = target.find('/', 1);
  auto no_token = client.Get(target.substr(second_slash));
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 404);

  Json width = wd_.execute_async(
      "const [url, done] = arguments; const v = document.getElementById('player');"
      "v.muted = true; v.hidden = false;"
      "v.onloadedmetadata = () => done(v.videoWidth);"
      "v.onerror = () => done('error ' + (v.error && v.error.code));"
      "v.src = url;",
      Json::array({url}));
  EXPECT_EQ(width, 320);
}

TEST_F(Gui, AutomationHooksMenuCloseAndDialogs) {
  start();
  EXPECT_EQ(collect("menu"), "function");
  EXPECT_EQ(collect("close-requested"), "function");
  EXPECT_EQ(invoke("test_menu", {{"id", "pause_all"}})["ok"], nullptr);
  EXPECT_EQ(collected("menu", 1), Json::array({"pause_all"}));

  EXPECT_EQ(invoke("test_close")["ok"], nullptr);
  EXPECT_EQ(collected("close-requested", 1), Json::array({nullptr}));
  EXPECT_TRUE(testsupport::wait_for(
      [&] { return wd_.execute("return document.visibilityState") == "hidden"; }));
  EXPECT_EQ(invoke("test_menu", {{"id", "open"}})["ok"], nullptr);
  EXPECT_TRUE(testsupport::wait_for(
      [&] { return wd_.execute("return document.visibilityState") == "visible"; }));

  EXPECT_EQ(invoke("test_dialog", {{"paths", {"/tmp/a.mp4", "/tmp/b c.mkv"}}})["ok"], nullptr);
  EXPECT_EQ(invoke("pick")["ok"], Json::array({"/tmp/a.mp4", "/tmp/b c.mkv"}));
  EXPECT_EQ(invoke("test_dialog", {{"paths", nullptr}})["ok"], nullptr);
  EXPECT_EQ(invoke("pick")["ok"], Json::array());

  EXPECT_EQ(invoke("clipboard_write", {{"text", "copied \u00b7 text"}})["ok"], nullptr);
  EXPECT_EQ(invoke("clipboard_read")["ok"], "copied \u00b7 text");
  EXPECT_EQ(invoke("notify", {{"title", "t"}, {"body", "b"}})["ok"], nullptr);
}

TEST_F(Gui, PageFollowsTheDesktopsLightOrDarkPreference) {
  FakePortal portal(1);
  ASSERT_TRUE(portal.ready());
  start();
  auto dark = [&] {
    return wd_.execute("return matchMedia('(prefers-color-scheme: dark)').matches");
  };
  EXPECT_TRUE(testsupport::wait_for([&] { return dark() == true; }));
  portal.change(2);
  EXPECT_TRUE(testsupport::wait_for([&] { return dark() == false; }));
  portal.change(1);
  EXPECT_TRUE(testsupport::wait_for([&] { return dark() == true; }));
}

// Without WebDriver: a plain start, a second launch and the stop signals.
class Instance : public ::testing::Test {
 protected:
  std::vector<std::string> argv(const std::string& app_id, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {KQZ_SHELL_HOST, "--app-id=" + app_id,
                                  "--data-dir=" + box_.path("data").string(),
                                  "--record=" + record_};
    for (auto& e : extra)
      a.push_back(std::move(e));
    return a;
  }
  bool recorded(const std::string& line) {
    return testsupport::wait_for(
        [&] {
          std::ifstream in(record_);
          for (std::string l; std::getline(in, l);)
            if (l == line) return true;
          return false;
        },
        std::chrono::seconds(20));
  }

  testsupport::Sandbox box_;
  std::string record_ = box_.path("record.txt").string();
};

TEST_F(Instance, SecondLaunchHandsItsArgumentsOverAndExits) {
  std::string id = unique_app_id();
  Child first(argv(id, {"--minimized"}));
  ASSERT_TRUE(recorded("ready"));
  Child second(argv(id, {"rozivi://add?url=https%3A%2F%2Fexample.com%2Fv", "--minimized"}));
  EXPECT_EQ(second.wait_exit(20000), 0);
  EXPECT_TRUE(recorded("second-launch --app-id=" + id +
                       " --data-dir=" + box_.path("data").string() + " --record=" + record_ +
                       " rozivi://add?url=https%3A%2F%2Fexample.com%2Fv --minimized"));
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(20000), 0);
  EXPECT_TRUE(recorded("exit"));
}

TEST_F(Instance, StopSignalsEndTheLoopCleanly) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    std::filesystem::remove(record_);
    Child host(argv(unique_app_id(), {"--minimized"}));
    ASSERT_TRUE(recorded("ready")) << sig;
    host.signal(sig);
    EXPECT_EQ(host.wait_exit(20000), 0) << sig;
    EXPECT_TRUE(recorded("exit")) << sig;
  }
}

// "Show in folder" with a file manager that does not answer: every other
// answer still comes at once.
TEST_F(Gui, ShowInFolderNeverHoldsUpTheMainLoop) {
  SlowFileManager manager;
  ASSERT_TRUE(manager.ready());
  start();
  const std::string file = box_.write("Downloads/clip.mp4", "x").string();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(invoke("reveal", {{"path", file}})["ok"], nullptr);
  EXPECT_EQ(invoke("ping")["ok"]["pong"], true);
  const auto took = std::chrono::steady_clock::now() - t0;
  // The file manager's call times out after 3 s; the answers did not wait.
  EXPECT_LT(took, std::chrono::milliseconds(2000))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(testsupport::wait_for([&] { return manager.calls() == 1; }));
}

}  // namespace
