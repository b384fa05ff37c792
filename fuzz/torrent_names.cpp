// Torrent metadata comes from web servers and from peers. Whatever it
// holds, what is read from it stays within a small multiple of its size,
// and the paths handed to aria2c for names too long to save are valid
// relative paths of names that fit, no two files sharing one.
#include <optional>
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

bool odd_name(std::string_view n) {
  return n.empty() || n == "." || n == ".." || n.find('/') != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto files = engine::torrent_files(fuzz_text(data, size));
  if (!files) return 0;
  KQZ_FUZZ_CHECK(files->footprint() <= 8 * size + 4096);
  auto renames = engine::shortened_torrent_paths(*files);
  if (!renames) return 0;

  // aria2c saves a renamed path byte for byte, and every other path under
  // its names as written. The torrent's name heads every path; it is
  // written once here, so that a long one shared by many files costs the
  // check no more than it costs the reader.
  const std::string top = engine::written_name(files->name);
  KQZ_FUZZ_CHECK(top.size() == engine::written_name_bytes(files->name));
  std::optional<std::string_view> renamed_top;
  std::size_t bytes = 0, last = 0;
  for (const auto& [index, path] : *renames) {
    KQZ_FUZZ_CHECK(index > last && index <= files->count());
    last = index;
    bytes += path.size();
    // aria2c trims the value of an input file's option.
    KQZ_FUZZ_CHECK(path.front() != ' ' && path.back() != ' ');
    const auto below = files->below(index - 1);
    std::size_t from = 0, part = 0;
    for (;; ++part) {
      const auto slash = path.find('/', from);
      const std::string_view name =
          std::string_view(path).substr(from, slash == std::string::npos ? slash : slash - from);
      KQZ_FUZZ_CHECK(!name.empty() && name != "." && name != "..");
      KQZ_FUZZ_CHECK(name.size() <= util::kMaxNameBytes);
      for (unsigned char c : name)
        KQZ_FUZZ_CHECK(c >= 0x20);
      const bool file = slash == std::string::npos;
      // A name that fits is kept, as written, so that the file stays beside
      // the files of its folder that are not renamed.
      KQZ_FUZZ_CHECK(part <= below.size());
      const std::string_view original = part == 0 ? files->name : below[part - 1];
      const std::string written = part == 0 ? std::string() : engine::written_name(original);
      const std::string_view as_written = part == 0 ? std::string_view(top) : written;
      if (as_written.size() <= util::kMaxNameBytes && !(file && original.back() == ' ') &&
          !(part == 0 && original.front() == ' '))
        KQZ_FUZZ_CHECK(name == as_written);
      if (part == 0) {
        if (!renamed_top) renamed_top = name;
        KQZ_FUZZ_CHECK(name == *renamed_top);
      }
      if (file) {
        KQZ_FUZZ_CHECK(name.back() != ' ');
        break;
      }
      from = slash + 1;
    }
    KQZ_FUZZ_CHECK(part == below.size());
  }
  KQZ_FUZZ_CHECK(bytes <= 32 * size + 1024);

  // Where each file ends up below the torrent's name (the same for all);
  // two files that aria2c would save apart never share a path.
  std::set<std::string> originals, saved;
  std::size_t r = 0;
  bool repeated = false;
  for (std::size_t i = 0; i < files->count(); ++i) {
    std::vector<std::string> written;
    for (auto p : files->below(i)) {
      written.push_back(engine::written_name(p));
      KQZ_FUZZ_CHECK(written.back().size() == engine::written_name_bytes(p));
    }
    const std::string original = joined({written.begin(), written.end()});
    repeated = repeated || !originals.insert(original).second;
    // Under a cut torrent name every file is renamed: one left out would
    // be saved in a folder apart.
    if (renamed_top && *renamed_top != top &&
        !(r < renames->size() && (*renames)[r].first == i + 1)) {
      bool odd = odd_name(files->name);
      for (auto p : files->below(i))
        odd = odd || odd_name(p);
      KQZ_FUZZ_CHECK(odd);
    }
    if (r < renames->size() && (*renames)[r].first == i + 1) {
      const std::string& path = (*renames)[r++].second;
      const auto slash = path.find('/');
      saved.insert(slash == std::string::npos ? std::string() : path.substr(slash + 1));
    } else {
      saved.insert(original);
    }
  }
  if (!repeated) KQZ_FUZZ_CHECK(saved.size() == files->count());
  return 0;
}
