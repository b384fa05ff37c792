// The URL parser: a parsed URL's href parses to itself.
#include "net/url.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto url = net::Url::parse(fuzz_text(data, size));
  if (!url) return 0;
  auto href = url->href();
  auto again = net::Url::parse(href);
  KQZ_FUZZ_CHECK(again.ok());
  KQZ_FUZZ_CHECK(again->href() == href);
  // Form pairs written back read as the same pairs.
  auto pairs = url->query_pairs();
  KQZ_FUZZ_CHECK(net::form_decode(net::form_encode(pairs)) == pairs);
  return 0;
}
