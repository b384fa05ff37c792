#include "update/updater.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "update_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FixtureServer;
using testsupport::Sandbox;
using updatetest::KeyPair;

const KeyPair& keys() {
  static const KeyPair* k = new KeyPair();
  return *k;
}

// An https update server and an installed program "opt/zorv/zorv".
struct Rig {
  Sandbox box;
  FixtureServer server{FixtureServer::Scheme::https};
  fs::path exe = box.write("opt/zorv/zorv", updatetest::build_script("1.0.18"));

  Rig() { fs::permissions(exe, fs::perms(0755)); }

  update::Config config(const std::string& pubkey = keys().pubkey()) const {
    update::Config c;
    c.update_server = server.base();
    c.ca_file = FixtureServer::ca_file();
    c.pubkey = pubkey;
    c.version = "1.0.18";
    c.user_agent = "ZORV-Video-Downloader/1.0.18";
    c.exe = exe;
    return c;
  }
  update::Updater updater() const {
    auto u = update::Updater::create(config());
    EXPECT_TRUE(u) << u.error();
    return std::move(u).value();
  }
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(exe.parent_path()))
      names.push_back(e.path().filename().string());
    return names;
  }
};

// What an installation did to the running program.
struct HostLog {
  int prepared = 0;
  int resumed = 0;
  std::vector<fs::path> restarted;
  update::Host host() {
    update::Host h;
    h.prepare = [this] { ++prepared; };
    h.resume = [this] { ++resumed; };
    h.restart = [this](const fs::path& exe) {
      restarted.push_back(exe);
      return util::Status();
    };
    return h;
  }
};

TEST(Updater, OffersOnlyANewerVersion) {
  Rig rig;
  struct Case {
    const char* offered;
    bool offer;
  };
  for (const Case& c : {Case{"1.0.19", true}, Case{"1.1.0-beta.1", true}, Case{"1.0.18", false},
                        Case{"1.0.17", false}, Case{"1.0.18-rc.1", false}}) {
    rig.server.answer("/update/latest-linux.json", 200,
                      updatetest::manifest(rig.server, c.offered, "sig", "Faster starts"));
    auto got = rig.updater().check();
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->has_value(), c.offer) << c.offered;
    if (c.offer) {
      EXPECT_EQ((*got)->version, c.offered);
      EXPECT_EQ((*got)->notes, "Faster starts");
      EXPECT_EQ((*got)->url, rig.server.url("/build"));
      EXPECT_EQ((*got)->signature, "sig");
    }
  }
  const auto seen = rig.server.requests_for("/update/latest-linux.json");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].header("User-Agent"), "ZORV-Video-Downloader/1.0.18");

  // Notes that are not text are no notes.
  rig.server.answer("/update/latest-linux.json", 200,
                    R"({"version":"2.0.0","notes":7,"platforms":{"linux-)" + updatetest::arch() +
                        R"(":{"url":"https://x/b","signature":"c2ln"}}})");
  auto got = rig.updater().check();
  ASSERT_TRUE(got && *got);
  EXPECT_FALSE((*got)->notes);
}

