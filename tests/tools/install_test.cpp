#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <future>
#include <thread>

#include "shell/recording_shell.h"
#include "support/fixture_server.h"
#include "support/sandbox.h"
#include "tools/progress.h"
#include "tools/tools.h"
#include "util/json.h"
#include "zip_maker.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FixtureServer;
using testsupport::Route;
using testsupport::Sandbox;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Event {
  std::string id, name, version, phase;
  std::uint64_t received = 0, total = 0, index = 0, count = 0;
};

std::vector<Event> tool_events(const shell::RecordingShell& shell) {
  std::vector<Event> out;
  for (const auto& e : shell.events_named("tools")) {
    auto v = util::json::parse(e.payload);
    EXPECT_TRUE(v) << e.payload;
    if (!v) continue;
    Event ev;
    util::json::read((*v)["id"], ev.id);
    util::json::read((*v)["name"], ev.name);
    util::json::read((*v)["version"], ev.version);
    util::json::read((*v)["phase"], ev.phase);
    util::json::read((*v)["received"], ev.received);
    util::json::read((*v)["total"], ev.total);
    util::json::read((*v)["index"], ev.index);
    util::json::read((*v)["count"], ev.count);
    out.push_back(ev);
  }
  return out;
}

std::vector<std::string> phases(const std::vector<Event>& events, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.id == id) out.push_back(e.phase);
  }
  return out;
}

// A package made at test time and the manifest entry that describes it.
struct Package {
  std::string id;
  std::string bytes;
  std::string extra;  // further members of the entry, each starting with ","
  std::string files = "";
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
  std::string url;
};

// A tools folder, a fixture server that serves the manifest at /m.json, a
// recording shell and a pool of the test's own.
struct Rig {
  Sandbox box;
  fs::path bin = box.path("bin");
  FixtureServer server;
  shell::RecordingShell shell;
  boost::asio::thread_pool pool{2};
  tools::Config config;
  std::unique_ptr<tools::Tools> tools;

  explicit Rig(FixtureServer::Scheme scheme = FixtureServer::Scheme::http) : server(scheme) {
    config.update_server = "https://updates.example.invalid";
    config.manifest_env = server.url("/m.json");
    config.ca_file = FixtureServer::ca_file();
    config.warm_up_limit = 5s;
    config.stall_time = 60s;
  }
  ~Rig() {
    if (tools) tools->stop();
    pool.join();
  }

  tools::Tools& make() {
    tools = std::make_unique<tools::Tools>(bin, "ZORV-Video-Downloader/1.0.0", config);
    return *tools;
  }

  // A zip holding one script per name that answers --version.
  static std::string zip_of(const std::vector<std::string>& names,
                            const std::string& text = "1.0") {
    Sandbox tmp;
    std::vector<toolstest::ZipMember> members;
    for (const auto& n : names)
      members.push_back({n, toolstest::version_script(text), 0100755});
    toolstest::make_zip(tmp.path("p.zip"), members);
    return read(tmp.path("p.zip"));
  }

  std::string entry(const Package& p) {
    const std::string url = p.url.empty() ? server.url("/p/" + p.id + ".zip") : p.url;
    const std::string files = p.files.empty() ? "[\"" + p.id + "\"]" : p.files;
    return "{\"id\":\"" + p.id + "\",\"version\":\"1.0\",\"url\":\"" + url + "\",\"sha256\":" +
           util::json::quote(p.sha256 ? *p.sha256 : toolstest::sha256_hex(p.bytes)) +
           ",\"size\":" + std::to_string(p.size ? *p.size : p.bytes.size()) +
           ",\"files\":" + files + p.extra + "}";
  }

  // Serves the packages as plain bodies (unless a route is set already) and
  // the manifest that lists them.
  void publish(const std::vector<Package>& packages) {
    std::string list;
    for (const auto& p : packages) {
      if (!list.empty()) list += ",";
      list += entry(p);
    }
    server.answer("/m.json", 200, "{\"tools\":[" + list + "]}");
  }
  void serve(const Package& p) { server.answer("/p/" + p.id + ".zip", 200, p.bytes); }

