#include <unistd.h>

#include "engine/engine.h"
#include "util/file.h"
#include "util/json.h"

namespace engine {

namespace {

fs::path resume_file(const Engine& e) {
  return e.data_dir() / "resume-after-update.json";
}

}  // namespace

void prepare_for_update(Engine& engine) {
  util::json::Writer w;
  w.begin_array();
  for (const auto& id : engine.active_ids())
    w.value(id);
  w.end_array();
  // Written in place: the process is about to be replaced, and a torn file
  // only means that nothing is resumed.
  std::string text = w.take();
  fs::path path = resume_file(engine);
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  engine.shutdown();
}

void resume_after_update(Engine& engine) {
  fs::path path = resume_file(engine);
  auto text = util::read_file(path);
  if (!text) return;
  // Deleted before it is parsed, so a file that upsets the start is used once.
  ::unlink(path.c_str());
  auto parsed = util::json::parse(*text);
  if (!parsed || !parsed->is_array()) return;
  std::vector<std::string> ids;
  for (const auto& v : *parsed) {
    std::string id;
    if (!util::json::read(v, id)) return;  // not an array of strings: nothing
    ids.push_back(std::move(id));
  }
  for (const auto& id : ids)
    engine.resume(id);
}

}  // namespace engine
