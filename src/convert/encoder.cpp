#include <sys/stat.h>

#include <mutex>

#include "convert/convert.h"
#include "tools/tools.h"
#include "util/capture.h"
#include "util/process.h"

namespace convert {

namespace {

struct CacheKey {
  std::optional<std::pair<std::int64_t, std::int64_t>> mtime;  // seconds, nanoseconds
  std::uint64_t size = 0;
  bool operator==(const CacheKey&) const = default;
};

struct Cache {
  std::mutex mu;
  std::optional<std::pair<CacheKey, std::string>> entry;
};

// Never destroyed: the probe that fills it runs on a thread nobody joins, so
// it may still hold the lock while the process runs its exit handlers.
Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

std::optional<CacheKey> key_of(const fs::path& ffmpeg) {
  struct stat st {};
  if (::stat(ffmpeg.c_str(), &st) != 0) return std::nullopt;
  CacheKey key;
  key.mtime = std::pair<std::int64_t, std::int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  key.size = static_cast<std::uint64_t>(st.st_size);
  return key;
}

}  // namespace

bool encoder_test(const fs::path& tools_dir, const std::vector<std::string>& extra,
                  const std::vector<std::string>& before_input, std::chrono::milliseconds limit,
                  const std::atomic<bool>* stop) {
  // The source is a lavfi input rather than a complex filtergraph so that the
  // VAAPI test can give its upload filter with -vf: ffmpeg refuses -vf on a
  // stream fed by -filter_complex.
  auto cmd = util::new_tool_command((tools_dir / tools::exe_name("ffmpeg")).string());
  // -nostdin like every other ffmpeg run (ffmpeg_command); ffprobe has no
  // such option, and every child's standard input is /dev/null anyway.
  cmd.args(sv({"-hide_banner", "-nostdin", "-v", "error"}))
      .args(before_input)
      .args(
          sv({"-f", "lavfi", "-i", "color=c=black:s=640x360:d=0.2,format=nv12", "-frames:v", "3"}))
      .args(extra)
      .args(sv({"-f", "null", "-"}))
      .set_stdout(util::Stdio::null)
      .set_stderr(util::Stdio::null);
  auto run = util::run_capture(cmd, limit, stop);
  return run.exited() && run.status.success();
}

std::string gpu_encoder(const fs::path& tools_dir, const std::atomic<bool>* stop) {
  const auto key = key_of(tools_dir / tools::exe_name("ffmpeg"));
  if (!key) return std::string(kNoEncoder);
  {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    if (c.entry && c.entry->first == *key) return c.entry->second;
  }

  // Tests run without the lock, so concurrent callers may both test; the
  // last answer stays.
  std::string answer(kNoEncoder);
  if (encoder_test(tools_dir, sv({"-vf", "format=nv12,hwupload", "-c:v", "h264_vaapi"}),
                   sv({"-vaapi_device", kVaapiDevice}), kEncoderTestLimit, stop))
    answer = kHardware;
  else if (encoder_test(tools_dir, sv({"-c:v", "libx264"}), {}, kEncoderTestLimit, stop))
    answer = kSoftware;
  // A stopped test says nothing about the encoders.
  if (stop && stop->load()) return answer;

  Cache& c = cache();
  std::lock_guard lock(c.mu);
  c.entry.emplace(*key, answer);
  return answer;
}

}  // namespace convert
