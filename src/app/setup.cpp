#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "app/app.h"
#include "browsers/extension.h"
#include "convert/convert.h"
#include "convert/run/convert_run.h"
#include "engine/run.h"
#include "platform/autostart.h"
#include "platform/browsers.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "update/updater.h"
#include "util/blocking_pool.h"
#include "util/process.h"

namespace app {

namespace {

void launch_at_login(settings::Settings& s, const fs::path& settings_path, const fs::path& exe) {
  auto set_on = [&] {
    auto r = exe.empty() ? autostart::set(true) : autostart::set(true, exe);
    (void)r;  // a login item that cannot be written does not stop the start
  };
  // An entry that exists, on or switched off, means launch at login was set
  // up before: a settings file that was lost or damaged must not switch it
  // back on.
  std::error_code ec;
  const auto entry = autostart::entry_path();
  const bool had_entry = entry && fs::exists(fs::symlink_status(*entry, ec));
  if (!s.autostartInitialized) {
    s.autostartInitialized = true;
    if (had_entry) {
      auto r = exe.empty() ? autostart::refresh() : autostart::refresh(exe);
      (void)r;
    } else {
      set_on();
    }
    auto r = settings::Settings::save(s, settings_path);
    (void)r;
  } else {
    // Rewrites an existing entry for the executable running now; an entry
    // switched off in the desktop's settings stays off.
    auto r = exe.empty() ? autostart::refresh() : autostart::refresh(exe);
    (void)r;
  }
}

}  // namespace

void probe_encoder_later(App& app, std::chrono::milliseconds delay) {
  auto st = app.state();
  if (!st || app.quitting()) return;
  std::shared_ptr<engine::Engine> engine = st->engine;
  // The pool is joined before the application goes, so `app` outlives the
  // task. Without a thread the first conversion tests instead.
  (void)app.spawn([&app, engine, delay] {
    const auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until) {
      if (app.quitting()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    (void)convert::gpu_encoder(engine->tools_dir(), &engine->tool_stop());
  });
}

util::Status setup_app(App& app, const std::vector<std::string>& args) {
  const AppOptions& opt = app.options();

  fs::path data_dir = opt.data_dir;
  if (data_dir.empty()) {
    auto d = platform::data_dir();
    if (!d) return util::Err(d.error());
    data_dir = *d;
  }
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return util::Err(fmt::format("cannot create {}: {}", data_dir.string(), ec.message()));

  // Tools an earlier run left on this folder's files (it was killed, or its
  // display went) end before any job resumes on those files.
  util::set_tool_owner(data_dir.string());
  (void)util::end_leftover_tools();

  fs::path tools_dir = data_dir / "bin";
  fs::path default_downloads = opt.downloads_dir ? *opt.downloads_dir / "ZORV Video Downloader"
                                                 : platform::default_download_dir(data_dir);
  fs::path settings_path = data_dir / "settings.json";

  settings::Settings s = settings::Settings::load(settings_path, default_downloads);
  launch_at_login(s, settings_path, opt.exe_path);

  std::string user_agent = fmt::format("ZORV-Video-Downloader/{}", opt.version);
  // A long list takes a while to read and check: the window's thread goes on
  // to serve the page meanwhile, and whatever needs the list waits for it.
  auto engine =
      engine::Engine::create_unread(app.shell_ptr(), tools_dir, data_dir, s, settings_path);
  // The page's first paint goes first where the two would share a processor.
  if (!app.spawn([engine] {
        util::BlockingPool::lower_this_tasks_priority();
        engine->load_jobs();
      }))
    engine->load_jobs();
  std::weak_ptr<App> weak = app.weak_from_this();
  engine->set_show_main([weak] {
    if (auto a = weak.lock()) show_main(*a);
  });
  engine->set_runner(convert_run::with_conversions(engine::run_job));
  auto tools = std::make_shared<tools::Tools>(tools_dir, user_agent, opt.tools_config);
  auto seen = browsers::Seen::load(data_dir / "extensions.json");
  // Bound now so that the state carries the port; served once the state,
  // and with it the hand-over queue, is registered.
  std::shared_ptr<bridge::Bridge> bridge =
      bridge::Bridge::bind(opt.bridge_ports, opt.bridge_limits);
  browsers::install_extension(
      opt.resource_dir.empty() ? platform::resource_dir() : std::optional(opt.resource_dir),
      data_dir);
  auto follows = follow::Follows::load(data_dir);
  follows->start(engine, app.shell_ptr());

  auto st = std::make_shared<AppState>();
  st->data_dir = data_dir;
  st->engine = engine;
  st->tools = tools;
  st->seen = seen;
  st->bridge = bridge;
  if (bridge) st->bridge_port = bridge->port();
  st->follows = follows;
  st->tools_refresh = std::make_shared<tools::ToolsRefresh>(app.shell_ptr(), tools);
  app.register_state(st);
  if (bridge) {
    bridge->start(bridge::Context{app.shell_ptr(), engine, seen,
                                  [weak](util::json::Value item) {
                                    if (auto a = weak.lock()) external_add(*a, std::move(item));
                                  },
                                  opt.version});
  }

  // Resuming a long list takes a save of it: the window does not wait.
  if (!app.spawn([engine] { engine::resume_after_update(*engine); }) && !app.quitting())
    engine::resume_after_update(*engine);
  update::remove_staged_leftovers(opt.exe_path);
  st->auto_update = make_auto_update(app);
  st->auto_update->start();

  if (opt.build_tray) {
    auto r = opt.build_tray(tray_items(), [weak](const std::string& id) {
      if (auto a = weak.lock()) on_menu_event(*a, id);
    });
    if (!r) return r;
  }

  if (std::find(args.begin(), args.end(), "--minimized") == args.end()) show_main(app);
  handle_open_args(app, args);
  engine->start_timer();
  // Moves the encoder test off the first conversion's path.
  if (tools->ready()) probe_encoder_later(app, std::chrono::seconds(3));
  st->tools_refresh->start();
  return {};
}

}  // namespace app
