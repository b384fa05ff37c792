/*
 * Keeps the extension folder under the data directory in step with the one among the resources,
 * and separately looks up store pages. install_extension checks the source with is_extension_dir,
 * compares with same_tree and copies with copy_dir_all only on a difference; extension_path then
 * tells where the copy is. For the stores, fetch_stores downloads a document, parse_stores filters
 * it into a map and store_for picks one entry. The two halves share no state, and file system and
 * parse failures come back as values.
 */
#include "browsers/extension.h"

#include <system_error>

#include "net/http.h"
#include "util/file.h"
#include "util/text.h"

namespace browsers {

namespace json = util::json;

namespace {

// The store-links document is a few hundred bytes; anything far larger is
// not one.
constexpr std::uint64_t kMaxStoreDoc = 1 << 20;

// The error_code overload keeps a missing or unreadable path from throwing; it counts as no
// folder. Symbolic links are followed.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

util::Status error_of(const std::error_code& ec, const fs::path& p) {
  return util::Err(p.string() + ": " + ec.message());
}

}  // namespace

bool is_extension_dir(const fs::path& dir) {
  std::error_code ec1, ec2;
  return fs::exists(dir / "manifest.json", ec1) && fs::exists(dir / "background.js", ec2);
}

// Walks src recursively and stops at the first difference. A missing dst needs no check of its
// own, because reading the counterpart of a file then fails.
bool same_tree(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  fs::directory_iterator it(src, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path name = it->path().filename();
    if (is_dir(it->path())) {
      if (!same_tree(it->path(), dst / name)) return false;
      continue;
    }
    auto a = util::read_file(it->path());
    auto b = util::read_file(dst / name);
    // A file that cannot be read on either side counts as different, which makes install_extension
    // try the copy.
    if (!a || !b || *a != *b) return false;
  }
  return true;
}

util::Status copy_dir_all(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  // An existing dst is not an error here, so a copy can be laid over an earlier one.
  fs::create_directories(dst, ec);
  if (ec) return error_of(ec, dst);
  fs::directory_iterator it(src, ec);
  if (ec) return error_of(ec, src);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path target = dst / it->path().filename();
    if (is_dir(it->path())) {
      if (auto r = copy_dir_all(it->path(), target); !r) return r;
      continue;
    }
    auto bytes = util::read_file(it->path());
    if (!bytes) return util::Err(it->path().string() + ": " + bytes.error());
    // Through a sibling and a rename, so a symbolic link planted in the copy
    // is replaced rather than written through.
    if (auto r = util::write_file_atomic(target, *bytes); !r) return r;
  }
  return {};
}

void install_extension(const std::optional<fs::path>& resource_dir, const fs::path& data_dir) {
  // No resource folder means nothing to install; an existing copy stays as it is.
  if (!resource_dir) return;
  const fs::path src = *resource_dir / "extension";
  const fs::path dst = data_dir / "extension";
  // The source is checked first, so a folder lacking either marker file never overwrites a working
  // copy. An unchanged tree is not rewritten.
  if (!is_extension_dir(src) || same_tree(src, dst)) return;
  (void)copy_dir_all(src, dst);
}

std::optional<std::string> extension_path(const fs::path& data_dir) {
  const fs::path dir = data_dir / "extension";
  if (!is_extension_dir(dir)) return std::nullopt;
  return util::lossy_utf8(dir.native());
}

std::optional<StoreMap> parse_stores(const json::Value& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto stores = doc.find("stores");
  if (stores == doc.end() || !stores->is_object()) return std::nullopt;
  StoreMap map;
  for (auto it = stores->begin(); it != stores->end(); ++it) {
    // A member of another type is skipped rather than failing the document. If no member qualifies
    // the result is an empty map, which callers can tell from none.
    if (!it->is_string()) continue;
    const auto& url = it->get_ref<const std::string&>();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (url.rfind("https://", 0) == 0) map.emplace(it.key(), url);
  }
  return map;
}

std::optional<StoreMap> fetch_stores(const std::string& server, const std::string& ca_file,
                                     const std::atomic<bool>* stop,
                                     std::chrono::milliseconds timeout) {
  net::ClientOptions opt;
  opt.ca_file = ca_file;
  opt.timeout = timeout;
  net::Client client(opt);
  net::Request req;
  // The path is appended as it stands, so server must come without a trailing slash.
  req.url = server + "/downloads/info.json";
  req.max_body = kMaxStoreDoc;
  req.stop = stop;
  auto got = client.fetch(req);
  if (!got) return std::nullopt;
  auto doc = json::parse(got->body);
  if (!doc) return std::nullopt;
  return parse_stores(*doc);
}

std::optional<std::string> store_for(std::string_view id, const StoreMap& map) {
  // Edge falls through to the "chrome" entry when the map has none of its own; for other ids only
  // "chrome" is consulted.
  if (id == "edge") {
    if (auto it = map.find("edge"); it != map.end()) return it->second;
  }
  if (auto it = map.find("chrome"); it != map.end()) return it->second;
  return std::nullopt;
}

}  // namespace browsers
