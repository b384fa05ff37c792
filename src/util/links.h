#pragma once

#include <string_view>

namespace util {

// An absolute http or https link with a host, after Unicode white space is
// removed at both ends. The scheme is matched without regard to case.
bool is_http_url(std::string_view text);

// A link (any scheme) whose host is YouTube's main domain, one of its
// sub-domains, or its short-link domain. Only the URL parser's own
// stripping applies: no Unicode trimming here.
bool is_youtube(std::string_view text);

}  // namespace util
