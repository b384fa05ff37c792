#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

// A private temporary folder, removed by the destructor. With
// `redirect_home`, HOME and the XDG folders point inside it for the test's
// lifetime (and are restored afterwards).
class Sandbox {
 public:
  explicit Sandbox(bool redirect_home = false);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const fs::path& root() const { return root_; }
  fs::path path(const std::string& rel) const { return root_ / rel; }
  // Writes a file (parents created) and returns its path.
  fs::path write(const std::string& rel, const std::string& content) const;
  std::string read(const std::string& rel) const;

 private:
  fs::path root_;
  bool redirected_ = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// Sets (or, with none, removes) an environment variable for a scope and
// restores the old value afterwards.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value);
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Polls `pred` until it holds or the deadline passes; never a fixed sleep.
bool wait_for(const std::function<bool()>& pred,
              std::chrono::milliseconds deadline = std::chrono::seconds(10));

std::string read_all(const fs::path& p);

}  // namespace testsupport