  tools::InstallResult install() { return tools->install(shell, pool); }
};

// A body sent in small pieces with a pause before each.
Route trickle(const std::string& body, std::size_t chunk, std::chrono::milliseconds delay,
              bool chunked = false) {
  Route route;
  route.body = body;
  route.chunk_size = chunk;
  route.chunk_delay = delay;
  route.chunked = chunked;
  return route;
}

Package single(const std::string& id) {
  return Package{id, Rig::zip_of({id}), "", "", std::nullopt, std::nullopt, ""};
}

TEST(Install, ProgressRegistryAndCleanUp) {
  Rig r;
  Package a = single("alpha");
  Package b = single("beta");
  b.bytes = Rig::zip_of({"beta", "beta-helper"});
  b.files = R"(["beta","beta-helper"])";
  b.extra = R"(,"name":"Beta Tool")";
  r.serve(a);
  r.serve(b);
  r.publish({a, b});
  r.make();
  r.box.write("bin/beta.old-1", "leftover");
  auto got = r.install();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (std::vector<std::string>{"alpha", "beta"}));
  auto ev = tool_events(r.shell);
  EXPECT_EQ(phases(ev, "alpha"),
            (std::vector<std::string>{"download", "verify", "install", "done"}));
  EXPECT_EQ(phases(ev, "beta"),
            (std::vector<std::string>{"download", "verify", "install", "done"}));
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.front().received, 0u);
  EXPECT_EQ(ev.front().total, a.bytes.size());
  EXPECT_EQ(ev.back().name, "Beta Tool");
  EXPECT_EQ(ev.back().index, 1u);
  EXPECT_EQ(ev.back().count, 2u);
  EXPECT_EQ(ev.back().received, b.bytes.size());
  // Compact, in the record's key order.
  EXPECT_EQ(r.shell.events_named("tools").front().payload,
            "{\"id\":\"alpha\",\"name\":\"alpha\",\"version\":\"1.0\",\"phase\":\"download\","
            "\"received\":0,\"total\":" +
                std::to_string(a.bytes.size()) + ",\"index\":0,\"count\":2}");
  EXPECT_EQ(r.tools->installed(), (tools::Registry{{"alpha", "1.0"}, {"beta", "1.0"}}));
  for (const char* f : {"alpha", "beta", "beta-helper"}) {
    struct stat st {};
    ASSERT_EQ(::stat((r.bin / f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << f;
  }
  EXPECT_TRUE(fs::is_empty(r.bin / ".dl"));
  EXPECT_FALSE(fs::exists(r.bin / "beta.old-1"));

  // Nothing to do: no event, the clean-up still runs.
  r.shell.clear();
  r.box.write("bin/alpha.old-2", "leftover");
  auto again = r.install();
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->empty());
  EXPECT_TRUE(r.shell.events_named("tools").empty());
  EXPECT_FALSE(fs::exists(r.bin / "alpha.old-2"));
}

TEST(Install, DigestAndLengthScenarios) {
  {  // Upper case with a trailing line break is the same digest.
    Rig r;
    Package p = single("tool");
    std::string hex = toolstest::sha256_hex(p.bytes);
    for (auto& c : hex)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    p.sha256 = hex + "\n";
    r.serve(p);
    r.publish({p});
    r.make();
    auto got = r.install();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, std::vector<std::string>{"tool"});
  }
  {  // A wrong digest fails and the package is deleted.
    Rig r;
    Package p = single("tool");
    p.extra = R"(,"name":"The Tool")";
    p.sha256 = std::string(64, 'a');
    r.serve(p);
    r.publish({p});
    r.make();
    auto got = r.install();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              "The Tool failed the security check (checksum mismatch). Please try again.");
    EXPECT_FALSE(fs::exists(r.bin / ".dl/tool.zip"));
    EXPECT_FALSE(fs::exists(r.bin / "tool"));
    EXPECT_EQ(phases(tool_events(r.shell), "tool"),
              (std::vector<std::string>{"download", "verify"}));
    EXPECT_TRUE(r.tools->installed().empty());
  }
  {  // A chunked body: total stays the manifest's size.
    Rig r;
    Package p = single("tool");
    p.bytes += std::string(2000, '\0');
    r.server.route("/p/tool.zip", trickle(p.bytes, 64, 20ms, true));
    r.publish({p});
    r.make();
    auto got = r.install();
    ASSERT_TRUE(got) << got.error();
    auto ev = tool_events(r.shell);
    ASSERT_GE(ev.size(), 5u) << "some throttled download events";
    for (const auto& e : ev)
      EXPECT_EQ(e.total, p.bytes.size()) << e.phase;
  }
  {  // A stated length other than `size` becomes the total from the second event on.
    Rig r;
    Package p = single("tool");
    p.bytes += std::string(2000, '\0');
    p.size = p.bytes.size() + 1000;
    r.server.route("/p/tool.zip", trickle(p.bytes, 64, 20ms));
    r.publish({p});
    r.make();
    auto got = r.install();
    ASSERT_TRUE(got) << got.error();
    auto ev = tool_events(r.shell);
    ASSERT_GE(ev.size(), 5u);
    EXPECT_EQ(ev[0].total, *p.size);
    for (std::size_t i = 1; i < ev.size(); ++i)
      EXPECT_EQ(ev[i].total, p.bytes.size()) << i;
  }
}

