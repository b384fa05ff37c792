#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

// The companion extension's folder (shipped among the resources, copied into
// the data folder for developer-mode installs) and its store pages.
namespace browsers {

namespace fs = std::filesystem;

using StoreMap = std::map<std::string, std::string>;

// Both "manifest.json" and "background.js" exist directly in `dir`.
bool is_extension_dir(const fs::path& dir);

// Every file under `src` exists at the same place under `dst` with the same
// bytes (files only in `dst` are not looked at).
bool same_tree(const fs::path& src, const fs::path& dst);

// Copies `src` into `dst` file by file, replacing files of the same name and
// deleting nothing; stops at the first error.
util::Status copy_dir_all(const fs::path& src, const fs::path& dst);

// Refreshes data_dir/"extension" from resource_dir/"extension" when the
// source is an extension folder and the copy differs. Silent: a failure
// leaves the copy as it is (possibly partial).
void install_extension(const std::optional<fs::path>& resource_dir, const fs::path& data_dir);

// data_dir/"extension" as text (invalid UTF-8 replaced) when it is an
// extension folder, else none.
std::optional<std::string> extension_path(const fs::path& data_dir);

// The store-links map of a store-links document: the members of its object
// "stores" whose value is a text starting with "https://". None when the
// document has no such object (nothing to cache).
std::optional<StoreMap> parse_stores(const util::json::Value& doc);

// Fetches "<server>/downloads/info.json" and parses it; none when the fetch,
// the JSON or the document fails. `ca_file` is for tests; `stop` ends a fetch
// in flight at quit.
std::optional<StoreMap> fetch_stores(const std::string& server, const std::string& ca_file,
                                     const std::atomic<bool>* stop,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(6));

// The store page for a browser: Edge's own store, else the Chrome store that
// every browser of the table can install from.
std::optional<std::string> store_for(std::string_view id, const StoreMap& map);

}  // namespace browsers
