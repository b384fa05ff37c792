// jobs.json: a list that reads writes back to text that reads to the same
// records.
#include "check.h"
#include "engine/job.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto jobs = engine::read_jobs(fuzz_text(data, size));
  if (!jobs) return 0;
  // The cookie file is read for old lists but never written back.
  for (auto& j : *jobs)
    j.cookieFile.clear();
  auto text = engine::jobs_to_json(*jobs);
  auto again = engine::read_jobs(text);
  KQZ_FUZZ_CHECK(again.ok());
  KQZ_FUZZ_CHECK(*again == *jobs);
  KQZ_FUZZ_CHECK(engine::jobs_to_json(*again) == text);
  return 0;
}
