/*
 * Turns the tools manifest into a checked list of packages and works out which of them this
 * machine has to install. parse_manifest reads the JSON through read_entry and gives up at the
 * first bad entry, so later code can build paths from the ids, versions and file names it returns.
 * select_entries then sets that list against the registry: entry_applies filters by architecture
 * and C library version, and needs_work looks at files and recorded versions. Where the manifest
 * is fetched from is settled separately by manifest_urls.
 */
#include "tools/manifest.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "platform/platform.h"
#include "tools/internal.h"
#include "util/json.h"
#include "util/text.h"

namespace tools {

namespace {

// Reads one optional text member: absent and null both mean "not given".
bool read_optional(const util::json::Value& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  std::string s;
  // A member that is present with another type gives false, which read_entry reports as an error
  // instead of taking it as not given.
  if (!util::json::read(*it, s)) return false;
  out = std::move(s);
  return true;
}

template <class T>
bool read_required(const util::json::Value& obj, const char* key, T& out) {
  auto it = obj.find(key);
  return it != obj.end() && util::json::read(*it, out);
}

util::Err bad(std::string text) {
  return util::Err(std::move(text));
}

util::Result<ToolEntry> read_entry(const util::json::Value& v, std::size_t index) {
  // The index counts from 0, so a fault in the second tool is reported under tools[1].
  const std::string where = fmt::format("tools[{}]", index);
  if (!v.is_object()) return bad(where + " is not an object");
  ToolEntry e;
  auto need = [&](const char* key, auto& out) -> bool { return read_required(v, key, out); };
  auto missing = [&](const char* key) {
    return bad(fmt::format("{}: \"{}\" is missing or has the wrong type", where, key));
  };
  if (!need("id", e.id)) return missing("id");
  if (!read_optional(v, "name", e.name)) return missing("name");
  if (!need("version", e.version)) return missing("version");
  if (!need("url", e.url)) return missing("url");
  if (!need("sha256", e.sha256)) return missing("sha256");
  if (!need("size", e.size)) return missing("size");
  auto files = v.find("files");
  if (files == v.end() || !files->is_array()) return missing("files");
  for (const auto& f : *files) {
    std::string s;
    if (!util::json::read(f, s)) return missing("files");
    e.files.push_back(std::move(s));
  }
  if (!read_optional(v, "kind", e.kind)) return missing("kind");
  if (!read_optional(v, "dir", e.dir)) return missing("dir");
  if (!read_optional(v, "arch", e.arch)) return missing("arch");
  if (!read_optional(v, "min_os", e.min_os)) return missing("min_os");
  if (!read_optional(v, "max_os", e.max_os)) return missing("max_os");

  // These fields become names in the tools folder: one slip here would let a
  // manifest write anywhere the program can.
  auto unsafe = [&](const char* key, std::string_view value) {
    return bad(fmt::format("{}: unsafe {} {}", where, key, util::json::quote(value)));
  };
  if (!is_safe_component(e.id)) return unsafe("id", e.id);
  if (!is_safe_component(e.version)) return unsafe("version", e.version);
  if (e.dir && !is_safe_component(*e.dir)) return unsafe("dir", *e.dir);
  for (const auto& f : e.files) {
    // A "dir" package may spread its files over subfolders, so bin/tool passes there; in other
    // packages the files sit directly in the tools folder and the same value is refused. kind must
    // be read before this point, since is_dir() depends on it.
    bool ok = e.is_dir() ? is_safe_relative_path(f) : is_safe_component(f);
    if (!ok) return unsafe("file", f);
  }
  return e;
}

// "host[:port]" of an http(s) address, or none when the authority holds
// anything but plain host and port characters (user info, backslashes,
// spaces, percent escapes): such an address is not one we can vouch for.
struct Authority {
  std::string host;
  bool port_ok = true;
};

std::optional<Authority> parse_authority(std::string_view url) {
  std::size_t start = url.find("://");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(start + 3);
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  for (char c : auth) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '~' || c == ':' || c == '[' || c == ']';
    if (!ok) return std::nullopt;
  }
  Authority a;
  std::string_view host = auth;
  std::string_view port;
  // An IPv6 host contains colons itself, so it is split at the closing bracket: [::1]:8443 gives
  // host [::1], brackets kept, and port 8443.
  if (!auth.empty() && auth.front() == '[') {
    std::size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = auth.substr(0, close + 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    // Split at the first colon; a second one stays in the port text and fails the number check
    // below.
    std::size_t colon = auth.find(':');
    if (colon != std::string_view::npos) {
      host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  if (!port.empty()) {
    unsigned n = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // The whole text must be consumed, so 80a is refused; a number too large for unsigned is
    // caught through ec.
    if (ec != std::errc() || p != port.data() + port.size() || n > 65535) return std::nullopt;
  }
  // Lower case lets callers compare hosts with ==. The host can still be empty here, so callers
  // have to test for that.
  a.host = util::ascii_lower(host);
  return a;
}

bool acceptable_override(std::string_view v) {
  if (!util::is_valid_utf8(v)) return false;
  for (unsigned char c : v) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return false;
  }
  const bool https = v.rfind("https://", 0) == 0;
  // The prefix is only a first filter: localhost1 passes it too, and is refused by the exact host
  // comparison at the end.
  const bool loopback = v.rfind("http://127.0.0.1", 0) == 0 || v.rfind("http://localhost", 0) == 0;
  if (!https && !loopback) return false;
  auto auth = parse_authority(v);
  if (!auth || auth->host.empty()) return false;
  if (https) return true;
  return auth->host == "127.0.0.1" || auth->host == "localhost";
}

bool read_u32(std::string_view s, std::uint32_t& out) {
  out = 0;
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || p != s.data() + s.size()) {
    // For 35a, from_chars has already stored 35 when the length check fails, so the partial value
    // is wiped.
    out = 0;
    return false;
  }
  return true;
}

// Comparing as unsigned keeps the order of bytes above 0x7f the same whether or not char is
// signed.
bool is_lower_bytewise(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

}  // namespace

std::string ToolEntry::folder_name() const {
  return fmt::format("{}-{}", dir ? *dir : id, version);
}

// Joined to a folder, "." and ".." would name that folder or its parent, a slash would add a
// level, and a zero byte would cut the name short in C calls such as stat.
bool is_safe_component(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  return s.find('/') == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

bool is_safe_relative_path(std::string_view s) {
  if (s.empty() || s.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = s.find('/', start);
    std::string_view part =
        s.substr(start, slash == std::string_view::npos ? s.npos : slash - start);
    // An empty part covers a leading, doubled or trailing slash: in a/ the second round starts at
    // the end of the text and finds nothing.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

util::Result<Manifest> parse_manifest(std::string_view text) {
  auto doc = util::json::parse(text);
  if (!doc) return bad(doc.error());
  if (!doc->is_object()) return bad("the document is not an object");
  auto list = doc->find("tools");
  if (list == doc->end() || !list->is_array()) return bad("\"tools\" is missing or not a list");
  Manifest m;
  std::size_t i = 0;
  for (const auto& v : *list) {
    auto e = read_entry(v, i++);
    if (!e) return bad(e.error());
    m.tools.push_back(std::move(*e));
  }
  return m;
}

std::string url_host(std::string_view url) {
  auto a = parse_authority(url);
  return a ? a->host : std::string();
}

std::vector<std::string> manifest_urls(std::string_view update_server,
                                       const std::optional<std::string>& env_value) {
  if (env_value && acceptable_override(*env_value)) return {*env_value};
  std::string base(update_server);
  // Without this, a server address ending in a slash would give a double slash before tools.
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  return {base + "/tools/manifest-linux.json"};
}

std::vector<std::string> manifest_urls(std::string_view update_server) {
  const char* env = std::getenv("KQZ_TOOLS_MANIFEST");
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  return manifest_urls(update_server, env ? std::optional<std::string>(env) : std::nullopt);
}

// Only the first two parts count: 2.35.1 gives (2, 35) and a lone 2 gives (2, 0). A part that is
// not a plain number becomes 0.
OsVersion parse_os_version(std::string_view text) {
  std::string_view t = util::trim(text);
  std::size_t dot = t.find('.');
  std::string_view major = t.substr(0, dot);
  std::string_view minor;
  if (dot != std::string_view::npos) {
    minor = t.substr(dot + 1);
    minor = minor.substr(0, minor.find('.'));
  }
  OsVersion v{0, 0};
  read_u32(major, v.first);
  read_u32(minor, v.second);
  return v;
}

OsVersion os_version() {
  static const OsVersion v = parse_os_version(platform::libc_version());
  return v;
}

std::string_view machine_arch() {
  static const std::string a = platform::arch();
  return a;
}

bool entry_applies(const std::optional<std::string>& arch, const std::optional<std::string>& min_os,
                   const std::optional<std::string>& max_os, OsVersion machine,
                   std::string_view arch_here) {
  if (arch && *arch != arch_here) return false;
  // An unknown version cannot be compared, so both limits are skipped and the architecture alone
  // decides.
  if (machine == OsVersion{0, 0}) return true;
  // The lower limit is inclusive and the upper one exclusive: with 2.28 and 2.35, machine (2, 28)
  // passes and (2, 35) does not. Pairs compare as numbers, so (2, 9) is below (2, 28).
  if (min_os && machine < parse_os_version(*min_os)) return false;
  if (max_os && machine >= parse_os_version(*max_os)) return false;
  return true;
}

bool entry_applies(const std::optional<std::string>& arch, const std::optional<std::string>& min_os,
                   const std::optional<std::string>& max_os) {
  return entry_applies(arch, min_os, max_os, os_version(), machine_arch());
}

// Files are checked before versions, so a deleted file asks for a reinstallation even when the
// recorded version matches.
bool needs_work(const ToolEntry& e, const Registry& reg, const fs::path& dir) {
  if (e.is_dir()) {
    auto folder = reg.find(e.id + ".dir");
    if (folder == reg.end()) return true;
    for (const auto& f : e.files) {
      // Looks in the folder the registry records; folder_name() is built from the manifest's
      // version and may name one not installed yet.
      if (!detail::path_exists(dir / folder->second / f)) return true;
    }
  } else {
    for (const auto& f : e.files) {
      if (!detail::path_exists(dir / f)) return true;
    }
  }
  auto recorded = reg.find(e.id);
  if (recorded == reg.end()) return true;
  // yt-dlp can update itself past the manifest: recorded 1.3 against 1.2 is not lower, so it is
  // left alone. Other tools are replaced on a difference in either direction.
  if (e.id == "yt-dlp") return is_lower_bytewise(recorded->second, e.version);
  return recorded->second != e.version;
}

std::vector<ToolEntry> select_entries(const Manifest& m, const fs::path& dir) {
  const Registry reg = read_registry(dir);
  std::vector<ToolEntry> out;
  for (const auto& e : m.tools) {
    if (entry_applies(e.arch, e.min_os, e.max_os) && needs_work(e, reg, dir)) out.push_back(e);
  }
  return out;
}

}  // namespace tools
