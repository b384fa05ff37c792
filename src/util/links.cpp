/*
 * Classifies links by parsing them with net::Url and checking the parts, and returns the parser's
 * serialised form where a link is to be kept.
 */
#include "util/links.h"

#include <string>

#include "net/url.h"
#include "util/text.h"

namespace util {

namespace {

constexpr std::string_view kYoutubeDomain = "youtube.com";
constexpr std::string_view kYoutubeShortDomain = "youtu.be";

}  // namespace

bool is_http_url(std::string_view text) {
  auto url = net::Url::parse(trim(text));
  if (!url) return false;
  return (url->scheme() == "http" || url->scheme() == "https") && url->has_host() &&
         !url->hostname().empty();
}

std::optional<std::string> http_href(std::string_view text) {
  auto url = net::Url::parse(trim(text));
  if (!url) return std::nullopt;
  if ((url->scheme() != "http" && url->scheme() != "https") || !url->has_host() ||
      url->hostname().empty())
    return std::nullopt;
  return url->href();
}

std::optional<std::string> magnet_href(std::string_view text) {
  const std::string_view t = trim(text);
  // Only the first eight characters are lowered, since the rest may depend on case; a shorter text
  // simply fails the match.
  if (!ascii_lower(t.substr(0, 8)).starts_with("magnet:?")) return std::nullopt;
  auto url = net::Url::parse(t);
  if (!url || url->scheme() != "magnet") return std::nullopt;
  return url->href();
}

std::optional<std::string> link_href(std::string_view text) {
  // The two schemes exclude each other, so the order does not affect the result.
  if (auto h = http_href(text)) return h;
  return magnet_href(text);
}

bool is_youtube(std::string_view text) {
  auto url = net::Url::parse(text);
  if (!url || !url->has_host()) return false;
  const std::string host = ascii_lower(url->hostname());
  if (host == kYoutubeDomain || host == kYoutubeShortDomain) return true;
  // The dot before the suffix keeps look-alikes out: "m.youtube.com" passes, "notyoutube.com" does
  // not. The size test keeps the index in range.
  return host.size() > kYoutubeDomain.size() && host.ends_with(kYoutubeDomain) &&
         host[host.size() - kYoutubeDomain.size() - 1] == '.';
}

}  // namespace util
