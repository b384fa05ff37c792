#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"
#include "util/result.h"

// Turning a link to a single file, direct or behind a file host's share page,
// into an address aria2c can fetch, together with the file's name, size and
// type. Everything here blocks on the calling thread and keeps no state.
namespace files {

struct RemoteFile {
  // Address to download from: the address after redirects when it also
  // answers a ranged request on its own, else the probed address.
  std::string url;
  // Safe file name (at most 180 characters).
  std::string name;
  // Total size in bytes; 0 when the server did not tell.
  std::uint64_t size = 0;
  // Content type, lower-cased, without parameters; empty when absent.
  std::string mime;
  // "Google Drive", "MediaFire", or the probed address's host without "www.".
  std::string host;
  // The referrer sent with the probe (may be empty or not a web address).
  std::string referer;
  // The server answered the ranged request with 206.
  bool resumable = false;
};

// A failure (the user-facing message), or the answer: a file, or none when
// the address answered with a web page instead of a file.
using Resolved = util::Result<std::optional<RemoteFile>>;

// Where the four services live. Hosts are taken from these addresses, so
// tests can put every service on a loopback server.
struct Services {
  // The home page; its host without "www." is the domain that every
  // MediaFire host ends with.
  std::string mediafire = "https://www.mediafire.com/";
  // Its host without "www." is the domain that every Dropbox host ends with.
  std::string dropbox = "https://www.dropbox.com/";
  // The file API lives here; links are recognised by its host.
  std::string pixeldrain = "https://pixeldrain.com";
  std::string drive = "https://drive.google.com";
  std::string docs = "https://docs.google.com";
  // Where Drive files are downloaded from ("/download").
  std::string drive_download = "https://drive.usercontent.google.com";
  // A Drive page naming this host asks the user to sign in.
  std::string sign_in_host = "accounts.google.com";
};

struct Config {
  Services services;
  // PEM file of trusted authorities for https; empty uses the system's.
  std::string ca_file;
  // Once set, the request in flight ends and the resolve fails.
  const std::atomic<bool>* stop = nullptr;
};

inline constexpr std::string_view kUserAgent =
    "ZORV-Video-Downloader/1.0.18 (Windows; file download)";
inline constexpr std::chrono::seconds kConnectTimeout{8};
inline constexpr std::chrono::seconds kRequestTimeout{20};
inline constexpr int kMaxRedirects = 10;

// The client one resolve uses. Redirects are switched off because they are
// followed here, hop by hop, so that cookies are chosen for every hop's host.
net::ClientOptions client_options(const Config& config);

// The whole resolve: picks the service by the link's host and ends with a
// probe of the file's address. `cookies` is the text of a Netscape cookie
// file (may be empty); it and `referrer` are used only for links that belong
// to none of the services.
Resolved resolve_with(std::string_view link, std::string_view referrer, std::string_view cookies,
                      const Config& config = {});

// One ranged GET (bytes=0-0) whose body is never read. Cookies for each hop
// are chosen from `cookies` (Netscape cookie text).
Resolved probe_file_link(const net::Client& client, std::string_view address,
                         std::string_view referrer, std::string_view cookies,
                         const Config& config = {});

// Whether the link belongs to one of the four services.
bool is_file_host_link(std::string_view link, const Services& services = {});
// Whether the link's last path segment ends in one of the known extensions.
bool has_file_extension(std::string_view link);

// The value of a Cookie header for a request to `url` at `now_ms` (Unix
// milliseconds): the name=value pairs of the cookie lines whose domain,
// sub-domain flag, path, secure flag and expiry allow it, joined by "; ".
// Empty when nothing matches or the address does not parse.
std::string cookie_header(std::string_view cookies, std::string_view url, std::int64_t now_ms);

// The link's host with every leading "www." removed, ASCII lower-cased; empty
// when the link does not parse or has no host.
std::string host_without_www(std::string_view link);

// The value of the first `name="…"` in the text (a plain text search).
std::optional<std::string> html_between(std::string_view text, std::string_view name);
std::string html_unescape(std::string_view text);
// "%XX" becomes that byte, "+" a space, then the bytes are read as lossy UTF-8.
std::string percent_decode(std::string_view text);

std::string pixeldrain_api_url(std::string_view id, const Services& services = {});

// The extension of a content type (without the dot), or empty.
std::string_view extension_for_mime(std::string_view mime);
// Whether `ext` (already lower-case, without the dot) is a known file extension.
bool is_known_extension(std::string_view ext);

}  // namespace files
