#pragma once

#include <unistd.h>
#include <cstddef>
#include <cstdint>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

// A broken property ends the run the way a sanitizer finding does, so the
// fuzzer keeps the input and the replay test fails on it.
#define KQZ_FUZZ_CHECK(cond)                                                            \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "property broken: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

inline std::string_view fuzz_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A private scratch folder for targets that write files. On a memory file
// system when there is one: the program syncs every file it writes, which
// would otherwise bound a run by the disk. Removed when the process exits.
inline std::filesystem::path fuzz_scratch_dir(const char* name) {
  namespace fs = std::filesystem;
  static fs::path made;
  std::error_code ec;
  fs::path base =
      fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string tmpl = (base / (std::string("kqz-fuzz-") + name + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  made = tmpl;
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(made, ignored);
  });
  return made;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
