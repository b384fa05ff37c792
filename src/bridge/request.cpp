/*
 * Turns the raw bytes of one request head into a Head, judges that Head against the access rules
 * and builds the JSON replies. parse_head sets up the parser, feeds it and copies the result out,
 * so a Head does not depend on the parser's lifetime. decide runs access_ok before it reads the
 * browser headers or the path, so a refused request carries no browser and keeps the default
 * route. The replies all go through bridge_reply, which gives them the same two headers.
 */
#include "bridge/request.h"

#include <boost/asio/buffer.hpp>

#include "bridge/parser.h"
#include "util/text.h"

namespace bridge {

namespace json = util::json;
namespace http = boost::beast::http;

namespace detail {

void prepare(Parser& p) {
  p.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
  // Lifts the parser's own body cap, which could make a large Content-Length fail while the head
  // is parsed; the length is handed on in content_length instead.
  p.body_limit(boost::none);
}

util::Result<Head> head_of(const Parser& p) {
  const auto& req = p.get();
  Head h;
  h.method = std::string(req.method_string());
  h.target = std::string(req.target());
  for (const auto& f : req) {
    // Checked before adding, so 100 fields pass and the 101st fails the whole head.
    if (h.fields.size() >= kMaxFields) return util::Err("too many header fields");
    h.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  if (p.content_length()) h.content_length = *p.content_length();
  // "Content-Length: 0" gives false; a chunked request gives true although content_length stays
  // empty.
  h.has_body = p.chunked() || (h.content_length && *h.content_length > 0);
  h.keep_alive = p.keep_alive();
  return h;
}

}  // namespace detail

util::Result<Head> parse_head(std::string_view raw) {
  detail::Parser p;
  detail::prepare(p);
  p.eager(false);
  boost::beast::error_code ec;
  p.put(boost::asio::buffer(raw.data(), raw.size()), ec);
  // Tested before the general error, so a head cut off before its blank line is told apart from a
  // malformed one.
  if (ec == http::error::need_more || (!ec && !p.is_header_done()))
    return util::Err("incomplete head");
  if (ec) return util::Err(ec.message());
  return detail::head_of(p);
}

std::optional<std::string> header_value(const Head& head, std::string_view name) {
  for (const auto& [k, v] : head.fields)
    if (util::ascii_lower(k) == util::ascii_lower(name)) return v;
  return std::nullopt;
}

namespace {

std::size_t count_of(const Head& head, std::string_view name) {
  std::size_t n = 0;
  for (const auto& f : head.fields)
    if (util::ascii_lower(f.first) == util::ascii_lower(name)) ++n;
  return n;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool access_ok(const Head& head, std::uint16_t port) {
  // Two Host or Origin lines could be read differently by two parsers; a
  // browser never sends them, so they are refused outright.
  if (count_of(head, "host") != 1 || count_of(head, "origin") > 1) return false;
  const std::string p = std::to_string(port);
  auto host = header_value(head, "host");
  // The count above guarantees a value here. The match is exact and includes the port: for port
  // 8080 "localhost:8080" passes, "localhost" alone does not.
  if (*host != "127.0.0.1:" + p && *host != "localhost:" + p) return false;
  if (auto origin = header_value(head, "origin")) {
    if (!starts_with(*origin, "chrome-extension://") && !starts_with(*origin, "moz-extension://") &&
        !starts_with(*origin, "extension://")) {
      return false;
    }
  }
  // Only the header's presence counts; its value is not looked at.
  return header_value(head, "x-zorv-client").has_value();
}

Decision decide(const Head& head, std::uint16_t port) {
  Decision d;
  if (head.method == "OPTIONS" || !access_ok(head, port)) return d;
  // Filled in before the route is chosen, so an admitted request for an unknown path still reports
  // its browser.
  if (auto name = header_value(head, "x-zorv-browser")) {
    d.browser = name;
    auto event = header_value(head, "x-zorv-event");
    d.forced = event && (*event == "install" || *event == "update");
  }
  const std::string_view target = head.target;
  // Without a "?" find gives npos and substr keeps the whole target; "/ping?x=1" becomes "/ping".
  const std::string_view path = target.substr(0, target.find('?'));
  if (head.method == "GET" && path == "/ping")
    d.route = Route::ping;
  else if (head.method == "POST" && path == "/add")
    d.route = Route::add;
  else
    d.route = Route::not_found;
  return d;
}

Reply bridge_reply(unsigned status, const json::Value& body) {
  Reply r;
  r.status = status;
  r.body = json::write(body);
  r.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  return r;
}

Reply forbidden_reply() {
  return bridge_reply(403, {{"ok", false}});
}

Reply not_found_reply() {
  return bridge_reply(404, {{"ok", false}});
}

Reply bad_request_reply(std::string_view why) {
  return bridge_reply(400, {{"error", std::string(why)}, {"ok", false}});
}

Reply ping_reply(std::string_view version) {
  return bridge_reply(
      200, {{"app", "zorv-video-downloader"}, {"ok", true}, {"version", std::string(version)}});
}

Reply ok_reply() {
  return bridge_reply(200, {{"ok", true}});
}

}  // namespace bridge
