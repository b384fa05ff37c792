// Runs the GTK shell with test commands so the real-window tests can drive
// the bridge, events, the player's listener and the shell's services.
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// g++ ships the sanitizer runtime but not its interface headers.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "build_config.h"
#include "shell/gtk/gtk_shell.h"
#include "util/json.h"

namespace shell {
// The host's own page (page/), compiled in by the build.
const AssetTable& host_page_assets();
}  // namespace shell

namespace {

struct Options {
  std::string app_id = std::string(build::kAppId) + ".testhost";
  std::string data_dir;
  std::string record;
  std::vector<std::string> frame_sources;
};

// Returns the text after "name=", or an empty string when the argument has another form.
// "--record=/tmp/r" asked for "--record" gives "/tmp/r". "--record=" gives the same empty result
// as no match, so an empty value leaves the default in place.
std::string arg_value(const std::string& arg, const std::string& name) {
  return arg.rfind(name + "=", 0) == 0 ? arg.substr(name.size() + 1) : std::string();
}

// The stream is a temporary, so the line is flushed and the file closed before the call returns,
// and a reader can see it while the host still runs. Without --record nothing is written.
void record(const Options& o, const std::string& line) {
  if (o.record.empty()) return;
  std::ofstream(o.record, std::ios::app) << line << "\n";
}

// Bytes the process holds allocated right now. The sanitizer's allocator
// replaces glibc's, so under it glibc's counters stay empty.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  // Large blocks that malloc gets by mmap are counted in hblkhd and not in uordblks, so the two
  // are added.
  return m.uordblks + m.hblkhd;
#endif
}

