// Start-up to first paint and memory of the shell against a bare WebKitGTK
// window that loads the same page with no program logic.
//
//   bench_shell                 alternates both, prints medians (needs a display)
//   bench_shell bare | shell    one run; prints "painted" at the first paint
//                               (bare also runs under WebKitWebDriver, which
//                               bench_list's start modes use as their baseline)
//
// Run it the way the window tests run:
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" bench_shell
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/assets.h"
#include "shell/gtk/gtk_shell.h"

// Started without a mode, main runs its own executable again, once per sample, as a child in
// "bare" or "shell" mode. The child attaches a PaintProbe to its web view and prints one line at
// the first paint. That line on the child's standard output is all that measure waits for. It then
// reads the memory of the child's process tree from /proc and ends the child with SIGTERM before
// the next one starts. The two modes differ in how they build the window but share the probe, so
// their times mean the same thing.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The first draw of the web view after the page committed counts as its
// first paint.
struct PaintProbe {
  // Set at commit, so draws of the still empty view before it are not taken for the page.
  bool committed = false;
  bool painted = false;
};

// Both handlers keep the bare pointer, so the probe must outlive signal delivery; the callers hold
// it on their stack for as long as the main loop runs.
void watch_paint(WebKitWebView* view, PaintProbe* probe) {
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                     if (e == WEBKIT_LOAD_COMMITTED) static_cast<PaintProbe*>(p)->committed = true;
                   }),
                   probe);
  // Connected after the default handler, so the line is printed once the view has drawn itself,
  // not when it is about to.
  g_signal_connect_after(view, "draw",
                         G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer p) -> gboolean {
                           auto* probe = static_cast<PaintProbe*>(p);
                           if (probe->committed && !probe->painted) {
                             probe->painted = true;
                             std::printf("painted\n");
                             // Standard output is a pipe under measure and therefore fully
                             // buffered; without the flush the line would sit in the buffer and
                             // the parent would go on waiting.
                             std::fflush(stdout);
                           }
                           // FALSE lets the draw emission carry on, so the probe does not alter
                           // what is shown.
                           return FALSE;
                         }),
                         probe);
}

// Searches depth first and returns the first web view, or null when the subtree has none.
WebKitWebView* find_view(GtkWidget* w) {
  if (WEBKIT_IS_WEB_VIEW(w)) return WEBKIT_WEB_VIEW(w);
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* it = kids; it && !found; it = it->next)
    found = find_view(GTK_WIDGET(it->data));
  // Frees only the list nodes; the widgets still belong to their container.
  g_list_free(kids);
  return found;
}

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  auto hit =
      shell::resolve_asset(shell::embedded_assets(), webkit_uri_scheme_request_get_path(request));
  if (!hit) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  // The stream reads the asset's bytes in place and has no function to free them, so they must
  // stay valid until WebKit has read the response.
  GInputStream* s = g_memory_input_stream_new_from_data(
      hit->asset->bytes.data(), static_cast<gssize>(hit->asset->bytes.size()), nullptr);
  std::string type(hit->content_type);
  webkit_uri_scheme_request_finish(request, s, static_cast<gint64>(hit->asset->bytes.size()),
                                   type.c_str());
  g_object_unref(s);
}

// The page needs the bridge's global to run its script; the bare window gives
// it a stand-in with no native side, so both windows show the same page.
constexpr const char* kStandIn =
    "window.__KQZ__ = Object.freeze({invoke: () => Promise.reject('no native side'),"
    " listen: () => Promise.resolve(() => {}), convertFileSrc: (p) => p});";

// Under WebKitWebDriver (started with "--automation") the driver's session
// drives this one view, so the list benchmark can time the bare window the way
// it times the program.
WebKitWebView* bare_view = nullptr;

void bare_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "bare");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The handler reads bare_view when the signal arrives, so run_bare has to set it before the main
  // loop starts.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer) { return bare_view; }),
                   nullptr);
}

