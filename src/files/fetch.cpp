/*
 * Walks a chain of redirects by hand, one request per hop, and ends with the first answer that
 * names no further address. Each hop parses and checks its address, builds a fresh request, and
 * resolves a Location value against the address just asked. One deadline, fixed before the first
 * hop, spans the whole chain.
 */
#include "files/fetch.h"

#include <fmt/format.h>

#include "files/files.h"
#include "net/url.h"
#include "util/clock.h"
#include "util/text.h"

namespace files {

namespace {

// Other 3xx answers, such as 304, count as final answers.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_slash(char c) {
  return c == '/' || c == '\\';
}

}  // namespace

util::Result<std::string> resolve_location(std::string_view base, std::string_view location) {
  auto loc = util::trim(location);
  if (auto absolute = net::Url::parse(loc)) return absolute->href();
  auto from = net::Url::parse(base);
  if (!from) return util::Err(from.error());
  const std::string origin = from->scheme() + "://" + from->host();
  std::string joined;
  if (loc.size() >= 2 && is_slash(loc[0]) && is_slash(loc[1])) {
    joined = from->scheme() + ":" + std::string(loc);
  } else if (!loc.empty() && is_slash(loc[0])) {
    joined = origin + std::string(loc);
  } else if (loc.starts_with('?')) {
    joined = origin + from->pathname() + std::string(loc);
  } else if (loc.empty() || loc.starts_with('#')) {
    joined = origin + from->pathname() + from->search() + std::string(loc);
  } else {
    auto path = from->pathname();
    // For "/x/y" this keeps "/x/"; without a slash, npos + 1 wraps to 0 and keeps nothing.
    joined = origin + path.substr(0, path.rfind('/') + 1) + std::string(loc);
  }
  auto parsed = net::Url::parse(joined);
  if (!parsed) return util::Err(parsed.error());
  return parsed->href();
}

FetchOutcome fetch_following(const net::Client& client, const Fetch& fetch, int max_redirects,
                             const std::atomic<bool>* stop) {
  using Clock = std::chrono::steady_clock;
  const auto limit = client.options().timeout;
  const auto deadline = Clock::now() + limit;
  std::string url = fetch.url;
  bool began_on_https = false;
  for (int hop = 0;; ++hop) {
    auto parsed = net::Url::parse(url);
    if (!parsed) return {parsed.error(), net::FailureKind::bad_url};
    if (parsed->scheme() != "http" && parsed->scheme() != "https") {
      return {fmt::format("Unsupported address scheme \"{}\"", parsed->scheme()),
              net::FailureKind::refused_scheme};
    }
    if (hop == 0) {
      // Only the first address decides this; later hops are measured against it.
      began_on_https = parsed->scheme() == "https";
    } else if (began_on_https && parsed->scheme() != "https") {
      return {"Refused a redirect from https to http", net::FailureKind::refused_scheme};
    }

    net::Request request;
    request.url = parsed->href();
    request.headers = fetch.headers;
    if (!fetch.cookies.empty()) {
      // Built anew from the caller's headers on each hop, so one host's cookies never travel to
      // the next.
      auto cookie = cookie_header(fetch.cookies, request.url, util::now_ms());
      if (!cookie.empty()) request.headers.emplace_back("Cookie", std::move(cookie));
    }
    request.headers_only = fetch.headers_only;
    request.fail_on_http_error = fetch.fail_on_http_error;
    if (!fetch.headers_only) request.max_body = kMaxPageBytes;
    request.stop = stop;
    // A zero limit means no deadline. Otherwise each hop gets what is left: with 20 s allowed and
    // 15 s spent, 5 s.
    if (limit.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return {"Operation timed out", net::FailureKind::timeout};
      request.timeout = left;
    }

    auto out = client.fetch(request);
    if (!out) return {out.error(), out.kind(), out.after_head()};
    net::Response response = std::move(out).value();
    if (is_redirect(response.status)) {
      if (auto location = response.header("Location")) {
        // With a limit of 10, hops 0 to 9 may redirect, so at most 11 requests are sent.
        if (hop >= max_redirects) {
          return {fmt::format("Too many redirects (more than {})", max_redirects),
                  net::FailureKind::too_many_redirects};
        }
        auto next = resolve_location(request.url, *location);
        if (!next) return {next.error(), net::FailureKind::bad_url};
        url = std::move(next).value();
        continue;
      }
    }
    // A redirect status without a Location header also ends here, as a final answer.
    response.url = request.url;
    return Fetched{std::move(response), hop};
  }
}

}  // namespace files
