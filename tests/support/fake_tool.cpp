/*
 * Sets up a scripted tool for a test and reads back what its runs recorded. The executable, its
 * script and its two logs sit in one folder and share the tool's name as prefix, which is how both
 * sides find them.
 */
#include "support/fake_tool.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "util/json.h"

namespace testsupport {

fs::path fake_tool_binary() {
  return KQZ_FAKE_TOOL_PATH;
}

fs::path install_fake_tool(const fs::path& folder, const std::string& name,
                           const std::string& script) {
  fs::create_directories(folder);
  fs::path tool = folder / name;
  // A copy rather than a symlink: the tool finds its script beside the path
  // the kernel reports as its own executable.
  fs::copy_file(fake_tool_binary(), tool, fs::copy_options::overwrite_existing);
  fs::permissions(tool, fs::perms(0755));
  std::ofstream(folder / (name + ".script"), std::ios::binary | std::ios::trunc) << script;
  return tool;
}

namespace {

// A file that cannot be opened gives an empty list, so a tool that has not run yet reports no runs
// instead of an error.
std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace

std::vector<std::vector<std::string>> fake_tool_runs(const fs::path& folder,
                                                     const std::string& name) {
  std::vector<std::vector<std::string>> runs;
  for (const auto& line : lines_of(folder / (name + ".argv"))) {
    auto v = util::json::parse(line);
    // A line that is not a JSON array stops the test with its text, rather than being skipped and
    // making the run count wrong.
    if (!v || !v->is_array()) throw std::runtime_error("bad argv record: " + line);
    std::vector<std::string> args;
    for (const auto& a : *v)
      args.push_back(a.get<std::string>());
    runs.push_back(std::move(args));
  }
  return runs;
}

std::vector<std::string> fake_tool_env(const fs::path& folder, const std::string& name) {
  return lines_of(folder / (name + ".env"));
}

}  // namespace testsupport
