/*
 * Runs the desktop window: a GTK application holding one WebKit view, whose page is served from an
 * in-memory asset table under a private URI scheme. Launching goes through run to command_line;
 * the first instance builds everything in start_primary, and later launches only hand their
 * arguments to it. Page calls arrive in script_message, pass a token check and reach the command
 * handler; answers and events travel back through MainQueue, which moves work from other threads
 * onto the GTK thread. The main-loop state sits in Native, and ShellCallbacks holds the C
 * callbacks that reach it through the shell pointer. Handlers have to be set before run, and exit
 * ends the loop, after which shutdown calls the exit handler and destroys the window.
 */
#include "shell/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <deque>

#include "platform/portal.h"
#include "shell/gtk/icon.h"
#include "shell/window_icon.h"
#include "util/text.h"

// Xlib's I/O error hook, declared here: its header's macros (Status, None)
// clash with the program's names.
extern "C" {
struct _XDisplay;
using XIOErrorHandler = int (*)(_XDisplay*);
// Replaces the process-wide handler and returns the previous one, so the last caller wins.
XIOErrorHandler XSetIOErrorHandler(XIOErrorHandler handler);
}

namespace shell {

namespace {

constexpr const char* kScheme = "kqz";
constexpr const char* kHost = "app";
// Seconds after start by which the menu-bar icon is built even when the page
// has not loaded.
constexpr guint kTrayLatest = 3;

// The program's icon for the window and, as the default, every other window
// it opens; the window manager picks the size it shows.
void set_window_icon(GtkWindow* win) {
  // A size that cannot be drawn is left out, and with no size at all the window keeps the
  // toolkit's icon. GTK takes its own references, so the list and its pixbufs are released here.
  GList* icons = nullptr;
  for (int size : {16, 32, 48, 64, 128, 256}) {
    if (GdkPixbuf* p = icon_pixbuf(window_icon_svg(), size)) icons = g_list_append(icons, p);
  }
  if (!icons) return;
  gtk_window_set_icon_list(win, icons);
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

std::string origin_of(std::string_view uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto host_end = uri.find_first_of("/?#", scheme_end + 3);
  return std::string(uri.substr(0, host_end));
}

// Lowers ASCII letters only and ignores the locale, so an origin compares the same on every
// system.
std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Matches a suffix in any letter case ("*.[mM][pP]4"): GTK 3 filters are
// case-sensitive.
std::string any_case_pattern(const std::string& ext) {
  // "*" is the all-files filter: files without an extension match it too.
  if (ext == "*") return "*";
  // The extension is expected without its dot: "7z" becomes "*.7[zZ]".
  std::string p = "*.";
  for (char c : ext) {
    char lo = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    char up = static_cast<char>(lo >= 'a' && lo <= 'z' ? lo - 'a' + 'A' : lo);
    // Digits, signs and bytes outside ASCII have no second case and go in as they are.
    if (lo == up) {
      p += lo;
    } else {
      p += '[';
      p += lo;
      p += up;
      p += ']';
    }
  }
  return p;
}

}  // namespace

// Tasks waiting for the GTK thread. It is held by shared_ptr, because a worker may still post, or
// a source still be pending, when the shell is gone. `scheduled` is true from the moment a post
// claims the next drain until that drain takes the tasks; once `closed` is set, nothing more is
// accepted.
struct MainQueue {
  std::mutex mu;
  std::deque<std::function<void()>> tasks;
  bool scheduled = false;
  bool closed = false;

  // Takes the whole batch under the lock and runs it unlocked, so a task may itself post. What it
  // posts goes into the next batch, not this one.
  static gboolean drain(gpointer data) {
    auto* self = static_cast<std::shared_ptr<MainQueue>*>(data);
    std::deque<std::function<void()>> batch;
    {
      // Emptying the list and clearing the flag belong under one lock: a task pushed afterwards
      // then finds the flag down and attaches a new source, so it cannot be left behind.
      std::lock_guard lock((*self)->mu);
      batch.swap((*self)->tasks);
      (*self)->scheduled = false;
    }
    for (auto& task : batch)
      task();
    // Each source runs once; its removal also deletes the shared_ptr that was given to it.
    return G_SOURCE_REMOVE;
  }

