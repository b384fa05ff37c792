#include <unistd.h>

#include <unordered_set>

#include "engine/engine.h"
#include "util/file.h"
#include "util/json.h"

namespace engine {

namespace {

fs::path resume_file(const Engine& e) {
  return e.data_dir() / "resume-after-update.json";
}

std::optional<std::vector<std::string>> read_ids(const fs::path& path) {
  auto text = util::read_file(path);
  if (!text) return std::nullopt;
  return parse_resume_list(*text);
}

}  // namespace

std::optional<std::vector<std::string>> parse_resume_list(std::string_view text) {
  auto parsed = util::json::parse(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& v : *parsed) {
    std::string id;
    if (!util::json::read(v, id)) return std::nullopt;
    ids.push_back(std::move(id));
  }
  return ids;
}

std::string resume_list_text(const std::vector<std::string>& ids) {
  util::json::Writer w;
  w.begin_array();
  for (const auto& id : ids)
    w.value(id);
  w.end_array();
  return w.take();
}

void prepare_for_update(Engine& engine) {
  // The restart ends every tool, the channel listings and analyses as much as
  // the jobs' downloads: what it cuts short reads as stopped, as at quit.
  engine.stop_tool_runs_for_update();
  // An earlier attempt that got no further than this process keeps its
  // list: the jobs it paused are still owed a resume.
  std::vector<std::string> ids = read_ids(resume_file(engine)).value_or(std::vector<std::string>{});
  std::unordered_set<std::string> listed(ids.begin(), ids.end());
  for (auto& id : engine.active_ids())
    if (listed.insert(id).second) ids.push_back(std::move(id));
  // The process is about to be replaced: the list must be on the disk, whole,
  // before it goes. The folder may not be there yet: the job list's writer,
  // which makes it, may not have written.
  std::error_code ec;
  fs::create_directories(engine.data_dir(), ec);
  (void)util::write_file_atomic(resume_file(engine), resume_list_text(ids));
  engine.shutdown();
  engine.flush_jobs();
}

void resume_after_update(Engine& engine) {
  fs::path path = resume_file(engine);
  auto ids = read_ids(path);
  // Deleted before the ids are used, so a file that upsets the start is used
  // once.
  ::unlink(path.c_str());
  if (!ids) return;
  engine.resume_ids(*ids);
}

}  // namespace engine
