/*
 * Carries out blocking http and https requests with libcurl. Address, headers and user agent are
 * checked first; then a Transfer is passed to libcurl as the user pointer of the three callbacks.
 * The header callback finds the final response and applies the status, size and caller checks,
 * after which the body callback feeds a sink or the response body. A callback that ends the
 * transfer records its reason in the Transfer, so the code after curl_easy_perform reads that
 * record before libcurl's result code.
 */
#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "net/url.h"

namespace net {

namespace {

// Folds A to Z only, whatever the locale. The sizes are compared first because std::equal would
// otherwise read past the end of a shorter b.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

// Returns a view into the caller's bytes. CR and LF go from the back only, which is what turns the
// blank line "\r\n" into the empty string that on_header looks for.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The length 3 is passed explicitly, because the NUL would otherwise end the literal and drop out
// of the search.
bool header_safe(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Everything one transfer's callbacks share. Lives on the caller's stack for
// the duration of curl_easy_perform.
struct Transfer {
  // Borrowed from the caller of fetch_to, so these must outlive curl_easy_perform. The three
  // std::function pointers are tested twice, for null and for an empty function, since calling an
  // empty one throws.
  const Request* request = nullptr;
  const Sink* sink = nullptr;
  const Progress* progress = nullptr;
  const HeadCheck* head_check = nullptr;
  bool follow_redirects = true;
  CURL* easy = nullptr;

  Response response;
  // Set once the final header block is accepted as such. Later header lines are then ignored, and
  // failures are reported with after_head true.
  bool head_done = false;
  // Stays empty when the final response has no usable Content-Length.
  std::optional<std::uint64_t> total;
  // Body bytes accepted so far, counted before they go to the sink.
  std::uint64_t got = 0;

  // Why a callback ended the transfer, when one did.
  FailureKind abort_kind = FailureKind::none;
  std::string abort_message;
  // Marks an early end that is a success: libcurl reports an error for it, and fetch_to returns
  // the response all the same.
  bool headers_only_done = false;

  // The end of the floor-speed allowance, when the request has one.
  std::chrono::steady_clock::time_point started{};
  std::chrono::seconds grace{0};
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // Relaxed order is enough, as the flag alone is read and no other data depends on it.
  bool stop_requested() const {
    return request->stop != nullptr && request->stop->load(std::memory_order_relaxed);
  }

  // Needs request->min_rate to be set; a rate of 0 counts as 1 to avoid dividing by zero. With
  // 1000 bytes at 100 per second and a grace of 60 s, the allowance is 1000 / 100 + 1 = 11 s, so
  // the deadline is 71 s after the start.
  void set_deadline(std::uint64_t length) {
    const std::uint64_t rate = std::max<std::uint64_t>(*request->min_rate, 1);
    // Whole seconds, capped so that the sum cannot overflow the clock.
    const auto allowance = std::chrono::seconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(length / rate + 1, 1ull << 30)));
    deadline = started + grace + allowance;
  }

  // False once the floor-speed deadline has passed; records why.
  bool in_time() {
    if (!deadline || std::chrono::steady_clock::now() <= *deadline) return true;
    // Counted from the start, so the number in the message includes the grace time.
    const auto allowed =
        std::chrono::duration_cast<std::chrono::seconds>(*deadline - started).count();
    fail(FailureKind::timeout,
         "The transfer was too slow: it did not end within " + std::to_string(allowed) + " s.");
    return false;
  }

  // Only records the reason. The calling callback must still return the value that makes libcurl
  // stop.
  void fail(FailureKind kind, std::string message) {
    abort_kind = kind;
    abort_message = std::move(message);
  }

  // The blank line after a block of headers: decides whether this block is
  // the final response (not an interim 1xx, not a redirect that will be
  // followed). Returns false to end the transfer.
  bool end_of_headers() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    // The headers gathered so far are dropped when the next status line arrives.
    if (code >= 100 && code < 200) return true;
    // A 304 and a 3xx without Location lead nowhere and count as final. For a followed hop
    // head_done stays false, so hitting the redirect limit is reported as a failure before the
    // head.
    if (follow_redirects && code >= 300 && code < 400 && code != 304 &&
        response.header("Location")) {
      return true;
    }
    head_done = true;
    response.status = code;
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective) response.url = effective;
    total = response.content_length();
    // Replaces the deadline that fetch_to may have derived from max_body.
    if (request->min_rate && total) set_deadline(*total);

