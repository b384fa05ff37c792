// The scriptable stand-in for external tools; the language is described in
// tests/support/fake_tool.h. Kept free of project libraries so that it stays
// a small, plain program like the tools it imitates.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Filled at the start of main(), before the script runs; conditions and substitutions read it from
// there.
std::vector<std::string> g_args;  // argv[1..]
int g_run = 0;

// write() may take only part of the data, so it loops over the rest. An interrupted call is
// repeated; another error drops what is left and the script goes on.
void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// _Exit ends the process at once, without destructors or stdio flushing; the message has already
// gone out through write_all().
[[noreturn]] void fail(const std::string& msg) {
  write_all(2, "fake tool: " + msg + "\n");
  std::_Exit(99);
}

// Asks the kernel for the executable's path, so the files beside it are found whether the tool was
// started by full path, relative path or PATH lookup.
std::string self_path() {
  std::error_code ec;
  std::string p = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) fail("cannot read /proc/self/exe");
  // Linux adds this suffix when the running executable has been unlinked. It is cut off so the
  // names built from the path still match.
  constexpr std::string_view kDeleted = " (deleted)";
  if (p.ends_with(kDeleted)) p.resize(p.size() - kDeleted.size());
  return p;
}

std::string json_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// One write with O_APPEND, so lines of concurrent runs never interleave.
void append_line(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot open " + path);
  write_all(fd, line + "\n");
  ::close(fd);
}

int count_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int n = 0;
  for (char c : all)
    if (c == '\n') ++n;
  return n;
}

// The whole text must be a number: "12x", " 5", an empty string and a value too big for int all
// end the tool.
int to_int(std::string_view s) {
  int v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) fail("not a number: " + std::string(s));
  return v;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lookup(std::string_view key) {
  if (key == "last") return g_args.empty() ? "" : g_args.back();
  if (key == "run") return std::to_string(g_run);
  if (key == "pid") return std::to_string(::getpid());
  if (key.starts_with("arg:")) {
    int n = to_int(key.substr(4));
    // Counts from 1, so {arg:1} is g_args[0]. Zero, negative and too large numbers give empty
    // text.
    return n >= 1 && static_cast<std::size_t>(n) <= g_args.size() ? g_args[n - 1] : "";
  }
  if (key.starts_with("after:")) {
    std::string_view opt = key.substr(6);
    // Stops before the last argument, since an option there has nothing after it. With "-o a -o
    // b", {after:-o} gives "a".
    for (std::size_t i = 0; i + 1 < g_args.size(); ++i)
      if (g_args[i] == opt) return g_args[i + 1];
    return "";
  }
  if (key.starts_with("env:")) {
    const char* v = std::getenv(std::string(key.substr(4)).c_str());
    return v ? v : "";
  }
  fail("unknown substitution {" + std::string(key) + "}");
}

// Escapes and substitutions in one pass; substituted text is taken as is.
std::string expand(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A backslash that ends the text has nothing to escape and is kept as it is.
    if (c == '\\' && i + 1 < s.size()) {
      char e = s[++i];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'x': {
          int hi = i + 1 < s.size() ? hex_digit(s[i + 1]) : -1;
          int lo = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
          // For "\x41" the digits are 4 and 1, giving 65, "A". The index stands on the "x", so
          // adding 2 puts it on the last digit and the loop moves past it.
          if (hi < 0 || lo < 0) fail("bad \\x escape");
          out += static_cast<char>(hi * 16 + lo);
          i += 2;
          break;
        }
        default:
          // Another escaped character stands for itself, which covers "\\" and also makes "\{" a
          // plain brace.
          out += e;
      }
    } else if (c == '{' && i + 1 < s.size() && s[i + 1] == '{') {
      // Doubled braces are tested before a single one, or "{{" would be taken as the start of a
      // substitution. A lone "}" is copied as text.
      out += '{';
      ++i;
    } else if (c == '}' && i + 1 < s.size() && s[i + 1] == '}') {
      out += '}';
      ++i;
    } else if (c == '{') {
      auto close = s.find('}', i);
      if (close == std::string_view::npos) fail("unclosed {");
      out += lookup(s.substr(i + 1, close - i - 1));
      i = close;
    } else {
      out += c;
    }
  }
  return out;
}

