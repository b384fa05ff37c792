/*
 * Provides temporary folders and environment overrides that undo themselves in their destructors,
 * plus a file reader and a polling helper. With redirection on, a sandbox saves each variable
 * before pointing it into its folder, and restores the values before it deletes the folder. The
 * environment is shared by the whole process, so overlapping overrides of one variable have to end
 * in the reverse order of their start.
 */
#include "support/sandbox.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

Sandbox::Sandbox(bool redirect_home) {
  std::string tmpl = (fs::temp_directory_path() / "kqz-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // Symbolic links in the temporary path are resolved here, so paths built from the root compare
  // equal to resolved ones.
  root_ = fs::canonical(tmpl);
  if (redirect_home) {
    redirected_ = true;
    const std::pair<const char*, const char*> vars[] = {
        {"HOME", "home"},
        {"XDG_DATA_HOME", "home/.local/share"},
        {"XDG_CONFIG_HOME", "home/.config"},
        {"XDG_CACHE_HOME", "home/.cache"},
        {"XDG_STATE_HOME", "home/.local/state"},
    };
    for (auto [name, rel] : vars) {
      const char* old = std::getenv(name);
      // An unset variable is saved as nullopt, distinct from an empty value, so that the
      // destructor unsets it again.
      saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      fs::create_directories(root_ / rel);
      setenv(name, (root_ / rel).c_str(), 1);
    }
  }
}

Sandbox::~Sandbox() {
  if (redirected_) {
    for (auto& [name, value] : saved_env_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  // The filesystem calls below report through this code, since an exception leaving a destructor
  // would end the process.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(root_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(root_, ec);
}

fs::path Sandbox::write(const std::string& rel, const std::string& content) const {
  fs::path p = root_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

std::string Sandbox::read(const std::string& rel) const {
  return read_all(root_ / rel);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps the pointer and not a copy of the name, so the name must outlive this object, as a string
// literal does.
EnvVar::EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

EnvVar::~EnvVar() {
  if (old_)
    setenv(name_, old_->c_str(), 1);
  else
    unsetenv(name_);
}

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    // One last look after the deadline: the condition may have come true while this thread slept
    // past it.
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testsupport
