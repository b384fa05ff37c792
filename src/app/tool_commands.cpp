/*
 * Answers the page's calls about the installed tools and the versions on offer. Installing and
 * updating go through the shared Tools object, and their outcome becomes JSON text or an error.
 * version_info instead downloads two documents side by side and joins them with the local
 * versions, where write_tool_rows makes one row for each manifest entry that applies to this
 * machine. A document that cannot be had leaves nulls or an empty list in the answer, not an
 * error.
 */
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/dispatcher.h"
#include "convert/convert.h"
#include "net/http.h"
#include "tools/manifest.h"
#include "update/updater.h"
#include "util/clock.h"
#include "util/json.h"

namespace app {

namespace json = util::json;

namespace {

constexpr const char* kUpToDate = "Engine is up to date.";

std::string id_list(const std::vector<std::string>& ids) {
  json::Writer w;
  w.begin_array();
  for (const auto& id : ids)
    w.value(id);
  w.end_array();
  return w.take();
}

// A JSON document from `url`: a 2xx status and a body that parses; anything
// else is none, silently.
std::optional<json::Value> fetch_json(const net::Client& client, const std::string& url,
                                      const std::atomic<bool>& stop) {
  auto doc = update::fetch_document(client, url, &stop);
  if (!doc) return std::nullopt;
  return std::move(doc).value();
}

// `key` of an object, copied; null when absent or `doc` is no object.
json::Value member_or_null(const json::Value& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? json::Value(nullptr) : *it;
}

// A value of another type counts as absent: an id of 5 gives none, as does a missing id.
std::optional<std::string> text_member(const json::Value& doc, const char* key) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Always writes a complete array, empty when the manifest is missing or has no tools list, so the
// caller can place it straight after its key. Rows keep the manifest's order.
void write_tool_rows(json::Writer& w, const std::optional<json::Value>& manifest,
                     const tools::Registry& registry, const std::optional<std::string>& ytdlp,
                     tools::OsVersion machine) {
  w.begin_array();
  if (manifest && manifest->is_object()) {
    auto list = manifest->find("tools");
    if (list != manifest->end() && list->is_array()) {
      for (const auto& entry : *list) {
        if (!tools::entry_applies(text_member(entry, "arch"), text_member(entry, "min_os"),
                                  text_member(entry, "max_os"), machine, tools::machine_arch())) {
          continue;
        }
        const std::string id = text_member(entry, "id").value_or("");
        std::optional<std::string> installed;
        // The version passed in for yt-dlp wins over the registry's: with 1 in the registry and 2
        // passed in, the row shows 2. Other tools, and yt-dlp without a passed version, use the
        // registry, or null if they are not in it.
        if (id == "yt-dlp" && ytdlp) {
          installed = ytdlp;
        } else if (auto it = registry.find(id); it != registry.end()) {
          installed = it->second;
        }
        w.begin_object();
        w.field("id", id);
        w.key("installed");
        if (installed)
          w.value(*installed);
        else
          w.null();
        w.key("latest").value(member_or_null(entry, "version"));
        w.key("name");
        // The name is copied whatever its JSON type; an entry without one shows its id.
        if (entry.is_object() && entry.contains("name"))
          w.value(entry["name"]);
        else
          w.value(id);
        w.end_object();
      }
    }
  }
  w.end_array();
}

std::optional<Answer> setup_tools(App& app, Args& a) {
  auto st = a.state(app);
  if (a.failed()) return std::nullopt;
  auto installed = st->tools->install_here(app.shell());
  // Started before the result is looked at, so the encoder is tested after a failed installation
  // as well.
  probe_encoder_later(app, std::chrono::milliseconds(0));
  if (!installed) return Answer(util::Err(installed.error()));
  return Answer(id_list(*installed));
}

std::optional<Answer> engine_info(App& app, Args& a) {
  auto st = a.state(app);
  if (a.failed()) return std::nullopt;
  const auto ytdlp = st->tools->ytdlp_version();
  const auto registry = st->tools->installed();
  json::Writer w;
  w.begin_object();
  w.key("tools").begin_object();
  for (const auto& [key, value] : registry)
    w.field(key, value);
  w.end_object();
  w.key("ytdlp");
  if (ytdlp)
    w.value(*ytdlp);
  else
    w.null();
  w.end_object();
  return Answer(w.take());
}

// The self-update runs even when the installation failed, and its success alone decides the
// answer. If both fail the page gets the installation's error; if only the update fails, it gets
// the update's.
std::optional<Answer> update_engine(App& app, Args& a) {
  auto st = a.state(app);
  if (a.failed()) return std::nullopt;
  auto installed = st->tools->install_here(app.shell());
  auto updated = st->tools->self_update_ytdlp();
  // Quoted because the answer must be JSON text; an empty result is replaced by the fixed message.
  if (updated) return Answer(json::quote(updated->empty() ? kUpToDate : *updated));
  // yt-dlp's own failure is usually a consequence of the installation's.
  if (!installed) return Answer(util::Err(installed.error()));
  return Answer(util::Err(updated.error()));
}

std::optional<Answer> version_info(App& app, Args& a) {
  auto st = a.state(app);
  if (a.failed()) return std::nullopt;
  const std::string& version = app.options().version;
  const tools::Config& config = st->tools->config();

  net::ClientOptions options;
  options.user_agent = "ZORV-Video-Downloader/" + version;
  options.timeout = config.version_info_timeout;
  options.ca_file = config.ca_file;
  // Shared by both fetches, which may use it from two threads at once.
  const net::Client client(std::move(options));

  const std::string app_url = update::manifest_url(config.update_server);
  const auto urls = config.manifest_env
                        ? tools::manifest_urls(config.update_server, config.manifest_env)
                        : tools::manifest_urls(config.update_server);
  // Of several addresses only the last is asked.
  const std::string tools_url = urls.empty() ? std::string() : urls.back();
  const std::atomic<bool>& stop = st->tools->stop_token();

  std::optional<json::Value> app_doc;
  std::optional<json::Value> tools_doc;
  {
    std::thread other;
    try {
      other = std::thread([&] { app_doc = fetch_json(client, app_url, stop); });
    } catch (const std::system_error&) {
      // No second thread: one after the other, still within the limits.
      app_doc = fetch_json(client, app_url, stop);
    }
    // Joins on every way out of the block, also when the fetch below throws: destroying a joinable
    // std::thread would end the program. It is declared after the thread and so runs before the
    // thread's own destructor. Once the block is left, app_doc is no longer being written and can
    // be read without a lock.
    struct Join {
      std::thread& t;
      ~Join() {
        if (t.joinable()) t.join();
      }
    } join{other};
    tools_doc = fetch_json(client, tools_url, stop);
  }

  // Read after the downloads, so an installation that finished meanwhile is included.
  const auto registry = st->tools->installed();
  const auto ytdlp = st->tools->ytdlp_version();
  const tools::OsVersion machine = config.versions_os.value_or(tools::os_version());

  json::Writer w;
  w.begin_object();
  w.key("app").begin_object();
  const json::Value none(nullptr);
  // A failed download is treated as a null document, for which member_or_null gives null: date,
  // latest and notes are then null, while installed is still filled in.
  const json::Value& doc = app_doc ? *app_doc : none;
  w.key("date").value(member_or_null(doc, "pub_date"));
  w.field("installed", version);
  w.key("latest").value(member_or_null(doc, "version"));
  w.key("notes").value(member_or_null(doc, "notes"));
  w.end_object();
  w.field("checkedAt", util::now_ms());
  // Tells of the app document alone; the tools manifest can fail while this is true, which leaves
  // the tools array empty.
  w.field("online", app_doc.has_value());
  w.key("tools");
  write_tool_rows(w, tools_doc, registry, ytdlp, machine);
  w.end_object();
  return Answer(w.take());
}

}  // namespace

void register_tool_commands() {
  register_command("setup_tools", RunMode::Task, setup_tools);
  register_command("engine_info", RunMode::Task, engine_info);
  register_command("update_engine", RunMode::Task, update_engine);
  register_command("version_info", RunMode::Task, version_info);
}

}  // namespace app
