#pragma once

#include <boost/beast/http.hpp>

#include "bridge/request.h"

// The one place that turns Beast's parser state into the bridge's Head, so
// the socket layer and parse_head apply the same limits and rules.
namespace bridge::detail {

using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// A parser for a new request: the head limit set, no body limit yet (the
// body is limited once the request was let in).
void prepare(Parser& p);

// The head of a parser whose header is done; fails past the field count.
util::Result<Head> head_of(const Parser& p);

}  // namespace bridge::detail