TEST(Install, ProgressIsThrottled) {
  Rig r;
  Package p = single("tool");
  // Padding after the zip keeps it a valid package and makes it long enough
  // to trickle for about two seconds.
  p.bytes += std::string(4000, '\0');
  r.server.route("/p/tool.zip", trickle(p.bytes, 40, 20ms));
  r.publish({p});
  r.make();
  const auto start = std::chrono::steady_clock::now();
  auto got = r.install();
  ASSERT_TRUE(got) << got.error();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1900ms);
  std::size_t downloads = 0;
  for (const auto& e : tool_events(r.shell))
    downloads += e.phase == "download";
  // The first event, then at most one per 150 ms of the transfer (a loaded
  // machine stretches the two seconds, never the spacing).
  EXPECT_LE(downloads, 2 + static_cast<std::size_t>(took / 150ms));
  EXPECT_GE(downloads, 5u);
}

TEST(Install, TransferFailures) {
  {  // 404
    Rig r;
    Package p = single("tool");
    r.server.answer("/p/tool.zip", 404, "gone");
    r.publish({p});
    r.make();
    auto got = r.install();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().rfind("Download of tool failed: ", 0), 0u) << got.error();
    EXPECT_EQ(phases(tool_events(r.shell), "tool"), std::vector<std::string>{"download"});
  }
  {  // The body breaks off: interrupted, the partial package stays.
    Rig r;
    Package p = single("tool");
    const std::string bytes = p.bytes;
    Route route;
    route.handler = [bytes](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(bytes.size(), "application/zip",
                               [bytes](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 sink.write(bytes.data(), bytes.size() / 2);
                                 return true;
                               });
    };
    r.server.route("/p/tool.zip", route);
    r.publish({p});
    r.make();
    auto got = r.install();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().rfind("Download of tool was interrupted: ", 0), 0u) << got.error();
    EXPECT_TRUE(fs::exists(r.bin / ".dl/tool.zip"));
  }
  {  // A stall with the guard at one second; the lock is released after it.
    Rig r;
    r.config.stall_time = 1s;
    Package p = single("tool");
    Route route;
    route.body = p.bytes;
    route.stall_after = 100;
    r.server.route("/p/tool.zip", route);
    r.publish({p});
    r.make();
    const auto start = std::chrono::steady_clock::now();
    auto got = r.install();
    ASSERT_FALSE(got);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(got.error().rfind("Download of tool was interrupted: ", 0), 0u) << got.error();
    r.server.answer("/m.json", 200, R"({"tools":[]})");
    auto next = r.install();
    ASSERT_TRUE(next) << next.error();
  }
  {  // A body that trickles above the stall guard ends after its length at
     // the floor speed, not when the last byte comes. The guard is far above
     // the trickle's gaps, so a loaded machine cannot trip it first.
    Rig r;
    r.config.stall_time = 3s;
    r.config.min_rate = 1000;
    Package p = single("tool");
    r.server.route("/p/tool.zip", trickle(p.bytes, 8, 500ms));
    r.publish({p});
    r.make();
    const auto start = std::chrono::steady_clock::now();
    auto got = r.install();
    ASSERT_FALSE(got);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(got.error().rfind("Download of tool was interrupted: The transfer was too slow", 0),
              0u)
        << got.error();
  }
  {  // An endless body is cut near the stated size and fails the digest.
    Rig r;
    Package p = single("tool");
    Route route;
    route.stream_size = std::uint64_t{1} << 40;
    route.chunked = true;
    r.server.route("/p/tool.zip", route);
    r.publish({p});
    r.make();
    auto got = r.install();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "tool failed the security check (checksum mismatch). Please try again.");
    EXPECT_FALSE(fs::exists(r.bin / ".dl/tool.zip"));
  }
  {  // A stated length over the cap: the checksum text, and the partial
     // package of an earlier run goes too.
    Rig r;
    Package p = single("tool");
    Route route;
    route.stream_size = std::uint64_t{1} << 40;
    r.server.route("/p/tool.zip", route);
    r.publish({p});
    r.box.write("bin/.dl/tool.zip", "partial");
    r.make();
    auto got = r.install();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "tool failed the security check (checksum mismatch). Please try again.");
    EXPECT_FALSE(fs::exists(r.bin / ".dl/tool.zip"));
  }
  // Stated sizes at the top of the range: the cap arithmetic cannot wrap to a
  // small cap, so the right package still installs.
  for (std::uint64_t size :
       {~std::uint64_t{0}, std::uint64_t{1} << 63, (~std::uint64_t{0} - (1u << 20)) / 2 + 1}) {
    Rig r;
    Package p = single("tool");
    p.size = size;
    r.serve(p);
    r.publish({p});
    r.make();
    auto got = r.install();
    EXPECT_TRUE(got) << size << ": " << got.error();
  }
}

