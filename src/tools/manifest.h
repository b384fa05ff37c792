#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/tools.h"
#include "util/result.h"

namespace tools {

// One tool package of the manifest.
struct ToolEntry {
  std::string id;
  std::optional<std::string> name;
  std::string version;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::vector<std::string> files;
  std::optional<std::string> kind;
  std::optional<std::string> dir;
  std::optional<std::string> arch;
  std::optional<std::string> min_os;
  std::optional<std::string> max_os;

  bool is_dir() const { return kind && *kind == "dir"; }
  const std::string& display_name() const { return name ? *name : id; }
  // "<dir or id>-<version>", the tool's own folder for a "dir" package.
  std::string folder_name() const;
};

struct Manifest {
  std::vector<ToolEntry> tools;
};

// Strict reading: a missing required key, a wrong type or a repeated key
// makes the whole document invalid. Fields that become paths must be single
// safe components (files: safe relative paths), or the document is refused.
util::Result<Manifest> parse_manifest(std::string_view text);

// The manifest address: KQZ_TOOLS_MANIFEST when it is https with a host, or
// http on exactly 127.0.0.1 or localhost, without user info; otherwise
// <update_server>/tools/manifest-linux.json.
std::vector<std::string> manifest_urls(std::string_view update_server);
// The same with the variable's value given (none = unset).
std::vector<std::string> manifest_urls(std::string_view update_server,
                                       const std::optional<std::string>& env_value);
// The host of an http(s) address ("" when there is none).
std::string url_host(std::string_view url);

// (major, minor); (0, 0) when unknown.
using OsVersion = std::pair<std::uint32_t, std::uint32_t>;

OsVersion parse_os_version(std::string_view text);
// The C library's version, learnt once per process.
OsVersion os_version();
// The architecture the program was built for ("x86_64", "aarch64").
std::string_view machine_arch();

bool entry_applies(const std::optional<std::string>& arch, const std::optional<std::string>& min_os,
                   const std::optional<std::string>& max_os);
// With the machine's version and architecture given.
bool entry_applies(const std::optional<std::string>& arch, const std::optional<std::string>& min_os,
                   const std::optional<std::string>& max_os, OsVersion machine,
                   std::string_view machine_arch);

// Whether an applicable entry has to be (re)installed, given the registry.
bool needs_work(const ToolEntry& entry, const Registry& registry, const fs::path& tools_dir);
// The entries that apply and need work, in manifest order; the registry is
// read once.
std::vector<ToolEntry> select_entries(const Manifest& manifest, const fs::path& tools_dir);

// Path-safety rules for manifest fields.
bool is_safe_component(std::string_view s);
bool is_safe_relative_path(std::string_view s);

}  // namespace tools
