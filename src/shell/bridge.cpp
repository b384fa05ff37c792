/*
 * Builds the script that gives the page its native bindings, and handles the messages that pass
 * between them. A call leaves the page as a JSON array of token, name and arguments, parse_call
 * splits it, and a Reply sends back one string whose first character, "1" or "0", tells the script
 * to resolve or reject. Events go the other way, through the function body from deliver_script.
 * The layout of these strings is fixed on both sides, so C++ and script must change together.
 */
#include "shell/bridge.h"

#include "util/json.h"

namespace shell {

std::string start_script(const StartScriptInputs& in) {
  std::string s;
  // Subframes leave here, so they get neither the bindings nor the token.
  s += "(function () {\n'use strict';\nif (window.top !== window) return;\n";
  // Quoted as JSON strings, so no character in the values can end the literal. The token stays a
  // local of the function and is not put on window.
  s += "var TOKEN = " + util::json::quote(in.token) + ";\n";
  s += "var ASSET_BASE = " + util::json::quote(in.asset_base) + ";\n";
  s += "var handlers = window.webkit && window.webkit.messageHandlers;\n";
  s += "var port = handlers && handlers." + std::string(kMessageHandler) + ";\n";
  // postMessage and the JSON functions are captured before the page's own code runs, so replacing
  // them later does not affect invoke. deliver walks a copy of the listeners, so a handler may
  // unlisten during an event, and one that throws does not stop the others.
  s += R"JS(if (!port) return;
var post = port.postMessage.bind(port);
var stringify = JSON.stringify, parse = JSON.parse;
var listeners = new Map();
var nextId = 1;
function text(e) { return typeof e === 'string' ? e : String((e && e.message) || e); }
function invoke(cmd, args) {
  var message;
  try {
    message = stringify([TOKEN, String(cmd), args === undefined ? {} : args]);
  } catch (e) {
    return Promise.reject(text(e));
  }
  return post(message).then(function (answer) {
    answer = String(answer);
    if (answer.charAt(0) === '1') return parse(answer.slice(1));
    throw answer.slice(1);
  }, function (e) { throw text(e); });
}
function listen(event, handler) {
  if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
  var name = String(event), id = nextId++;
  var set = listeners.get(name);
  if (!set) { set = new Map(); listeners.set(name, set); }
  set.set(id, handler);
  return Promise.resolve(function unlisten() { set.delete(id); });
}
function convertFileSrc(path) {
  var p = String(path);
  if (p.charAt(0) !== '/') p = '/' + p;
  return ASSET_BASE + p.split('/').map(encodeURIComponent).join('/');
}
function deliver(token, name, payloadJson) {
  if (token !== TOKEN) return false;
  var set = listeners.get(name);
  if (!set) return true;
  var payload = parse(payloadJson);
  Array.from(set.entries()).forEach(function (entry) {
    try { entry[1]({ event: name, id: entry[0], payload: payload }); } catch (e) { console.error(e); }
  });
  return true;
}
var api = Object.freeze({ invoke: invoke, listen: listen, convertFileSrc: convertFileSrc });
)JS";
  // Neither writable nor configurable, so page code cannot replace or delete the bindings; the
  // same holds for the delivery entry below.
  s += "Object.defineProperty(window, " + util::json::quote(kGlobalName) +
       ", { value: api, enumerable: false, writable: false, configurable: false });\n";
  s += "Object.defineProperty(window, " + util::json::quote(kDeliverName) +
       ", { value: deliver, enumerable: false, writable: false, configurable: false });\n";
  s += "})();\n";
  return s;
}

// Yields false when the entry is absent, for instance where the start script left early.
std::string deliver_script() {
  std::string f = "window." + std::string(kDeliverName);
  return "return " + f + " ? " + f + "(t, n, p) : false;";
}

// Checks the shape only; comparing the token is left to the caller. The arguments may be any JSON
// value and are written back to text unread.
util::Result<Call> parse_call(std::string_view message) {
  auto v = util::json::parse(message);
  if (!v) return util::Err("Malformed call");
  const auto& a = v.value();
  if (!a.is_array() || a.size() != 3 || !a[0].is_string() || !a[1].is_string())
    return util::Err("Malformed call");
  Call c;
  c.token = a[0].get<std::string>();
  c.name = a[1].get<std::string>();
  c.args_json = util::json::write(a[2]);
  return c;
}

bool token_matches(std::string_view expected, std::string_view given) {
  // An empty expected token matches nothing, not even an empty one given.
  if (expected.empty() || expected.size() != given.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
  return diff == 0;
}

std::string unknown_command_text(std::string_view name) {
  return "Unknown command: " + std::string(name);
}

// For example, [1,2] travels as 1[1,2].
std::string encode_resolve(std::string json) {
  // The mark goes in front in place: a long answer (the whole list, tens of
  // MiB) is moved along, not copied into fresh memory.
  json.insert(json.begin(), '1');
  return json;
}
std::string encode_reject(std::string_view message) {
  return "0" + std::string(message);
}

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

// Runs on whichever thread drops the last copy, so the sink must cope with that. It must not throw
// either, since an exception leaving a destructor ends the program.
Reply::State::~State() {
  if (!done.exchange(true) && sink) sink(encode_reject("The command ended without an answer"));
}

void Reply::resolve(std::string json) const {
  // The exchange is one atomic step, so of several threads answering at once exactly one sees
  // false and calls the sink.
  if (!state_->done.exchange(true)) state_->sink(encode_resolve(std::move(json)));
}

void Reply::reject(std::string message) const {
  if (!state_->done.exchange(true)) state_->sink(encode_reject(message));
}

// Turns true just before the sink is called, so the answer may still be on its way.
bool Reply::answered() const {
  return state_->done.load();
}

}  // namespace shell