    // The status is tested before the size, so a large 404 page gives http_status and not
    // size_cap.
    if (request->fail_on_http_error && code >= 400) {
      fail(FailureKind::http_status,
           "The server answered with HTTP status " + std::to_string(code) + ".");
      return false;
    }
    if (request->max_body && total && *total > *request->max_body) {
      fail(FailureKind::size_cap, "The response is larger than allowed.");
      return false;
    }
    if (head_check && *head_check && !(*head_check)(response)) {
      fail(FailureKind::aborted, "The transfer was cancelled.");
      return false;
    }
    if (request->headers_only) {
      headers_only_done = true;
      return false;
    }
    if (progress && *progress) (*progress)(0, total);
    return true;
  }

  // libcurl calls this with one whole header line at a time. Any return value other than n makes
  // it end the transfer.
  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (t->head_done) return n;  // trailers
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response: a redirect hop or an interim 1xx. Only the final
      // response's headers are kept.
      t->response.headers.clear();
      return n;
    }
    // The line still has its line break, which has to go before the test for a blank line.
    std::string_view body = trim_ows(line);
    if (body.empty()) return t->end_of_headers() ? n : 0;
    auto colon = body.find(':');
    if (colon == std::string_view::npos) return n;
    t->response.headers.emplace_back(std::string(trim_ows(body.substr(0, colon))),
                                     std::string(trim_ows(body.substr(colon + 1))));
    return n;
  }

  // The checks run before the chunk is counted or handed on, so a refused chunk does not reach the
  // sink. Returning 0 for a chunk that has bytes ends the transfer.
  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t n = size * count;
    if (t->stop_requested()) {
      t->fail(FailureKind::stopped, "The transfer was stopped.");
      return 0;
    }
    if (!t->in_time()) return 0;
    // Needed besides the check in end_of_headers, since a response may state no length. With
    // max_body 100, got 90 and a chunk of 20, 110 is over the cap and the sink has seen 90 bytes.
    if (t->request->max_body && t->got + n > *t->request->max_body) {
      t->fail(FailureKind::size_cap, "The response is larger than allowed.");
      return 0;
    }
    t->got += n;
    std::string_view chunk(data, n);
    if (t->sink && *t->sink) {
      if (!(*t->sink)(chunk)) {
        t->fail(FailureKind::aborted, "The transfer was cancelled.");
        return 0;
      }
    } else {
      t->response.body.append(chunk);
    }
    if (t->progress && *t->progress) (*t->progress)(t->got, t->total);
    return n;
  }

  // libcurl also calls this while no data arrives, so the stop flag and the deadline work on a
  // silent connection. A result other than 0 aborts the transfer.
  static int on_xfer(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(self);
    if (t->stop_requested()) {
      t->fail(FailureKind::stopped, "The transfer was stopped.");
      return 1;
    }
    return t->in_time() ? 0 : 1;
  }
};

