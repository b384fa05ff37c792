#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

// The page-to-native command bridge as plain data: the start script that
// the top frame runs before the page, the message it posts for each call and
// the one-shot reply that answers it.
namespace shell {

// Name of the script message handler the start script posts to.
inline constexpr std::string_view kMessageHandler = "kqz";
// The frozen global the page takes its bindings from.
inline constexpr std::string_view kGlobalName = "__KQZ__";
// The entry through which native events reach the page's listeners.
inline constexpr std::string_view kDeliverName = "__KQZ_DELIVER__";

struct StartScriptInputs {
  std::string token;       // per-run secret; only the start script knows it
  std::string asset_base;  // "http://127.0.0.1:PORT/<asset token>", or empty
};

std::string start_script(const StartScriptInputs& in);

// The function body the shell runs in the page for one event; its arguments
// t (token), n (event name) and p (payload JSON text) are passed as data.
std::string deliver_script();

struct Call {
  std::string token;
  std::string name;
  std::string args_json;  // the argument object as JSON text
};

// Reads one posted message: the JSON text of [token, name, args].
util::Result<Call> parse_call(std::string_view message);

// Compares without an early exit, so timing does not reveal the token.
bool token_matches(std::string_view expected, std::string_view given);

std::string unknown_command_text(std::string_view name);

// What travels back through the script message reply: "1" + JSON answer or
// "0" + message text; the start script turns it into resolve or reject.
std::string encode_resolve(std::string json);
std::string encode_reject(std::string_view message);

// Answers one page call, once, from any thread. The first resolve or reject
// wins; later ones are ignored. When the last copy goes away unanswered the
// call is rejected, so the page's promise never hangs.
class Reply {
 public:
  using Sink = std::function<void(std::string encoded)>;
  explicit Reply(Sink sink);

  void resolve(std::string json) const;
  void reject(std::string message) const;
  bool answered() const;

 private:
  struct State {
    Sink sink;
    std::atomic<bool> done{false};
    ~State();
  };
  std::shared_ptr<State> state_;
};

}  // namespace shell