  // May be called from another thread. Tasks run in the order posted, and a task posted after
  // close is dropped without being run.
  static void post(const std::shared_ptr<MainQueue>& q, std::function<void()> fn) {
    {
      std::lock_guard lock(q->mu);
      if (q->closed) return;
      q->tasks.push_back(std::move(fn));
      // One pending source serves every task queued before it runs: three quick posts attach one
      // source, and its drain runs all three.
      if (q->scheduled) return;
      q->scheduled = true;
    }
    // An idle source, never an inline call: even on the main thread the task
    // runs after everything queued before it.
    GSource* source = g_idle_source_new();
    // Idle sources start at a lower priority than GTK's redrawing. Raised to the default, the
    // tasks do not wait behind a busy window.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    // The source carries its own shared_ptr, which keeps the queue alive until the source is
    // destroyed.
    g_source_set_callback(source, &MainQueue::drain, new std::shared_ptr<MainQueue>(q),
                          [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
    g_source_attach(source, g_main_context_default());
    // The main context holds its own reference after the attach.
    g_source_unref(source);
  }

  void close() {
    // Declared outside the locked block so that the dropped tasks are destroyed after the unlock:
    // a destructor among their captures could post again and would otherwise wait on this same
    // mutex.
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mu);
      closed = true;
      dropped.swap(tasks);
    }
  }
};

// Toolkit state that the main loop's callbacks work on. The view belongs to the window once added
// to it; window, menu, context, content manager, indicator, portal and application are released in
// the shell's destructor.
struct GtkShell::Native {
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  AppIndicator* indicator = nullptr;
  // The indicator waits for the page: see set_tray.
  std::optional<TrayOptions> tray_wanted;
  // Also set when the wait for the page runs out, so it means "stop waiting" rather than "the page
  // is there".
  bool page_loaded = false;
  // Source id of either the latest-start timeout or the low-priority idle that follows the page
  // load; zero when neither is pending. Both callbacks zero it before they end, so a finished
  // source is never removed a second time.
  guint tray_timer = 0;
  GtkWidget* menu = nullptr;
  // Ids with their widgets, separators left out. The menu owns the widgets.
  std::vector<std::pair<std::string, GtkWidget*>> menu_items;
  std::function<void(const std::string&)> menu_chosen;
  GDBusProxy* portal = nullptr;
  std::vector<guint> signal_sources;
  // Built once in start_primary, after the loopback listener has started, because the policy names
  // that listener's origin.
  std::string csp;
  std::string page_origin;
  std::string page_url;  // the app's page, loaded at start and whenever it is lost
  // Kept in lower case, as decide_policy compares them with a lowered origin.
  std::vector<std::string> frame_origins;
  // Borrowed: a table passed in the options has to outlive the shell, since responses read its
  // bytes in place.
  const AssetTable* assets = nullptr;
  // True once this process has built the window. A launch that only handed its arguments over
  // keeps it false, and then shutdown does nothing and run returns GApplication's status.
  bool primary = false;
  // Whether the application hold is still to be given back; it lets exit be called twice with one
  // release.
  bool held = false;
};

// Signal handlers need the shell's private members.
struct ShellCallbacks {
  // Answers the page's file requests from the asset table. A missing URI, another origin and a
  // path without an asset all end in the same not-found error.
  static void scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    auto& n = *self->native_;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<ResolvedAsset> hit;
    if (uri && origin_of(uri) == n.page_origin)
      hit = resolve_asset(*n.assets, webkit_uri_scheme_request_get_path(request));
    if (!hit) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The table is static: the stream reads it in place.
    GInputStream* stream = g_memory_input_stream_new_from_data(
        hit->asset->bytes.data(), static_cast<gssize>(hit->asset->bytes.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(hit->asset->bytes.size()));
    std::string type(hit->content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // The security policy applies to a document, so scripts, styles and images go out with just
    // their content type.
    if (hit->is_document) {
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Content-Security-Policy", n.csp.c_str());
      // With custom headers set, a missing Content-Type here makes nosniff
      // refuse what the document loads.
      soup_message_headers_append(headers, "Content-Type", type.c_str());
      // The response takes ownership of the headers, so they are not freed here.
      webkit_uri_scheme_response_set_http_headers(response, headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // Sends one answer to the page; it must run on the GTK thread. The text is repaired to valid
  // UTF-8 first, because the script engine reads these bytes as UTF-8.
  static void send_reply(WebKitScriptMessageReply* reply, JSCContext* ctx, std::string encoded) {
    auto* text = new std::string(util::lossy_utf8(std::move(encoded)));
    // The script value is made from the text where it lies: a copy of a long
    // answer into fresh memory is a large part of its time on this thread.
    GBytes* bytes = g_bytes_new_with_free_func(
        text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
    JSCValue* value = jsc_value_new_string_from_bytes(ctx, bytes);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    g_bytes_unref(bytes);
  }

  // Takes one call from the page: the text is parsed, its token compared, and the command handler
  // started with a Reply that it may answer later from another thread. Returning TRUE tells WebKit
  // that the reply is taken care of, which holds for refusals too.
  static gboolean script_message(WebKitUserContentManager*, JSCValue* value,
                                 WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    JSCContext* ctx = jsc_value_get_context(value);
    std::optional<Call> call;
    bool unreadable = false;
    // A value that is not a string leaves `call` empty and `unreadable` false, so it gets the same
    // refusal as a wrong token.
    if (jsc_value_is_string(value)) {
      char* raw = jsc_value_to_string(value);
      auto parsed = parse_call(raw ? raw : "");
      g_free(raw);
      if (parsed && token_matches(self->token_, parsed->token)) call = std::move(parsed.value());
      unreadable = !parsed;
    }
    if (!call) {
      // A call the strict reader refuses (a lone surrogate, nesting too deep)
      // is told so; the other refusal is for callers without the token.
      send_reply(
          reply, ctx,
          encode_reject(unreadable ? "Refused: the call's arguments could not be read (invalid "
                                     "text or nesting too deep)"
                                   : "Refused: commands are open to the app's page only"));
      return TRUE;
    }
    // The handler may answer long after this function has returned, so reply and context are kept
    // alive here and released by the task that sends the answer.
    webkit_script_message_reply_ref(reply);
    g_object_ref(ctx);
    // The answer holds the queue and not the shell: one that comes after the shell has gone meets
    // a closed queue and is dropped, without touching freed members.
    std::shared_ptr<MainQueue> queue = self->queue_;
    Reply answer([queue, reply, ctx](std::string encoded) {
      MainQueue::post(queue, [reply, ctx, encoded = std::move(encoded)]() mutable {
        send_reply(reply, ctx, std::move(encoded));
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
      });
    });
    bool handled = false;
    // An exception must not travel on through the C frames of GLib and WebKit that called this
    // function, so it becomes a rejected call.
    try {
      handled = self->command_ && self->command_(call->name, call->args_json, answer);
    } catch (const std::exception& e) {
      answer.reject(e.what());
      return TRUE;
    } catch (...) {
      answer.reject("Internal error");
      return TRUE;
    }
    // Reached when no handler is set or when the handler returned false for the name.
    if (!handled) answer.reject(unknown_command_text(call->name));
    return TRUE;
  }

  // Compares whole origins, port included: an entry without a port does not match the same host
  // with one.
  static bool frame_origin_allowed(const GtkShell::Native& n, const std::string& origin) {
    for (const auto& o : n.frame_origins)
      if (o == origin) return true;
    return false;
  }

  // Keeps the page where it belongs in three steps: new windows are refused, navigations are
  // admitted by origin, and the top frame's response is checked once more. FALSE leaves other
  // kinds of decision to WebKit.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    auto& n = *self->native_;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // A missing URI becomes empty text, has an empty origin and so fails the page comparison
      // below.
      std::string target = uri ? uri : "";
      std::string origin = lower_ascii(origin_of(target));
      // The app's own page, blank frames and the players' hosts; the players'
      // hosts are stopped again below if they would replace the top frame.
      bool ok = origin == n.page_origin || target == "about:blank" || target == "about:srcdoc" ||
                frame_origin_allowed(n, origin);
      if (!ok) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // The navigation step admits a player's host without asking which frame it is for. Here the
      // frame is known, so a player stays in its frame and cannot become the top document.
      if (webkit_response_policy_decision_is_main_frame_main_resource(rd)) {
        const char* uri =
            webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(rd));
        if (!uri || origin_of(uri) != n.page_origin) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
      }
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    return FALSE;
  }

  // The app's page, loaded again: the top frame never stays on another
  // document (WebKit's error page, about:blank, a player host).
  static void load_app_page(GtkShell* self) {
    auto& n = *self->native_;
    webkit_web_view_load_uri(n.view, n.page_url.c_str());
  }

  // Before the first load has begun the view has no URI, which counts as not showing the page.
  static bool shows_app_page(GtkShell* self) {
    const char* uri = webkit_web_view_get_uri(self->native_->view);
    return uri && origin_of(uri) == self->native_->page_origin;
  }

  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // Commit is the point at which the view's URI names the new document, so a foreign one is
    // noticed here and replaced. The app's page passes the same test, which ends the cycle.
    if (event == WEBKIT_LOAD_COMMITTED && !shows_app_page(self)) load_app_page(self);
    // WebKit reports a load as finished after a failure too, so a broken page does not keep the
    // tray waiting.
    if (event == WEBKIT_LOAD_FINISHED) page_ready(self);
  }

  // The first page load is over (or has taken too long): what waited for it
  // may use the window's thread now.
  static void page_ready(GtkShell* self) {
    auto& n = *self->native_;
    // Later loads, such as a reload after a crash, stop here; the waiting work is started once.
    if (n.page_loaded) return;
    n.page_loaded = true;
    // Cancels the timeout when the page was quicker. When the timeout itself called, it has
    // already zeroed the id. The field is then free for the idle source below.
    if (n.tray_timer) g_source_remove(n.tray_timer);
    n.tray_timer = 0;
    // With no tray asked for yet there is nothing to start; a later set_tray sees page_loaded and
    // builds the icon at once.
    if (!n.tray_wanted) return;
    // Behind whatever the window's thread has queued, the page's first
    // frames among it. Kept as the tray's source, so that a shell gone
    // before then takes it along.
    n.tray_timer = g_idle_add_full(
        G_PRIORITY_LOW,
        +[](gpointer data) -> gboolean {
          auto* shell = static_cast<GtkShell*>(data);
          shell->native_->tray_timer = 0;
          build_indicator(shell);
          return G_SOURCE_REMOVE;
        },
        self, nullptr);
  }

  // Turns the waiting options into the icon. It does nothing without waiting options, without a
  // menu or when the icon exists, so it may be called from either path.
  static void build_indicator(GtkShell* self) {
    auto& n = *self->native_;
    if (!n.tray_wanted || n.indicator || !n.menu) return;
    TrayOptions options = std::move(*n.tray_wanted);
    // An optional stays engaged after its value is moved out, so it is cleared by hand to mark the
    // request as used.
    n.tray_wanted.reset();
    n.indicator = app_indicator_new(self->options_.app_id.c_str(), options.icon_name.c_str(),
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!n.indicator) {
      // As fatal as it was when the setup step built it.
      g_printerr("Cannot create the menu-bar icon\n");
      self->exit(1);
      return;
    }
    if (!options.icon_theme_path.empty())
      app_indicator_set_icon_theme_path(n.indicator, options.icon_theme_path.c_str());
    app_indicator_set_title(n.indicator, options.tooltip.c_str());
    // The menu was already built in set_tray. The status comes last: an indicator starts out
    // passive and shows once it is active.
    app_indicator_set_menu(n.indicator, GTK_MENU(n.menu));
    app_indicator_set_status(n.indicator, APP_INDICATOR_STATUS_ACTIVE);
  }

  // A failed top-frame load (offline, DNS, TLS) shows no error page: the
  // app's page stays, or is loaded again when it is gone.
  static gboolean load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*,
                              gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // A failure of the app's own page is left to WebKit's default handling; loading it again from
    // here could fail the same way without end.
    if (failing_uri && origin_of(failing_uri) == self->native_->page_origin) return FALSE;
    if (!shows_app_page(self)) load_app_page(self);
    // TRUE keeps WebKit from putting its error page in place.
    return TRUE;
  }

  static GtkWidget* create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // no second window, whatever the page asks
  }

