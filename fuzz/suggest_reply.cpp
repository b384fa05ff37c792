// The suggestion reply: whatever bytes and charset label arrive, the
// suggestions are valid UTF-8 and at most ten; and a suggestion encoded by
// the system's own converter (iconv) as UTF-16 either way, with or without a
// byte order mark, or as windows-1252, reads back as the text it was.
#include <iconv.h>

#include <optional>
#include <string>

#include "check.h"
#include "search/internal.h"
#include "util/json.h"
#include "util/text.h"

namespace {

std::optional<std::string> convert(const std::string& text, const char* to) {
  iconv_t cd = ::iconv_open(to, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) std::abort();
  std::string out(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  char* o = out.data();
  std::size_t out_left = out.size();
  const std::size_t r = ::iconv(cd, &in, &in_left, &o, &out_left);
  ::iconv_close(cd);
  if (r == static_cast<std::size_t>(-1) || in_left != 0) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

std::vector<std::string> read(std::string content_type, std::string body) {
  net::Response r;
  r.status = 200;
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return search::detail::suggestions_in(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto rest = fuzz_text(data + 1, size - 1);

  // Any bytes: the first line is the content type, the rest the body.
  {
    auto nl = rest.find('\n');
    auto got = read(std::string(rest.substr(0, nl)),
                    nl == rest.npos ? std::string() : std::string(rest.substr(nl + 1)));
    KQZ_FUZZ_CHECK(got.size() <= 10);
    for (const auto& s : got)
      KQZ_FUZZ_CHECK(util::is_valid_utf8(s));
  }

  // The input as one suggestion, encoded as the first byte picks.
  const std::string text = util::lossy_utf8(rest);
  const std::string jsonp = "window.google.ac.h([\"q\",[[" + util::json::quote(text) + ",0]]])";
  std::string type = "text/javascript";
  std::optional<std::string> body;
  switch (data[0] % 5) {
    case 0:
      body = convert(jsonp, "UTF-16LE");
      if (body) body->insert(0, "\xFF\xFE");
      break;
    case 1:
      body = convert(jsonp, "UTF-16BE");
      if (body) body->insert(0, "\xFE\xFF");
      break;
    case 2:
      body = convert(jsonp, "UTF-16LE");
      type += "; charset=utf-16le";
      break;
    case 3:
      body = convert(jsonp, "UTF-16BE");
      type += "; Charset=\"UTF-16BE\"";
      break;
    default:
      body = convert(jsonp, "CP1252");
      type += "; charset=windows-1252";
      break;
  }
  if (!body) return 0;
  auto got = read(type, *body);
  KQZ_FUZZ_CHECK(got.size() == 1 && got[0] == text);
  return 0;
}
