#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Readers of the texts servers send back: share pages, forms and response
// headers. Pure functions, shared by the resolver and its tests.
namespace files {

// Standard Base64 (RFC 4648 alphabet) with canonical padding; none for
// anything else, also for set bits left over in the last character.
std::optional<std::string> base64_decode(std::string_view text);

// The download address on a MediaFire share page: the scrambled address when
// it decodes to text that starts with "http", else the first download-button
// link whose host ends with `domain`.
std::optional<std::string> mediafire_candidate(std::string_view page, std::string_view domain);
// The page says the file is gone.
bool mediafire_gone(std::string_view page);

struct DriveForm {
  // The form's action, unescaped; none when the form names none (an empty
  // action is one, and no address).
  std::optional<std::string> action;
  // (name, value) of each input that has both, values unescaped.
  std::vector<std::pair<std::string, std::string>> inputs;
};
// The download form of Google's confirmation page; none when missing.
std::optional<DriveForm> drive_form(std::string_view page);

// A header value as the probe uses it: empty unless it is visible ASCII
// (tab and space allowed).
std::string visible_ascii(std::string_view value);
// The content type up to its first ";", trimmed and lower-cased.
std::string mime_of(std::string_view content_type);
// An HTML answer that does not announce a download.
bool is_web_page(std::string_view disposition, std::string_view mime);
// A length header's value: an unsigned decimal number (one leading "+"
// allowed); 0 for anything else.
std::uint64_t parse_length(std::string_view text);
// The total of a "bytes a-b/total" range (0 when it is "*" or unreadable).
std::uint64_t range_total(std::string_view content_range);
// The file name a Content-Disposition value gives, the extended form first.
std::optional<std::string> disposition_name(std::string_view value);

}  // namespace files
