/*
 * Takes the updater through its whole path: check reads the update document, download fetches and
 * verifies the build into a staged file, and install_and_restart swaps that file in and starts it.
 * A rig supplies an https server, a sandboxed program at version 1.0.18 and a matching
 * configuration, while a log stands in for the running program and counts what the installation
 * asked of it. Several tests also list the program's folder, since a refused or failed update must
 * leave no extra file there. Cases that would change mounts, signals or the process itself run in
 * a forked child.
 */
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

// Made at the first call and shared by the tests here, so the key that signs the builds is also
// the one the configurations trust.
const KeyPair& keys() {
  static const KeyPair* k = new KeyPair();
  return *k;
}

// An https update server and an installed program "opt/zorv/zorv".
struct Rig {
  // The order of these members matters: `exe` is written through `box` and so must come after it.
  Sandbox box;
  FixtureServer server{FixtureServer::Scheme::https};
  fs::path exe = box.write("opt/zorv/zorv", updatetest::build_script("1.0.18"));

  Rig() { fs::permissions(exe, fs::perms(0755)); }

  // Passing an empty key gives a configuration without one; the other settings stay usable, so a
  // test can spoil one field at a time.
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
    // EXPECT rather than ASSERT, because an ASSERT_ macro can only be used in a function that
    // returns nothing.
    EXPECT_TRUE(u) << u.error();
    return std::move(u).value();
  }
  // Directory order is unspecified, which does not matter to callers that expect the single name
  // "zorv"; a leftover staged file would show up as a second name.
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
  // The callbacks hold a pointer to this log, so it must outlive the host it hands out.
  update::Host host() {
    update::Host h;
    h.prepare = [this] { ++prepared; };
    h.resume = [this] { ++resumed; };
    // A real restart replaces the process; this one reports success and returns, so the test can
    // look at the result.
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
  // 1.1.0-beta.1 is offered because its minor number is higher, pre-release or not; 1.0.18-rc.1
  // ranks below the running 1.0.18.
  for (const Case& c : {Case{"1.0.19", true}, Case{"1.1.0-beta.1", true}, Case{"1.0.18", false},
                        Case{"1.0.17", false}, Case{"1.0.18-rc.1", false}}) {
    rig.server.answer("/update/latest-linux.json", 200,
                      updatetest::manifest(rig.server, c.offered, "sig", "Faster starts"));
    auto got = rig.updater().check();
    // Two layers: the outer result says whether the check worked, the inner optional whether there
    // is something newer. Being up to date is a success without an offer.
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->has_value(), c.offer) << c.offered;
    if (c.offer) {
      EXPECT_EQ((*got)->version, c.offered);
      EXPECT_EQ((*got)->notes, "Faster starts");
      EXPECT_EQ((*got)->url, rig.server.url("/build"));
      // The document carries the signature as base64, and the offer holds it decoded. "sig" is no
      // real signature, so the check does not verify it; that is left to the download.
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
  // Stops just after the architecture's name, so each case below can close the platform entry in
  // its own way.
  const std::string entry = R"({"version":"2.0.0","platforms":{"linux-)" + updatetest::arch();
  // From the outside in: the HTTP status, the JSON, the version, then the parts of this platform's
  // entry. A version that is a number is reported like a missing one.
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
    // 1 TiB, sent in chunks and so without a stated length: the limit has to work on the bytes
    // received.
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

  // A missing key or an unparsable own version fails at creation, before any request is made.
  auto no_key = update::Updater::create(rig.config(""));
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), "No update key is configured in this build.");
  auto odd = rig.config();
  odd.version = "dev";
  EXPECT_FALSE(update::Updater::create(odd));
}

TEST(Updater, DownloadReportsEveryPieceThenVerifies) {
  Rig rig;
  // The padding makes the body arrive in more than one piece. It follows a newline and starts with
  // "#", so the shell reads it as a comment and the build still answers --version.
  const std::string build = updatetest::build_script("1.0.19") + std::string(300000, '#');
  updatetest::publish(rig.server, keys(), "1.0.19", build);
  auto u = rig.updater();
  auto offer = u.check();
  ASSERT_TRUE(offer && *offer);

  std::uint64_t got_bytes = 0;
  std::vector<std::optional<std::uint64_t>> totals;
  // Each call brings the size of one piece, not a running sum, so the pieces must add up to the
  // length of the build.
  auto count = [&](std::uint64_t piece, std::optional<std::uint64_t> total) {
    got_bytes += piece;
    totals.push_back(total);
  };
  auto body = u.download(**offer, count);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(testsupport::read_all(body->path()), build);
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
  // A copy with just the signature exchanged: the build is genuine, but the signing key is not the
  // configured one.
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
  // The body of an error page must not count as progress.
  EXPECT_TRUE(totals.empty());
}