TEST(Updater, CheckFailuresAreTextsForTheUser) {
  Rig rig;
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const std::string bad = "The update server sent an unusable update description (";
  const std::string other_arch =
      R"({"version":"2.0.0","platforms":{"linux-sparc":{"url":"https://x/b","signature":"c2ln"}}})";
  const std::string entry = R"({"version":"2.0.0","platforms":{"linux-)" + updatetest::arch();
  const Case cases[] = {
      {500, "{}", "Could not check for updates: The update server answered with HTTP status 500."},
      {200, "{",
       "Could not check for updates: The update server sent a document that is not JSON."},
      {200, "[]", bad + "not an object)."},
      {200, R"({"version":2})", bad + "no version)."},
      {200, R"({"version":"2.0"})", bad + "version \"2.0\")."},
      {200, other_arch, bad + "no build for linux-" + updatetest::arch() + ")."},
      {200, entry + R"(":{"signature":"c2ln"}}})",
       bad + "no download address for linux-" + updatetest::arch() + ")."},
      {200, entry + R"(":{"url":"https://x/b"}}})",
       bad + "no signature for linux-" + updatetest::arch() + ")."},
      {200, entry + R"(":{"url":"https://x/b","signature":"%%"}}})",
       bad + "signature is not base64)."},
  };
  for (const auto& c : cases) {
    rig.server.answer("/update/latest-linux.json", c.status, c.body);
    auto got = rig.updater().check();
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error(), c.error);
  }

  {  // An endless document is cut off at 1 MiB instead of filling the memory.
    testsupport::Route endless;
    endless.stream_size = std::uint64_t{1} << 40;
    endless.chunked = true;
    rig.server.route("/update/latest-linux.json", endless);
    const auto start = std::chrono::steady_clock::now();
    auto got = rig.updater().check();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("Could not check for updates: ")) << got.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }

  auto closed = rig.config();
  closed.update_server = "https://127.0.0.1:1";
  auto got = update::Updater::create(closed)->check();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Could not check for updates: ")) << got.error();

  auto no_key = update::Updater::create(rig.config(""));
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), "No update key is configured in this build.");
  auto odd = rig.config();
  odd.version = "dev";
  EXPECT_FALSE(update::Updater::create(odd));
}

TEST(Updater, DownloadReportsEveryPieceThenVerifies) {
  Rig rig;
  const std::string build = updatetest::build_script("1.0.19") + std::string(300000, '#');
  updatetest::publish(rig.server, keys(), "1.0.19", build);
  auto u = rig.updater();
  auto offer = u.check();
  ASSERT_TRUE(offer && *offer);

  std::uint64_t got_bytes = 0;
  std::vector<std::optional<std::uint64_t>> totals;
  auto count = [&](std::uint64_t piece, std::optional<std::uint64_t> total) {
    got_bytes += piece;
    totals.push_back(total);
  };
  auto body = u.download(**offer, count);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, build);
  EXPECT_EQ(got_bytes, build.size());
  ASSERT_GT(totals.size(), 1u);
  for (auto t : totals)
    EXPECT_EQ(t, build.size());

  // Without a length the total is unknown in every piece.
  testsupport::Route chunked;
  chunked.body = build;
  chunked.chunked = true;
  chunked.chunk_size = 50000;
  rig.server.route("/build", chunked);
  got_bytes = 0;
  totals.clear();
  ASSERT_TRUE(u.download(**offer, count));
  EXPECT_EQ(got_bytes, build.size());
  ASSERT_FALSE(totals.empty());
  for (auto t : totals)
    EXPECT_FALSE(t);

  // A changed build, or one signed by another key, is refused.
  rig.server.answer("/build", 200, build + "\necho pwned\n");
  auto tampered = u.download(**offer, {});
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error(), "The update's signature does not match; it was not installed.");
  KeyPair stranger;
  rig.server.answer("/build", 200, build);
  auto foreign = **offer;
  foreign.signature = stranger.sign(build);
  ASSERT_FALSE(u.download(foreign, {}));

  // A failed response gives no pieces.
  rig.server.answer("/build", 404, "missing");
  totals.clear();
  auto missing = u.download(**offer, count);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Could not download the update: The update server answered with HTTP status 404.");
  EXPECT_TRUE(totals.empty());
}

