// user-dirs.dirs: a value never spans lines; and a value written the way
// the file writes it (quoted, with backslash before " and \) as the last
// assignment of its key reads back as it was, whatever lines come before it
// and whatever comment or other key's line comes after.
#include <string>

#include "check.h"
#include "platform/xdg.h"

namespace {

std::string as_written(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz_text(data, size));
  const std::string key = "XDG_DOWNLOAD_DIR";
  if (auto v = platform::xdg::user_dirs_value(text, key))
    KQZ_FUZZ_CHECK(v->find('\n') == std::string::npos);

  // The input's last line as the value, the rest as the lines before it.
  const auto nl = text.rfind('\n');
  const std::string before = nl == std::string::npos ? std::string() : text.substr(0, nl + 1);
  const std::string value = nl == std::string::npos ? text : text.substr(nl + 1);
  const std::string file = before + key + "=" + as_written(value) + "\n# " + key +
                           "=\"/commented\"\n" + key + "_OTHER=\"/other\"\n" + "X" + key +
                           "=\"/prefixed\"\n";
  auto got = platform::xdg::user_dirs_value(file, key);
  KQZ_FUZZ_CHECK(got && *got == value);
  return 0;
}
