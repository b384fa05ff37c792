#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.h"
#include "util/process.h"
#include "util/result.h"

namespace engine {

namespace fs = std::filesystem;

class Engine;

// A yt-dlp process, not yet started: the program from the tools folder, that
// folder first on PATH, UTF-8 output, stdin on the null device and both output
// streams piped.
util::Command tool_command(const Engine& engine, const std::vector<std::string>& args);
util::Command tool_command(const fs::path& tools_dir, const std::vector<std::string>& args);

// aria2c writes its read-out through C stdio, which holds whole blocks back
// when the output is a pipe: the once-a-second lines would arrive in bursts,
// minutes apart. This makes that stream line-buffered in `cmd` and in every
// program it starts (yt-dlp hands its transfers to aria2c), through the
// system's stdbuf helper when it is there.
void line_buffered(util::Command& cmd);

// What a captured tool run printed and how it ended.
struct Capture {
  // Ended by itself with exit status 0.
  bool success = false;
  std::string out;
  std::string err;
};

inline constexpr std::string_view kTooLong = "This link took too long to read. Please try again.";

// Runs `cmd` to its end and hands back everything it printed. A program that
// cannot be started gives "Could not start the download engine: {}"; a run
// still going after `timeout` has its whole process group killed and gives
// kTooLong. A process that starts and fails is a Capture with success false.
// Output that stays open past the deadline (a grandchild that kept the
// pipes) counts as the time-out too, so the call never outlives it by much.
// Once `stop` is set (quit), the group is killed the same way and the call
// gives kStopped.
inline constexpr std::string_view kStopped = "Stopped.";
util::Result<Capture> run_capture(util::Command cmd, std::chrono::milliseconds timeout,
                                  const std::atomic<bool>* stop = nullptr);

// The last line of a tool's error output that names an error, with every
// "ERROR: " tag taken out; none when no line does.
std::optional<std::string> last_error_line(std::string_view err);

// The texts a flat listing fails with when yt-dlp gave no reason of its own
// (`failed`) and when its answer is no JSON (`unreadable`).
struct ListingTexts {
  std::string_view failed;
  std::string_view unreadable;
};

// The document of a yt-dlp flat listing ("--flat-playlist -J": searches and
// channels): parsed with nesting up to `max_depth`, or the failure text. A
// run that failed with nothing on standard output fails with its last error
// line. So does a failed run whose document lists nothing: yt-dlp prints an
// empty listing when the network is down, and that is no empty result.
util::Result<util::json::Value> read_flat_listing(const Capture& run, const ListingTexts& texts,
                                                  int max_depth = 128);

// Runs yt-dlp with `args` (a flat listing) under `limit` and `stop`, and
// reads its answer as above.
util::Result<util::json::Value> run_flat_listing(const Engine& engine,
                                                 const std::vector<std::string>& args,
                                                 std::chrono::milliseconds limit,
                                                 const std::atomic<bool>* stop,
                                                 const ListingTexts& texts, int max_depth = 128);

// The one-consumer line queue of a download run; many readers send into it.
class LineChannel {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> lines;
    int senders = 0;
    bool receiver_gone = false;
  };

  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Shared> s);
    Sender(const Sender& o);
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender();

    // False once the receiving end is gone.
    bool send(std::string line);

   private:
    std::shared_ptr<Shared> s_;
  };

  LineChannel();
  ~LineChannel();
  LineChannel(const LineChannel&) = delete;
  LineChannel& operator=(const LineChannel&) = delete;

  Sender sender() { return Sender(s_); }
  // The next line; none once the queue is empty and every sender is gone.
  std::optional<std::string> recv();
  // As recv, but gives up at `deadline`; `timed_out` tells that from the end.
  std::optional<std::string> recv_until(std::chrono::steady_clock::time_point deadline,
                                        bool& timed_out);

 private:
  std::shared_ptr<Shared> s_;
};

// Decodes the buffer (invalid UTF-8 replaced), trims it, empties it and sends
// the text unless it is empty. False when the receiving end is gone.
bool forward_line(LineChannel::Sender& tx, std::string& line);

// Reads `stream` to its end in 8 KiB chunks and sends every line, splitting
// at CR as well as LF so that redrawn progress read-outs arrive one by one.
// yt-dlp's post-processor records ("[kqzpp] status|name") count as lines of
// their own even without a line end: each is sent once the tool has written
// it, and text glued after it starts a new line.
void output_reader(util::Fd stream, LineChannel::Sender tx);

}  // namespace engine
