#include <fmt/format.h>

#include "app/dispatcher.h"
#include "update/auto_update.h"
#include "update/updater.h"
#include "util/json.h"

namespace app {

namespace json = util::json;

namespace {

constexpr const char* kLatest = "You already have the latest version.";

update::Config updater_config(const App& app) {
  const AppOptions& opt = app.options();
  update::Config c;
  c.update_server = opt.tools_config.update_server;
  c.ca_file = opt.tools_config.ca_file;
  c.pubkey = opt.updater_pubkey;
  c.version = opt.version;
  c.user_agent = fmt::format("ZORV-Video-Downloader/{}", opt.version);
  c.exe = opt.exe_path;
  return c;
}

// The running program as an installation sees it. Holds the application
// weakly: the loop lives in the state that the application owns.
update::Host update_host(App& app) {
  std::weak_ptr<App> weak = app.weak_from_this();
  update::Host host;
  host.emit = [weak](std::string_view event, std::string payload) {
    if (auto a = weak.lock()) a->shell().emit(event, std::move(payload));
  };
  // An after-done countdown counts as work: a restart in its middle would
  // end it, and the user's sleep or shut-down would never come.
  host.busy = [weak] {
    auto a = weak.lock();
    auto st = a ? a->state() : nullptr;
    return st && (st->engine->busy() || st->engine->after_done_pending());
  };
  host.prepare = [weak] {
    auto a = weak.lock();
    if (auto st = a ? a->state() : nullptr) engine::prepare_for_update(*st->engine);
  };
  host.restart = [weak](const fs::path& exe) -> util::Status {
    auto a = weak.lock();
    if (!a) return util::Err("The program is closing.");
    // The engine's shutdown in `prepare` has ended the jobs and every tool
    // run; the tools manager stays up, so a failed restart leaves
    // installs and update checks working.
    return update::restart_process(exe, a->options().restart);
  };
  host.resume = [weak] {
    auto a = weak.lock();
    if (!a || a->quitting()) return;
    if (auto st = a->state()) st->engine->reopen();
  };
  return host;
}

std::optional<Answer> check_app_update(App& app, Args& a) {
  auto st = a.state(app);
  if (a.failed()) return std::nullopt;
  update::Config config = updater_config(app);
  config.stop = &st->tools->stop_token();
  auto updater = update::Updater::create(std::move(config));
  if (!updater) return Answer(util::Err(updater.error()));
  auto offer = updater->check();
  if (!offer) return Answer(util::Err(offer.error()));
  if (!*offer) return Answer(std::string("null"));
  json::Writer w;
  w.begin_object();
  w.key("notes");
  if ((*offer)->notes)
    w.value(*(*offer)->notes);
  else
    w.null();
  w.field("version", (*offer)->version);
  w.end_object();
  return Answer(w.take());
}

std::optional<Answer> install_app_update(App& app, Args& a) {
  auto st = a.state(app);
  if (a.failed()) return std::nullopt;
  update::Config config = updater_config(app);
  config.stop = &st->tools->stop_token();
  auto updater = update::Updater::create(std::move(config));
  if (!updater) return Answer(util::Err(updater.error()));
  auto offer = updater->check();
  if (!offer) return Answer(util::Err(offer.error()));
  if (!*offer) return Answer(util::Err(kLatest));
  // A build that could not be put in place is not downloaded.
  if (auto where = updater->install_location(); !where) return Answer(util::Err(where.error()));

  std::uint64_t received = 0;
  shell::Shell& events = app.shell();
  auto build =
      updater->download(**offer, [&](std::uint64_t piece, std::optional<std::uint64_t> total) {
        received += piece;
        json::Writer w;
        w.begin_object();
        w.field("received", received);
        w.key("total");
        if (total)
          w.value(*total);
        else
          w.null();
        w.end_object();
        events.emit("update-progress", w.take());
      });
  if (!build) return Answer(util::Err(build.error()));

  auto done = update::install_and_restart(*updater, *build, update_host(app));
  if (!done) return Answer(util::Err(done.error()));
  // Only a stand-in restart (or a quit under way) comes back.
  return Answer(std::string("null"));
}

}  // namespace

std::shared_ptr<update::AutoUpdate> make_auto_update(App& app) {
  std::weak_ptr<App> weak = app.weak_from_this();
  auto config = [weak] {
    auto a = weak.lock();
    return a ? updater_config(*a) : update::Config{};
  };
  auto clock = app.options().update_clock ? app.options().update_clock : util::system_loop_clock();
  return std::make_shared<update::AutoUpdate>(std::move(config), update_host(app),
                                              std::move(clock));
}

void register_update_commands() {
  register_command("check_app_update", RunMode::Task, check_app_update);
  register_command("install_app_update", RunMode::Task, install_app_update);
}

}  // namespace app