TEST(Updater, InstallSwapsTheExecutableThenRestarts) {
  Rig rig;
  const std::string build = updatetest::build_script("1.0.19");
  auto u = rig.updater();
  HostLog log;
  ASSERT_TRUE(update::install_and_restart(u, build, log.host()).ok());
  EXPECT_EQ(log.prepared, 1);
  ASSERT_EQ(log.restarted.size(), 1u);
  EXPECT_EQ(log.restarted[0], fs::canonical(rig.exe));
  EXPECT_EQ(testsupport::read_all(rig.exe), build);
  EXPECT_EQ(fs::status(rig.exe).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(rig.folder(), std::vector<std::string>{"zorv"});
}

TEST(Updater, NothingIsStoppedWhenTheBuildCannotBeStaged) {
  Rig rig;
  auto u = rig.updater();

  // Another installation under way.
  {
    auto claim = update::InstallClaim::take();
    ASSERT_TRUE(claim);
    HostLog log;
    auto busy = update::install_and_restart(u, "new", log.host());
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), update::kInstallBusy);
    EXPECT_EQ(log.prepared, 0);
  }

  // A program file that is gone.
  auto gone = rig.config();
  gone.exe = rig.box.path("opt/zorv/missing");
  HostLog log;
  auto r = update::install_and_restart(*update::Updater::create(gone), "new", log.host());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Cannot find this program's file ")) << r.error();
  EXPECT_EQ(log.prepared, 0);

  // A folder that takes no new file: a read-only mount for root, the mode
  // for everyone else. Tried in a child process with its own mounts.
  const fs::path dir = rig.exe.parent_path();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0) {
      if (::unshare(CLONE_NEWNS) != 0) _exit(77);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
      if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(77);
      if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        _exit(77);
    } else if (::chmod(dir.c_str(), 0555) != 0) {
      _exit(77);
    }
    int code = 0;
    HostLog child;
    auto located = u.install_location();
    if (located.ok() || located.error().find("is not writable") == std::string::npos) code |= 1;
    auto done = update::install_and_restart(u, "new", child.host());
    if (done.ok() || done.error() != located.error()) code |= 2;
    if (child.prepared != 0 || !child.restarted.empty()) code |= 4;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot make a read-only folder here";
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the location was not found unwritable";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the installation did not fail with that text";
  EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "the jobs were stopped";
  EXPECT_EQ(testsupport::read_all(rig.exe), updatetest::build_script("1.0.18"));
  EXPECT_EQ(rig.folder(), std::vector<std::string>{"zorv"});
}

TEST(Updater, FailedSwapAfterTheJobsStoppedIsReportedAndCleanedUp) {
  Rig rig;
  auto u = rig.updater();
  HostLog log;
  update::Host host = log.host();
  // Something takes the program's place while the jobs stop.
  host.prepare = [&] {
    ++log.prepared;
    fs::remove(rig.exe);
    fs::create_directories(rig.exe / "inside");
  };
  auto r = update::install_and_restart(u, "new", host);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("The update could not be installed: ")) << r.error();
  EXPECT_EQ(log.prepared, 1);
  EXPECT_EQ(log.resumed, 1) << "the program was not sent back to work";
  EXPECT_TRUE(log.restarted.empty());
  EXPECT_EQ(rig.folder(), std::vector<std::string>{"zorv"});
}

TEST(Restart, SameArgumentsWithoutHandedOverLinksAndNoBlockedSignals) {
  EXPECT_EQ(update::restart_args({"--minimized", "rozivi://add?url=https%3A%2F%2Fa.example%2Fv",
                                  "ROZIVI://x", "--automation", "https://b.example"}),
            (std::vector<std::string>{"--minimized", "--automation", "https://b.example"}));

  Sandbox box;
  const fs::path out = box.path("out.txt");
  const fs::path exe =
      box.write("new-build", "#!/bin/sh\nprintf '%s|' \"$@\" > '" + out.string() +
                                 "'\ngrep SigBlk /proc/self/status >> '" + out.string() +
                                 "'\nexec ls /proc/self/fd >> '" + out.string() + "'\n");
  fs::permissions(exe, fs::perms(0755));
  const std::vector<std::string> args = {"--minimized", "two words"};
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // As on a pool thread, which blocks every signal.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    // A listener opened without close-on-exec, as the socket library does,
    // and a descriptor far up.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ::listen(listener, 1);
    ::dup2(listener, 200);
    auto r = update::exec_program(exe, args);
    _exit(r.ok() ? 3 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Only the standard streams reach the new program (3 is the listing's
  // own handle of the folder).
  EXPECT_EQ(testsupport::read_all(out),
            "--minimized|two words|SigBlk:\t0000000000000000\n0\n1\n2\n3\n");

  auto missing = update::exec_program(box.path("nothing"), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("The new version could not be started: "));
}

}  // namespace
