#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/dispatcher.h"
#include "convert/convert.h"
#include "platform/autostart.h"
#include "platform/platform.h"
#include "util/json.h"
#include "util/links.h"
#include "util/process.h"
#include "util/text.h"

namespace app {

namespace json = util::json;

namespace {

constexpr const char* kGone = "The file was moved or deleted.";
constexpr std::size_t kCopyLimit = 300;
constexpr std::size_t kClipboardLimit = 4096;
constexpr auto kQuitCheck = std::chrono::milliseconds(100);

Answer null_answer() {
  return Answer(std::string("null"));
}

Answer text_answer(std::string_view text) {
  return Answer(json::quote(text));
}

Answer reject(std::string message) {
  return Answer(util::Err(std::move(message)));
}

// Quitting joins the blocking pool, so a pool thread that waits for the
// shell must give up once the quit has begun.
bool quitting(const App& app) {
  return app.quitting();
}

// One answer handed over from a shell callback, which may run on any thread.
template <class T>
class Slot {
 public:
  void put(T value) {
    {
      std::lock_guard lock(mu_);
      value_ = std::move(value);
    }
    cv_.notify_all();
  }

  // None when the program began to quit before the answer came.
  std::optional<T> take(const App& app) {
    std::unique_lock lock(mu_);
    while (!value_) {
      if (cv_.wait_for(lock, kQuitCheck, [this] { return value_.has_value(); })) break;
      lock.unlock();
      bool stop = quitting(app);
      lock.lock();
      if (stop && !value_) return std::nullopt;
    }
    return std::move(value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

bool exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

bool is_regular(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// A folder that cannot be created is left to the opener to report.
util::Status open_made_folder(shell::Shell& shell, const std::string& dir) {
  std::error_code ec;
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  return shell.open(dir);
}

Answer from_status(const util::Status& st) {
  return st ? null_answer() : reject(st.error());
}

// Reaps a power command without holding up the command's answer. The pool
// is joined on quit, so the wait gives up then: dropping the child kills and
// reaps it.
void reap_later(App& app, util::Child child) {
  auto owned = std::make_shared<util::Child>(std::move(child));
  // Without a thread the child is reaped when `owned` goes, killed first.
  (void)app.spawn([&app, owned] {
    while (!quitting(app)) {
      auto done = owned->try_wait();
      if (!done || *done) return;
      std::this_thread::sleep_for(kQuitCheck);
    }
  });
}

const shell::FileFilter& media_filter() {
  static const shell::FileFilter f{
      "Video and audio",
      {"mp4", "mkv", "webm", "mov", "avi", "flv", "wmv", "m4v", "3gp", "ts", "mp3", "m4a", "aac",
       "wav", "flac", "ogg", "opus", "wma"}};
  return f;
}

const shell::FileFilter& all_files_filter() {
  static const shell::FileFilter f{"All files", {"*"}};
  return f;
}

// Runs the dialog and keeps the entries that are local paths, in order.
std::vector<std::string> pick_paths(App& app, shell::DialogOptions options) {
  auto slot = std::make_shared<Slot<std::vector<std::string>>>();
  app.shell().pick(std::move(options),
                   [slot](std::vector<std::string> paths) { slot->put(std::move(paths)); });
  std::vector<std::string> out;
  auto chosen = slot->take(app);
  if (!chosen) return out;
  for (const auto& p : *chosen)
    if (!p.empty() && p.front() == '/') out.push_back(util::lossy_utf8(p));
  return out;
}

shell::DialogOptions media_dialog(shell::DialogOptions::Kind kind, std::string title) {
  shell::DialogOptions d;
  d.kind = kind;
  d.title = std::move(title);
  d.filters = {media_filter(), all_files_filter()};
  return d;
}

Answer single_path(const std::vector<std::string>& paths) {
  return paths.empty() ? null_answer() : text_answer(paths.front());
}

// What a job saved: every file of a link that stood for several videos, or
// its one file (or a torrent's folder).
std::vector<std::string> results(const engine::Job& job) {
  return job.files.empty() ? std::vector{job.file} : job.files;
}

// The first of them that `there` still finds; none when all are gone.
std::optional<std::string> first_result(const engine::Job& job, bool (*there)(const std::string&)) {
  for (auto& file : results(job))
    if (there(file)) return std::move(file);
  return std::nullopt;
}

void register_opening() {
  register_command("open_file", RunMode::AtOnce, [](App& app, Args& a) -> std::optional<Answer> {
    auto st = a.state(app);
    auto id = a.text("id");
    if (a.failed()) return std::nullopt;
    auto job = st->engine->job(*id);
    if (!job) return reject("Not found");
    auto file = first_result(*job, exists);
    if (!file) return reject(kGone);
    return from_status(app.shell().open(*file));
  });

  // On the pool: the folder is made and the opener looked up on disk, which
  // must not hold up the main loop.
  register_command("open_folder", RunMode::Task, [](App& app, Args& a) -> std::optional<Answer> {
    auto st = a.state(app);
    auto id = a.optional_text("id");
    if (a.failed()) return std::nullopt;
    std::optional<engine::Job> job;
    if (*id) job = st->engine->job(**id);
    if (job) {
      // Several files of one link may lie in several folders: each folder
      // is shown once, with the first of its files selected.
      std::vector<std::string> shown;
      util::Status status;
      for (const auto& file : results(*job)) {
        if (!exists(file)) continue;
        const std::string folder = std::filesystem::path(file).parent_path().string();
        if (std::find(shown.begin(), shown.end(), folder) != shown.end()) continue;
        shown.push_back(folder);
        if (auto r = app.shell().reveal(file); !r) status = r;
      }
      if (!shown.empty()) return from_status(status);
      return from_status(open_made_folder(app.shell(), job->dir));
    }
    return from_status(open_made_folder(app.shell(), st->engine->settings().downloadDir));
  });

  register_command("play_file", RunMode::AtOnce, [](App& app, Args& a) -> std::optional<Answer> {
    auto st = a.state(app);
    auto id = a.text("id");
    if (a.failed()) return std::nullopt;
    auto job = st->engine->job(*id);
    if (!job) return reject("Not found");
    // A torrent's folder is no file the player can read.
    auto file = first_result(*job, is_regular);
    if (!file) return reject(kGone);
    auto allowed = app.shell().allow_asset(*file);
    if (!allowed) return reject(allowed.error());
    return text_answer(*file);
  });

  register_command("open_url", RunMode::AtOnce, [](App& app, Args& a) -> std::optional<Answer> {
    auto url = a.text("url");
    if (a.failed()) return std::nullopt;
    // The opener gets the parsed form, the same text that was checked.
    auto href = util::http_href(*url);
    if (!href) return reject("bad url");
    return from_status(app.shell().open(*href));
  });
}

void register_clipboard() {
  register_command("copy_text", RunMode::AtOnce, [](App& app, Args& a) -> std::optional<Answer> {
    auto text = a.text("text");
    if (a.failed()) return std::nullopt;
    if (text->size() > kCopyLimit) return reject("too long");
    return from_status(app.shell().write_clipboard(std::move(*text)));
  });

  // The shell answers clipboard reads on its UI thread; waiting for that on
  // the thread that delivered the call would never end, so this one waits
  // on the pool.
  register_command("read_clipboard", RunMode::Task, [](App& app, Args&) -> std::optional<Answer> {
    auto slot = std::make_shared<Slot<std::optional<std::string>>>();
    app.shell().read_clipboard(
        [slot](std::optional<std::string> text) { slot->put(std::move(text)); });
    auto text = slot->take(app);
    if (!text || !*text) return null_answer();
    std::string_view trimmed = util::trim(**text);
    if (trimmed.size() >= kClipboardLimit) return null_answer();
    return text_answer(util::lossy_utf8(trimmed));
  });
}

void register_system() {
  register_command("power_action", RunMode::AtOnce, [](App& app, Args& a) -> std::optional<Answer> {
    auto st = a.state(app);
    auto action = a.text("action");
    if (a.failed()) return std::nullopt;
    // Whatever happens next, the action must not fire again after a restart.
    auto s = st->engine->settings();
    s.afterDone.clear();
    st->engine->set_settings(std::move(s));
    // The machine may sleep or power off before the list's writer would have
    // written: the newest list goes to the disk now.
    st->engine->flush_jobs();

    if (*action == "close") {
      app.shell().exit(0);
      return null_answer();
    }
    if (*action != "sleep" && *action != "shutdown") return reject("Unknown action");
    auto child = *action == "sleep" ? platform::start_suspend() : platform::start_poweroff();
    if (!child) return reject(child.error());
    reap_later(app, std::move(child).value());
    return null_answer();
  });

  register_command(
      "set_autostart", RunMode::AtOnce, [](App& app, Args& a) -> std::optional<Answer> {
        auto enabled = a.boolean("enabled");
        if (a.failed()) return std::nullopt;
        const auto& exe = app.options().exe_path;
        auto r = exe.empty() ? autostart::set(*enabled) : autostart::set(*enabled, exe);
        if (!r) return reject(r.error());
        return Answer(std::string(autostart::is_enabled() ? "true" : "false"));
      });
}

void register_media() {
  register_command(
      "convert_media", RunMode::AtOnce, [](App& app, Args& a) -> std::optional<Answer> {
        auto st = a.state(app);
        auto id = a.optional_text("id");
        auto path = a.optional_text("path");
        auto preset = a.text("preset");
        auto section = a.optional_text("section");
        if (a.failed()) return std::nullopt;
        std::optional<engine::Job> job;
        if (*id) job = st->engine->job(**id);
        util::Result<std::string> added = util::Err("No file selected.");
        if (job) {
          std::optional<std::string> thumb;
          if (!job->thumbnail.empty()) thumb = job->thumbnail;
          added = st->engine->add_convert(job->file, *preset, job->duration, std::nullopt, thumb,
                                          *section);
        } else if (*path) {
          added = st->engine->add_convert(**path, *preset, 0, std::nullopt, std::nullopt, *section);
        }
        if (!added) return reject(added.error());
        return text_answer(*added);
      });

  register_command("media_info", RunMode::Task, [](App& app, Args& a) -> std::optional<Answer> {
    auto st = a.state(app);
    auto path = a.text("path");
    if (a.failed()) return std::nullopt;
    if (!is_regular(*path)) return reject(kGone);
    convert::Probe p = convert::probe(st->tools->dir(), *path, &st->engine->tool_stop());
    std::error_code ec;
    std::uintmax_t size = std::filesystem::file_size(*path, ec);
    if (ec) size = 0;
    json::Writer w;
    w.begin_object();
    w.field("path", *path);
    w.field("name", util::lossy_utf8(std::filesystem::path(*path).filename().string()));
    w.field("size", static_cast<std::uint64_t>(size));
    w.key("duration");
    if (std::isfinite(p.duration))
      w.value(p.duration);
    else
      w.null();
    w.field("video", p.video);
    w.field("audio", p.audio);
    w.field("height", p.height);
    w.end_object();
    return Answer(w.take());
  });
}

void register_pickers() {
  register_command("pick_folder", RunMode::Task, [](App& app, Args& a) -> std::optional<Answer> {
    auto st = a.state(app);
    if (a.failed()) return std::nullopt;
    shell::DialogOptions d;
    d.kind = shell::DialogOptions::Kind::Folder;
    d.title = "Choose where to save downloads";
    // The user is changing the current folder, so that is where to start.
    d.folder = st->engine->settings().downloadDir;
    return single_path(pick_paths(app, std::move(d)));
  });

  register_command("pick_media_file", RunMode::Task, [](App& app, Args&) -> std::optional<Answer> {
    return single_path(pick_paths(app, media_dialog(shell::DialogOptions::Kind::File,
                                                    "Choose a video or audio file to convert")));
  });

  register_command("pick_media_files", RunMode::Task, [](App& app, Args&) -> std::optional<Answer> {
    auto paths = pick_paths(app, media_dialog(shell::DialogOptions::Kind::Files,
                                              "Choose video or audio files to convert"));
    json::Writer w;
    w.begin_array();
    for (const auto& p : paths)
      w.value(p);
    w.end_array();
    return Answer(w.take());
  });
}

// Voice search is not offered on this build: the commands answer without
// doing any speech work, and there is no privacy pane to open.
void register_voice() {
  register_command("voice_listen", RunMode::Task, [](App&, Args& a) -> std::optional<Answer> {
    a.optional_text("lang");
    if (a.failed()) return std::nullopt;
    return reject("Voice search works on Windows only.");
  });

  register_command("voice_languages", RunMode::Task, [](App&, Args&) -> std::optional<Answer> {
    return Answer(std::string(R"({"system":"","list":[]})"));
  });

  register_command("voice_stop", RunMode::AtOnce,
                   [](App&, Args&) -> std::optional<Answer> { return null_answer(); });

  register_command("voice_settings", RunMode::AtOnce, [](App&, Args& a) -> std::optional<Answer> {
    a.text("which");
    if (a.failed()) return std::nullopt;
    return null_answer();
  });
}

}  // namespace

void register_desktop_commands() {
  register_opening();
  register_clipboard();
  register_system();
  register_media();
  register_pickers();
  register_voice();
}

}  // namespace app
