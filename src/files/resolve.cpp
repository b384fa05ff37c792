/*
 * Turns a link into a downloadable file address by choosing a service from the link's host and
 * running that service's steps. Every path that finds a file ends in the same probe, a one-byte
 * ranged request whose headers supply size, type and name. MediaFire and Drive may first read a
 * page to learn the address to probe, while Dropbox and Pixeldrain only rewrite the link. A probe
 * has three outcomes that callers must keep apart: an error, a file, or an empty optional meaning
 * that a web page answered. Nothing outlives a resolve, as each one builds its own client.
 */
#include <fmt/format.h>

#include "files/fetch.h"
#include "files/files.h"
#include "files/messages.h"
#include "files/parse.h"
#include "net/url.h"
#include "util/links.h"
#include "util/names.h"
#include "util/text.h"

namespace files {

namespace {

constexpr std::size_t kNameLimit = 180;

// Takes the text as it is. Error texts from the client or the parser go through here, so braces in
// them are not read as format fields.
util::Err fail(std::string_view message) {
  return util::Err(std::string(message));
}

template <class... Args>
util::Err fail(std::string_view format, Args&&... args) {
  // The format is only known at run time, so a placeholder that doesn't fit its argument throws
  // instead of failing the build.
  return util::Err(fmt::format(fmt::runtime(format), std::forward<Args>(args)...));
}

// A missing header and one with characters outside visible ASCII both become empty, so later code
// needs to handle only one case.
std::string header_text(const net::Response& response, std::string_view name) {
  return visible_ascii(response.header(name).value_or(""));
}

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

// Percent-encodes all but the unreserved characters, so that an id taken
// from a link cannot add query pairs or paths of its own.
std::string encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: c >> 4 is then 0 to 15 and a valid index. "/" (0x2F) becomes "%2F".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The last resort for a name: the decoded last path segment, or "download" when the address
// doesn't parse or its path ends in a slash.
std::string address_name(std::string_view address) {
  auto parsed = net::Url::parse(address);
  if (!parsed) return "download";
  auto path = parsed->pathname();
  auto name = percent_decode(std::string_view(path).substr(path.rfind('/') + 1));
  return name.empty() ? "download" : name;
}

// The referrer goes into a header as it stands, so a line break in it would
// start a header of its own.
bool sendable_referrer(std::string_view referrer) {
  // The explicit length 3 puts the NUL character into the set; a plain literal would end before
  // it.
  return util::is_http_url(referrer) &&
         referrer.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

enum class Service { mediafire, drive, dropbox, pixeldrain, direct };

// The order matters: a host could end with one domain and equal another.
Service service_of(std::string_view host, const Services& s) {
  auto ends_with_domain = [&](const std::string& address) {
    auto domain = host_without_www(address);
    // Every string ends with the empty one, so a service address without a host would otherwise
    // claim every link.
    return !domain.empty() && host.ends_with(domain);
  };
  auto equals_host = [&](const std::string& address) {
    auto other = host_without_www(address);
    return !other.empty() && host == other;
  };
  if (ends_with_domain(s.mediafire)) return Service::mediafire;
  if (equals_host(s.docs) || equals_host(s.drive_download) || equals_host(s.drive)) {
    return Service::drive;
  }
  if (ends_with_domain(s.dropbox)) return Service::dropbox;
  if (equals_host(s.pixeldrain)) return Service::pixeldrain;
  return Service::direct;
}

// Carries one resolve, with one client shared by all its requests. The config is held by reference
// and must outlive the object.
class Resolver {
 public:
  explicit Resolver(const Config& config) : config_(config), client_(client_options(config)) {}

  Resolved run(std::string_view link, std::string_view referrer, std::string_view cookies) {
    switch (service_of(host_without_www(link), config_.services)) {
      case Service::mediafire:
        return mediafire(link);
      case Service::drive:
        return drive(link);
      case Service::dropbox:
        return dropbox(link);
      case Service::pixeldrain:
        return pixeldrain(link);
      case Service::direct:
        break;
    }
    // The only branch that passes on the caller's referrer and cookies; the service branches
    // choose their own referrer and send no cookies.
    return probe(link, referrer, cookies);
  }

 private:
  Resolved probe(std::string_view address, std::string_view referrer,
                 std::string_view cookies = {}) {
    return probe_file_link(client_, address, referrer, cookies, config_);
  }

  // A page where a file was expected becomes the service's own message.
  static Resolved file_or(Resolved r, std::string_view page_message,
                          std::string_view host_name = {}) {
    // Errors pass through unchanged, and only the empty optional is replaced by the message.
    // Without a host name, the host set by the probe stays.
    if (!r) return r;
    if (!r.value()) return fail(page_message);
    if (!host_name.empty()) r.value()->host = std::string(host_name);
    return r;
  }

  // Unlike the probe, this reads the body, up to kMaxPageBytes, and sends neither cookies nor a
  // referrer.
  FetchOutcome get_page(std::string_view url, bool fail_on_http_error) {
    Fetch fetch;
    fetch.url = std::string(url);
    fetch.fail_on_http_error = fail_on_http_error;
    return fetch_following(client_, fetch, kMaxRedirects, config_.stop);
  }

  Resolved mediafire(std::string_view link) {
    if (link.find("/folder/") != std::string_view::npos) return fail(msg::kMediafireFolder);
    const auto& home = config_.services.mediafire;
    // Such a host already serves the file itself, so there is no share page to read; the service's
    // home page stands in as referrer.
    if (host_without_www(link).starts_with("download")) {
      return file_or(probe(link, home), msg::kMediafireServerPage);
    }
    auto page = get_page(link, true);
    if (!page) {
      // Here the page did open and only its body failed, so the "Could not open" wording would
      // mislead.
      if (page.body_failed()) return fail(page.error());
      return fail(msg::kMediafirePage, page.error());
    }
    const auto& body = page->response.body;
    auto candidate = mediafire_candidate(body, host_without_www(home));
    if (!candidate) {
      // The page is searched for signs of deletion only once no address was found, so a usable
      // link wins over such text.
      return fail(mediafire_gone(body) ? msg::kMediafireGone : msg::kMediafireNoButton);
    }
    return file_or(probe(*candidate, link), msg::kMediafireCandidatePage, "MediaFire");
  }

  Resolved drive(std::string_view link) {
    auto parsed = net::Url::parse(link);
    if (!parsed) return fail(msg::kDriveLink);
    std::optional<std::string> id;
    for (auto& [key, value] : parsed->query_pairs()) {
      // The first "id" in the query wins and takes precedence over one in the path.
      if (key == "id") {
        id = value;
        break;
      }
    }
    if (!id) {
      auto segments = parsed->path_segments();
      if (segments) {
        // Stopping one short of the end ensures a segment follows "d": "/file/d/ABC/view" gives
        // "ABC", while a trailing "/d" gives no id.
        for (std::size_t i = 0; i + 1 < segments->size(); ++i) {
          if ((*segments)[i] == "d") {
            // Decoded here because encode_component encodes it again below; otherwise "%2D" would
            // be sent as "%252D".
            id = net::percent_decode((*segments)[i + 1]);
            break;
          }
        }
      }
    }
    if (!id) return fail(msg::kDriveLink);

    const auto download_base = net::Url::parse(config_.services.drive_download);
    if (!download_base) return fail(download_base.error());
    const std::string origin = download_base->scheme() + "://" + download_base->host();
    const std::string address =
        origin + "/download?id=" + encode_component(*id) + "&export=download";

    auto first = probe(address, link);
    if (!first) return first;
    if (first.value()) {
      first.value()->host = "Google Drive";
      return first;
    }

    // Google answered with its confirmation page for large or unscanned files.
    auto page = get_page(address, false);
    if (!page) return fail(page.error());
    const auto& body = page->response.body;
    // Must come before the form check, or a page asking for a sign-in would be reported as a
    // missing form.
    if (body.find("ServiceLogin") != std::string::npos ||
        body.find(config_.services.sign_in_host) != std::string::npos) {
      return fail(msg::kDriveSignIn);
    }
    auto form = drive_form(body);
    if (!form) return fail(msg::kDriveNoForm);
    // Only a missing action falls back to the default address; an empty one is handed to the
    // parser as it is.
    auto action = net::Url::parse(form->action.value_or(origin + "/download"));
    if (!action) return fail(action.error());
    net::QueryPairs inputs(form->inputs.begin(), form->inputs.end());
    if (!inputs.empty()) action->append_query_pairs(inputs);
    return file_or(probe(action->href(), link), msg::kDriveFormPage, "Google Drive");
  }

  Resolved dropbox(std::string_view link) {
    auto parsed = net::Url::parse(link);
    if (!parsed) return fail(parsed.error());
    net::QueryPairs pairs;
    // Any existing "dl" is dropped before the new one is added, so "rlkey=x&dl=0" becomes
    // "rlkey=x&dl=1" rather than holding both.
    for (auto& pair : parsed->query_pairs()) {
      if (pair.first != "dl") pairs.push_back(std::move(pair));
    }
    pairs.emplace_back("dl", "1");
    parsed->set_query_pairs(pairs);
    return file_or(probe(parsed->href(), link), msg::kDropboxPage);
  }

  Resolved pixeldrain(std::string_view link) {
    auto at = link.find("/u/");
    if (at == std::string_view::npos) return fail(msg::kPixeldrainLink);
    auto rest = link.substr(at + 3);
    // The id ends at the first "/", "?" or "#", so "/u/abc?x=1" gives "abc"; without any of them
    // the rest of the link is the id.
    auto id = rest.substr(0, rest.find_first_of("/?#"));
    if (id.empty()) return fail(msg::kPixeldrainLink);
    return file_or(probe(pixeldrain_api_url(id, config_.services), link), msg::kPixeldrainPage);
  }

  const Config& config_;
  net::Client client_;
};

}  // namespace

net::ClientOptions client_options(const Config& config) {
  net::ClientOptions options;
  options.user_agent = std::string(kUserAgent);
  options.connect_timeout = kConnectTimeout;
  // fetch_following reads this back as the limit for a whole redirect chain, not for each hop.
  options.timeout = kRequestTimeout;
  options.follow_redirects = false;
  options.max_redirects = kMaxRedirects;
  options.ca_file = config.ca_file;
  return options;
}

std::string host_without_www(std::string_view link) {
  auto parsed = net::Url::parse(link);
  if (!parsed) return {};
  std::string host = util::ascii_lower(parsed->hostname());
  std::string_view rest = host;
  while (rest.starts_with("www."))
    rest.remove_prefix(4);
  return std::string(rest);
}

bool is_file_host_link(std::string_view link, const Services& services) {
  const auto host = host_without_www(link);
  if (host.empty() || service_of(host, services) == Service::direct) return false;
  // Docs links are resolved like Drive links, but only its "/uc" download
  // links count as file links when a pasted link is classified.
  const auto docs = host_without_www(services.docs);
  // If the docs host is also the drive or download host, as when one server plays every service,
  // the "/uc" rule is skipped so that Drive links still count.
  if (host == docs && host != host_without_www(services.drive) &&
      host != host_without_www(services.drive_download)) {
    return link.find("/uc") != std::string_view::npos;
  }
  return true;
}

bool has_file_extension(std::string_view link) {
  auto parsed = net::Url::parse(link);
  if (!parsed) return false;
  auto segments = parsed->path_segments();
  if (!segments || segments->empty()) return false;
  const std::string& last = segments->back();
  auto dot = last.rfind('.');
  if (dot == std::string::npos) return false;
  // Only what follows the last dot counts, in either case: "a.tar.GZ" is looked up as "gz".
  return is_known_extension(util::ascii_lower(std::string_view(last).substr(dot + 1)));
}

std::string pixeldrain_api_url(std::string_view id, const Services& services) {
  auto base = net::Url::parse(services.pixeldrain);
  // If the configured address doesn't parse, it is used as written in place of an origin.
  std::string origin = base ? base->scheme() + "://" + base->host() : services.pixeldrain;
  return origin + "/api/file/" + std::string(id) + "?download";
}

// The first request decides whether there is a file and describes it; a second may follow to
// choose the address to keep. The config is used only for its stop flag.
Resolved probe_file_link(const net::Client& client, std::string_view address,
                         std::string_view referrer, std::string_view cookies,
                         const Config& config) {
  Fetch fetch;
  fetch.url = std::string(address);
  fetch.headers.emplace_back("Range", "bytes=0-0");
  if (sendable_referrer(referrer)) {
    fetch.headers.emplace_back("Referer", std::string(util::trim(referrer)));
  }
  fetch.cookies = cookies;
  fetch.headers_only = true;
  auto first = fetch_following(client, fetch, kMaxRedirects, config.stop);
  if (!first) return fail(msg::kUnreachable, first.error());
  const net::Response& head = first->response;
  // Even one byte can't be served from an empty file, so a server answers 416 for the range.
  if (head.status == 416) return fail(msg::kEmpty);
  if (!is_success(head.status)) return fail(msg::kRefused, head.status);

  RemoteFile file;
  file.mime = mime_of(header_text(head, "Content-Type"));
  const auto disposition = header_text(head, "Content-Disposition");
  if (is_web_page(disposition, file.mime)) return std::optional<RemoteFile>();

  // In a 206 answer the content length covers just the single byte sent, so the total must come
  // from Content-Range. Any other success describes the whole file.
  file.size = head.status == 206 ? range_total(header_text(head, "Content-Range"))
                                 : head.content_length().value_or(0);
  std::string name = disposition_name(disposition).value_or(address_name(head.url));
  // An extension is added only to a name without any dot: "report" sent as application/pdf becomes
  // "report.pdf".
  if (name.find('.') == std::string::npos) {
    if (auto ext = extension_for_mime(file.mime); !ext.empty()) {
      name += '.';
      name += ext;
    }
  }

  auto probed = net::Url::parse(address);
  // The final address is in parsed form, so the probed one is too; otherwise a mere difference in
  // spelling would look like a redirect.
  std::string probed_href = probed ? probed->href() : std::string(address);
  file.url = probed_href;
  if (head.url != probed_href) {
    // Some hosts hand out short-lived addresses that only work with the
    // referrer of the first request; keep the probed one in that case.
    Fetch again;
    again.url = head.url;
    again.headers.emplace_back("Range", "bytes=0-0");
    again.cookies = cookies;
    again.headers_only = true;
    // Sent without a referrer to learn whether the final address works on its own. A failure here
    // is no error; the probed address simply stays.
    auto second = fetch_following(client, again, kMaxRedirects, config.stop);
    if (second && is_success(second->response.status)) file.url = head.url;
  }

  file.host = host_without_www(address);
  file.referer = std::string(referrer);
  file.resumable = head.status == 206;
  // Comes last so that the length limit also covers an added extension.
  file.name = util::sanitize_name(name, kNameLimit);
  return std::optional<RemoteFile>(std::move(file));
}

Resolved resolve_with(std::string_view link, std::string_view referrer, std::string_view cookies,
                      const Config& config) {
  // The temporary resolver lives until run returns, so its reference to config stays valid
  // throughout.
  return Resolver(config).run(link, referrer, cookies);
}

}  // namespace files