// The process's resident memory in KiB, from /proc.
long resident_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

TEST(Install, ManifestFailures) {
  {  // An endless manifest is cut off at 1 MiB instead of filling the memory.
    Rig r;
    Route route;
    route.stream_size = std::uint64_t{1} << 40;
    route.chunked = true;
    r.server.route("/m.json", route);
    r.make();
    const auto before = resident_kib();
    auto got = r.install();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().rfind("Bad tools manifest: ", 0), 0u) << got.error();
    EXPECT_LT(resident_kib() - before, 64 * 1024);
  }
  {  // The server is down: the message names the built-in host.
    Rig r;
    r.config.manifest_env = "http://127.0.0.1:1/m.json";
    r.config.update_server = "https://builtin.example.invalid:8443";
    r.make();
    auto got = r.install();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().rfind("Could not reach builtin.example.invalid: ", 0), 0u) << got.error();
  }
  {  // A 500 from the manifest address.
    Rig r;
    r.server.answer("/m.json", 500, "oops");
    r.make();
    auto got = r.install();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().rfind("Could not reach updates.example.invalid: ", 0), 0u) << got.error();
  }
  {
    Rig r;
    r.server.answer("/m.json", 200, "{\"tools\":[");
    r.make();
    auto got = r.install();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().rfind("Bad tools manifest: ", 0), 0u) << got.error();
  }
  {  // Unsafe path fields: refused before anything is written.
    Rig r;
    Package p = single("x");
    r.serve(p);
    std::string e = r.entry(p);
    e.replace(e.find("\"id\":\"x\""), 8, "\"id\":\"../x\"");
    r.server.answer("/m.json", 200, "{\"tools\":[" + e + "]}");
    r.make();
    auto got = r.install();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().rfind("Bad tools manifest: ", 0), 0u) << got.error();
    EXPECT_TRUE(fs::is_empty(r.bin));
    EXPECT_FALSE(fs::exists(r.box.path("x")));
    EXPECT_EQ(r.server.count("/p/x.zip"), 0u);
    EXPECT_TRUE(r.shell.events().empty());
  }
}

