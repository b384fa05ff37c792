// The cookie-file reader: the Cookie header it builds from any cookie text
// for any address is one header value (no line break, no NUL), so a cookie
// file can never add a header of its own.
#include <string>

#include "check.h"
#include "files/files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz_text(data, size);
  // The first line is the request's address, the rest the cookie file.
  auto nl = text.find('\n');
  std::string url =
      nl == std::string_view::npos ? "https://example.com/" : std::string(text.substr(0, nl));
  auto cookies = nl == std::string_view::npos ? text : text.substr(nl + 1);
  for (const auto& u :
       {url, std::string("https://www.example.com/a/b"), std::string("http://example.com/")}) {
    auto header = files::cookie_header(cookies, u, 1'700'000'000'000);
    KQZ_FUZZ_CHECK(header.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  }
  return 0;
}