int run_bare(int argc, char** argv, const std::string& data) {
  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;
  gtk_init(&argc, &argv);
  WebKitWebsiteDataManager* dm =
      webkit_website_data_manager_new("base-data-directory", (data + "/webkit").c_str(),
                                      "base-cache-directory", (data + "/cache").c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(dm);
  // The scheme must be registered before the load below, since the page address uses it.
  webkit_web_context_register_uri_scheme(ctx, "kqz", serve_page, nullptr, nullptr);
  if (automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(bare_automation), nullptr);
  }
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Injected at document start, because the page's own scripts look for the global as soon as they
  // run.
  WebKitUserScript* script =
      webkit_user_script_new(kStandIn, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1140, 760);
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager",
                                   ucm, "is-controlled-by-automation", automation, nullptr));
  bare_view = view;
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  PaintProbe probe;
  watch_paint(view, &probe);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  webkit_web_view_load_uri(view, "kqz://app/index.html");
  // GLib calls this from the main loop rather than inside the signal handler, which is why it may
  // call GTK. Leaving the loop lets the process return from main normally.
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  return 0;
}

int run_shell(int argc, char** argv, const std::string& data) {
  auto config = shell::app_config();
  if (!config) return 101;
  shell::GtkShellOptions o;
  o.config = config.value();
  // The process id gives each run an application id of its own: process 4242 uses
  // app.zorv.kqz.bench4242.
  o.app_id = "app.zorv.kqz.bench" + std::to_string(::getpid());
  o.web_data_dir = data + "/webkit";
  o.web_cache_dir = data + "/cache";
  shell::GtkShell sh(std::move(o));
  PaintProbe probe;
  // Only "ping" is answered; false tells the shell that the command was not handled here.
  sh.on_command([](const std::string& name, const std::string&, shell::Reply reply) {
    if (name != "ping") return false;
    reply.resolve(R"({"pong":true})");
    return true;
  });
  // The probe is attached before show_window, so the first draw cannot come before its handlers.
  // The lambda refers to sh and probe on this stack frame, which lasts until run returns.
  sh.on_setup([&](const std::vector<std::string>&) -> util::Status {
    GList* tops = gtk_window_list_toplevels();
    for (GList* it = tops; it; it = it->next)
      if (auto* view = find_view(GTK_WIDGET(it->data))) watch_paint(view, &probe);
    g_list_free(tops);
    sh.show_window();
    sh.focus_window();
    return {};
  });
  return sh.run(argc, argv);
}

// Resident and proportional memory of a process and all its descendants (the
// web, network and GPU processes), in KiB.
struct Memory {
  // Pages shared between processes count in full for each of them, so the sum over a tree exceeds
  // the memory really used.
  long rss = 0;
  // Each shared page is divided among the processes that map it, so the sum does not count it
  // twice.
  long pss = 0;
};

// Maps each process id to its parent's, from one pass over /proc. A process that ends during the
// pass yields an empty line and is left out.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    std::getline(in, line);
    // The name in parentheses may itself hold spaces or ')', so parsing starts after the last one.
    // For "812 (Web (x)) S 640", the text from close + 2 is "S 640", which gives parent 640.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    out[std::stoi(name)] = ppid;
  }
  return out;
}

// Matches the key only at the start of a line, and its colon keeps "Pss:" from matching
// "Pss_Anon:". For "VmRSS:   51200 kB", atol skips the blanks and stops at the unit, giving 51200.
// A missing file or key gives 0.
long field_kib(const fs::path& file, const char* key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return 0;
}

Memory tree_memory(pid_t root) {
  auto pp = parents();
  std::vector<pid_t> tree = {root};
  // The list grows while it is walked, so children of children are found too: with 101 under 100
  // and 102 under 101, root 100 gives 100, 101, 102. Indexing is needed because push_back may move
  // the elements.
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (auto [pid, ppid] : pp)
      if (ppid == tree[i]) tree.push_back(pid);
  Memory m;
  for (pid_t p : tree) {
    fs::path dir = "/proc/" + std::to_string(p);
    m.rss += field_kib(dir / "status", "VmRSS:");
    m.pss += field_kib(dir / "smaps_rollup", "Pss:");
  }
  return m;
}

