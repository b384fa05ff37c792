#include <curl/curl.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/dispatcher.h"
#include "app/tray_icon.h"
#include "build_config.h"
#include "platform/platform.h"
#include "shell/config.h"
#include "shell/gtk/gtk_shell.h"
#include "util/process.h"

namespace {

struct ContextJob {
  util::Result<shell::AppConfig> config = util::Err("not built");
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->config = shell::app_config();
  return nullptr;
}

// The compiled-in context is built on a thread with a large stack, as the
// page table and policy building may recurse deeply.
shell::AppConfig context_or_exit() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(err));
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.config) {
    std::fprintf(stderr, "the generated context failed during creation: %s\n",
                 job.config.error().c_str());
    std::exit(101);
  }
  return std::move(job.config).value();
}

// Lets a WebDriver test answer the next file dialog and choose from the
// menu-bar icon's menu, as no one is there to click them. The shell itself refuses unless it runs
// under automation; the check here keeps the command inert in a normal start as well.
void register_automation_commands(const std::shared_ptr<shell::GtkShell>& gtk) {
  std::weak_ptr<shell::GtkShell> weak = gtk;
  app::register_command("automation_answer_dialog", app::RunMode::AtOnce,
                        [weak](app::App&, app::Args& a) -> std::optional<app::Answer> {
                          auto sh = weak.lock();
                          if (!sh || !sh->automation())
                            return app::Answer(util::Err("Only available under automation"));
                          std::optional<std::vector<std::string>> answer;
                          const util::json::Value* paths = a.value("paths");
                          if (!paths) return std::nullopt;
                          if (paths->is_array()) {
                            answer.emplace();
                            for (const auto& p : *paths) {
                              if (!p.is_string()) {
                                a.invalid("paths", "expected an array of texts or null");
                                return std::nullopt;
                              }
                              answer->push_back(p.get<std::string>());
                            }
                          } else if (!paths->is_null()) {
                            a.invalid("paths", "expected an array of texts or null");
                            return std::nullopt;
                          }
                          auto st = sh->automation_answer_next_dialog(std::move(answer));
                          if (!st) return app::Answer(util::Err(st.error()));
                          return app::Answer(std::string("null"));
                        });
  // Chooses an item of the menu-bar icon's menu, as a click on it would.
  app::register_command("automation_choose_menu", app::RunMode::AtOnce,
                        [weak](app::App&, app::Args& a) -> std::optional<app::Answer> {
                          auto sh = weak.lock();
                          if (!sh || !sh->automation())
                            return app::Answer(util::Err("Only available under automation"));
                          auto id = a.text("id");
                          if (a.failed()) return std::nullopt;
                          auto st = sh->automation_choose_menu(*id);
                          if (!st) return app::Answer(util::Err(st.error()));
                          return app::Answer(std::string("null"));
                        });
}

// Starts this program afresh with a second launch's arguments (its first
// is the program's name).
void relaunch(const std::vector<std::string>& args) {
  auto exe = platform::executable_path();
  if (!exe) return;
  util::Command cmd(exe->string());
  cmd.outlive_program();
  for (std::size_t i = 1; i < args.size(); ++i)
    cmd.arg(args[i]);
  auto started = cmd.start();
  if (started) started->disown();
}

}  // namespace

int main(int argc, char** argv) {
  // An update proves with this that its build starts here and is the
  // version it was offered as, before it replaces the installed one.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s %s\n", build::kProductName, build::kVersion);
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  shell::GtkShellOptions shell_options;
  shell_options.config = context_or_exit();
  shell_options.app_id = build::kAppId;
  // Local storage and the web cache live with the program's own data, so a
  // page setting survives restarts and leaves with the data folder.
  auto data_dir = platform::data_dir();
  if (data_dir) {
    shell_options.web_data_dir = *data_dir / "webview";
    shell_options.web_cache_dir = *data_dir / "webview-cache";
  }

  app::AppOptions options;
  options.version = shell_options.config.version;
  auto gtk = std::make_shared<shell::GtkShell>(std::move(shell_options));
  options.build_tray = [gtk, data_dir](std::vector<app::TrayItem> items,
                                       std::function<void(const std::string&)> chosen) {
    shell::TrayOptions tray;
    tray.tooltip = build::kProductName;
    tray.icon_name = app::kTrayIconName;
    // The icon goes into the user's own icon folder ($XDG_DATA_HOME/icons),
    // which the theme lookup already searches: a private theme path
    // (app_indicator_set_icon_theme_path) made the indicator's no-tray
    // fallback crash now and then.
    // Without its file the tray still works (the panel shows a stand-in);
    // only building the tray itself is fatal.
    if (data_dir) {
      auto theme = app::install_tray_icon(data_dir->parent_path());
      if (!theme) std::fprintf(stderr, "tray icon: %s\n", theme.error().c_str());
    }
    for (auto& item : items)
      tray.items.push_back({item.id, item.text});
    return gtk->set_tray(std::move(tray), std::move(chosen));
  };
  auto application = std::make_shared<app::App>(gtk, std::move(options));
  std::weak_ptr<app::App> weak = application;
  register_automation_commands(gtk);

  gtk->on_command([weak](const std::string& name, const std::string& args, shell::Reply reply) {
    auto a = weak.lock();
    if (!a) return false;
    return app::invoke_handler(*a, name, args, [reply](bool ok, std::string text) {
      if (ok)
        reply.resolve(std::move(text));
      else
        reply.reject(std::move(text));
    });
  });
  gtk->on_setup([weak](const std::vector<std::string>& args) -> util::Status {
    auto a = weak.lock();
    if (!a) return util::Err("the application is gone");
    return app::setup_app(*a, args);
  });
  gtk->on_second_launch([weak](const std::vector<std::string>& args) {
    auto a = weak.lock();
    if (!a) return;
    if (a->quitting()) {
      // This instance is going away and has let go of its name: the launch
      // and its links go to an instance of their own.
      relaunch(args);
      return;
    }
    app::show_main(*a);
    app::handle_open_args(*a, args);
  });
  gtk->on_reopen([weak] {
    if (auto a = weak.lock()) app::show_main(*a);
  });
  gtk->on_close_requested([weak] {
    if (auto a = weak.lock()) app::on_close_requested(*a);
  });
  gtk->on_exit([weak] {
    if (auto a = weak.lock()) a->begin_quit();
  });
  // Logout or a lost X server: the loop cannot run any more, but the jobs
  // are still saved as paused and every tool ends, as with any quit.
  gtk->on_display_lost([weak] {
    if (auto a = weak.lock()) {
      a->begin_quit();
      // The list's writer saves in the background, and the process ends
      // when this returns.
      if (auto st = a->state(); st && st->engine) st->engine->flush_jobs();
    }
    util::end_children();
  });

  int code = gtk->run(argc, argv);
  application->shutdown();
  // Runs whose threads the exit does not wait for may be between a start and
  // their own kill: no child starts from here on, and every one still
  // running goes with its group.
  util::end_children();
  std::fflush(nullptr);
  // Detached threads may still hold the engine; static destructors must not
  // race them.
  _exit(code);
}