  // A close asked for by the page or the driver ends the program under automation and is ignored
  // otherwise.
  static void view_close(WebKitWebView*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (self->automation_) self->exit(0);
  }

  // Camera, location, notifications and whatever else the page may ask for are refused without a
  // dialog; TRUE stops the default handling.
  static gboolean permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  static void web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                     gpointer) {
    // This reason means the program itself asked for the end, so bringing the page back would undo
    // it.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    // Said on the way, so that a page that keeps ending leaves a trace of why.
    g_printerr("the page's process ended (%s); the page is loaded again\n",
               reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "over its memory limit"
                                                                  : "it crashed");
    webkit_web_view_reload(view);
  }

  // TRUE stops GTK from destroying the window. The close handler decides what a close means, such
  // as hiding; without one, closing ends the program.
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (self->close_requested_)
      self->close_requested_();
    else
      self->exit(0);
    return TRUE;
  }

  // Ctrl+Q quits like the desktop's own Quit: the loop ends and the exit
  // handler stops the jobs. Connected before the web view sees the key.
  static gboolean key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    // The mask drops Caps Lock and Num Lock and the comparison asks for Ctrl alone, so
    // Ctrl+Shift+Q does not quit. The capital Q below is what arrives with Caps Lock on.
    bool ctrl = (event->state & gtk_accelerator_get_default_mod_mask()) == GDK_CONTROL_MASK;
    if (!ctrl || (event->keyval != GDK_KEY_q && event->keyval != GDK_KEY_Q)) return FALSE;
    static_cast<GtkShell*>(data)->exit(0);
    return TRUE;
  }

  // Swaps the new state in and reports it only if it differs: from 0, becoming active calls the
  // handler with true, and a second notice finds 1 and stays silent.
  static void active_changed(GObject* window, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    bool active = gtk_window_is_active(GTK_WINDOW(window));
    int old = self->focused_.exchange(active ? 1 : 0);
    if (old != (active ? 1 : 0) && self->focus_changed_) self->focus_changed_(active);
  }

  // The driver gets the existing view, so tests run against the real window instead of a blank
  // one.
  static WebKitWebView* automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    return self->native_->view;
  }

  // Runs when a driver connects. It names the application and its version to the driver, then
  // offers the app's view when the session asks for one.
  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                 gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const auto& cfg = self->options_.config;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, cfg.product_name.c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(cfg.package_version.major),
                                        static_cast<guint64>(cfg.package_version.minor),
                                        static_cast<guint64>(cfg.package_version.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_create_view), self);
  }

  static void apply_color_scheme(std::optional<bool> dark) {
    if (!dark) return;  // no preference given: keep the toolkit's own choice
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 static_cast<gboolean>(*dark), nullptr);
  }

  static void portal_signal(GDBusProxy*, const char*, const char* signal, GVariant* params,
                            gpointer) {
    if (g_strcmp0(signal, "SettingChanged") == 0)
      apply_color_scheme(platform::portal::setting_changed_dark(params));
  }

  // Takes the portal's first answer. It has no shell pointer, as the result goes into the
  // toolkit's own settings.
  static void portal_read_done(GObject* source, GAsyncResult* result, gpointer) {
    GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, nullptr);
    if (!reply) return;  // no portal: keep the toolkit's own choice
    apply_color_scheme(platform::portal::read_reply_dark(reply));
    g_variant_unref(reply);
  }

  static void portal_ready(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    GDBusProxy* proxy = g_dbus_proxy_new_for_bus_finish(result, nullptr);
    if (!proxy) return;
    // A proxy that arrives for a shell without its window is given back and not stored.
    if (!self->native_ || !self->native_->primary) {
      g_object_unref(proxy);
      return;
    }
    // The shell keeps the proxy, since its signals stop when it is freed. The signal is connected
    // before the read is sent, so a change in between is not missed. The read gives up after 2000
    // milliseconds.
    self->native_->portal = proxy;
    g_signal_connect(proxy, "g-signal", G_CALLBACK(portal_signal), nullptr);
    g_dbus_proxy_call(proxy, "Read",
                      g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, portal_read_done, nullptr);
  }

  // The primary shell, for the display's I/O error handler, which gets no
  // data pointer of its own.
  static inline GtkShell* display_owner = nullptr;

  // Xlib calls this when the connection to the display breaks, and ends the
  // process if it returns; the toolkit's own handler ends it at once.
  static int display_lost(_XDisplay*) {
    if (display_owner && display_owner->display_lost_) display_owner->display_lost_();
    // _exit skips the usual flushing of stdio, so buffered output is written out first.
    std::fflush(nullptr);
    // Unlike exit, this runs no exit handlers or static destructors, which might still try to use
    // the broken display.
    _exit(1);
  }

  // GLib delivers the signal on the main loop and not in signal context, so an ordinary exit is
  // possible. The source stays installed, and its id remains valid for the destructor to remove.
  static gboolean unix_signal(gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    self->exit(0);
    return G_SOURCE_CONTINUE;
  }

  // Finds the id that set_tray attached to the item and passes it to the chosen handler.
  static void menu_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kqz-id"));
    if (id && self->native_->menu_chosen) self->native_->menu_chosen(id);
  }

  static void start_primary(GtkShell* self, const std::vector<std::string>& args);

  // Runs in the first instance, both for its own launch and for those forwarded by later ones. The
  // list includes the program name, and the returned 0 becomes the exit status of the launch that
  // sent it.
  static int command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    int argc = 0;
    char** argv = g_application_command_line_get_arguments(cmdline, &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
      // Arguments that are not UTF-8 cannot name a link or flag we know.
      if (g_utf8_validate(argv[i], -1, nullptr)) args.emplace_back(argv[i]);
    }
    g_strfreev(argv);
    if (!g_application_command_line_get_is_remote(cmdline)) {
      // The local launch builds the window and its setup step gets the arguments; a forwarded one
      // goes to the second-launch handler.
      if (!self->native_->primary) start_primary(self, args);
    } else if (self->second_launch_) {
      self->second_launch_(args);
    }
    return 0;
  }

  // Launches arrive in command_line because of the flag set in run. This signal comes from
  // activation over the session bus, such as a click on a notification.
  static void activate(GApplication*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (self->native_->primary && self->reopen_) self->reopen_();
  }

  // Runs inside g_application_run once the loop has ended. The exit handler goes first, while the
  // window still exists.
  static void shutdown(GApplication*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    auto& n = *self->native_;
    if (!n.primary) return;
    if (self->exit_handler_) self->exit_handler_();
    if (n.window) {
      // Destroying the window destroys the view in it. Both pointers are cleared so that the
      // destructor does not destroy them again.
      gtk_widget_destroy(n.window);
      n.window = nullptr;
      n.view = nullptr;
    }
  }
};

