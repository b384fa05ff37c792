#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "files/files.h"
#include "net/url.h"
#include "util/text.h"

namespace files {

namespace {

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t pos = 0;;) {
    auto at = s.find(sep, pos);
    out.push_back(s.substr(pos, at - pos));
    if (at == std::string_view::npos) return out;
    pos = at + 1;
  }
}

bool domain_matches(std::string_view host, std::string_view domain, bool subdomains) {
  if (host == domain) return true;
  if (!subdomains || domain.empty() || host.size() <= domain.size()) return false;
  return host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// RFC 6265 path-match: the cookie's path is the request path or a prefix of
// it that ends at a "/".
bool path_matches(std::string_view request_path, std::string_view cookie_path) {
  if (cookie_path.empty()) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  return request_path.size() == cookie_path.size() || cookie_path.back() == '/' ||
         request_path[cookie_path.size()] == '/';
}

// 0 is a session cookie; a field that is not a number counts as one too,
// as other readers of this format treat it.
bool expired(std::string_view field, std::int64_t now_s) {
  std::int64_t expiry = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), expiry);
  if (ec != std::errc()) return false;
  return expiry != 0 && expiry <= now_s;
}

// A line break or NUL would end the header early and let the file's text
// become headers of its own.
bool header_safe(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

std::string cookie_header(std::string_view cookies, std::string_view url, std::int64_t now_ms) {
  auto parsed = net::Url::parse(url);
  if (!parsed || parsed->hostname().empty()) return {};
  const std::string host = util::ascii_lower(parsed->hostname());
  const std::string path = parsed->pathname();
  const bool https = parsed->scheme() == "https";
  const std::int64_t now_s = now_ms / 1000;

  std::string header;
  for (auto line : split(cookies, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (util::is_blank(line)) continue;
    if (line.starts_with('#') && !line.starts_with("#HttpOnly_")) continue;
    auto fields = split(line, '\t');
    if (fields.size() < 7) continue;

    auto domain = fields[0];
    while (domain.starts_with("#HttpOnly_"))
      domain.remove_prefix(10);
    while (domain.starts_with('.'))
      domain.remove_prefix(1);
    bool subdomains = util::ascii_upper(fields[1]) == "TRUE";
    bool secure = util::ascii_upper(fields[3]) == "TRUE";
    if (!domain_matches(host, util::ascii_lower(domain), subdomains)) continue;
    if (!path_matches(path, fields[2])) continue;
    if (secure && !https) continue;
    if (expired(fields[4], now_s)) continue;
    if (!header_safe(fields[5]) || !header_safe(fields[6])) continue;

    if (!header.empty()) header += "; ";
    header.append(fields[5]);
    header += '=';
    header.append(fields[6]);
  }
  return header;
}

}  // namespace files
