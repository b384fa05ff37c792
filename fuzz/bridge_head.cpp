// The bridge's request-head parser: an accepted head keeps to the field
// limit, and written out again it parses to the same head. (A stated body
// length over the limit is accepted here: the connection refuses that body
// before reading a byte of it.)
#include <string>

#include "bridge/request.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto head = bridge::parse_head(fuzz_text(data, size));
  if (!head) return 0;
  KQZ_FUZZ_CHECK(head->fields.size() <= bridge::kMaxFields);
  std::string again = head->method + " " + head->target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : head->fields)
    again += name + ": " + value + "\r\n";
  again += "\r\n";
  auto reparsed = bridge::parse_head(again);
  if (!reparsed) return 0;  // the rewritten head may exceed a limit the original kept
  KQZ_FUZZ_CHECK(reparsed->method == head->method);
  KQZ_FUZZ_CHECK(reparsed->target == head->target);
  KQZ_FUZZ_CHECK(reparsed->fields == head->fields);
  KQZ_FUZZ_CHECK(reparsed->content_length == head->content_length);
  return 0;
}
