#include "browsers/browsers.h"

#include <exception>
#include <thread>

#include "platform/browsers.h"
#include "util/clock.h"
#include "util/file.h"
#include "util/process.h"
#include "util/text.h"

namespace browsers {

namespace json = util::json;

namespace {

constexpr std::int64_t kAnnounceGap = 600'000;  // ten minutes

const Known* find_row(std::string_view id) {
  for (const auto& row : KNOWN)
    if (row.id == id) return &row;
  return nullptr;
}

// A shown path: invalid UTF-8 replaced.
std::string path_text(const fs::path& p) {
  return util::lossy_utf8(p.native());
}

}  // namespace

void write_browser(json::Writer& w, const Browser& b) {
  w.begin_object();
  w.field("id", b.id);
  w.field("name", b.name);
  w.field("path", b.path);
  w.field("extUrl", b.extUrl);
  w.field("lastSeen", b.lastSeen);
  w.end_object();
}

Seen::Seen(fs::path path, Clock clock)
    : path_(std::move(path)), clock_(clock ? std::move(clock) : Clock(util::now_ms)) {}

std::shared_ptr<Seen> Seen::load(fs::path path, Clock clock) {
  auto seen = std::make_shared<Seen>(std::move(path), std::move(clock));
  auto text = util::read_file(seen->path_);
  if (!text) return seen;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return seen;
  std::map<std::string, std::int64_t, std::less<>> map;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    std::int64_t t = 0;
    // One bad value makes the whole file untrustworthy.
    if (!json::read(it.value(), t)) return seen;
    map.emplace(it.key(), t);
  }
  seen->map_ = std::move(map);
  return seen;
}

bool Seen::touch(const std::string& id) {
  const std::int64_t now = clock_();
  std::optional<std::int64_t> previous;
  std::map<std::string, std::int64_t, std::less<>> copy;
  {
    std::lock_guard lock(mu_);
    if (auto it = map_.find(id); it != map_.end()) previous = it->second;
    map_[id] = now;
    copy = map_;
  }
  // Signed, so a clock that went backwards announces nothing.
  const std::int64_t gap = previous ? now - *previous : now;
  if (gap <= kAnnounceGap) return false;
  json::Writer w;
  w.begin_object();
  for (const auto& [k, v] : copy)
    w.field(k, v);
  w.end_object();
  (void)util::write_file_atomic(path_, w.str());
  return true;
}

std::int64_t Seen::last_seen(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(id);
  return it == map_.end() ? 0 : it->second;
}

std::optional<fs::path> mac_path(const Known& row, const std::vector<fs::path>& dirs) {
  return platform::find_in_dirs(dirs, platform::browser_executables(row.id));
}

std::vector<Browser> list(const Seen& seen) {
  return list(seen, platform::browser_search_dirs());
}

std::vector<Browser> list(const Seen& seen, const std::vector<fs::path>& dirs) {
  std::vector<Browser> out;
  for (const auto& row : KNOWN) {
    auto path = mac_path(row, dirs);
    if (!path) continue;
    out.push_back(Browser{std::string(row.id), std::string(row.name), path_text(*path),
                          std::string(row.ext_url), seen.last_seen(row.id)});
  }
  return out;
}

util::Status launch(const std::string& path, const std::vector<std::string>& args) {
  auto cmd = util::new_tool_command(path);
  cmd.args(args).set_stdout(util::Stdio::null).set_stderr(util::Stdio::null).outlive_program();
  auto started = cmd.start();
  if (!started) return util::Err(started.error());
  // Nobody waits for the browser, and it must outlive a quit of this program:
  // a detached reaper only collects its exit status. Dropping a Child would
  // kill its group, so a child that cannot be reaped is let go of instead.
  auto* child = new util::Child(std::move(started).value());
  try {
    std::thread([child] {
      if (child->wait()) delete child;
    }).detach();
  } catch (const std::exception&) {
    // Without a thread the process stays a zombie until this program ends,
    // which is better than killing the user's browser.
  }
  return {};
}

util::Status open_new_window(const Browser& b) {
  return launch(b.path, {"--new-window"});
}

std::string id_from_name(std::string_view text) {
  const std::string lower = util::ascii_lower(text);
  struct Rule {
    std::string_view needle, id;
  };
  static constexpr Rule kRules[] = {{"edge", "edge"},       {"opera gx", "operagx"},
                                    {"opera", "opera"},     {"brave", "brave"},
                                    {"vivaldi", "vivaldi"}, {"chrome", "chrome"}};
  for (const auto& r : kRules)
    if (lower.find(r.needle) != std::string::npos) return std::string(r.id);
  return "chromium";
}

std::string display_name(std::string_view id) {
  const Known* row = find_row(id);
  return row ? std::string(row->name) : std::string("your browser");
}

}  // namespace browsers
