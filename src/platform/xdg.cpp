/*
 * Resolves folders from HOME, the XDG variables and the user-dirs.dirs file. user_dir finds that
 * file through base_dir, lets user_dirs_value pick out the raw value, and only then expands a
 * leading $HOME. Whatever is missing on the way ends in none, so callers choose their own
 * fallback.
 */
#include "platform/xdg.h"

#include <cstdlib>
#include <string_view>

#include "util/file.h"

namespace platform::xdg {

std::optional<fs::path> home() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return std::nullopt;
  return fs::path(h);
}

std::optional<fs::path> base_dir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v && *v == '/') return fs::path(v);
  auto h = home();
  if (!h) return std::nullopt;
  return *h / fallback;
}

namespace {

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  return s;
}

}  // namespace

std::optional<std::string> user_dirs_value(const std::string& text, const std::string& key) {
  std::optional<std::string> found;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = skip_blanks(rest.substr(0, nl));
    // Moves on before the checks below, since each continue relies on the line being consumed
    // already.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with(key)) continue;
    line = skip_blanks(line.substr(key.size()));
    // Requiring "=" after the key keeps "XDG_DOC" from matching a line for "XDG_DOCUMENTS_DIR".
    if (line.empty() || line.front() != '=') continue;
    line = skip_blanks(line.substr(1));
    if (line.empty() || line.front() != '"') continue;
    line.remove_prefix(1);
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      // An escaped quote is part of the value and does not close it. A line that never closes is
      // ignored, and an earlier assignment stands.
      if (c == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (c == '"') {
        closed = true;
        break;
      } else {
        value += c;
      }
    }
    // Like a shell reading the file, the last assignment wins.
    if (closed) found = std::move(value);
  }
  return found;
}

std::optional<fs::path> user_dir(const std::string& key) {
  auto config = base_dir("XDG_CONFIG_HOME", ".config");
  if (!config) return std::nullopt;
  auto text = util::read_file(*config / "user-dirs.dirs");
  if (!text) return std::nullopt;
  auto value = user_dirs_value(*text, key);
  if (!value) return std::nullopt;
  std::string v = *value;
  // Makes "$HOME/" equal to "$HOME"; the size check preserves the root folder "/".
  while (v.size() > 1 && v.back() == '/')
    v.pop_back();
  if (v == "$HOME" || v.starts_with("$HOME/")) {
    auto h = home();
    if (!h) return std::nullopt;
    std::string tail = v.substr(5);
    // Joining with an absolute path would discard the home folder, so "$HOME//Music" is cut to
    // "Music" first.
    while (!tail.empty() && tail.front() == '/')
      tail.erase(0, 1);
    return tail.empty() ? *h : *h / tail;
  }
  if (v.starts_with("/")) return fs::path(v);
  return std::nullopt;
}

}  // namespace platform::xdg
