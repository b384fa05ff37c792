#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace util {

// An absolute http or https link with a host, after Unicode white space is
// removed at both ends. The scheme is matched without regard to case.
bool is_http_url(std::string_view text);

// The URL parser's serialised form (href) of a link that is_http_url
// accepts; none otherwise. An href never holds white space or control
// characters: the parser drops tabs and line breaks and percent-encodes the
// rest, so it is what gets stored, sent in a header or handed to a tool.
std::optional<std::string> http_href(std::string_view text);

// The href of a magnet link: the text, trimmed, begins with "magnet:?"
// (letters in any case) and parses as one; none otherwise. The one test of
// what a magnet link is, for adding, loading and running a torrent.
std::optional<std::string> magnet_href(std::string_view text);

// The href of an http(s) link or a magnet link; none otherwise.
std::optional<std::string> link_href(std::string_view text);

// A link (any scheme) whose host is YouTube's main domain, one of its
// sub-domains, or its short-link domain. Only the URL parser's own
// stripping applies: no Unicode trimming here.
bool is_youtube(std::string_view text);

}  // namespace util
