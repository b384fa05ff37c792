/*
 * Looks up the page's embedded files by request path and names their content types, and holds the
 * two percent-decoders. resolve_asset decodes leniently and tries several keys in turn, while
 * percent_decode_strict refuses bad input and serves callers that need exact file name bytes.
 */
#include "shell/assets.h"

#include <array>

#include "util/text.h"

namespace shell {

// The pointer refers into entries and is valid until that vector changes. With duplicate keys the
// first entry wins.
const Asset* AssetTable::find(std::string_view key) const {
  for (const auto& e : entries)
    if (e.key == key) return &e;
  return nullptr;
}

std::string_view content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes = {{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
      {".webp", "image/webp"},
  }};
  // Compares case-sensitively, and something must precede the extension: a key of just ".html"
  // gets the fallback type.
  for (auto [ext, type] : kTypes)
    if (key.size() > ext.size() && key.substr(key.size() - ext.size()) == ext) return type;
  return "application/octet-stream";
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool percent_decode_strict(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both digits must exist: "%4" at the end is refused. On false, out holds what was decoded so
    // far and must not be used.
    if (i + 2 >= in.size()) return false;
    int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // A NUL would end the name early in system calls that take C strings, so the path opened could
  // differ from the one checked.
  return out.find('\0') == std::string::npos;
}

std::string percent_decode_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // A broken escape is kept as plain text, so "100%" stays "100%".
    if (path[i] == '%' && i + 2 < path.size()) {
      int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += path[i];
  }
  // Repaired only after decoding, because one character may span several escapes, as in "%C3%A9".
  return util::lossy_utf8(out);
}

std::optional<ResolvedAsset> resolve_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view raw = request_path;
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode_path(raw);
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);

  // For "/guide/" the keys tried are "/guide", "/guide.html", "/guide/index.html" and
  // "/index.html". The last also catches unknown paths.
  const Asset* hit = table.find("/" + path);
  if (!hit) hit = table.find("/" + path + ".html");
  if (!hit) hit = table.find("/" + path + "/index.html");
  if (!hit) hit = table.find("/index.html");
  if (!hit) return std::nullopt;
  ResolvedAsset r;
  r.asset = hit;
  // Taken from the key that was found, not from the request, so a fallback to the document is sent
  // as HTML.
  r.content_type = content_type_for(hit->key);
  r.is_document = hit->key.size() >= 5 && hit->key.substr(hit->key.size() - 5) == ".html";
  return r;
}

}  // namespace shell
