/*
 * Finds a newer build, puts it beside the running program and swaps it in. check() turns the
 * server's document into an Offer; download() writes the build to a hidden file in the program's
 * folder, verifies its signature and then runs it for its version. The result is a Staged, which
 * deletes its file unless install() renames it over the program. install_and_restart() does that
 * under a process-wide claim, between the host's prepare and restart steps.
 */
#include "update/updater.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include <sodium.h>

#include "platform/platform.h"
#include "tools/tools.h"
#include "update/version.h"
#include "util/capture.h"
#include "util/file.h"
#include "util/process.h"
#include "util/text.h"

namespace update {

namespace json = util::json;

namespace {

// True while an InstallClaim is held, so two installations in this process cannot overlap.
std::atomic<bool> g_installing{false};

std::string status_text(long status) {
  return "The update server answered with HTTP status " + std::to_string(status) + ".";
}

util::Err bad_manifest(std::string_view why) {
  return util::Err("The update server sent an unusable update description (" + std::string(why) +
                   ").");
}

// A missing field and one of another type both give nullopt; an empty string is returned as a
// value, so callers that need text test for it.
std::optional<std::string> text_field(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Syncs the folder so that a rename in it survives a crash.
void sync_dir(const fs::path& dir) {
  // Best effort: the rename is already done by now, so a failure here is not reported.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string manifest_url(std::string_view update_server) {
  return std::string(update_server) + "/update/latest-linux.json";
}

// Any status outside 200 to 299 is an error, and the body is parsed only after that test.
util::Result<json::Value> fetch_document(const net::Client& client, const std::string& url,
                                         const std::atomic<bool>* stop) {
  if (url.empty()) return util::Err("No address to fetch.");
  net::Request req;
  req.url = url;
  req.stop = stop;
  // The update document is a few KiB; an endless body must not fill the memory.
  req.max_body = tools::kMaxDocumentBytes;
  auto got = client.fetch(req);
  if (!got) return util::Err(got.error());
  if (got->status < 200 || got->status > 299) return util::Err(status_text(got->status));
  auto doc = json::parse(got->body);
  if (!doc) return util::Err("The update server sent a document that is not JSON.");
  return std::move(doc).value();
}

// --- Staged ---------------------------------------------------------------

Staged::~Staged() {
  // An empty path means that no file is owned: after install(), or after a move away.
  if (!path_.empty()) ::unlink(path_.c_str());
}

Staged::Staged(Staged&& other) noexcept
    : path_(std::move(other.path_)), target_(std::move(other.target_)) {
  // A moved-from path has no promised value. Without the clear, the old object could delete the
  // file that now belongs to the new one.
  other.path_.clear();
}

Staged& Staged::operator=(Staged&& other) noexcept {
  if (this != &other) {
    // The file held so far would lose its owner in the assignment, so it is deleted first.
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::move(other.path_);
    target_ = std::move(other.target_);
    other.path_.clear();
  }
  return *this;
}

util::Status Staged::install() {
  if (path_.empty()) return util::Err("There is no update ready to install.");
  // Both names are in one folder, so the rename replaces the program in one step: a reader finds
  // the old file or the new one, never a part. The running process keeps its old file. If the
  // rename fails, path_ stays set and the destructor removes the staged file.
  if (::rename(path_.c_str(), target_.c_str()) != 0)
    return util::Err("The update could not be installed: " + util::errno_text(errno));
  path_.clear();
  sync_dir(target_.parent_path());
  return {};
}

// --- Updater --------------------------------------------------------------

util::Result<Updater> Updater::create(Config config) {
  // Key and version are parsed here so that an Updater exists only with valid ones; check() and
  // prove() dereference parse_version(config_.version) without a test and rely on it.
  auto key = parse_public_key(config.pubkey);
  if (!key) return util::Err(key.error());
  if (!parse_version(config.version))
    return util::Err("This program's version \"" + config.version + "\" is not a version.");
  if (config.arch.empty()) config.arch = platform::arch();
  return Updater(std::move(config), *key);
}

net::Client Updater::client(bool whole_limit) const {
  net::ClientOptions options;
  options.user_agent = config_.user_agent;
  options.ca_file = config_.ca_file;
  options.stall_time = config_.stall_time;
  // Only the small document gets a limit on the whole request. A large build may take long on a
  // slow line, so download() relies on the stall time and the minimum rate instead.
  if (whole_limit) options.timeout = config_.check_timeout;
  return net::Client(std::move(options));
}

util::Result<std::optional<Offer>> read_offer(const json::Value& doc, const Version& running,
                                              std::string_view arch) {
  if (!doc.is_object()) return bad_manifest("not an object");
  auto version = text_field(doc, "version");
  if (!version) return bad_manifest("no version");
  auto offered = parse_version(*version);
  if (!offered) return bad_manifest("version \"" + *version + "\"");
  // An equal or older version ends as "no offer" before the platforms are read, so a missing build
  // for this machine is an error only when there is something newer.
  if (compare_versions(*offered, running) <= 0) return std::optional<Offer>();

  // With the arch "x86_64" the entry looked up is "linux-x86_64".
  const std::string platform = "linux-" + std::string(arch);
  auto platforms = doc.find("platforms");
  const json::Value* entry = nullptr;
  if (platforms != doc.end() && platforms->is_object()) {
    auto it = platforms->find(platform);
    // Points into `doc`, which the caller keeps alive; the strings are copied out below.
    if (it != platforms->end() && it->is_object()) entry = &*it;
  }
  if (!entry) return bad_manifest("no build for " + platform);
  auto url = text_field(*entry, "url");
  auto signature = text_field(*entry, "signature");
  if (!url || url->empty()) return bad_manifest("no download address for " + platform);
  if (!signature) return bad_manifest("no signature for " + platform);
  // The document carries the signature file as base64, like the key.
  std::string sig_text(signature->size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(sig_text.data()), sig_text.size(),
                        signature->data(), signature->size(), " \t\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != signature->data() + signature->size()) {
    return bad_manifest("signature is not base64");
  }
  sig_text.resize(len);

  Offer offer;
  offer.version = *version;
  offer.notes = text_field(doc, "notes");
  offer.url = *url;
  offer.signature = std::move(sig_text);
  return std::optional<Offer>(std::move(offer));
}

// Three results: an error, an empty optional when nothing newer is offered, or the offer.
util::Result<std::optional<Offer>> Updater::check() const {
  auto doc = fetch_document(client(true), manifest_url(config_.update_server), config_.stop);
  if (!doc) return util::Err("Could not check for updates: " + doc.error());
  return read_offer(*doc, *parse_version(config_.version), config_.arch);
}

util::Result<Staged> Updater::download(const Offer& offer, const PieceFn& piece,
                                       bool* refused) const {
  auto opened = open_stage();
  if (!opened) return util::Err(opened.error());
  // Named, not a structured binding: the sink below captures the descriptor.
  auto staged = std::move(opened->first);
  // The descriptor is not owned by `staged`. It stays open through the transfer and is closed once
  // below, whether or not the transfer worked.
  const int fd = opened->second;
  std::string local_error;
  net::Request req;
  req.url = offer.url;
  req.stop = config_.stop;
  req.max_body = config_.max_size;
  req.min_rate = config_.min_rate;
  std::optional<std::uint64_t> total;
  long status = 0;
  // Returning false refuses the body, so an error page is not written into the staged file. The
  // status is kept for the message further down.
  auto head = [&](const net::Response& r) {
    status = r.status;
    total = r.content_length();
    return r.status >= 200 && r.status <= 299;
  };
  // Written as it arrives: an endless or huge body costs disk up to the
  // cap, never memory.
  auto sink = [&](std::string_view chunk) {
    // The text is kept outside the sink, which can only answer true or false.
    if (auto wrote = util::write_all(fd, chunk); !wrote) {
      local_error = wrote.error();
      return false;
    }
    if (piece) piece(chunk.size(), total);
    return true;
  };
  auto got = client(false).fetch_to(req, sink, {}, head);
  if (got && local_error.empty()) {
    // mkostemp creates the file as 0600; it needs the execute bits for the trial run and as the
    // installed program. The fsync puts the content on disk before a rename can make it the
    // program.
    if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) local_error = util::errno_text(errno);
  }
  // Closed before the trial run: Linux refuses to execute a file that is still open for writing.
  // close() can also be the first to report a failed write.
  if (::close(fd) != 0 && local_error.empty()) local_error = util::errno_text(errno);
  // Asked before `got`, so that a full disk is reported as such and not as a failed download.
  if (!local_error.empty()) return util::Err("The update could not be prepared: " + local_error);
  if (!got) {
    if (got.kind() == net::FailureKind::aborted)
      return util::Err("Could not download the update: " + status_text(status));
    if (got.kind() == net::FailureKind::size_cap)
      return util::Err("Could not download the update: it is larger than any build can be.");
    return util::Err("Could not download the update: " + got.error());
  }
  // The order matters: prove() executes the file, so it runs only after the signature has been
  // found to match.
  auto verified = verify_file(key_, staged.path(), offer.signature);
  if (verified) verified = prove(staged, offer);
  if (!verified) {
    // kNotInstalled comes from a stop during the trial run. It says nothing about the build, so
    // the caller may try the same offer again.
    if (refused && verified.error() != kNotInstalled) *refused = true;
    return util::Err(verified.error());
  }
  return staged;
}

// Runs the staged file with `--version` and compares its answer with the offer. A signature shows
// who made a build, not that it starts here or is the version the document names.
util::Status Updater::prove(const Staged& staged, const Offer& offer) const {
  constexpr std::string_view kKept = "; it was not installed.";
  // The build has no screen to open: one that does not know `--version`
  // fails at once instead of showing a window.
  auto cmd = util::new_tool_command(staged.path().string())
                 .arg("--version")
                 .env_remove("DISPLAY")
                 .env_remove("WAYLAND_DISPLAY")
                 .set_stdout(util::Stdio::pipe)
                 .set_stderr(util::Stdio::null);
  // Ends at the version limit or at a stop, so a build that hangs cannot hold up the caller for
  // good.
  auto run = util::run_capture(cmd, config_.version_limit, config_.stop);
  std::string why;
  switch (run.end) {
    case util::CaptureEnd::exited:
      if (!run.status.success()) why = "it ended with an error";
      break;
    case util::CaptureEnd::start_failed:
      why = run.error;
      break;
    case util::CaptureEnd::timed_out:
      // Rounded up to whole seconds: a limit of 1500 ms reads as "2 s".
      why = "it did not answer within " +
            std::to_string(std::chrono::ceil<std::chrono::seconds>(config_.version_limit).count()) +
            " s";
      break;
    case util::CaptureEnd::stopped:
      return util::Err(kNotInstalled);
    case util::CaptureEnd::no_thread:
      why = "it could not be started";
      break;
  }
  if (!why.empty())
    return util::Err("The new version does not run on this computer (" + why + ")" +
                     std::string(kKept));
  // "<product name> <version>" on the first line.
  std::string_view line = run.out;
  line = line.substr(0, line.find('\n'));
  line = util::trim(line);
  // Takes what follows the last blank: "Some Name 1.2.3" gives "1.2.3". Without a blank, npos + 1
  // is 0 and the whole line is taken.
  const std::string said(line.substr(line.find_last_of(' ') + 1));
  auto built = parse_version(said);
  auto offered = parse_version(offer.version);
  if (!built || !offered)
    return util::Err("The new version does not say which version it is" + std::string(kKept));
  // The build must be the offered version and also newer than the running one, so an older build
  // with a valid signature is not installed under a newer number.
  if (compare_versions(*built, *offered) != 0 ||
      compare_versions(*built, *parse_version(config_.version)) <= 0) {
    return util::Err("The update server offered version " + offer.version +
                     ", but its build is version " + said + std::string(kKept));
  }
  return {};
}

util::Result<fs::path> Updater::install_location() const {
  fs::path exe = config_.exe;
  if (exe.empty()) {
    auto running = platform::executable_path();
    if (!running) return util::Err("Cannot find this program's file: " + running.error());
    exe = *running;
  }
  std::error_code ec;
  // Links are resolved, because a rename onto a link would replace the link and leave the real
  // program as it was.
  fs::path resolved = fs::canonical(exe, ec);
  if (ec) return util::Err("Cannot find this program's file " + exe.string() + ": " + ec.message());
  if (!fs::is_regular_file(resolved, ec))
    return util::Err("This program's file " + resolved.string() + " is not a regular file.");
  // Permission bits do not tell for root or read-only mounts: trying does.
  const fs::path dir = resolved.parent_path();
  // The probe is made in the program's own folder, since that is where the staged file and the
  // rename need write access.
  std::string probe = (dir / ".zorv-update-probe-XXXXXX").string();
  int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) {
    return util::Err("Updates cannot be installed: the folder " + dir.string() +
                     " is not writable (" + util::errno_text(errno) + ").");
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return resolved;
}

namespace {

// For a program called "app" this gives ".app.update-". open_stage() and remove_staged_leftovers()
// share it, so a change here reaches both the files made and the files cleaned up.
std::string staged_prefix(const fs::path& target) {
  return "." + target.filename().string() + ".update-";
}

}  // namespace

// Clears staged files left by a process that ended before ~Staged could run. Errors are ignored.
// It cannot tell a leftover from a download in progress, so it must not run beside one.
void remove_staged_leftovers(const fs::path& exe) {
  fs::path target = exe;
  if (target.empty()) {
    auto running = platform::executable_path();
    if (!running) return;
    target = *running;
  }
  std::error_code ec;
  target = fs::canonical(target, ec);
  if (ec) return;
  const std::string prefix = staged_prefix(target);
  // mkostemp's six characters follow the prefix; nothing else is ours.
  const std::size_t length = prefix.size() + 6;
  // With `ec` passed in, a folder that cannot be read ends the loop instead of throwing.
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Both tests are needed: the length alone fits unrelated names, and the prefix alone fits
    // longer ones.
    if (name.size() != length || !name.starts_with(prefix)) continue;
    struct stat st {};
    // lstat does not follow links, so a link or folder with a matching name is left alone.
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(it->path().c_str());
  }
}

// The caller gets the descriptor along with the Staged and must close it; the Staged only looks
// after the file's name.
util::Result<std::pair<Staged, int>> Updater::open_stage() const {
  auto target = install_location();
  if (!target) return util::Err(target.error());
  const fs::path dir = target->parent_path();
  std::string name = (dir / (staged_prefix(*target) + "XXXXXX")).string();
  // Replaces the X characters in `name` in place, so `name` is the real path only after this call.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return util::Err("The update could not be prepared: " + util::errno_text(errno));
  return std::pair<Staged, int>(Staged(name, *target), fd);
}

// Writes a build that is already in memory. Neither signature nor version is looked at here,
// unlike in download().
util::Result<Staged> Updater::stage(std::string_view build) const {
  auto opened = open_stage();
  if (!opened) return util::Err(opened.error());
  auto [staged, fd] = std::move(*opened);
  auto wrote = util::write_all(fd, build);
  // After a failed write the mode and sync are skipped, and the first error is the one kept.
  if (wrote && (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0))
    wrote = util::Err(util::errno_text(errno));
  if (::close(fd) != 0 && wrote) wrote = util::Err(util::errno_text(errno));
  if (!wrote) return util::Err("The update could not be prepared: " + wrote.error());
  // The move is written out because a structured binding is not moved implicitly on return.
  return std::move(staged);
}

// --- Installation -----------------------------------------------------------

std::optional<InstallClaim> InstallClaim::take() {
  // exchange tests and sets in one step: of two callers at once, only the one that saw false gets
  // the claim.
  if (g_installing.exchange(true)) return std::nullopt;
  return InstallClaim();
}

InstallClaim::~InstallClaim() {
  // An object without the claim must not clear the flag, or it would free an installation that
  // another one is running.
  if (held_) g_installing.store(false);
}

// Order: claim, before_prepare, prepare, install, restart. The claim is held until the function
// returns, so it also covers the wait inside before_prepare.
util::Status install_and_restart(const Updater& updater, Staged& staged, const Host& host,
                                 const std::function<bool()>& before_prepare) {
  auto claim = InstallClaim::take();
  if (!claim) return util::Err(kInstallBusy);
  // Nothing has been prepared yet, so giving up here needs no resume.
  if (before_prepare && !before_prepare()) return util::Err(kNotInstalled);
  if (host.prepare) host.prepare();
  // Undoes prepare() on the failures after it. It does not put the old program file back: when the
  // restart fails, the new build stays in place and this process works on.
  auto back_to_work = [&](util::Status failed) {
    if (host.resume) host.resume();
    return failed;
  };
  if (auto st = staged.install(); !st) return back_to_work(std::move(st));
  const std::atomic<bool>* stop = updater.config().stop;
  // Quitting already: the new build starts next time.
  if (stop && stop->load()) return {};
  // Without a restart callback the installation alone counts as success.
  if (!host.restart) return {};
  auto restarted = host.restart(staged.target());
  if (!restarted) return back_to_work(std::move(restarted));
  return {};
}

// Leaves out link arguments so that the new process is not handed the same link again. The size
// test comes first, and the nine characters are compared without regard to case.
std::vector<std::string> restart_args(const std::vector<std::string>& argv_without_program) {
  std::vector<std::string> out;
  for (const auto& arg : argv_without_program) {
    if (arg.size() >= 9 && util::ascii_lower(arg.substr(0, 9)) == "rozivi://") continue;
    out.push_back(arg);
  }
  return out;
}

// The arguments in /proc/self/cmdline each end with a NUL and the first is the program. Empty ones
// are kept: "prog\0\0x\0" gives "" and "x". An unreadable file gives an empty list.
std::vector<std::string> own_args() {
  std::vector<std::string> args;
  auto text = util::read_file("/proc/self/cmdline");
  if (!text) return args;
  std::string_view rest = *text;
  bool first = true;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    std::string_view arg = rest.substr(0, nul);
    if (!first) args.emplace_back(arg);
    first = false;
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return args;
}

// Returns only when the exec failed; on success this process has become the new program.
util::Status exec_program(const fs::path& exe, const std::vector<std::string>& args) {
  std::vector<std::string> owned;
  // argv points into these strings, so `owned` is complete before the first pointer is taken;
  // growing it later could leave pointers to freed memory.
  owned.reserve(args.size() + 1);
  owned.push_back(exe.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  // Listeners and pipes must not reach the new program, or it finds its own
  // ports taken by a listener that nobody serves any more. Marked rather
  // than closed, so that everything still works if the exec fails.
  util::mark_cloexec_from(3);
  // The signal mask survives an exec: a signal blocked in this thread would stay blocked in the
  // new program. It starts with none blocked, and the old mask is put back if the exec fails.
  sigset_t none;
  sigemptyset(&none);
  sigset_t old;
  pthread_sigmask(SIG_SETMASK, &none, &old);
  ::execv(exe.c_str(), argv.data());
  // Read at once, before another call can change it.
  const int err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return util::Err("The new version could not be started: " + util::errno_text(err));
}

util::Status restart_process(const fs::path& exe,
                             const std::function<util::Status(const fs::path&)>& exec) {
  // The new image would not know a tool still running (a channel listing, an
  // analysis): each is killed and reaped by its owner first, so none lives on
  // unowned or ends as the new program's zombie.
  util::kill_children(std::chrono::seconds(2));
  // A given `exec` takes the place of the real one and gets the path alone, without the arguments.
  if (exec) return exec(exe);
  return exec_program(exe, restart_args(own_args()));
}

}  // namespace update
