#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"
#include "util/result.h"

// The bridge's rules for one request, apart from any socket: size limits,
// the access check, the browser contact and the route.
namespace bridge {

// Limits of what one request may hold.
inline constexpr std::size_t kHeaderLimit = 16 * 1024;
inline constexpr std::size_t kMaxFields = 100;
inline constexpr std::uint64_t kMaxBody = 8 * 1024 * 1024;

// A request's head as received: header values exactly as the parser gave
// them (surrounding blanks removed), in their order.
struct Head {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;
  // A body follows (a length above 0, or chunked).
  bool has_body = false;
  std::optional<std::uint64_t> content_length;
  bool keep_alive = false;
};

// Parses one request head from raw bytes with the bridge's limits; the
// body, if any, is not read. Fails on malformed or over-size heads.
util::Result<Head> parse_head(std::string_view raw);

// The first header of that name (ASCII case ignored), or none.
std::optional<std::string> header_value(const Head& head, std::string_view name);

enum class Route { forbidden, ping, add, not_found };

struct Decision {
  Route route = Route::forbidden;
  // The browser id to record a contact for (not for forbidden requests).
  std::optional<std::string> browser;
  // X-Zorv-Event asks for the announcement whatever the last contact.
  bool forced = false;
};

// OPTIONS and failed access checks are forbidden; otherwise the browser
// contact and the route by method and path (the target up to "?").
Decision decide(const Head& head, std::uint16_t port);

// Host, Origin and X-Zorv-Client as the bridge requires them; a repeated
// Host or Origin fails.
bool access_ok(const Head& head, std::uint16_t port);

struct Reply {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The reply with the value written compactly, keys sorted, and exactly the
// two headers Content-Type "application/json" and Cache-Control "no-store".
Reply bridge_reply(unsigned status, const util::json::Value& body);

// The fixed replies of the bridge.
Reply forbidden_reply();
Reply not_found_reply();
Reply bad_request_reply(std::string_view why = "bad request");
Reply ping_reply(std::string_view version);
Reply ok_reply();

}  // namespace bridge