// Builds the first instance, in an order that matters: the listener before the policy that names
// it, the policy before the page can be requested, signals before the load, and the setup step
// last, when window and view exist for it.
void ShellCallbacks::start_primary(GtkShell* self, const std::vector<std::string>& args) {
  auto& n = *self->native_;
  const auto& cfg = self->options_.config;
  n.primary = true;
  // Keeps the main loop running whatever the window is doing; exit gives the hold back.
  g_application_hold(G_APPLICATION(n.app));
  n.held = true;

  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    n.signal_sources.push_back(g_unix_signal_add(sig, unix_signal, self));
  GdkDisplay* display = gdk_display_get_default();
  // Only an X11 display has an Xlib connection that can break this way; under Wayland the hook
  // stays unset. Comparing the type name avoids GDK's X11 header.
  if (display && std::string_view(G_OBJECT_TYPE_NAME(display)) == "GdkX11Display") {
    display_owner = self;
    // Installed after the display is open, so that it takes the place of the toolkit's handler.
    XSetIOErrorHandler(display_lost);
  }

  if (auto st = self->asset_server_.start(); !st)
    g_printerr("%s\n", st.error().c_str());  // the page works; only the player will not

  n.page_origin = std::string(kScheme) + "://" + kHost;
  // Navigation checks use lowered copies, while the policy below receives the list as configured.
  for (const auto& f : cfg.frame_sources)
    n.frame_origins.push_back(lower_ascii(f));
  PolicyInputs policy;
  // Empty when the listener did not start.
  policy.asset_origin = self->asset_origin();
  policy.frame_sources = cfg.frame_sources;
  policy.script_hashes = n.assets->script_hashes;
  n.csp = content_security_policy(policy);

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", self->options_.web_data_dir.c_str(), "base-cache-directory",
      self->options_.web_cache_dir.c_str(), nullptr);
  n.context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The page's files come out of memory already, so WebKit's most sparing cache model is enough.
  webkit_web_context_set_cache_model(n.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(n.context, kScheme, scheme_request, self, nullptr);
  // Secure, so local storage persists and the loopback player is not mixed
  // content.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(n.context), kScheme);
  // Automation has to be allowed on the context before a driver can open a session.
  if (self->automation_) {
    webkit_web_context_set_automation_allowed(n.context, TRUE);
    g_signal_connect(n.context, "automation-started", G_CALLBACK(automation_started), self);
  }

  n.content = webkit_user_content_manager_new();
  std::string name(kMessageHandler);
  // The signal's detail is the handler's name, so both must come from the same string. Connecting
  // before registering leaves no moment in which a message could arrive unheard.
  g_signal_connect(n.content, ("script-message-with-reply-received::" + name).c_str(),
                   G_CALLBACK(script_message), self);
  webkit_user_content_manager_register_script_message_handler_with_reply(n.content, name.c_str(),
                                                                         nullptr);
  // Base address for local files, with the listener's token as first path part. It stays empty
  // when the listener is not running, and the start script gets the empty text.
  std::string asset_base;
  if (!policy.asset_origin.empty())
    asset_base = policy.asset_origin + "/" + self->asset_server_.token();
  std::string script = start_script({self->token_, asset_base});
  // The start script holds the token: it goes into the app's own page only,
  // never into another document the top frame might show.
  const std::string allowed = n.page_origin + "/*";
  // The pattern list ends with a null pointer, as the call requires.
  const gchar* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(n.content, user_script);
  webkit_user_script_unref(user_script);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", cfg.window.developer_tools ? TRUE : FALSE,
      "javascript-can-open-windows-automatically", FALSE, "enable-back-forward-navigation-gestures",
      FALSE, nullptr);
  // Context, content manager and the automation flag can be given only at construction, hence
  // g_object_new with properties.
  n.view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", n.context, "user-content-manager", n.content, "settings",
      settings, "is-controlled-by-automation", self->automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  const auto& bg = cfg.window.background;
  // Channels go from 0..255 to 0..1: the default red of 11 becomes about 0.043. This colour shows
  // until the page has painted.
  GdkRGBA rgba{bg.red / 255.0, bg.green / 255.0, bg.blue / 255.0, bg.alpha / 255.0};
  webkit_web_view_set_background_color(n.view, &rgba);
  // All view signals are connected before the first load, so its events and policy decisions are
  // not missed.
  g_signal_connect(n.view, "decide-policy", G_CALLBACK(decide_policy), self);
  g_signal_connect(n.view, "create", G_CALLBACK(create_view), self);
  g_signal_connect(n.view, "load-changed", G_CALLBACK(load_changed), self);
  g_signal_connect(n.view, "load-failed", G_CALLBACK(load_failed), self);
  g_signal_connect(n.view, "close", G_CALLBACK(view_close), self);
  g_signal_connect(n.view, "permission-request", G_CALLBACK(permission_request), self);
  g_signal_connect(n.view, "web-process-terminated", G_CALLBACK(web_process_terminated), self);

  n.window = gtk_application_window_new(n.app);
  GtkWindow* win = GTK_WINDOW(n.window);
  gtk_window_set_title(win, cfg.window.title.c_str());
  gtk_window_set_default_size(win, cfg.window.width, cfg.window.height);
  set_window_icon(win);
  GdkGeometry hints{};
  // Only the minimum is given, and the flag passed below says that the other fields are unset.
  hints.min_width = cfg.window.min_width;
  hints.min_height = cfg.window.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (cfg.window.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(win, cfg.window.resizable);
  gtk_window_set_decorated(win, cfg.window.decorations);
  // Three channels of 255 and a five-character alpha give 53 characters and the final null, so the
  // buffer has room to spare.
  char css[96];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%d,%d,%d,%.3f); }", bg.red,
                bg.green, bg.blue, bg.alpha / 255.0);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(n.window),
                                 GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
  // The window takes over the view's floating reference, which is why the view is never released
  // by itself.
  gtk_container_add(GTK_CONTAINER(n.window), GTK_WIDGET(n.view));
  // The view is marked visible inside a window that may still be hidden; showing the window later
  // is then enough.
  gtk_widget_show(GTK_WIDGET(n.view));
  self->focused_ = 0;  // exists, hidden: not focused until it becomes active
  g_signal_connect(n.window, "delete-event", G_CALLBACK(delete_event), self);
  g_signal_connect(n.window, "key-press-event", G_CALLBACK(key_press), self);
  g_signal_connect(n.window, "notify::is-active", G_CALLBACK(active_changed), self);
  if (cfg.window.visible) gtk_widget_show(n.window);

  n.page_url = n.page_origin + "/" + cfg.window.url;
  webkit_web_view_load_uri(n.view, n.page_url.c_str());

  // Asks for the desktop's light or dark preference without waiting; portal_ready continues when
  // the proxy exists.
  g_dbus_proxy_new_for_bus(G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_NONE, nullptr,
                           "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                           "org.freedesktop.portal.Settings", nullptr, portal_ready, self);

  if (self->setup_) {
    util::Status st;
    try {
      st = self->setup_(args);
    } catch (const std::exception& e) {
      st = util::Err(e.what());
    }
    if (!st) {
      g_printerr("%s\n", st.error().c_str());
      // exit only posts its work, so this function and the callback that started it return before
      // the loop ends.
      self->exit(1);
    }
  }
}

