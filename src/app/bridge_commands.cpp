/*
 * Answers the commands that list the installed browsers, add the extension to one of them, and
 * copy or open the extension folder. The handlers read their arguments through Args and return
 * nullopt when that failed, which leaves the error text to the dispatcher; later failures travel
 * as an Err inside the Answer. Listing and the store path of adding share one map of store links,
 * kept in AppState under stores_mu. The handlers can be called by name once
 * register_bridge_commands has run.
 */
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "browsers/browsers.h"
#include "browsers/extension.h"
#include "util/json.h"

namespace app {

namespace json = util::json;

namespace {

constexpr const char* kMissing = "The extension files are missing.";

std::vector<browsers::Browser> installed(App& app, const AppState& st) {
  const auto& dirs = app.options().browser_dirs;
  return dirs ? browsers::list(*st.seen, *dirs) : browsers::list(*st.seen);
}

// The cached store links, fetched on the first call that finds none; a failed
// fetch leaves the cache empty so the next call tries again.
browsers::StoreMap store_urls(App& app, AppState& st) {
  {
    std::lock_guard lock(st.stores_mu);
    if (st.stores) return *st.stores;
  }
  // The lock is not held during the fetch, so a slow server does not block other readers of the
  // cache. Two calls that both find it empty may therefore both fetch, and the later one to finish
  // overwrites the map.
  const auto& cfg = app.options().tools_config;
  auto map = browsers::fetch_stores(cfg.update_server, cfg.ca_file,
                                    st.tools ? &st.tools->stop_token() : nullptr);
  if (!map) return {};
  std::lock_guard lock(st.stores_mu);
  st.stores = *map;
  return *map;
}

std::optional<Answer> browser_list(App& app, Args& a) {
  auto st = a.state(app);
  if (a.failed()) return std::nullopt;
  const auto map = store_urls(app, *st);
  json::Writer w;
  w.begin_object();
  w.key("browsers").begin_array();
  for (const auto& b : installed(app, *st)) {
    w.begin_object();
    w.field("extUrl", b.extUrl);
    w.field("id", b.id);
    w.field("lastSeen", b.lastSeen);
    w.field("name", b.name);
    w.field("path", b.path);
    w.key("storeUrl");
    if (auto store = browsers::store_for(b.id, map))
      w.value(*store);
    else
      w.null();
    w.end_object();
  }
  w.end_array();
  w.key("extensionDir");
  if (auto dir = browsers::extension_path(st->data_dir))
    w.value(*dir);
  else
    w.null();
  w.end_object();
  return Answer(w.take());
}

std::optional<Answer> add_to_browser(App& app, Args& a) {
  auto st = a.state(app);
  auto id = a.text("id");
  auto mode = a.text("mode");
  if (a.failed()) return std::nullopt;
  std::optional<browsers::Browser> browser;
  // The entry is moved out of a temporary list that dies after the loop. Should two entries share
  // an id, the last one wins.
  for (auto& b : installed(app, *st))
    if (b.id == *id) browser = std::move(b);
  if (!browser) return Answer(util::Err("That browser was not found on this computer."));
  auto could_not_open = [&](const std::string& why) {
    return Answer(util::Err("Could not open " + browser->name + ": " + why));
  };

  // Any mode but "dev" tries the store first. When store_for gives no link, control falls through
  // to the steps below, so the answer can say "dev" although the caller asked for something else.
  if (*mode != "dev") {
    if (auto url = browsers::store_for(browser->id, store_urls(app, *st))) {
      if (auto r = browsers::launch(browser->path, {*url}); !r) return could_not_open(r.error());
      return Answer(std::string(R"({"mode":"store"})"));
    }
  }

  auto dir = browsers::extension_path(st->data_dir);
  if (!dir)
    return Answer(
        util::Err("The extension files are missing. Please reinstall ZORV Video Downloader."));
  std::string page = browser->extUrl;
  while (!page.empty() && page.back() == '/')
    page.pop_back();
  (void)app.shell().write_clipboard(page);
  if (auto r = browsers::open_new_window(*browser); !r) return could_not_open(r.error());
  json::Writer w;
  w.begin_object();
  w.field("dir", *dir);
  w.field("mode", "dev");
  w.field("page", page);
  w.end_object();
  return Answer(w.take());
}

std::optional<Answer> copy_extension_path(App& app, Args& a) {
  auto st = a.state(app);
  if (a.failed()) return std::nullopt;
  auto path = browsers::extension_path(st->data_dir);
  if (!path) return Answer(util::Err(kMissing));
  if (auto r = app.shell().write_clipboard(*path); !r) return Answer(util::Err(r.error()));
  return Answer(json::quote(*path));
}

std::optional<Answer> open_extension_folder(App& app, Args& a) {
  auto st = a.state(app);
  if (a.failed()) return std::nullopt;
  auto path = browsers::extension_path(st->data_dir);
  if (!path) return Answer(util::Err(kMissing));
  if (auto r = app.shell().open(*path); !r) return Answer(util::Err(r.error()));
  return Answer(std::string("null"));
}

}  // namespace

void register_bridge_commands() {
  // These two may wait for the store links to be fetched, so they run as tasks; the two below make
  // no such request.
  register_command("browser_list", RunMode::Task, browser_list);
  register_command("add_to_browser", RunMode::Task, add_to_browser);
  register_command("copy_extension_path", RunMode::AtOnce, copy_extension_path);
  register_command("open_extension_folder", RunMode::AtOnce, open_extension_folder);
}

}  // namespace app