// A missing key and arguments that are not an object both give an empty string, so handlers cannot
// tell "missing" from "empty".
std::string text_field(const util::json::Value& v, const char* key) {
  std::string out;
  if (v.is_object() && v.contains(key)) util::json::read(v[key], out);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (auto v = arg_value(a, "--app-id"); !v.empty()) o.app_id = v;
    if (auto v = arg_value(a, "--data-dir"); !v.empty()) o.data_dir = v;
    if (auto v = arg_value(a, "--record"); !v.empty()) o.record = v;
    if (auto v = arg_value(a, "--frame-source"); !v.empty()) o.frame_sources.push_back(v);
  }
  auto config = shell::app_config();
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().c_str());
    return 101;
  }
  // Appended, so the sources already in the configuration stay in force.
  for (const auto& f : o.frame_sources)
    config->frame_sources.push_back(f);
  // Worked out after the loop because the default folder ends in the app id, and --app-id may come
  // anywhere among the arguments.
  if (o.data_dir.empty()) o.data_dir = std::string(g_get_user_data_dir()) + "/" + o.app_id;

  shell::GtkShellOptions so;
  so.config = config.value();
  so.app_id = o.app_id;
  so.web_data_dir = o.data_dir + "/webkit";
  so.web_cache_dir = o.data_dir + "/webkit-cache";
  so.assets = &shell::host_page_assets();
  shell::GtkShell sh(std::move(so));

  // Burst threads call into sh, so they are kept here and joined after run() returns, while sh
  // still exists. Destroying a std::thread that is still joinable would end the process.
  std::mutex workers_mu;
  std::vector<std::thread> workers;

  // Returns true for a known name, even when the reply is a rejection, and false for an unknown
  // one, which gets no reply here. Handlers that finish later keep their own copy of the reply.
  sh.on_command([&](const std::string& name, const std::string& args_json, shell::Reply reply) {
    auto parsed = util::json::parse(args_json);
    // Arguments that do not parse become an empty object, so the fields read below come out empty.
    // "echo" still returns the raw text.
    util::json::Value args = parsed ? parsed.value() : util::json::Value::object();
    if (name == "ping") {
      reply.resolve(R"({"pong":true})");
    } else if (name == "echo") {
      reply.resolve(args_json);
    } else if (name == "fail") {
      reply.reject(text_field(args, "message"));
    } else if (name == "burst") {
      std::string event = text_field(args, "name");
      std::uint32_t count = 0;
      if (args.contains("count")) util::json::read(args["count"], count);
      // Filler that makes each payload as large as a real job record.
      std::string pad = text_field(args, "pad");
      // The end of the payload is the same for each event, so it is built once. With pad "ab" the
      // first payload is {"i":0,"pad":"ab"}; without a pad it is {"i":0}.
      std::string tail = pad.empty() ? "}" : ",\"pad\":" + util::json::quote(pad) + "}";
      // From a worker thread, as the engine would.
      std::lock_guard lock(workers_mu);
      // The handler's locals may be gone before the thread reads them, so they are captured by
      // value. Only sh is captured by reference.
      workers.emplace_back([&sh, event, count, tail, reply] {
        for (std::uint32_t i = 0; i < count; ++i)
          sh.emit(event, R"({"i":)" + std::to_string(i) + tail);
        // Resolved after the loop, so the reply tells the page that emit() has been called for all
        // of the events.
        reply.resolve("null");
      });
    } else if (name == "heap") {
      reply.resolve(std::to_string(heap_in_use()));
    } else if (name == "emit") {
      sh.emit(text_field(args, "name"),
              util::json::write(args.value("payload", util::json::Value())));
      reply.resolve("null");
    } else if (name == "reveal") {
      auto st = sh.reveal(text_field(args, "path"));
      st ? reply.resolve("null") : reply.reject(st.error());
    } else if (name == "allow_asset") {
      auto st = sh.allow_asset(text_field(args, "path"));
      st ? reply.resolve("null") : reply.reject(st.error());
    } else if (name == "test_menu") {
      auto st = sh.automation_choose_menu(text_field(args, "id"));
      st ? reply.resolve("null") : reply.reject(st.error());
    } else if (name == "test_close") {
      auto st = sh.automation_close_window();
      st ? reply.resolve("null") : reply.reject(st.error());
    } else if (name == "test_dialog") {
      // No "paths" array leaves the answer unset, while "paths":[] gives a set but empty list. The
      // two stay distinct in the call below.
      std::optional<std::vector<std::string>> answer;
      if (args.contains("paths") && args["paths"].is_array())
        answer = args["paths"].get<std::vector<std::string>>();
      auto st = sh.automation_answer_next_dialog(answer);
      st ? reply.resolve("null") : reply.reject(st.error());
    } else if (name == "pick") {
      shell::DialogOptions d;
      d.kind = shell::DialogOptions::Kind::Files;
      d.title = "Pick";
      sh.pick(d, [reply](std::vector<std::string> paths) {
        reply.resolve(util::json::write(util::json::Value(paths)));
      });
    } else if (name == "clipboard_write") {
      auto st = sh.write_clipboard(text_field(args, "text"));
      st ? reply.resolve("null") : reply.reject(st.error());
    } else if (name == "clipboard_read") {
      sh.read_clipboard([reply](std::optional<std::string> text) {
        reply.resolve(text ? util::json::quote(*text) : "null");
      });
    } else if (name == "notify") {
      sh.notify(text_field(args, "title"), text_field(args, "body"));
      reply.resolve("null");
    } else if (name == "focused") {
      auto f = sh.window_focused();
      // Three outcomes: true, false, or null when the shell has no answer.
      reply.resolve(f ? (*f ? "true" : "false") : "null");
    } else if (name == "quit") {
      reply.resolve("null");
      sh.exit(0);
    } else {
      return false;
    }
    return true;
  });

  // A tray failure is returned at once, before a window is shown or "ready" is recorded.
  sh.on_setup([&](const std::vector<std::string>& args) -> util::Status {
    auto st = sh.set_tray({"folder-download-symbolic",
                           "",
                           build::kProductName,
                           {{"open", "Open ZORV Video Downloader"},
                            {"pause_all", "Pause all downloads"},
                            {"resume_all", "Resume all downloads"},
                            {"", ""},
                            {"quit", "Quit"}}},
                          [&](const std::string& id) {
                            // Sent for each chosen id, "open" and "quit" included, before the host
                            // acts on it.
                            sh.emit("menu", util::json::quote(id));
                            if (id == "open") {
                              sh.show_window();
                              sh.focus_window();
                            }
                            if (id == "quit") sh.exit(0);
                          });
    if (!st) return st;
    bool minimized = false;
    for (const auto& a : args)
      minimized = minimized || a == "--minimized";
    if (!minimized) {
      sh.show_window();
      sh.focus_window();
    }
    // Comes last, so this line means that the tray is set and, unless --minimized was given, the
    // window has been asked to show.
    record(o, "ready");
    return {};
  });

  sh.on_second_launch([&](const std::vector<std::string>& args) {
    std::string joined;
    // The first argument is left out of the record: {"host", "a", "b"} is recorded as
    // "second-launch a b". The event below carries the whole list.
    for (std::size_t i = 1; i < args.size(); ++i)
      joined += (i > 1 ? " " : "") + args[i];
    record(o, "second-launch " + joined);
    sh.emit("second-launch", util::json::write(util::json::Value(args)));
    sh.show_window();
    sh.focus_window();
  });

  sh.on_close_requested([&] {
    // Only hides the window; the "quit" command and the tray's "quit" entry are what call exit().
    sh.hide_window();
    sh.emit("close-requested", "null");
  });

  sh.on_exit([&] { record(o, "exit"); });

  int code = sh.run(argc, argv);
  std::vector<std::thread> to_join;
  {
    // The list is taken under the lock but joined without it, so the lock is not held while a
    // burst finishes.
    std::lock_guard lock(workers_mu);
    to_join.swap(workers);
  }
  for (auto& t : to_join)
    t.join();
  return code;
}