GtkShell::GtkShell(GtkShellOptions options)
    : options_(std::move(options)),
      token_(random_token()),
      queue_(std::make_shared<MainQueue>()),
      native_(std::make_unique<Native>()) {
  // Without a table in the options the one built into the program is used.
  native_->assets = options_.assets ? options_.assets : &embedded_assets();
}

// Queue and listener are stopped first, so nothing new reaches the shell while it is taken apart.
// Then go the sources that carry its pointer, the tray, the window, and last what the window's
// view was using.
GtkShell::~GtkShell() {
  queue_->close();
  asset_server_.stop();
  auto& n = *native_;
  for (guint id : n.signal_sources)
    g_source_remove(id);
  if (n.portal) g_object_unref(n.portal);
  if (n.tray_timer) g_source_remove(n.tray_timer);
  if (n.indicator) g_object_unref(n.indicator);
  if (n.menu) {
    // The sunk reference taken in set_tray outlives destroy; drop it too.
    gtk_widget_destroy(n.menu);
    g_object_unref(n.menu);
  }
  // Set only when shutdown has not already destroyed it.
  if (n.window) gtk_widget_destroy(n.window);
  if (n.content) g_object_unref(n.content);
  if (n.context) g_object_unref(n.context);
  if (n.app) g_object_unref(n.app);
}

