#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

// The shared HTTP client over libcurl. One easy handle per request, http and
// https only (also on every redirect hop), and nothing global: the process
// calls curl_global_init once in main (tests do it in their own set-up).
namespace net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
  // Sent as User-Agent when not empty.
  std::string user_agent{};
  // Time to establish the connection; 0 leaves the library's default.
  std::chrono::milliseconds connect_timeout{0};
  // Whole request, from connecting to the last body byte; 0 means none.
  std::chrono::milliseconds timeout{0};
  bool follow_redirects = true;
  long max_redirects = 10;
  // A transfer that moves less than one byte per second for this long ends
  // as a time-out; 0 switches the guard off.
  std::chrono::seconds stall_time{60};
  // PEM file of trusted certificate authorities; empty uses the system's.
  std::string ca_file{};
  // Sent with every request, before the request's own headers.
  Headers headers{};
};

struct Request {
  std::string url{};
  std::string method = "GET";
  // A header with an empty value is sent as "Name:" (empty), never dropped.
  Headers headers{};
  // Sent as the request body when not empty, or when the method is POST/PUT.
  std::string body{};
  // Replaces the client's whole-request time-out for this request.
  std::optional<std::chrono::milliseconds> timeout{};
  // Ends the transfer once the final response's headers are in: the status,
  // headers and address after redirects are returned, the body is not read.
  // The request is still a GET (never a HEAD), so servers that answer HEAD
  // differently do not matter.
  bool headers_only = false;
  // A status of 400 or above fails the request (FailureKind::http_status)
  // instead of returning the response, and no body byte reaches a sink.
  bool fail_on_http_error = false;
  // More body bytes than this fail the request (FailureKind::size_cap).
  std::optional<std::uint64_t> max_body{};
  // A floor speed in bytes per second: the whole transfer must end within
  // the client's stall time plus its length at this speed (FailureKind::
  // timeout). The length is the stated Content-Length, else `max_body`;
  // with neither, only the stall guard holds. A body that trickles just
  // above the stall guard would otherwise never end.
  std::optional<std::uint64_t> min_rate{};
  // Once this holds true the transfer in flight ends (FailureKind::stopped).
  const std::atomic<bool>* stop = nullptr;
};

struct Response {
  long status = 0;
  // The address after redirects.
  std::string url{};
  // Headers of the final response only (not those of redirects), in order.
  Headers headers{};
  // Empty for headers-only requests and for streamed bodies.
  std::string body{};

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  // The Content-Length header when it holds an unsigned decimal number.
  std::optional<std::uint64_t> content_length() const;
};

enum class FailureKind {
  none,
  bad_url,             // the address does not parse
  bad_request,         // a header name or value holds CR, LF or NUL
  refused_scheme,      // not http/https, or a redirect leaves https
  connect,             // name resolution, refused or unreachable connection
  tls,                 // certificate or handshake failure
  timeout,             // connect, whole-request or stall time-out
  too_many_redirects,  // more redirects than the limit
  http_status,         // status >= 400 with Request::fail_on_http_error
  size_cap,            // body larger than Request::max_body
  stopped,             // the stop token was set
  aborted,             // a sink or head check returned false
  other,
};

// The result of a request: a Response, or a user-facing error text (the
// library's wording) together with the kind of failure for callers that word
// their own messages.
class [[nodiscard]] Outcome : public util::Result<Response> {
 public:
  Outcome(Response r) : util::Result<Response>(std::move(r)) {}
  Outcome(FailureKind kind, std::string message, bool after_head = false)
      : util::Result<Response>(util::Err(std::move(message))),
        kind_(kind),
        after_head_(after_head) {}

  FailureKind kind() const { return kind_; }
  // True when the failure came after the final response's headers arrived
  // (the body broke off), false when no response was received.
  bool after_head() const { return after_head_; }

 private:
  FailureKind kind_ = FailureKind::none;
  bool after_head_ = false;
};

// Receives each body chunk as it arrives; returning false ends the transfer
// (FailureKind::aborted).
using Sink = std::function<bool(std::string_view chunk)>;
// Bytes of the body received so far and the length the response states
// (none when it states none): once with 0 when the final headers are in, then
// after every chunk. Called from the transfer's thread.
using Progress = std::function<void(std::uint64_t got, std::optional<std::uint64_t> total)>;
// Sees the final response's status, address and headers before the first
// body byte; returning false ends the transfer (FailureKind::aborted).
using HeadCheck = std::function<bool(const Response& head)>;

class Client {
 public:
  Client() = default;
  explicit Client(ClientOptions options);

  const ClientOptions& options() const { return options_; }

  // Blocking request; the body is collected into Response::body.
  Outcome fetch(const Request& request) const;

  // Blocking request whose body goes to `sink` chunk by chunk instead of
  // Response::body.
  Outcome fetch_to(const Request& request, const Sink& sink, const Progress& progress = {},
                   const HeadCheck& head = {}) const;

 private:
  ClientOptions options_;
};

}  // namespace net
