#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "net/url.h"
#include "search/search.h"

namespace search::detail {

// Real replies are a few hundred KiB; the cap only stops a runaway body.
inline constexpr std::uint64_t kMaxReply = 8u << 20;
// Suggestions and oEmbed answers are tiny.
inline constexpr std::uint64_t kMaxSmallReply = 1u << 20;
// YouTube's replies nest deeply, but nowhere near this.
inline constexpr int kMaxDepth = 128;

// The reply's JSON. "Could not reach {site}: " and the client's text when no
// reply came; the client's text alone for an error status, a body that broke
// off or one that is not JSON.
util::Result<Value> json_reply(const net::Outcome& outcome, std::string_view site);

// base + path, with the query pairs form-encoded in the given order.
util::Result<std::string> endpoint(std::string_view base, std::string_view path,
                                   const net::QueryPairs& query = {});

// A POST to YouTube's web API as its desktop web client, with `key` set to
// `value` beside the client context.
net::Outcome youtube_post(const Sites& sites, std::string_view path, std::string_view key,
                          std::string_view value);

// A reply's body as UTF-8 text: a byte order mark decides, else the
// Content-Type charset (UTF-16 either way, windows-1252 and its aliases),
// else UTF-8 with invalid bytes replaced.
std::string decode_body(const net::Response& r);

// The suggestion texts of a JSONP suggestion reply (the array between the
// first "(" and the last ")"; its second member lists entries whose first
// member is the text), at most ten.
std::vector<std::string> suggestions_in(const net::Response& reply);

// A status YouTube and Dailymotion answer for failures.
inline bool is_error_status(long status) {
  return status >= 400 && status <= 599;
}

}  // namespace search::detail