// This and the setters below store without a lock, while the main loop reads the handlers during
// run, so they belong before run.
void GtkShell::on_command(CommandHandler handler) {
  command_ = std::move(handler);
}
// Called once at the end of start_primary with the launch arguments; an error is printed and ends
// the program with status 1.
void GtkShell::on_setup(std::function<util::Status(const std::vector<std::string>&)> setup) {
  setup_ = std::move(setup);
}
// Gets the arguments of another process's launch, program name included.
void GtkShell::on_second_launch(std::function<void(const std::vector<std::string>&)> handler) {
  second_launch_ = std::move(handler);
}
void GtkShell::on_reopen(std::function<void()> handler) {
  reopen_ = std::move(handler);
}
// With a handler set, closing the window neither hides it nor quits by itself; that is the
// handler's choice.
void GtkShell::on_close_requested(std::function<void()> handler) {
  close_requested_ = std::move(handler);
}
void GtkShell::on_focus_changed(std::function<void(bool)> handler) {
  focus_changed_ = std::move(handler);
}
// Called on the main thread after the loop has ended, and not in a process that only forwarded its
// arguments.
void GtkShell::on_exit(std::function<void()> handler) {
  exit_handler_ = std::move(handler);
}
// The display is already gone when this is called and the process ends right after it, so the
// handler must not call the toolkit or count on later cleanup.
void GtkShell::on_display_lost(std::function<void()> handler) {
  display_lost_ = std::move(handler);
}

void GtkShell::post(std::function<void()> fn) {
  MainQueue::post(queue_, std::move(fn));
}

// Blocks until the program ends. The flag is read first because start_primary, called from inside
// g_application_run, builds context and view according to it.
int GtkShell::run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") automation_ = true;
  auto& n = *native_;
  n.app = gtk_application_new(options_.app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(n.app, "command-line", G_CALLBACK(ShellCallbacks::command_line), this);
  g_signal_connect(n.app, "activate", G_CALLBACK(ShellCallbacks::activate), this);
  g_signal_connect(n.app, "shutdown", G_CALLBACK(ShellCallbacks::shutdown), this);
  int status = g_application_run(G_APPLICATION(n.app), argc, argv);
  // The loop has ended and will not drain the queue again; closing it drops what is left and
  // refuses later posts.
  queue_->close();
  asset_server_.stop();
  // The first instance returns the code given to exit; a forwarded launch returns the status it
  // got from the first instance.
  return n.primary ? exit_code_.load() : status;
}

// A port of zero stands for a listener that is not running, and callers get an empty string.
std::string GtkShell::asset_origin() const {
  return asset_server_.port() ? asset_server_.origin() : std::string();
}

// Sends an event to the page from whichever thread has it. The text is repaired on the calling
// thread, since GVariant accepts only valid UTF-8, and the call into the page is queued.
void GtkShell::emit(std::string_view event, std::string payload_json) {
  std::string name = util::lossy_utf8(event);
  std::string payload = util::lossy_utf8(std::move(payload_json));
  post([this, name = std::move(name), payload = std::move(payload)] {
    // The view may be missing, as it is after shutdown, and then the event is dropped.
    if (!native_->view) return;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    // Token, name and payload go in as script arguments, not spliced into the source, so quotes or
    // line breaks in them need no escaping.
    g_variant_builder_add(&b, "{sv}", "t", g_variant_new_string(token_.c_str()));
    g_variant_builder_add(&b, "{sv}", "n", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&b, "{sv}", "p", g_variant_new_string(payload.c_str()));
    // WebKit only reads the arguments and never sinks them: a floating
    // variant handed over would stay allocated for good.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&b));
    std::string body = deliver_script();
    webkit_web_view_call_async_javascript_function(
        native_->view, body.c_str(), static_cast<gssize>(body.size()), arguments, nullptr, nullptr,
        nullptr,
        [](GObject* view, GAsyncResult* result, gpointer) {
          // The result has to be collected to be released; whether the script succeeded is not
          // looked at.
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                              result, nullptr);
          if (v) g_object_unref(v);
        },
        nullptr);
    g_variant_unref(arguments);
  });
}

// Window calls are queued in order, so show, unminimize and focus take effect in the order called.
// Each tests for the window when it runs, since it may be gone by then.
void GtkShell::show_window() {
  post([this] {
    if (native_->window) gtk_widget_show(native_->window);
  });
}

void GtkShell::unminimize_window() {
  post([this] {
    if (native_->window) gtk_window_deiconify(GTK_WINDOW(native_->window));
  });
}

void GtkShell::focus_window() {
  post([this] {
    if (native_->window) gtk_window_present(GTK_WINDOW(native_->window));
  });
}

// Hiding keeps the window and its page alive, ready for show_window.
void GtkShell::hide_window() {
  post([this] {
    if (native_->window) gtk_widget_hide(native_->window);
  });
}