// Used when no callback left a reason of its own. Codes without a case become other, and the error
// text then carries the detail.
FailureKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      return FailureKind::refused_scheme;
    case CURLE_URL_MALFORMAT:
      return FailureKind::bad_url;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return FailureKind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::timeout;
    case CURLE_TOO_MANY_REDIRECTS:
      return FailureKind::too_many_redirects;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return FailureKind::tls;
    case CURLE_ABORTED_BY_CALLBACK:
      return FailureKind::stopped;
    default:
      return FailureKind::other;
  }
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// The whole text must be digits that fit 64 bits: "12abc" leaves end short of the text's end, and
// a larger number sets ec. Both give no length.
std::optional<std::uint64_t> Response::content_length() const {
  auto length = header("Content-Length");
  if (!length) return std::nullopt;
  std::uint64_t n = 0;
  auto text = trim_ows(*length);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

// The empty sink is what makes on_body collect the body in the response.
Outcome Client::fetch(const Request& request) const {
  return fetch_to(request, Sink{});
}

Outcome Client::fetch_to(const Request& request, const Sink& sink, const Progress& progress,
                         const HeadCheck& head) const {
  auto url = Url::parse(request.url);
  if (!url) return Outcome(FailureKind::bad_url, url.error());
  const bool https = url->scheme() == "https";
  if (!https && url->scheme() != "http") {
    return Outcome(FailureKind::refused_scheme, "Only http and https addresses can be fetched.");
  }

  std::unique_ptr<curl_slist, ListDeleter> header_list;
  auto add_header = [&](const std::string& name, const std::string& value) {
    // A value with a line break would smuggle further headers into the
    // request, so it is refused rather than passed on.
    if (name.empty() || !header_safe(name) || !header_safe(value) ||
        name.find(':') != std::string::npos) {
      return false;
    }
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // On success the result is the head of the extended list; on failure the old list is untouched
    // and still owned by header_list.
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return false;
    // The old list is now part of next. A reset without this release would free the nodes just
    // extended.
    header_list.release();
    header_list.reset(next);
    return true;
  };
  // Headers are appended and not merged, so a name present in both lists is sent twice, the
  // client's first.
  for (const auto* list : {&options_.headers, &request.headers}) {
    for (const auto& [name, value] : *list) {
      if (!add_header(name, value)) {
        return Outcome(FailureKind::bad_request, "Invalid request header: " + name);
      }
    }
  }
  if (!header_safe(options_.user_agent)) {
    return Outcome(FailureKind::bad_request, "Invalid user agent.");
  }

  // Declared after header_list and so destroyed before it, which keeps the list alive as long as
  // the handle that points to it.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Outcome(FailureKind::other, "Could not start an HTTP transfer.");
  CURL* c = easy.get();

  Transfer t;
  t.request = &request;
  t.sink = &sink;
  t.progress = &progress;
  t.head_check = &head;
  t.follow_redirects = options_.follow_redirects;
  t.easy = c;
  t.started = std::chrono::steady_clock::now();
  t.grace = options_.stall_time;
  // Until a length is stated, the cap is the longest body there can be.
  if (request.min_rate && request.max_body) t.set_deadline(*request.max_body);

  char error[CURL_ERROR_SIZE] = {0};
  // libcurl gets the parsed and rewritten address, so the scheme tested above is that of the
  // address it fetches.
  const std::string href = url->href();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_URL, href.c_str());
  // Keeps libcurl from using signals, which do not mix with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Once on https, a redirect may not drop to plain http.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, options_.max_redirects);
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
  }
  // A request time-out of 0 also replaces the client's, and then there is no limit.
  const auto timeout = request.timeout.value_or(options_.timeout);
  if (timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  }
  if (options_.stall_time.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stall_time.count()));
  }
  if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (!options_.user_agent.empty()) {
    curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
  }
  if (header_list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // A HEAD answer has no body; without this the transfer would wait for one.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
      // Changes just the method word; a body is added by the options below.
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // POST and PUT state a length of 0 when the body is empty.
    if (request.method == "POST" || request.method == "PUT" || !request.body.empty()) {
      // The explicit size lets the body hold NUL bytes. libcurl does not copy this data, so
      // request.body must stay unchanged until the transfer ends.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::on_xfer);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // The progress callback is off by default; without this on_xfer would not run.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = curl_easy_perform(c);
  // Comes first because rc holds a write error here, caused by on_header returning 0 on purpose.
  if (t.headers_only_done) return std::move(t.response);
  if (t.abort_kind != FailureKind::none) {
    return Outcome(t.abort_kind, t.abort_message, t.head_done);
  }
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
    // The start address was checked above, so this is a redirect hop; the
    // library's own text would blame its build.
    return Outcome(FailureKind::refused_scheme,
                   https ? "Refused a redirect from https to a non-https address."
                         : "Refused a redirect to an address that is not http or https.",
                   t.head_done);
  }
  if (rc != CURLE_OK) {
    // The buffer was zeroed, so an empty one means libcurl left no detailed text.
    std::string message = error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc);
    return Outcome(kind_of(rc), std::move(message), t.head_done);
  }
  if (!t.head_done) {
    // A body-less answer whose header block never ended normally.
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    t.response.status = code;
    char* effective = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective) t.response.url = effective;
  }
  return std::move(t.response);
}

}  // namespace net
