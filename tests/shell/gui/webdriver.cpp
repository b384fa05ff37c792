/*
 * Runs a WebDriver server as a child process and drives a browser through it with JSON requests
 * over loopback HTTP. Constructing a WebDriver picks a port, spawns the server there and polls
 * until it answers. start_session must come next, because the session id it stores is part of the
 * path of the commands that follow. Every command goes through call, which turns transport errors,
 * error statuses and unreadable replies into exceptions and unwraps the result. Child owns the
 * process and remembers whether it was reaped, so that a pid is not signalled after its process is
 * gone.
 */
#include "webdriver.h"

#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace guitest {

// The address keeps port 0, which makes the kernel choose an unused port at bind; getsockname
// reads the choice back. The socket is closed before returning, so the number is not reserved for
// the caller.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

Child::Child(const std::vector<std::string>& argv) {
  // These pointers refer to the strings in argv, which must outlive the spawn call. argv needs at
  // least one entry, as args[0] is the program looked up on PATH.
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0)
    throw std::runtime_error("cannot start " + argv[0]);
}

Child::~Child() {
  // Once a child is reaped, the kernel may give its pid to another process, so it must not be
  // killed here.
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

// Polls every 10 ms without blocking. The process is checked before the deadline, so a timeout of
// 0 still makes one check. After -1 the child is still unreaped and can be signalled or waited for
// again.
int Child::wait_exit(int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A death by signal is reported as shells do it: SIGKILL (9) gives 137.
      return 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Child::signal(int sig) {
  if (!reaped_ && pid_ > 0) ::kill(pid_, sig);
}

WebDriver::WebDriver() : port_(free_port()) {
  driver_ = std::make_unique<Child>(
      std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port_)});
  http_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  http_->set_read_timeout(45, 0);
  http_->set_connection_timeout(2, 0);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Any HTTP answer ends the loop, whatever its status; only a failed request is retried. If this
  // throws, ~WebDriver does not run, but the already built driver_ member still kills and reaps
  // the process.
  while (!http_->Get("/status")) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("driver did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

WebDriver::~WebDriver() {
  // An exception must not leave a destructor, and end_session throws when the driver no longer
  // answers. The session ends first, while the driver is still there to close the browser.
  try {
    end_session();
  } catch (...) {
  }
  driver_->signal(SIGTERM);
  // The driver gets five seconds to exit by itself. After a SIGKILL, the Child destructor does the
  // reaping.
  if (driver_->wait_exit(5000) < 0) driver_->signal(SIGKILL);
}

// Any method other than GET and DELETE is sent as a POST, and only a POST sends the body.
Json WebDriver::call(const std::string& method, const std::string& path, const Json& body) {
  httplib::Result res = method == "GET"      ? http_->Get(path)
                        : method == "DELETE" ? http_->Delete(path)
                                             : http_->Post(path, body.dump(), "application/json");
  if (!res) throw std::runtime_error("driver unreachable: " + method + " " + path);
  // With exceptions off, invalid JSON comes back as a discarded value, which the next check
  // reports together with the raw body.
  Json reply = Json::parse(res->body, nullptr, false);
  if (res->status >= 400 || reply.is_discarded())
    throw std::runtime_error("driver error " + std::to_string(res->status) + ": " + res->body);
  return reply.value("value", Json());
}

void WebDriver::start_session(const std::string& binary, const std::vector<std::string>& args) {
  Json all_args = Json::array({"--automation"});
  for (const auto& a : args)
    all_args.push_back(a);
  Json caps = {{"capabilities",
                {{"alwaysMatch",
                  {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", all_args}}}}}}}};
  // The driver picks the browser's inspector port itself and can lose a race
  // for it against other tests' servers; a new attempt picks another.
  for (int attempt = 1;; ++attempt) {
    try {
      Json v = call("POST", "/session", caps);
      // A reply without a session id throws here and counts as a failed attempt like any other.
      session_ = v.at("sessionId").get<std::string>();
      return;
    } catch (const std::exception&) {
      if (attempt == 3) throw;
    }
  }
}

void WebDriver::end_session() {
  if (session_.empty()) return;
  std::string s = session_;
  // Cleared before the request, so if that throws, a later call or the destructor does not try to
  // end the same session again.
  session_.clear();
  call("DELETE", "/session/" + s, Json());
}

// A failed script names itself: one test runs many, and the driver's own
// answer does not say which.
Json WebDriver::run_script(const char* mode, const std::string& script, const Json& args) {
  try {
    return call("POST", "/session/" + session_ + "/execute/" + mode,
                {{"script", script}, {"args", args}});
  } catch (const std::runtime_error& e) {
    // Skips leading blanks so that the 120 characters quoted begin with code. A script of blanks
    // only is quoted from its start.
    const std::size_t from = script.find_first_not_of(" \n");
    std::string head = script.substr(from == std::string::npos ? 0 : from, 120);
    std::replace(head.begin(), head.end(), '\n', ' ');
    throw std::runtime_error(std::string(e.what()) + " [in the script: " + head + "]");
  }
}

Json WebDriver::execute(const std::string& script, const Json& args) {
  return run_script("sync", script, args);
}

Json WebDriver::execute_async(const std::string& script, const Json& args) {
  return run_script("async", script, args);
}

// Held keys go down in order and come up in reverse. With held {Shift, Control} and keys {a}, the
// steps are Shift down, Control down, a down, a up, Control up, Shift up.
void WebDriver::press(const std::vector<std::string>& keys, const std::vector<std::string>& held) {
  Json steps = Json::array();
  for (const auto& k : held)
    steps.push_back({{"type", "keyDown"}, {"value", k}});
  for (const auto& k : keys) {
    steps.push_back({{"type", "keyDown"}, {"value", k}});
    steps.push_back({{"type", "keyUp"}, {"value", k}});
  }
  for (auto it = held.rbegin(); it != held.rend(); ++it)
    steps.push_back({{"type", "keyUp"}, {"value", *it}});
  call("POST", "/session/" + session_ + "/actions",
       {{"actions", Json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", steps}}})}});
}

void WebDriver::type(const std::string& text) {
  std::vector<std::string> keys;
  // Splits by byte, so a character of several bytes would be torn into invalid keys.
  for (char c : text)
    keys.emplace_back(1, c);
  press(keys);
}

void WebDriver::click_at(int x, int y) {
  // The pointer moves first because the button steps carry no position of their own.
  Json steps = Json::array({{{"type", "pointerMove"}, {"x", x}, {"y", y}, {"origin", "viewport"}},
                            {{"type", "pointerDown"}, {"button", 0}},
                            {{"type", "pointerUp"}, {"button", 0}}});
  call("POST", "/session/" + session_ + "/actions",
       {{"actions", Json::array({{{"type", "pointer"},
                                  {"id", "mouse"},
                                  {"parameters", {{"pointerType", "mouse"}}},
                                  {"actions", steps}}})}});
}

// All deltas travel in one request as successive scroll steps. The counter gives each call its own
// input source id: "wheel1", then "wheel2".
void WebDriver::wheel(int x, int y, const std::vector<int>& deltas) {
  Json steps = Json::array();
  for (int d : deltas)
    steps.push_back({{"type", "scroll"},
                     {"x", x},
                     {"y", y},
                     {"deltaX", 0},
                     {"deltaY", d},
                     {"origin", "viewport"}});
  call("POST", "/session/" + session_ + "/actions",
       {{"actions", Json::array({{{"type", "wheel"},
                                  {"id", "wheel" + std::to_string(++wheel_turns_)},
                                  {"actions", steps}}})}});
}

Json WebDriver::window_rect() {
  return call("GET", "/session/" + session_ + "/window/rect", Json());
}

Json WebDriver::set_window_rect(int width, int height) {
  return call("POST", "/session/" + session_ + "/window/rect",
              {{"width", width}, {"height", height}});
}

std::string WebDriver::url() {
  return call("GET", "/session/" + session_ + "/url", Json()).get<std::string>();
}

// The element is passed on as the JSON reference a script returned; a JSON null selects the
// top-level page.
void WebDriver::switch_to_frame(const Json& element) {
  call("POST", "/session/" + session_ + "/frame", {{"id", element}});
}

void WebDriver::switch_to_parent() {
  // The protocol expects an object as the body of a POST; a default Json() would be sent as
  // "null".
  call("POST", "/session/" + session_ + "/frame/parent", Json::object());
}

std::string WebDriver::screenshot() {
  std::string b64 = call("GET", "/session/" + session_ + "/screenshot", Json()).get<std::string>();
  // Four base64 characters hold at most three bytes, so the text's length is always room enough;
  // len then gives the real size.
  std::string bin(b64.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bin.data()), bin.size(), b64.data(),
                        b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    throw std::runtime_error("bad screenshot");
  bin.resize(len);
  return bin;
}

}  // namespace guitest