void sleep_ms(long ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool has_arg(std::string_view a) {
  for (const auto& x : g_args)
    if (x == a) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    g_args.emplace_back(argv[i]);
  const std::string self = self_path();

  std::string record = "[";
  for (std::size_t i = 0; i < g_args.size(); ++i)
    record += (i ? "," : "") + json_quote(g_args[i]);
  record += "]";
  // Recorded before the script is opened, so a run that fails for lack of a script still leaves
  // its arguments.
  append_line(self + ".argv", record);
  // Counted after this run's line was added, so the first run is number 1.
  g_run = count_lines(self + ".argv");

  // Read whole and closed at once: the tool holds no descriptor beyond its
  // standard streams while the script runs.
  std::stringstream script_text;
  {
    std::ifstream in(self + ".script", std::ios::binary);
    if (!in) fail("no script at " + self + ".script");
    script_text << in.rdbuf();
  }

  // One entry per open block: whether its lines run.
  std::vector<bool> blocks;
  // A line runs only when all open blocks are on, so an inner block cannot switch on lines that an
  // outer one turned off.
  auto active = [&] {
    for (bool b : blocks)
      if (!b) return false;
    return true;
  };

  std::string line;
  while (std::getline(script_text, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    auto sp = line.find(' ');
    std::string cmd = line.substr(0, sp);
    // Only the first space separates the command, so further leading spaces belong to the text.
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);

    if (cmd == "when" || cmd == "unless" || cmd == "whenrun") {
      // Handled even inside a block that is off, so that each "end" closes its own block. The
      // condition is expanded there too, and a bad number in it still fails.
      std::string v = expand(rest);
      bool on = cmd == "when" ? has_arg(v) : cmd == "unless" ? !has_arg(v) : to_int(v) == g_run;
      blocks.push_back(on);
      continue;
    }
    if (cmd == "end") {
      if (blocks.empty()) fail("end without a block");
      blocks.pop_back();
      continue;
    }
    if (!active()) continue;

    if (cmd == "out") {
      // The line feed is joined on first, so text and ending go out in one write call where the
      // system takes it whole.
      write_all(1, expand(rest) + "\n");
    } else if (cmd == "err") {
      write_all(2, expand(rest) + "\n");
    } else if (cmd == "outcr") {
      write_all(1, expand(rest) + "\r");
    } else if (cmd == "errcr") {
      write_all(2, expand(rest) + "\r");
    } else if (cmd == "outraw") {
      write_all(1, expand(rest));
    } else if (cmd == "sleep") {
      sleep_ms(to_int(expand(rest)));
    } else if (cmd == "exit") {
      std::_Exit(to_int(expand(rest)));
    } else if (cmd == "kill") {
      // The default action is restored first, as an ignored signal may be inherited from the
      // parent. Status 98 is reached only if the signal did not end the process.
      int sig = to_int(expand(rest));
      ::signal(sig, SIG_DFL);
      ::raise(sig);
      std::_Exit(98);
    } else if (cmd == "grandchild") {
      long secs = to_int(expand(rest));
      pid_t pid = ::fork();
      if (pid < 0) fail("fork failed");
      if (pid == 0) {
        // The child leaves here and never returns to the loop, so the rest of the script runs
        // once, in the parent, which does not wait for it.
        sleep_ms(secs * 1000);
        std::_Exit(0);
      }
    } else if (cmd == "pidfile") {
      // Renamed into place, so a reader never sees the file before its id.
      const fs::path target = expand(rest);
      // Kept beside the target, so the rename stays in one folder and replaces the target in one
      // step.
      const fs::path tmp = target.string() + ".tmp";
      std::ofstream(tmp, std::ios::binary | std::ios::trunc) << ::getpid();
      fs::rename(tmp, target);
    } else if (cmd == "file") {
      // Split before expanding, so a substituted path may hold spaces.
      std::size_t cut = 0;
      // A backslash and the character after it are passed together. "a\x20b text" is cut at index
      // 6, giving path "a b" and content "text". A backslash at the very end takes the index one
      // past the text, hence the min() below.
      while (cut < rest.size() && rest[cut] != ' ')
        cut += rest[cut] == '\\' ? 2 : 1;
      fs::path path = expand(rest.substr(0, std::min(cut, rest.size())));
      std::string content = cut < rest.size() ? expand(rest.substr(cut + 1)) : "";
      // An error from making the folders is not looked at here; a file that then cannot be opened
      // ends the tool.
      std::error_code ec;
      if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      if (!out) fail("cannot write " + path.string());
      out << content;
    } else if (cmd == "env") {
      std::string obj = "{";
      std::istringstream names(rest);
      std::string name;
      bool first = true;
      // Names are split at white space and taken without expansion. With A set to 1 and B unset,
      // the line is {"A":"1","B":null}.
      while (names >> name) {
        const char* v = std::getenv(name.c_str());
        obj += (first ? "" : ",") + json_quote(name) + ":" + (v ? json_quote(v) : "null");
        first = false;
      }
      append_line(self + ".env", obj + "}");
    } else {
      fail("unknown command: " + cmd);
    }
  }
  return 0;
}
