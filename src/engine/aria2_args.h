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

  // Adds "name=value" for the download of the address only (such as
  // --index-out): these go into an input file, never the command line, so
  // that any number of them fits. A value that fails aria2_value_ok is
  // dropped. Returns whether it was added.
  bool add_to_download(std::string_view name, std::string_view value);

  // The argument list, or the user-facing reason it was refused. With
  // options for the download, the list names `input_file` in place of the
  // addresses, and input_text() is what must be written there.
  util::Result<std::vector<std::string>> list(std::string_view input_file = {}) const;

  // aria2c's input file: each address on a line of its own (an address
  // holding a tab or starting with white space is refused: aria2c would
  // read it as two, or as an option), followed by the download's options,
  // each on a line starting with a space.
  util::Result<std::string> input_text() const;
  bool has_download_options() const { return !download_options_.empty(); }

  // The options as one line for yt-dlp's `--downloader-args aria2c:LINE`,
  // each argument quoted for the shell-like split yt-dlp makes. No
  // addresses: yt-dlp adds its own.
  util::Result<std::string> line() const;

 private:
  bool valid_name(std::string_view name) const;
  void refuse(std::string_view name);

  std::vector<std::string> options_;
  std::vector<std::string> uris_;
  std::vector<std::string> download_options_;
  std::string error_;
};

}  // namespace engine
