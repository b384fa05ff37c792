// jobs.json: the list reader agrees field by field with a reading of the
// same text through the generic strict reader (a record is an object of
// known keys, unknown ones skipped, or an array of values in key order; the
// status is its name or an object holding only that name with null), a list
// that reads writes back to text that reads to the same records, and a
// record written with one of its keys twice is refused.
#include <limits>
#include <optional>
#include <vector>

#include "check.h"
#include "engine/job.h"
#include "util/json.h"

namespace {

using util::json::Value;

bool read_status(const Value& v, engine::Status& out) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    return false;
  }
  auto s = engine::status_from_name(name);
  if (!s) return false;
  out = *s;
  return true;
}

bool read_real(const Value& v, double& out) {
  if (v.is_number_float())
    out = v.get<double>();
  else if (v.is_number_unsigned())
    out = static_cast<double>(v.get<std::uint64_t>());
  else if (v.is_number_integer())
    out = static_cast<double>(v.get<std::int64_t>());
  else
    return false;
  return true;
}

bool read_u8(const Value& v, std::uint8_t& out) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 255) return false;
  out = static_cast<std::uint8_t>(v.get<std::uint64_t>());
  return true;
}

bool read_i64(const Value& v, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return false;
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return true;
  }
  if (!v.is_number_integer()) return false;
  out = v.get<std::int64_t>();
  return true;
}

bool read_u64(const Value& v, std::uint64_t& out) {
  if (!v.is_number_unsigned()) return false;
  out = v.get<std::uint64_t>();
  return true;
}

bool read_text(const Value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_texts(const Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  out.clear();
  for (const auto& e : v) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

bool read_flag(const Value& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

// One field by its key; false on a type breach, true for a key not known.
bool assign(engine::Job& j, const std::string& k, const Value& v) {
  if (k == "id") return read_text(v, j.id);
  if (k == "url") return read_text(v, j.url);
  if (k == "title") return read_text(v, j.title);
  if (k == "thumbnail") return read_text(v, j.thumbnail);
  if (k == "site") return read_text(v, j.site);
  if (k == "duration") return read_real(v, j.duration);
  if (k == "kind") return read_text(v, j.kind);
  if (k == "quality") return read_text(v, j.quality);
  if (k == "format") return read_text(v, j.format);
  if (k == "subs") return read_flag(v, j.subs);
  if (k == "dir") return read_text(v, j.dir);
  if (k == "playlist") return read_text(v, j.playlist);
  if (k == "referer") return read_text(v, j.referer);
  if (k == "status") return read_status(v, j.status);
  if (k == "stage") return read_text(v, j.stage);
  if (k == "progress") return read_real(v, j.progress);
  if (k == "downloaded") return read_u64(v, j.downloaded);
  if (k == "total") return read_u64(v, j.total);
  if (k == "speed") return read_real(v, j.speed);
  if (k == "eta") return read_i64(v, j.eta);
  if (k == "file") return read_text(v, j.file);
  if (k == "error") return read_text(v, j.error);
  if (k == "created") return read_i64(v, j.created);
  if (k == "finished") return read_i64(v, j.finished);
  if (k == "cookieFile") return read_text(v, j.cookieFile);
  if (k == "noTurbo") return read_flag(v, j.noTurbo);
  if (k == "infoFile") return read_text(v, j.infoFile);
  if (k == "fileName") return read_text(v, j.fileName);
  if (k == "sourceFile") return read_text(v, j.sourceFile);
  if (k == "convLevel") return read_u8(v, j.convLevel);
  if (k == "section") return read_text(v, j.section);
  if (k == "autoDir") return read_flag(v, j.autoDir);
  if (k == "startAt") return read_i64(v, j.startAt);
  if (k == "files") return read_texts(v, j.files);
  return true;
}

// The array form's order: the record's keys as the file writes them, with
// `cookieFile`, read for old lists, in its place after `finished`.
const std::vector<std::string>& array_order() {
  static const std::vector<std::string> keys{
      "id",         "url",       "title",      "thumbnail",  "site",     "duration", "kind",
      "quality",    "format",    "subs",       "dir",        "playlist", "referer",  "status",
      "stage",      "progress",  "downloaded", "total",      "speed",    "eta",      "file",
      "error",      "created",   "finished",   "cookieFile", "noTurbo",  "infoFile", "fileName",
      "sourceFile", "convLevel", "section",    "autoDir",    "startAt",  "files"};
  return keys;
}

std::optional<std::vector<engine::Job>> model(const Value& doc) {
  if (!doc.is_array()) return std::nullopt;
  std::vector<engine::Job> jobs;
  for (const auto& r : doc) {
    engine::Job j;
    if (r.is_object()) {
      for (auto it = r.begin(); it != r.end(); ++it)
        if (!assign(j, it.key(), it.value())) return std::nullopt;
    } else if (r.is_array()) {
      if (r.size() > array_order().size()) return std::nullopt;
      for (std::size_t i = 0; i < r.size(); ++i)
        if (!assign(j, array_order()[i], r[i])) return std::nullopt;
    } else {
      return std::nullopt;
    }
    jobs.push_back(std::move(j));
  }
  return jobs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz_text(data, size);
  auto jobs = engine::read_jobs(input);
  auto doc = util::json::parse(input);
  if (doc) {
    auto expected = model(*doc);
    KQZ_FUZZ_CHECK(jobs.ok() == expected.has_value());
    if (expected) KQZ_FUZZ_CHECK(*jobs == *expected);
  } else if (jobs) {
    // Only a number too large to hold, inside a value of a key this version
    // does not know, is let through by the list reader and not the generic
    // one.
    KQZ_FUZZ_CHECK(doc.error().find("number overflow") != std::string::npos);
  }
  if (!jobs) return 0;
  // The cookie file is read for old lists but never written back.
  for (auto& j : *jobs)
    j.cookieFile.clear();
  auto text = engine::jobs_to_json(*jobs);
  auto again = engine::read_jobs(text);
  KQZ_FUZZ_CHECK(again.ok());
  KQZ_FUZZ_CHECK(*again == *jobs);
  KQZ_FUZZ_CHECK(engine::jobs_to_json(*again) == text);
  if (!jobs->empty()) {
    // The first record with its first key written again.
    std::string one = engine::job_to_json(jobs->front());
    std::string twice =
        "[{\"id\":" + util::json::quote(jobs->front().id) + "," + one.substr(1) + "]";
    KQZ_FUZZ_CHECK(!engine::read_jobs(twice).ok());
  }
  return 0;
}
