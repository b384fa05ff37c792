/*
 * Turns a local file into a queued conversion job on the same list as downloads. Preset and source
 * are checked first, so a refused request leaves the list untouched; the finished record is then
 * added under the state lock, announced, saved and offered to the scheduler.
 */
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
    if (auto sec = storable_section(*section)) {
      // Splits at the last dot: "a.b.mp3" becomes "a.b (label).mp3". A name without a dot stays as
      // it is, though the section is still stored.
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
  // This exact kind makes check_record skip its link check on reload, since url holds a path.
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

  Snapshot copy;
  {
    std::lock_guard lock(state_mu_);
    state_.jobs.push_back(job);
    copy = stamp(job);
  }
  // Sent after the state lock is released: list_for_page takes emit_mu_ before state_mu_, so
  // emitting under the lock could deadlock.
  emit_job(copy);
  save_jobs();
  schedule();
  return job.id;
}

}  // namespace engine