// This machine's own binary with its ELF machine field set to another
// architecture's: signed like any build, but it cannot start here.
std::string foreign_binary() {
  std::string elf = testsupport::read_all("/bin/true");
  // Guards the writes to bytes 18 and 19 below, which need a file of at least 20 bytes.
  EXPECT_GT(elf.size(), 20u);
  const bool here_arm = updatetest::arch() == "aarch64";
  elf[18] = static_cast<char>(here_arm ? 0x3E : 0xB7);  // EM_X86_64 / EM_AARCH64
  // The field is two bytes, low byte first, and both machine numbers fit into the low one.
  elf[19] = 0;
  return elf;
}

// A build is kept only when, run with --version, it starts here and is the
// very version it was offered as; anything else is refused with one text and
// leaves nothing beside the program.
TEST(Updater, OnlyABuildThatRunsHereAndIsTheOfferedVersionIsKept) {
  Rig rig;
  const std::string kept = "; it was not installed.";
  struct Case {
    std::string name, announced, build, error;
  };
  // These builds are published with a valid signature, so the refusal has to come from running
  // them. The hanging one uses exec, so the sleep takes the shell's place instead of being its
  // child.
  const Case cases[] = {
      {"announced above the build", "1.0.19", updatetest::build_script("1.0.18"),
       "The update server offered version 1.0.19, but its build is version 1.0.18" + kept},
      {"a downgrade", "1.0.19", updatetest::build_script("1.0.17"),
       "The update server offered version 1.0.19, but its build is version 1.0.17" + kept},
      {"another architecture", "1.0.19", foreign_binary(),
       "The new version does not run on this computer (Exec format error)" + kept},
      {"a build that hangs", "1.0.19", "#!/bin/sh\nexec sleep 60\n",
       "The new version does not run on this computer (it did not answer within 1 s)" + kept},
      {"a build that fails", "1.0.19", "#!/bin/sh\nexit 3\n",
       "The new version does not run on this computer (it ended with an error)" + kept},
      {"no version said", "1.0.19", "#!/bin/sh\necho hello\n",
       "The new version does not say which version it is" + kept},
  };
  auto config = rig.config();
  // Shortens the wait for the hanging build; the limit also appears in its expected text.
  config.version_limit = std::chrono::seconds(1);
  auto u = *update::Updater::create(config);
  for (const auto& c : cases) {
    updatetest::publish(rig.server, keys(), c.announced, c.build);
    auto offer = u.check();
    ASSERT_TRUE(offer && *offer) << c.name;
    // Reset for each case, so a value left by the case before cannot pass for this one.
    bool refused = false;
    auto got = u.download(**offer, {}, &refused);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
    EXPECT_TRUE(refused) << c.name;
    EXPECT_EQ(testsupport::read_all(rig.exe), updatetest::build_script("1.0.18")) << c.name;
    EXPECT_EQ(rig.folder(), std::vector<std::string>{"zorv"}) << c.name;
  }

  // The offered version itself is kept, ready to be put in place.
  const std::string good = updatetest::build_script("1.0.19");
  updatetest::publish(rig.server, keys(), "1.0.19", good);
  bool refused = false;
  // The temporary offer lives until the end of the full expression, so the reference handed to
  // download stays valid throughout the call.
  auto got = u.download(**u.check(), {}, &refused);
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(refused);
  EXPECT_EQ(testsupport::read_all(got->path()), good);
  EXPECT_EQ(fs::status(got->path()).permissions() & fs::perms::all, fs::perms(0755));
}

