// The "/add" record: the cookie file made of its cookies has a header and
// then only lines of exactly seven TAB-separated fields, whatever the
// browser sent, so a value can never start a line of its own.
#include <string_view>

#include "bridge/records.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto req = bridge::read_add_request(fuzz_text(data, size));
  if (!req) return 0;
  std::string text = bridge::cookie_text(req->cookies);
  KQZ_FUZZ_CHECK(text.find('\r') == std::string::npos);
  std::string_view rest = text;
  bool first = true;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    KQZ_FUZZ_CHECK(nl != std::string_view::npos);
    auto line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (first) {
      first = false;
      continue;
    }
    std::size_t tabs = 0;
    for (char c : line)
      tabs += c == '\t';
    KQZ_FUZZ_CHECK(tabs == 6);
  }
  for (const auto& c : req->cookies)
    KQZ_FUZZ_CHECK(bridge::clean_field(c.value).find_first_of("\t\r\n") == std::string::npos);
  return 0;
}
