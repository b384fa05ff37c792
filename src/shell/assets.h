#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The page's files, compiled into the program, and how a request path of the
// app's own scheme maps onto them.
namespace shell {

struct Asset {
  std::string_view key;  // "/index.html": the file name with a leading "/"
  std::string_view bytes;
};

struct AssetTable {
  std::vector<Asset> entries;
  // Script sources ("'sha256-…'") added to every document's policy.
  std::vector<std::string> script_hashes;

  const Asset* find(std::string_view key) const;
};

// The table generated from ui/ at build time.
const AssetTable& embedded_assets();

// "text/html", "text/javascript", "text/css", … by the key's extension;
// "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view key);

struct ResolvedAsset {
  const Asset* asset = nullptr;
  std::string_view content_type;
  // Set for documents only: the policy sent as a response header.
  bool is_document = false;
};

// Maps a request path onto the table: one trailing "/" dropped, then
// percent-decoded; empty means the document; then the exact key, the key
// with ".html", the key as a folder's "index.html", and finally the
// document itself. None only when even the document is missing.
std::optional<ResolvedAsset> resolve_asset(const AssetTable& table, std::string_view request_path);

// Percent-decoding of a path; invalid UTF-8 in the result is replaced.
std::string percent_decode_path(std::string_view path);

// Percent-decoding to raw bytes (file names need not be UTF-8); false on a
// malformed escape or a decoded NUL.
bool percent_decode_strict(std::string_view in, std::string& out);

}  // namespace shell
