// The bridge's access decision: a request head the parser accepts is let
// past the access check exactly when a decision written from the rules
// would let it (not OPTIONS; one Host naming the listener as 127.0.0.1 or
// localhost with its port; at most one Origin, and that one an extension's;
// an X-Zorv-Client field), its route follows its method and path, and a
// refused request records no browser contact.
#include <string>

#include "bridge/request.h"
#include "check.h"

namespace {

constexpr std::uint16_t kPort = 47123;

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool access(const bridge::Head& head) {
  int hosts = 0, origins = 0, clients = 0;
  std::string host, origin;
  for (const auto& [name, value] : head.fields) {
    const std::string n = lower(name);
    if (n == "host") {
      if (hosts++ == 0) host = value;
    } else if (n == "origin") {
      if (origins++ == 0) origin = value;
    } else if (n == "x-zorv-client") {
      ++clients;
    }
  }
  if (hosts != 1 || origins > 1 || clients == 0) return false;
  const std::string port = std::to_string(kPort);
  if (host != "127.0.0.1:" + port && host != "localhost:" + port) return false;
  if (origins == 1) {
    bool extension = false;
    for (const char* scheme : {"chrome-extension://", "moz-extension://", "extension://"})
      extension = extension || origin.rfind(scheme, 0) == 0;
    if (!extension) return false;
  }
  return true;
}

bool allowed(const bridge::Head& head) {
  return head.method != "OPTIONS" && access(head);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto head = bridge::parse_head(fuzz_text(data, size));
  if (!head) return 0;
  const auto d = bridge::decide(*head, kPort);
  KQZ_FUZZ_CHECK(bridge::access_ok(*head, kPort) == access(*head));
  if (!allowed(*head)) {
    KQZ_FUZZ_CHECK(d.route == bridge::Route::forbidden);
    KQZ_FUZZ_CHECK(!d.browser && !d.forced);
    return 0;
  }
  const std::string path = head->target.substr(0, head->target.find('?'));
  if (head->method == "GET" && path == "/ping")
    KQZ_FUZZ_CHECK(d.route == bridge::Route::ping);
  else if (head->method == "POST" && path == "/add")
    KQZ_FUZZ_CHECK(d.route == bridge::Route::add);
  else
    KQZ_FUZZ_CHECK(d.route == bridge::Route::not_found);
  KQZ_FUZZ_CHECK(d.browser.has_value() ==
                 bridge::header_value(*head, "x-zorv-browser").has_value());
  if (d.forced) KQZ_FUZZ_CHECK(d.browser.has_value());
  return 0;
}