TEST(Install, HttpsNeverFollowsARedirectToHttp) {
  FixtureServer plain;
  plain.answer("/m.json", 200, R"({"tools":[]})");
  Rig r(FixtureServer::Scheme::https);
  r.server.redirect("/m.json", plain.url("/m.json"));
  r.make();
  auto got = r.install();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().rfind("Could not reach ", 0), 0u) << got.error();
  EXPECT_EQ(plain.count("/m.json"), 0u);

  // The same manifest over https alone is fine (the test CA is trusted).
  r.server.answer("/m.json", 200, R"({"tools":[]})");
  auto ok = r.install();
  ASSERT_TRUE(ok) << ok.error();
}

TEST(Install, SecondOfThreeFails) {
  Rig r;
  Package a = single("a"), b = single("b"), c = single("c");
  r.serve(a);
  r.server.answer("/p/b.zip", 404, "");
  r.serve(c);
  r.publish({a, b, c});
  r.make();
  auto got = r.install();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().rfind("Download of b failed: ", 0), 0u) << got.error();
  EXPECT_EQ(r.tools->installed(), (tools::Registry{{"a", "1.0"}}));
  EXPECT_TRUE(fs::exists(r.bin / "a"));
  EXPECT_FALSE(fs::exists(r.bin / "c"));
  EXPECT_EQ(r.server.count("/p/c.zip"), 0u);
  auto ev = tool_events(r.shell);
  EXPECT_EQ(phases(ev, "a").back(), "done");
  EXPECT_EQ(phases(ev, "b"), std::vector<std::string>{"download"});
  EXPECT_TRUE(phases(ev, "c").empty());
  for (const auto& e : ev)
    EXPECT_EQ(e.count, 3u);
}

TEST(Install, ForeignArchAndEmptyDirEntries) {
  Rig r;
  Package foreign = single("foreign");
  foreign.extra = R"(,"arch":"sparc")";
  Package lib;
  lib.id = "lib";
  lib.files = "[]";
  lib.extra = R"(,"kind":"dir")";
  {
    Sandbox tmp;
    // A script that would leave a mark if anything ran it.
    toolstest::make_zip(tmp.path("l.zip"),
                        {{"run", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n", 0100755}});
    lib.bytes = read(tmp.path("l.zip"));
  }
  r.serve(foreign);
  r.serve(lib);
  r.publish({foreign, lib});
  r.make();
  auto got = r.install();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, std::vector<std::string>{"lib"});
  EXPECT_EQ(r.tools->installed(), (tools::Registry{{"lib", "1.0"}, {"lib.dir", "lib-1.0"}}));
  EXPECT_TRUE(fs::exists(r.bin / "lib-1.0/run"));
  EXPECT_FALSE(fs::exists(r.bin / "lib-1.0/ran"));
  EXPECT_FALSE(fs::exists(r.bin / "foreign"));
  EXPECT_EQ(r.server.count("/p/foreign.zip"), 0u);
  EXPECT_TRUE(phases(tool_events(r.shell), "foreign").empty());
}

TEST(Install, ConcurrentCallersWaitWithoutHoldingThreads) {
  Rig r;
  Package p = single("tool");
  p.bytes += std::string(1000, '\0');
  r.server.route("/p/tool.zip", trickle(p.bytes, 50, 30ms));
  r.publish({p});
  r.make();
  std::vector<std::promise<tools::InstallResult>> results(3);
  for (auto& pr : results) {
    r.tools->install(r.shell, r.pool,
                     [&pr](tools::InstallResult res) { pr.set_value(std::move(res)); });
  }
  // Other pool work keeps running while the installation runs and two
  // callers wait.
  ASSERT_TRUE(r.shell.wait_for_event("tools", 1, 10000));
  std::promise<void> other;
  boost::asio::post(r.pool, [&] { other.set_value(); });
  EXPECT_EQ(other.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(r.server.count("/m.json"), 1u) << "the later callers have not started";

  std::vector<tools::InstallResult> got;
  for (auto& pr : results) {
    auto f = pr.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    got.push_back(f.get());
  }
  ASSERT_TRUE(got[0]) << got[0].error();
  EXPECT_EQ(*got[0], std::vector<std::string>{"tool"});
  for (int i = 1; i < 3; ++i) {
    ASSERT_TRUE(got[i]) << got[i].error();
    EXPECT_TRUE(got[i]->empty());
  }
  EXPECT_EQ(r.server.count("/m.json"), 3u) << "each caller reads the manifest afresh";
  EXPECT_EQ(r.server.count("/p/tool.zip"), 1u);
}

// Callers that run the installation on their own threads (setting up the
// tools while the page asks for an engine update) hand the lock to each other
// many times over; each hand-over must be done with the receiver before the
// receiver returns. Under ThreadSanitizer the overlap is seen when it is not.
TEST(Install, CallersOnTheirOwnThreadsHandTheLockOverSafely) {
  Rig r;
  Package p = single("tool");
  r.serve(p);
  r.publish({p});
  r.make();
  auto first = r.tools->install_here(r.shell);
  ASSERT_TRUE(first) << first.error();
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kRounds && failures[t].empty(); ++i) {
        auto got = r.tools->install_here(r.shell);
        if (!got)
          failures[t] = got.error();
        else if (!got->empty())
          failures[t] = "installed again";
      }
    });
  }
  for (auto& c : callers)
    c.join();
  for (const auto& f : failures)
    EXPECT_EQ(f, "");
  EXPECT_EQ(r.server.count("/p/tool.zip"), 1u);
}

