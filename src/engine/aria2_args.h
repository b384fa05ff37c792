#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

// aria2c reads its command line as "name=value" lines: a CR or LF inside a
// value starts an option of its own (the last one wins, so a value could
// choose where aria2c writes), and a NUL cuts the value short. Every aria2c
// argument list (direct files, torrents and the --downloader-args that
// yt-dlp hands on) is built through this one builder, and no value holding
// one of them gets through.
namespace engine {

// Whether aria2c reads `value` whole as one option value: no CR, LF or NUL.
bool aria2_value_ok(std::string_view value);

class Aria2Args {
 public:
  // Starts with --no-conf: the user's own aria2.conf (enable-rpc=true keeps
  // aria2c running for ever; dir=, on-download-complete= ...) never applies.
  // And with --no-netrc=true: a link to a host in ~/.netrc must not carry
  // the user's password there, as it does not through yt-dlp either.
  Aria2Args();

  // Adds "--name=value" for an option the run can do without; a value that
  // fails aria2_value_ok is dropped. Returns whether it was added.
  bool add(std::string_view name, std::string_view value);

  // Adds "--name=value" for an option the run cannot do without (--dir,
  // --out): a value that fails aria2_value_ok spoils the whole list.
  Aria2Args& require(std::string_view name, std::string_view value);

  // "--out=NAME": one file name inside --dir (no "/", not "." or "..", not
  // empty, at most 255 bytes), checked like require.
  Aria2Args& out(std::string_view name);

  // An address to fetch. The addresses follow "--", so that none is read as
  // an option; one that fails aria2_value_ok spoils the whole list.
  Aria2Args& uri(std::string_view address);

  // The argument list, or the user-facing reason it was refused.
  util::Result<std::vector<std::string>> list() const;

  // The options as one line for yt-dlp's `--downloader-args aria2c:LINE`,
  // each argument quoted for the shell-like split yt-dlp makes. No
  // addresses: yt-dlp adds its own.
  util::Result<std::string> line() const;

 private:
  bool valid_name(std::string_view name) const;
  void refuse(std::string_view name);

  std::vector<std::string> options_;
  std::vector<std::string> uris_;
  std::string error_;
};

}  // namespace engine
