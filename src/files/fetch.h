#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "net/http.h"

// Redirects followed one hop at a time, so that each hop gets the cookies of
// its own host and a request that began on https never drops to http.
namespace files {

struct Fetch {
  std::string url;
  // Sent on every hop; "Cookie" is added per hop from `cookies`.
  net::Headers headers;
  // Netscape cookie text; empty sends no cookies.
  std::string_view cookies;
  bool headers_only = false;
  // A final status of 400 or above fails with the client's text.
  bool fail_on_http_error = false;
};

struct Fetched {
  // The final answer; its `url` is the address after redirects.
  net::Response response;
  int redirects = 0;
};

class FetchOutcome : public util::Result<Fetched> {
 public:
  FetchOutcome(Fetched f) : util::Result<Fetched>(std::move(f)) {}
  FetchOutcome(std::string message, net::FailureKind kind = net::FailureKind::other,
               bool after_head = false)
      : util::Result<Fetched>(util::Err(std::move(message))),
        kind_(kind),
        after_head_(after_head) {}
  net::FailureKind kind() const { return kind_; }
  // The failure came while reading the body of an answer that did arrive.
  bool body_failed() const { return after_head_ && kind_ != net::FailureKind::http_status; }

 private:
  net::FailureKind kind_ = net::FailureKind::none;
  bool after_head_ = false;
};

// Page bodies larger than this are refused: a share page is a few hundred
// kilobytes, and a server streaming without end must not fill the memory.
inline constexpr std::uint64_t kMaxPageBytes = 16 * 1024 * 1024;

// Follows at most `max_redirects` redirects within one deadline of the
// client's whole-request time-out.
FetchOutcome fetch_following(const net::Client& client, const Fetch& fetch, int max_redirects,
                             const std::atomic<bool>* stop);

// Resolves a Location value against the address it came from.
util::Result<std::string> resolve_location(std::string_view base, std::string_view location);

}  // namespace files