TEST(Install, StopEndsAStalledDownloadAndLaterCalls) {
  Rig r;  // the stall guard stays at its 60 s default
  Package p = single("tool");
  Route route;
  route.body = p.bytes;
  route.stall_after = 100;
  r.server.route("/p/tool.zip", route);
  r.publish({p});
  r.make();
  std::promise<tools::InstallResult> result;
  r.tools->install(r.shell, r.pool,
                   [&](tools::InstallResult res) { result.set_value(std::move(res)); });
  ASSERT_TRUE(r.shell.wait_for_event("tools", 1, 10000));
  ASSERT_TRUE(testsupport::wait_for([&] { return fs::exists(r.bin / ".dl/tool.zip"); }));
  const auto asked = std::chrono::steady_clock::now();
  r.tools->stop();
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(15s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
  auto got = f.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().rfind("Download of tool was interrupted: ", 0), 0u) << got.error();
  EXPECT_TRUE(fs::exists(r.bin / ".dl/tool.zip"));

  const auto later = std::chrono::steady_clock::now();
  auto again = r.install();
  EXPECT_FALSE(again);
  EXPECT_LT(std::chrono::steady_clock::now() - later, 2s);
}

TEST(Install, StopKillsAWarmUpThatNeverEnds) {
  Rig r;
  r.config.warm_up_limit = 120s;
  Package p;
  p.id = "hang";
  {
    Sandbox tmp;
    toolstest::make_zip(
        tmp.path("h.zip"),
        {{"hang", "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/hang.pid\"\nexec sleep 300\n",
          0100755}});
    p.bytes = read(tmp.path("h.zip"));
  }
  r.serve(p);
  r.publish({p});
  r.make();
  std::promise<tools::InstallResult> result;
  r.tools->install(r.shell, r.pool,
                   [&](tools::InstallResult res) { result.set_value(std::move(res)); });
  pid_t pid = -1;
  ASSERT_TRUE(testsupport::wait_for([&] {
    std::string s = read(r.bin / "hang.pid");
    if (s.empty()) return false;
    pid = static_cast<pid_t>(std::stol(s));
    return true;
  }));
  r.tools->stop();
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(15s), std::future_status::ready);
  (void)f.get();
  EXPECT_NE(::kill(pid, 0), 0) << "killed and reaped";
  auto again = r.install();
  EXPECT_FALSE(again);
}

}  // namespace
