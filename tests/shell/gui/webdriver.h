#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "util/json.h"

namespace httplib {
class Client;
}

namespace guitest {

using Json = util::json::Value;

// A child process started with an argument vector (never a shell), killed
// and reaped by the destructor unless it ended before.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once the process ended within the deadline, else -1.
  int wait_exit(int timeout_ms);
  void signal(int sig);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Speaks the W3C WebDriver protocol to WebKitWebDriver, which starts the
// program under test with "--automation".
class WebDriver {
 public:
  WebDriver();
  ~WebDriver();

  // Starts a session running `binary` with `args`; throws on failure.
  void start_session(const std::string& binary, const std::vector<std::string>& args);
  // Ends the session: the driver closes the window and the program ends.
  void end_session();

  Json execute(const std::string& script, const Json& args = Json::array());
  // The script's last argument is the callback that ends it.
  Json execute_async(const std::string& script, const Json& args = Json::array());
  Json window_rect();
  Json set_window_rect(int width, int height);
  std::string url();
  void switch_to_frame(const Json& element);
  void switch_to_parent();
  // PNG bytes of the window.
  std::string screenshot();

  // Real key presses into the focused element: each of `keys` (a character
  // or one of the key codes below) is pressed and released in turn while the
  // keys of `held` stay down.
  void press(const std::vector<std::string>& keys, const std::vector<std::string>& held = {});
  // Each character of plain ASCII text, pressed in turn.
  void type(const std::string& text);
  // A real mouse click at a point of the viewport (CSS pixels).
  void click_at(int x, int y);
  // Real wheel turns at a point of the viewport: each entry of `deltas` is
  // one turn scrolling that many CSS pixels down (negative: up).
  void wheel(int x, int y, const std::vector<int>& deltas);
  static constexpr const char* kTab = "\uE004";
  static constexpr const char* kEnter = "\uE007";
  static constexpr const char* kShift = "\uE008";
  static constexpr const char* kControl = "\uE009";
  static constexpr const char* kEscape = "\uE00C";
  static constexpr const char* kPageUp = "\uE00E";
  static constexpr const char* kPageDown = "\uE00F";
  static constexpr const char* kEnd = "\uE010";
  static constexpr const char* kHome = "\uE011";

 private:
  Json call(const std::string& method, const std::string& path, const Json& body);
  Json run_script(const char* mode, const std::string& script, const Json& args);

  int port_ = 0;
  int wheel_turns_ = 0;
  std::unique_ptr<Child> driver_;
  std::unique_ptr<httplib::Client> http_;
  std::string session_;
};

int free_port();

}  // namespace guitest