// A body that trickles just above the stall guard ends after its length at
// the floor speed, and one without end is cut at the cap having cost disk,
// not memory.
TEST(Updater, ATricklingOrEndlessBuildEndsWithoutFillingTheMemory) {
  Rig rig;
  // 44 bytes of script and 3000 of padding make 3044 bytes.
  const std::string build = updatetest::build_script("1.0.19") + std::string(3000, '#');
  updatetest::publish(rig.server, keys(), "1.0.19", build);
  auto config = rig.config();
  // Far above the trickle's gaps, which a loaded machine stretches past 1 s,
  // and below the floor speed's deadline, which must end the transfer.
  config.stall_time = std::chrono::seconds(3);
  config.min_rate = 1000;
  auto u = *update::Updater::create(config);
  auto offer = u.check();
  ASSERT_TRUE(offer && *offer);

  // 64 bytes every 300 ms: about 210 B/s, far above the stall guard, and the
  // whole body would take 15 s.
  for (bool chunked : {false, true}) {
    testsupport::Route trickle;
    trickle.body = build;
    trickle.chunk_size = 64;
    trickle.chunk_delay = std::chrono::milliseconds(300);
    trickle.chunked = chunked;
    rig.server.route("/build", trickle);
    auto small = config;
    // Without a stated length the cap is the length to allow for.
    small.max_size = build.size() + 1000;
    auto slow = *update::Updater::create(small);
    const auto began = std::chrono::steady_clock::now();
    auto got = slow.download(**offer, {});
    ASSERT_FALSE(got) << "chunked " << chunked;
    // The expected times match the size at 1000 B/s, rounded up, plus the 3 s stall time: 3044
    // bytes give 4 + 3 = 7, and the cap of 4044 gives 5 + 3 = 8.
    EXPECT_EQ(got.error(),
              "Could not download the update: The transfer was too slow: it did not end within " +
                  std::string(chunked ? "8" : "7") + " s.");
    // Below the roughly 15 s the whole body needs, so the transfer was cut and did not simply run
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(12));
    EXPECT_EQ(rig.folder(), std::vector<std::string>{"zorv"});
  }

  // Resident memory in KiB: the number follows the six characters of "VmRSS:", and stoull skips
  // the blanks before it and stops at the unit. Without that line the answer is 0.
  auto rss_kib = [] {
    std::string status = testsupport::read_all("/proc/self/status");
    auto at = status.find("VmRSS:");
    return at == std::string::npos ? 0ull : std::stoull(status.substr(at + 6));
  };
  testsupport::Route endless;
  endless.stream_size = std::uint64_t{1} << 40;
  endless.chunked = true;
  rig.server.route("/build", endless);
  auto capped = rig.config();
  capped.max_size = std::uint64_t{128} << 20;
  auto big = *update::Updater::create(capped);
  const auto before = rss_kib();
  // Starting from the first reading keeps `peak - before` from wrapping below zero, as both are
  // unsigned.
  auto peak = before;
  std::uint64_t received = 0, next_look = 0;
  auto got = big.download(**offer, [&](std::uint64_t piece, std::optional<std::uint64_t>) {
    received += piece;
    // Memory is read at the first piece and then after at least 8 MiB more, about 16 times up to
    // the 128 MiB cap, rather than at each piece.
    if (received < next_look) return;
    next_look = received + (std::uint64_t{8} << 20);
    peak = std::max(peak, rss_kib());
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Could not download the update: it is larger than any build can be.");
  // Shows that the transfer really came near the cap; one that broke off early would pass the
  // memory check for the wrong reason.
  EXPECT_GE(received, std::uint64_t{120} << 20);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's quarantine keeps freed memory
  // 48 MiB in KiB, well below the 120 MiB or more received, so a body held in memory would exceed
  // it.
  EXPECT_LT(peak - before, 48ull << 10) << "KiB more than before the download";
#endif
  EXPECT_EQ(rig.folder(), std::vector<std::string>{"zorv"});
}

TEST(Updater, InstallSwapsTheExecutableThenRestarts) {
  Rig rig;
  const std::string build = updatetest::build_script("1.0.19");
  auto u = rig.updater();
  HostLog log;
  // Stages the bytes directly, without the signature and version checks of a download, so this
  // test covers the swap alone.
  auto staged = u.stage(build);
  ASSERT_TRUE(staged) << staged.error();
  ASSERT_TRUE(update::install_and_restart(u, *staged, log.host()).ok());
  EXPECT_EQ(log.prepared, 1);
  ASSERT_EQ(log.restarted.size(), 1u);
  EXPECT_EQ(log.restarted[0], fs::canonical(rig.exe));
  EXPECT_EQ(testsupport::read_all(rig.exe), build);
  EXPECT_EQ(fs::status(rig.exe).permissions() & fs::perms::all, fs::perms(0755));
  // The staged file has become the program, so no second name remains.
  EXPECT_EQ(rig.folder(), std::vector<std::string>{"zorv"});
}

TEST(Updater, NothingIsStoppedWhenTheBuildCannotBeStaged) {
  Rig rig;
  auto u = rig.updater();

  // Another installation under way.
  {
    auto staged = u.stage("new");
    ASSERT_TRUE(staged) << staged.error();
    // Held by the test until the end of the block, as if another installation were running. The
    // attempt must give up before `prepare`, so that no job is stopped for an update that cannot
    // go ahead.
    auto claim = update::InstallClaim::take();
    ASSERT_TRUE(claim);
    HostLog log;
    auto busy = update::install_and_restart(u, *staged, log.host());
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), update::kInstallBusy);
    EXPECT_EQ(log.prepared, 0);
  }

  // A program file that is gone.
  auto gone = rig.config();
  gone.exe = rig.box.path("opt/zorv/missing");
  // Creation accepts the missing program file; it is the staging that reports it.
  auto r = update::Updater::create(gone)->stage("new");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Cannot find this program's file ")) << r.error();

  // A folder that takes no new file: a read-only mount for root, the mode
  // for everyone else. Tried in a child process with its own mounts.
  const fs::path dir = rig.exe.parent_path();
  // The child leaves through _exit, which runs no destructors: otherwise its copy of the rig would
  // clean up the sandbox the parent still uses.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Mode bits do not hold root back, so root needs a read-only mount instead.
    if (::geteuid() == 0) {
      if (::unshare(CLONE_NEWNS) != 0) _exit(77);
      // Makes the mounts private first, so that the ones below do not spread back to the parent's
      // namespace.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
      // Binds the folder onto itself to make it a mount point; the read-only flag takes effect
      // only in the separate remount that follows.
      if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(77);
      if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        _exit(77);
    } else if (::chmod(dir.c_str(), 0555) != 0) {
      _exit(77);
    }
    // One bit per check, so the parent can tell which failed: 1 for the location, 2 for the
    // staging, 3 for both. 77 is kept for a set-up that was not possible.
    int code = 0;
    auto located = u.install_location();
    if (located.ok() || located.error().find("is not writable") == std::string::npos) code |= 1;
    auto staged = u.stage("new");
    if (staged.ok() || staged.error() != located.error()) code |= 2;
    _exit(code);
  }
  int status = 0;
  // For a user other than root the child changed the mode of the real folder, so it is restored
  // right after the wait, before a check can end the test.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot make a read-only folder here";
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the location was not found unwritable";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the staging did not fail with that text";
  EXPECT_EQ(testsupport::read_all(rig.exe), updatetest::build_script("1.0.18"));
  EXPECT_EQ(rig.folder(), std::vector<std::string>{"zorv"});
}

