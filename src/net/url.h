#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

// An absolute-URL parser following the WHATWG URL Standard (the parts this
// program meets: special and opaque schemes, user info, domain, IPv4 and
// IPv6 hosts, ports, paths, queries and fragments), with international host
// names turned into ASCII by libidn2. There is no base URL: relative
// references do not parse.
namespace net {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

class Url {
 public:
  // Fails with a short English text when the input is not a valid absolute
  // URL. Invalid UTF-8 in the input is read as U+FFFD.
  static util::Result<Url> parse(std::string_view input);

  // The serialised URL.
  std::string href() const;

  // Lower-case scheme without the colon ("https").
  const std::string& scheme() const { return scheme_; }
  // Scheme followed by ":".
  std::string protocol() const { return scheme_ + ":"; }
  // Percent-encoded user info.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // Whether the URL has a host at all (file URLs may have an empty one;
  // opaque URLs such as "mailto:x" have none).
  bool has_host() const { return host_.has_value(); }
  // Serialised host, IPv6 in brackets; empty when there is none.
  std::string hostname() const { return host_.value_or(""); }
  // hostname plus ":port" when a non-default port is set.
  std::string host() const;
  // The port, none when absent or the scheme's default.
  std::optional<std::uint16_t> port_number() const { return port_; }
  // The port as text; empty when none.
  std::string port() const;
  std::string pathname() const;
  // "?" and the query, empty when the query is absent or empty.
  std::string search() const;
  // "#" and the fragment, empty when the fragment is absent or empty.
  std::string hash() const;
  // The raw query without "?", none when absent.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  bool is_special() const;
  bool has_opaque_path() const { return opaque_path_; }

  // The query read as application/x-www-form-urlencoded pairs; empty when
  // there is no query.
  QueryPairs query_pairs() const;
  // The path's segments as they are stored (percent-encoded); none for an
  // opaque path ("mailto:x").
  std::optional<std::vector<std::string>> path_segments() const;

  // Replaces the query by the form encoding of `pairs`; no pairs removes it.
  void set_query_pairs(const QueryPairs& pairs);
  // Appends the form encoding of `pairs` after the existing query, which is
  // kept as it stands.
  void append_query_pairs(const QueryPairs& pairs);

 private:
  friend class UrlParser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_;             // the path when opaque_path_
  std::vector<std::string> path_;  // segments otherwise
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// application/x-www-form-urlencoded: "+" is a space, "%" with two hex digits
// a byte (any other "%" stays), and the bytes are read as UTF-8 with invalid
// sequences replaced by U+FFFD. Empty pieces between "&" are skipped.
QueryPairs form_decode(std::string_view query);
// The matching serialiser ("a=b&c=d", space as "+").
std::string form_encode(const QueryPairs& pairs);
// One name or value encoded for a form.
std::string form_encode_component(std::string_view text);
// Percent-escapes decoded byte-wise (a bad escape stays as it is); the result
// is read as UTF-8 with invalid sequences replaced by U+FFFD. "+" stays.
std::string percent_decode(std::string_view text);

}  // namespace net
