#include <cmath>
#include <system_error>

#include "convert/convert.h"
#include "engine/engine.h"
#include "engine/sections.h"
#include "util/text.h"

namespace engine {

util::Result<std::string> Engine::add_convert(const fs::path& source, std::string_view preset_key,
                                              double duration, std::optional<std::string> title,
                                              std::optional<std::string> thumbnail,
                                              std::optional<std::string> section) {
  const convert::Preset* preset = convert::preset(preset_key);
  if (!preset) return util::Err("Unknown format.");
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) return util::Err("The file was moved or deleted.");

  std::string name = convert::output_name(source, *preset);
  std::string section_field;
  if (section) {
    if (auto sec = parse_section(*section)) {
      if (auto dot = name.rfind('.'); dot != std::string::npos)
        name = name.substr(0, dot) + " (" + section_label(sec->first, sec->second) + ")." +
               name.substr(dot + 1);
      section_field = section_text(sec->first, sec->second);
    }
  }

  const std::string source_text = util::lossy_utf8(source.native());
  Job job;
  job.id = new_job_id();
  job.url = source_text;
  job.sourceFile = source_text;
  job.title = title && !util::is_blank(*title) ? std::move(*title) : name;
  job.thumbnail = thumbnail ? std::move(*thumbnail) : std::string();
  job.site = "Converter";
  job.kind = "convert";
  job.format = std::string(preset->key);
  job.dir = util::lossy_utf8(source.parent_path().native());
  // Stored floats must stay finite, or the whole job list becomes unreadable.
  job.duration = std::isfinite(duration) ? duration : 0;
  job.fileName = name;
  job.section = section_field;
  job.created = now();
  job.status = Status::queued;
  job.eta = -1;

  with_state([&](State& s) { s.jobs.push_back(job); });
  emit_job(job);
  save_jobs();
  schedule();
  return job.id;
}

void Engine::requeue_conversion(std::string_view id, std::uint8_t level) {
  std::optional<Job> copy = with_state([&](State& s) -> std::optional<Job> {
    int i = find(s, id);
    if (i < 0) return std::nullopt;
    Job& j = s.jobs[static_cast<std::size_t>(i)];
    j.convLevel = level;
    j.status = Status::queued;
    j.progress = 0;
    j.error.clear();
    switch (level) {
      case 1:
        j.stage = "Retrying without GPU decoding\u2026";
        break;
      case 2:
        j.stage = "Retrying with the software encoder\u2026";
        break;
      default:
        j.stage = "Retrying with the basic encoder\u2026";
    }
    return j;
  });
  if (copy) emit_job(*copy);
}

}  // namespace engine