// Reads an atomic, so it needs no trip to the main thread. A negative value means that no window
// has been made yet; start_primary sets 0 and active_changed keeps it current.
std::optional<bool> GtkShell::window_focused() {
  int f = focused_.load();
  if (f < 0) return std::nullopt;
  return f == 1;
}

void GtkShell::notify(std::string title, std::string body) {
  post([this, title = util::lossy_utf8(title), body = util::lossy_utf8(body)] {
    if (!native_->app) return;
    GNotification* note = g_notification_new(title.c_str());
    // No id is given when this is sent, so a new notification does not replace an earlier one.
    g_notification_set_body(note, body.c_str());
    g_application_send_notification(G_APPLICATION(native_->app), nullptr, note);
    g_object_unref(note);
  });
}

// Shows progress on the launcher icon; no value hides the bar. Out-of-range values are clamped: 42
// gives 0.42 and 150 gives 1.0.
void GtkShell::set_progress(std::optional<int> percent) {
  post([this, percent] {
    if (!native_->app) return;
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(native_->app));
    // Without a session bus there is no launcher to tell.
    if (!bus) return;
    // The launcher matches this against its entries, so the desktop file has to be named after the
    // app id.
    std::string app_uri = "application://" + options_.app_id + ".desktop";
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    double value = percent ? std::clamp(*percent, 0, 100) / 100.0 : 0.0;
    g_variant_builder_add(&props, "{sv}", "progress", g_variant_new_double(value));
    g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(!!percent));
    std::string path =
        "/com/canonical/unity/launcherentry/" + std::to_string(g_str_hash(app_uri.c_str()));
    // A broadcast that expects no answer. The builder is passed by address, and making the variant
    // finishes and empties it.
    g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), "com.canonical.Unity.LauncherEntry",
                                  "Update", g_variant_new("(sa{sv})", app_uri.c_str(), &props),
                                  nullptr);
  });
}

// Opens an absolute path or a URI with the desktop's default program, on the caller's thread. A
// path is turned into a file URI with its blanks and signs escaped; other text needs a scheme, so
// "notes.txt" is refused.
util::Status GtkShell::open(std::string target) {
  std::string uri;
  if (!target.empty() && target.front() == '/') {
    GError* error = nullptr;
    char* u = g_filename_to_uri(target.c_str(), nullptr, &error);
    if (!u) {
      std::string msg = error ? error->message : "Cannot open " + target;
      if (error) g_error_free(error);
      return util::Err(msg);
    }
    uri = u;
    g_free(u);
  } else {
    char* scheme = g_uri_parse_scheme(target.c_str());
    if (!scheme) return util::Err("Cannot open " + target);
    g_free(scheme);
    uri = target;
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string msg = error ? error->message : "Cannot open " + target;
    if (error) g_error_free(error);
    return util::Err(msg);
  }
  return {};
}

namespace {

// Opens `folder` without waiting: a file manager that is slow to start must
// not hold up the main loop.
void open_folder_async(const std::string& folder) {
  char* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  // Text that is not an absolute path, the empty string included, has no file URI, and nothing is
  // opened.
  if (!uri) return;
  g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
  g_free(uri);
}

void on_show_items(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the string released by on_session_bus, so it is freed on both ways out.
  std::unique_ptr<std::string> folder(static_cast<std::string*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    g_variant_unref(reply);
    return;
  }
  if (error) g_error_free(error);
  // No file manager answered on the bus: the folder instead.
  open_folder_async(*folder);
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
  // The URI from reveal belongs to this function, which frees it on both paths.
  auto* uri = static_cast<char*>(data);
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  char* file = g_filename_from_uri(uri, nullptr, nullptr);
  // Worked out before the bus is tested, since both the missing bus and a failed call fall back to
  // this folder.
  auto folder = std::make_unique<std::string>(
      file ? std::filesystem::path(file).parent_path().string() : std::string());
  g_free(file);
  if (!bus) {
    open_folder_async(*folder);
    g_free(uri);
    return;
  }
  const char* uris[] = {uri, nullptr};
  // Asks the file manager to open the folder with the file selected. After 3000 milliseconds
  // without an answer on_show_items gets an error and opens the folder. The string's ownership
  // passes to that callback.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000,
                         nullptr, on_show_items, folder.release());
  // The call under way holds its own reference to the bus.
  g_object_unref(bus);
  g_free(uri);
}

}  // namespace

// Reports only what can be checked at once. Success means that the request is on its way, not that
// a file manager has shown the file.
util::Status GtkShell::reveal(std::string path) {
  std::error_code ec;
  if (path.empty() || path.front() != '/' || !std::filesystem::exists(path, ec))
    return util::Err("File not found");
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  // A path that has no URI form still leads to its folder.
  if (!uri) return open(std::filesystem::path(path).parent_path().string());
  // Answered at once; the bus calls run on the main loop and never block it.
  post([uri] { g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, uri); });
  return {};
}

util::Status GtkShell::write_clipboard(std::string text) {
  // GTK expects UTF-8 and copies the text, so the captured string may go with the task.
  post([text = util::lossy_utf8(text)] {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(),
                           static_cast<gint>(text.size()));
  });
  return {};
}

// Calls `done` later on the main thread, with no value when the clipboard holds no text. The C
// callback carries one pointer, so the function is moved to the heap and freed after its call.
void GtkShell::read_clipboard(std::function<void(std::optional<std::string>)> done) {
  post([done = std::move(done)]() mutable {
    auto* holder = new std::function<void(std::optional<std::string>)>(std::move(done));
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const char* text, gpointer data) {
          std::unique_ptr<std::function<void(std::optional<std::string>)>> cb(
              static_cast<std::function<void(std::optional<std::string>)>*>(data));
          (*cb)(text ? std::optional<std::string>(text) : std::nullopt);
        },
        holder);
  });
}

