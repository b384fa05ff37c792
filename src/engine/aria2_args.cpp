/*
 * Collects aria2c options and addresses and gives them out in three forms: an argument list, the
 * text of an input file, or one quoted line. Options are joined to their values as they are added.
 * A refusal by require, out or uri is remembered in error_, and from then on list, input_text and
 * line return that error instead of a result, so callers can chain calls and check once. When
 * options for the download exist, the caller must write input_text() to the file named in list().
 */
#include "engine/aria2_args.h"

#include <fmt/format.h>

namespace engine {

namespace {

// Characters left off this list, including bytes outside ASCII, only cause quoting, so a missing
// one does no harm.
bool safe_unquoted(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '=' || c == '.' || c == ',' || c == ':' || c == '/';
}

// POSIX shell quoting, which Python's shlex.split reads back unchanged.
std::string shell_quote(std::string_view arg) {
  // An empty argument must be quoted as '', or the split would lose it.
  bool plain = !arg.empty();
  for (char c : arg)
    plain = plain && safe_unquoted(c);
  if (plain) return std::string(arg);
  std::string out = "'";
  for (char c : arg) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

bool aria2_value_ok(std::string_view value) {
  // The length is given because the set itself holds a NUL, at which a plain literal would end.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Aria2Args::Aria2Args() : options_{"--no-conf", "--no-netrc=true"} {}

bool Aria2Args::valid_name(std::string_view name) const {
  // The dashes are added by add, so a name that brings its own is refused.
  if (name.empty() || name.front() == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

void Aria2Args::refuse(std::string_view name) {
  // The first reason is kept; later refusals do not replace it.
  if (error_.empty())
    error_ = fmt::format("The download was not started: its {} holds a line break.", name);
}

bool Aria2Args::add(std::string_view name, std::string_view value) {
  if (!valid_name(name) || !aria2_value_ok(value)) return false;
  options_.push_back(fmt::format("--{}={}", name, value));
  return true;
}

Aria2Args& Aria2Args::require(std::string_view name, std::string_view value) {
  // Puts the option's name into words the user knows, for the error text.
  if (!add(name, value)) refuse(name == "dir" ? "folder" : name == "out" ? "file name" : name);
  return *this;
}

Aria2Args& Aria2Args::out(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255 ||
      name.find('/') != std::string_view::npos) {
    if (error_.empty()) error_ = "The download was not started: its file name cannot be used.";
    return *this;
  }
  return require("out", name);
}

Aria2Args& Aria2Args::uri(std::string_view address) {
  if (aria2_value_ok(address) && !address.empty())
    uris_.emplace_back(address);
  else
    refuse("address");
  return *this;
}

bool Aria2Args::add_to_download(std::string_view name, std::string_view value) {
  if (!valid_name(name) || !aria2_value_ok(value)) return false;
  // Stored without the leading dashes, the form an input file takes.
  download_options_.push_back(fmt::format("{}={}", name, value));
  return true;
}

util::Result<std::vector<std::string>> Aria2Args::list(std::string_view input_file) const {
  if (!error_.empty()) return util::Err(error_);
  std::vector<std::string> a = options_;
  // The addresses are left off the command line here, since the input file carries them.
  if (!download_options_.empty()) {
    if (input_file.empty() || !aria2_value_ok(input_file))
      return util::Err(
          std::string("The download was not started: its options could not be passed."));
    a.push_back(fmt::format("--input-file={}", input_file));
  } else if (!uris_.empty()) {
    a.emplace_back("--");
    a.insert(a.end(), uris_.begin(), uris_.end());
  }
  return a;
}

util::Result<std::string> Aria2Args::input_text() const {
  if (!error_.empty()) return util::Err(error_);
  std::string out;
  for (const auto& u : uris_) {
    // front() needs a non-empty string, which holds because uri stores no empty address.
    if (u.find('\t') != std::string::npos || u.front() == ' ')
      return util::Err(std::string("The download was not started: its address cannot be passed."));
    out += u;
    out += '\n';
  }
  for (const auto& o : download_options_) {
    out += ' ';
    out += o;
    out += '\n';
  }
  return out;
}

util::Result<std::string> Aria2Args::line() const {
  if (!error_.empty()) return util::Err(error_);
  std::string out;
  // Joins options_ only; options added for the download are not part of this line.
  for (const auto& o : options_) {
    if (!out.empty()) out += ' ';
    out += shell_quote(o);
  }
  return out;
}

}  // namespace engine
