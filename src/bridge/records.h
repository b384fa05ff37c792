#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

// What the browser extension posts to "/add", and the cookie file made of
// its cookies.
namespace bridge {

// One cookie as the browser's extension interface reports it.
struct BrowserCookie {
  std::string domain;
  std::string name;
  std::string value;
  std::optional<std::string> path;
  bool secure = false;
  bool hostOnly = false;
  std::optional<double> expirationDate;  // seconds since the epoch
};

// The body of a POST of "/add". Lists default to empty; the JSON-valued
// members are kept unchanged for the hand-over item.
struct AddRequest {
  std::string url;
  std::optional<std::string> pageUrl;
  std::optional<std::string> title;
  std::vector<BrowserCookie> cookies;
  std::vector<util::json::Value> media;
  util::json::Value capture;  // null when absent
  std::vector<util::json::Value> links;
};

// Reads one AddRequest from JSON text: an object whose `url` is a text;
// unknown keys ignored; a key twice, a wrong kind, or null for a list is an
// error, as is anything but white space after the value. The text is valid
// UTF-8 or an error.
util::Result<AddRequest> read_add_request(std::string_view text);

// The text without TAB, LF and CR.
std::string clean_field(std::string_view text);

// The Netscape cookie file of the cookies: a header line, then one
// TAB-separated line of seven fields per usable cookie, LF line ends.
std::string cookie_text(const std::vector<BrowserCookie>& cookies);

// The hand-over item of an accepted request, its seven keys in alphabetical
// order: capture, cookieRef, links, media, pageUrl, title, url.
util::json::Value hand_over_item(const AddRequest& req,
                                 const std::optional<std::string>& cookie_ref);

}  // namespace bridge
