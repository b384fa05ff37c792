// Torrent metadata comes from web servers and from peers. Whatever it
// holds, what is read from it stays within a small multiple of its size,
// and the paths handed to aria2c for names too long to save are valid
// relative paths of names that fit, no two files sharing one.
#include <set>

#include "check.h"
#include "engine/torrent_names.h"
#include "util/names.h"

namespace {

std::string joined(const std::vector<std::string_view>& parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto files = engine::torrent_files(fuzz_text(data, size));
  if (!files) return 0;
  KQZ_FUZZ_CHECK(files->footprint() <= 8 * size + 4096);
  auto renames = engine::shortened_torrent_paths(*files);
  if (!renames) return 0;

  // aria2c saves a renamed path byte for byte, and every other path under
  // its names as written.
  std::size_t bytes = 0, last = 0;
  for (const auto& [index, path] : *renames) {
    KQZ_FUZZ_CHECK(index > last && index <= files->count());
    last = index;
    bytes += path.size();
    auto original = files->below(index - 1);
    original.insert(original.begin(), files->name);
    std::size_t from = 0, part = 0;
    for (;; ++part) {
      const auto slash = path.find('/', from);
      const std::string_view name =
          std::string_view(path).substr(from, slash == std::string::npos ? slash : slash - from);
      KQZ_FUZZ_CHECK(!name.empty() && name != "." && name != "..");
      KQZ_FUZZ_CHECK(name.size() <= util::kMaxNameBytes);
      for (unsigned char c : name)
        KQZ_FUZZ_CHECK(c >= 0x20);
      // A name that fits is kept, as written, so that the file stays beside
      // the files of its folder that are not renamed.
      KQZ_FUZZ_CHECK(part < original.size());
      const bool file = slash == std::string::npos;
      if (engine::written_name_bytes(original[part]) <= util::kMaxNameBytes &&
          !(file && original[part].back() == ' '))
        KQZ_FUZZ_CHECK(name == engine::written_name(original[part]));
      if (file) {
        KQZ_FUZZ_CHECK(name.back() != ' ');
        break;
      }
      from = slash + 1;
    }
    KQZ_FUZZ_CHECK(part + 1 == original.size());
  }
  KQZ_FUZZ_CHECK(bytes <= 32 * size + 1024);

  // Where each file ends up; two files that aria2c would save apart never
  // share a path.
  std::set<std::string> originals, saved;
  std::size_t r = 0;
  bool repeated = false;
  for (std::size_t i = 0; i < files->count(); ++i) {
    auto parts = files->below(i);
    if (files->folder || parts.empty()) parts.insert(parts.begin(), files->name);
    std::vector<std::string> written;
    for (auto p : parts) {
      written.push_back(engine::written_name(p));
      KQZ_FUZZ_CHECK(written.back().size() == engine::written_name_bytes(p));
    }
    const std::string original = joined({written.begin(), written.end()});
    repeated = repeated || !originals.insert(original).second;
    if (r < renames->size() && (*renames)[r].first == i + 1)
      saved.insert((*renames)[r++].second);
    else
      saved.insert(original);
  }
  if (!repeated) KQZ_FUZZ_CHECK(saved.size() == files->count());
  return 0;
}