// Shows a file or folder dialog and calls `done` on the main thread with the chosen paths; an
// empty list means that it was cancelled.
void GtkShell::pick(DialogOptions options, std::function<void(std::vector<std::string>)> done) {
  // The outer optional says whether an answer was prepared for automation, the inner one whether
  // that answer holds paths or is a cancel.
  std::optional<std::optional<std::vector<std::string>>> preset;
  {
    std::lock_guard lock(hooks_mu_);
    // The swap removes the prepared answer, so it serves one dialog and the next is shown for
    // real.
    preset.swap(next_dialog_answer_);
  }
  if (preset) {
    // Posted and not called here, so `done` comes after pick has returned, as with a real dialog.
    // A prepared cancel becomes an empty list.
    post([done = std::move(done), answer = preset->value_or(std::vector<std::string>{})] {
      done(answer);
    });
    return;
  }
  post([this, options = std::move(options), done = std::move(done)]() mutable {
    auto action = options.kind == DialogOptions::Kind::Folder
                      ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    // A hidden window cannot serve as parent; the dialog then stands alone and is not modal.
    GtkWindow* parent = native_->window && gtk_widget_get_visible(native_->window)
                            ? GTK_WINDOW(native_->window)
                            : nullptr;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(options.title.c_str(), parent, action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog),
                                         options.kind == DialogOptions::Kind::Files);
    if (!options.folder.empty())
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), options.folder.c_str());
    for (const auto& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions)
        gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
      // The chooser takes over the filter's floating reference.
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    auto* holder = new std::function<void(std::vector<std::string>)>(std::move(done));
    // Tied to the dialog, the callback is freed together with it.
    g_object_set_data_full(G_OBJECT(dialog), "kqz-done", holder, [](gpointer p) {
      delete static_cast<std::function<void(std::vector<std::string>)>*>(p);
    });
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer) {
                       std::vector<std::string> paths;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         for (GSList* it = files; it; it = it->next) {
                           paths.emplace_back(static_cast<char*>(it->data));
                           // The caller owns both the names and the list, so each name is freed
                           // after it is copied.
                           g_free(it->data);
                         }
                         g_slist_free(files);
                       }
                       auto* cb = static_cast<std::function<void(std::vector<std::string>)>*>(
                           g_object_get_data(G_OBJECT(d), "kqz-done"));
                       if (cb) (*cb)(std::move(paths));
                       // Drops the reference from creation, which also deletes the callback, so it
                       // has to come after the call. Until the response this reference alone keeps
                       // the dialog alive.
                       g_object_unref(d);
                     }),
                     nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

util::Status GtkShell::allow_asset(std::string path) {
  return scope_.allow(path);
}

// Can be called from another thread and returns at once; the loop ends when the posted task runs.
// With several calls before that, the last code counts.
void GtkShell::exit(int code) {
  exit_code_ = code;
  post([this] {
    auto& n = *native_;
    if (!n.app) return;
    if (n.held) {
      n.held = false;
      g_application_release(G_APPLICATION(n.app));
    }
    // A launch from now on starts an instance of its own instead of handing
    // its arguments to one that is going away.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(n.app))) {
      g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ReleaseName",
                             g_variant_new("(s)", options_.app_id.c_str()), G_VARIANT_TYPE("(u)"),
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
    // Ends the loop even if other holds remain; the shutdown callback follows from inside
    // g_application_run.
    g_application_quit(G_APPLICATION(n.app));
  });
}

// Builds the menu now and the icon when the page is out of the way. It works on widgets directly
// instead of posting, so it must be called on the main thread, and a second call is refused even
// while the icon is still waiting.
util::Status GtkShell::set_tray(TrayOptions options,
                                std::function<void(const std::string& id)> chosen) {
  auto& n = *native_;
  if (n.indicator || n.tray_wanted) return util::Err("The menu-bar icon exists already");
  n.menu = gtk_menu_new();
  // Turns the floating reference into one the shell owns, so the menu lives on until an indicator
  // takes it.
  g_object_ref_sink(n.menu);
  for (const auto& item : options.items) {
    // An item with an empty id becomes a separator and cannot be chosen.
    GtkWidget* w = item.id.empty() ? gtk_separator_menu_item_new()
                                   : gtk_menu_item_new_with_label(item.text.c_str());
    if (!item.id.empty()) {
      g_object_set_data_full(G_OBJECT(w), "kqz-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(ShellCallbacks::menu_activate), this);
      n.menu_items.emplace_back(item.id, w);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(n.menu), w);
  }
  gtk_widget_show_all(n.menu);
  n.menu_chosen = std::move(chosen);
  // The indicator (and, without a panel that shows indicators, the status
  // icon it falls back to: the icon theme read and the icon drawn) costs the
  // window's thread a while, which the page's files and first frame would
  // wait behind: it is built once the page has loaded, at the latest a few
  // seconds after start. The menu is there at once.
  n.tray_wanted = std::move(options);
  // This way the icon is built before the call returns. A failure there is not returned as an
  // error: it ends the program through exit.
  if (n.page_loaded) {
    ShellCallbacks::build_indicator(this);
  } else if (!n.tray_timer) {
    n.tray_timer = g_timeout_add_seconds(
        kTrayLatest,
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<GtkShell*>(data);
          self->native_->tray_timer = 0;
          ShellCallbacks::page_ready(self);
          return G_SOURCE_REMOVE;
        },
        this);
  }
  return {};
}

// Activates the item as a click would, so the choice runs through menu_activate. An id that is not
// in the menu does nothing.
util::Status GtkShell::automation_choose_menu(const std::string& id) {
  if (!automation_) return util::Err("Only available under automation");
  post([this, id] {
    for (auto& [item_id, widget] : native_->menu_items)
      if (item_id == id) gtk_menu_item_activate(GTK_MENU_ITEM(widget));
  });
  return {};
}

util::Status GtkShell::automation_close_window() {
  if (!automation_) return util::Err("Only available under automation");
  post([this] {
    // gtk_window_close raises delete-event exactly as the title bar's button.
    if (native_->window) gtk_window_close(GTK_WINDOW(native_->window));
  });
  return {};
}

// Prepares the answer that the next pick takes in place of a dialog; no paths stands for a cancel,
// and a second call replaces an unused answer. The lock is there because pick may run on another
// thread.
util::Status GtkShell::automation_answer_next_dialog(
    std::optional<std::vector<std::string>> paths) {
  if (!automation_) return util::Err("Only available under automation");
  std::lock_guard lock(hooks_mu_);
  next_dialog_answer_ = std::move(paths);
  return {};
}

}  // namespace shell