TEST(Updater, FailedSwapAfterTheJobsStoppedIsReportedAndCleanedUp) {
  Rig rig;
  auto u = rig.updater();
  HostLog log;
  // A changed copy: `prepare` is replaced, while `resume` and `restart` still write to the log.
  update::Host host = log.host();
  // Something takes the program's place while the jobs stop.
  host.prepare = [&] {
    ++log.prepared;
    // The path becomes a folder with something in it, and a file cannot be renamed over a folder.
    // The swap therefore fails at a point where the jobs have already stopped.
    fs::remove(rig.exe);
    fs::create_directories(rig.exe / "inside");
  };
  auto staged = u.stage("new");
  ASSERT_TRUE(staged) << staged.error();
  auto r = update::install_and_restart(u, *staged, host);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("The update could not be installed: ")) << r.error();
  EXPECT_EQ(log.prepared, 1);
  EXPECT_EQ(log.resumed, 1) << "the program was not sent back to work";
  EXPECT_TRUE(log.restarted.empty());
  // The build that could not be put in place goes with its owner.
  *staged = update::Staged();
  EXPECT_EQ(rig.folder(), std::vector<std::string>{"zorv"});
}

TEST(Restart, SameArgumentsWithoutHandedOverLinksAndNoBlockedSignals) {
  // The scheme is matched without regard to case, so both links go, while the plain https address
  // and the order of the rest stay.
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
  // A successful exec_program replaces the calling process, so it has to happen in a child.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // As on a pool thread, which blocks every signal.
    sigset_t all;
    // The signal mask survives an exec, so without a reset the new program would start with its
    // signals blocked.
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    // A listener opened without close-on-exec, as the socket library does,
    // and a descriptor far up.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ::listen(listener, 1);
    ::dup2(listener, 200);
    auto r = update::exec_program(exe, args);
    // Reached only when the exec did not happen. An exit status of 0 must therefore come from the
    // script, whose last command is ls.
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

  // Runs in the test's own process, because a start that fails must return to the caller with an
  // error.
  auto missing = update::exec_program(box.path("nothing"), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("The new version could not be started: "));
}

}  // namespace
