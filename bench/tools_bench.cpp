// Verification plus extraction of a tool package, against what a shell user
// would run: `sha256sum`, then `unzip -q` into a fresh folder and `sync -f`.
// Both sides run on the same file, alternating, 7 rounds each; the medians
// are reported for one large single executable (deno) and one folder
// package of about 2,000 files (yt-dlp) from the repository's tool source.
//
//   bench_tools [packed tool-source folder]

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/extract.h"
#include "util/process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 7;

// The installer hashes the chunks it writes; here the file is read back in
// chunks of the same order of size, which is what it costs at most.
bool sha256_of(const fs::path& p, std::string& hex) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::vector<unsigned char> buf(256 * 1024);
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
    crypto_hash_sha256_update(&st, buf.data(), static_cast<unsigned long long>(n));
  }
  ::close(fd);
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, d);
  hex.clear();
  for (unsigned char c : d) {
    static const char* digits = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return n == 0;
}

bool run(const std::vector<std::string>& argv) {
  auto cmd = util::new_tool_command(argv[0]);
  for (std::size_t i = 1; i < argv.size(); ++i)
    cmd.arg(argv[i]);
  cmd.set_stdout(util::Stdio::null);
  auto child = cmd.start();
  if (!child) {
    std::fprintf(stderr, "%s: %s\n", argv[0].c_str(), child.error().c_str());
    return false;
  }
  auto st = child->wait();
  return st && st->success();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Shape {
  const char* label;
  const char* file;
  bool dir;
  std::vector<std::string> files;
};

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  const fs::path source = argc > 1 ? fs::path(argv[1]) : fs::path(KQZ_TOOL_SOURCE_DIR);
  const fs::path work = fs::path(KQZ_BENCH_WORK_DIR) / "tools_bench";
  const Shape shapes[] = {
      {"single executable (deno)", "deno.zip", false, {"deno"}},
      {"folder package (yt-dlp)", "yt-dlp.zip", true, {"yt-dlp"}},
  };
  int failures = 0;
  for (const auto& shape : shapes) {
    const fs::path pkg = source / shape.file;
    if (!fs::exists(pkg)) {
      std::fprintf(stderr, "%s is missing: run scripts/tool-source pack %s\n", pkg.c_str(),
                   source.c_str());
      return 2;
    }
    std::vector<double> ours, theirs;
    for (int round = 0; round < kRounds; ++round) {
      std::error_code ec;
      fs::remove_all(work, ec);
      fs::create_directories(work / "ours");
      fs::create_directories(work / "theirs");

      auto t0 = Clock::now();
      std::string hex;
      bool ok = sha256_of(pkg, hex);
      util::Status st = shape.dir ? tools::extract_dir(pkg, work / "ours", "tool-1", shape.files)
                                  : tools::extract_and_swap(pkg, work / "ours", shape.files);
      ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      if (!ok || !st) {
        std::fprintf(stderr, "ours failed: %s\n", st ? "hash" : st.error().c_str());
        ++failures;
      }

      t0 = Clock::now();
      const std::string dest = (work / "theirs" / "tool-1").string();
      bool theirs_ok = run({"sha256sum", pkg.string()}) &&
                       run({"unzip", "-q", pkg.string(), "-d", dest}) && run({"sync", "-f", dest});
      theirs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      if (!theirs_ok) {
        std::fprintf(stderr, "sha256sum/unzip/sync failed\n");
        ++failures;
      }
    }
    const double a = median(ours), b = median(theirs);
    std::printf("%-26s %9.1f KiB  ours %7.3f s  sha256sum+unzip+sync %7.3f s  ratio %.2fx\n",
                shape.label, static_cast<double>(fs::file_size(pkg)) / 1024.0, a, b, a / b);
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return failures == 0 ? 0 : 1;
}
