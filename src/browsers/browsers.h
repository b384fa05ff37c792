#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

// The browsers the companion extension can be added to, and when the
// extension last reached the program from each of them.
namespace browsers {

namespace fs = std::filesystem;

// One row of the browser table.
struct Known {
  std::string_view id;
  std::string_view name;
  // The browser's own page listing its extensions, as typed into its
  // address bar.
  std::string_view ext_url;
};

// The table; its order is the order of every browser list.
inline constexpr std::array<Known, 6> KNOWN = {{
    {"chrome", "Google Chrome", "chrome://extensions/"},
    {"edge", "Microsoft Edge", "edge://extensions/"},
    {"brave", "Brave", "brave://extensions/"},
    {"operagx", "Opera GX", "opera://extensions"},
    {"opera", "Opera", "opera://extensions"},
    {"vivaldi", "Vivaldi", "vivaldi://extensions/"},
}};

// A browser installed on this machine.
struct Browser {
  std::string id;
  std::string name;
  std::string path;  // its executable
  std::string extUrl;
  std::int64_t lastSeen = 0;  // ms since the epoch; 0: never
};

// Writes the five fields as an object in declaration order.
void write_browser(util::json::Writer& w, const Browser& b);

// The last-seen registry behind extensions.json. Only the bridge records
// contacts, so file writes never overlap; listing reads under the lock.
class Seen {
 public:
  using Clock = std::function<std::int64_t()>;

  // A missing or malformed file gives an empty registry. `clock` defaults to
  // util::now_ms.
  static std::shared_ptr<Seen> load(fs::path path, Clock clock = {});

  // Records a contact now. True when it is to be announced: the first one
  // from this browser, or more than ten minutes after its previous one; the
  // file is rewritten then (a failed write is ignored).
  bool touch(const std::string& id);

  // The last contact, 0 when none.
  std::int64_t last_seen(std::string_view id) const;

  const fs::path& path() const { return path_; }

  Seen(fs::path path, Clock clock);

 private:
  fs::path path_;
  Clock clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::int64_t, std::less<>> map_;
};

// The installed browsers in table order, found in `dirs` (by default
// platform::browser_search_dirs()).
std::vector<Browser> list(const Seen& seen);
std::vector<Browser> list(const Seen& seen, const std::vector<fs::path>& dirs);

// Where a row's executable is installed: the first existing candidate in
// `dirs`, folder by folder.
std::optional<fs::path> mac_path(const Known& row, const std::vector<fs::path>& dirs);

// Starts the browser with "--new-window" and does not wait for it; the
// process is reaped when it ends. Fails with the system's text when it cannot
// be started.
util::Status open_new_window(const Browser& b);
// The same with any argument list (the store page path opens a link).
util::Status launch(const std::string& path, const std::vector<std::string>& args);

// The browser id of a name or user-agent text the extension sends.
std::string id_from_name(std::string_view text);

// The table's display name, or "your browser" for an id outside it.
std::string display_name(std::string_view id);

}  // namespace browsers