struct Sample {
  double paint_ms = 0;
  Memory memory;
};

Sample measure(const std::string& self, const std::string& mode, const std::string& data) {
  int out[2];
  if (pipe(out) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // The child has no use for the read end; only the parent reads.
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> args = {self, mode, "--data=" + data};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until the spawn is done.
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Taken before the spawn, so process creation and library loading count towards the paint time.
  auto t0 = std::chrono::steady_clock::now();
  if (posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's own write end open, read could never report end of file if the child ended
  // without painting.
  close(out[1]);
  Sample s;
  std::string got;
  char buf[256];
  // One read may return only part of the line, such as "pai" and then "nted", so the search covers
  // all text so far.
  while (got.find("painted") == std::string::npos) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  s.paint_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // Memory once the start has settled.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // Must come before the SIGTERM, while the child and its helper processes still exist.
  s.memory = tree_memory(pid);
  kill(pid, SIGTERM);
  int status = 0;
  // Waits for the child to exit and reaps it, so it does not run on into the next measurement.
  waitpid(pid, &status, 0);
  close(out[0]);
  return s;
}

// Takes a copy because it sorts. Eleven values give index 5, the sixth smallest; an even count
// gives the upper of the two middle values, so 1, 2, 3, 4 gives 3. An empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string data =
      (fs::temp_directory_path() / ("kqz-bench-" + std::to_string(::getpid()))).string();
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--data=", 7) == 0) data = argv[i] + 7;
  // The mode is recognised only as the first argument, which is where measure puts it.
  if (argc > 1 && std::string(argv[1]) == "bare") return run_bare(argc, argv, data);
  if (argc > 1 && std::string(argv[1]) == "shell") return run_shell(argc, argv, data);

  const int runs = 11;
  std::map<std::string, std::vector<Sample>> samples;
  // Resolved here to a real path, so the spawn depends neither on argv[0] nor on the working
  // directory.
  std::string self = fs::canonical("/proc/self/exe").string();
  // A warm-up of each, so neither pays the first disk reads alone.
  for (const char* mode : {"bare", "shell"})
    measure(self, mode, data + "-warm-" + mode);
  // Alternating which goes first, so neither always follows the other.
  for (int r = 0; r < runs; ++r) {
    const char* order[2] = {"bare", "shell"};
    // Even rounds run bare first, odd rounds shell first.
    if (r % 2) std::swap(order[0], order[1]);
    // Each run gets a data folder of its own, such as the one ending in "-bare3", so no round
    // starts with the web cache of an earlier one.
    for (const char* mode : order)
      samples[mode].push_back(measure(self, mode, data + "-" + mode + std::to_string(r)));
  }
  std::printf("%-6s %14s %12s %12s\n", "", "first paint ms", "RSS MiB", "PSS MiB");
  std::map<std::string, std::vector<double>> med;
  for (const char* mode : {"bare", "shell"}) {
    std::vector<double> paint, rss, pss;
    for (const auto& s : samples[mode]) {
      paint.push_back(s.paint_ms);
      rss.push_back(s.memory.rss / 1024.0);
      pss.push_back(s.memory.pss / 1024.0);
    }
    // The order is paint, RSS, PSS; the row and the ratios below index it by position.
    med[mode] = {median(paint), median(rss), median(pss)};
    std::printf("%-6s %14.0f %12.1f %12.1f\n", mode, med[mode][0], med[mode][1], med[mode][2]);
  }
  // Shell over bare: 1.20 means the shell needs a fifth more than the bare window.
  std::printf("ratio  %14.2f %12.2f %12.2f\n", med["shell"][0] / med["bare"][0],
              med["shell"][1] / med["bare"][1], med["shell"][2] / med["bare"][2]);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path(), ec))
    if (e.path().filename().string().rfind("kqz-bench-" + std::to_string(::getpid()), 0) == 0)
      fs::remove_all(e.path(), ec);
  return 0;
}
