#include "engine/torrent_names.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "util/names.h"
#include "util/text.h"

namespace engine {

namespace {

// A bencode value held as the text it spans; only what naming needs is read.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool done() const { return pos_ >= text_.size(); }

  std::optional<std::string_view> string() {
    std::size_t colon = text_.find(':', pos_);
    if (colon == std::string_view::npos || colon == pos_) return std::nullopt;
    std::size_t len = 0;
    auto [end, ec] = std::from_chars(text_.data() + pos_, text_.data() + colon, len);
    if (ec != std::errc() || end != text_.data() + colon || len > text_.size() - colon - 1)
      return std::nullopt;
    pos_ = colon + 1 + len;
    return text_.substr(colon + 1, len);
  }

  // Steps over one value of any kind; nesting is bounded so that a hostile
  // file cannot exhaust the stack.
  bool skip(int depth = 0) {
    if (depth > 64 || done()) return false;
    char c = text_[pos_];
    if (c == 'i') {
      std::size_t e = text_.find('e', pos_);
      if (e == std::string_view::npos) return false;
      pos_ = e + 1;
      return true;
    }
    if (c == 'l' || c == 'd') {
      ++pos_;
      while (!at('e')) {
        if (done() || !skip(depth + 1)) return false;
      }
      ++pos_;
      return true;
    }
    return string().has_value();
  }

  // A whole number of bytes; none for anything else (a negative length
  // makes aria2c refuse the torrent).
  std::optional<std::uint64_t> length() {
    if (!at('i')) return std::nullopt;
    const std::size_t e = text_.find('e', pos_);
    if (e == std::string_view::npos) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text_.data() + pos_ + 1, text_.data() + e, n);
    if (ec != std::errc() || end != text_.data() + e) return std::nullopt;
    pos_ = e + 1;
    return n;
  }

  bool open(char kind) {
    if (!at(kind)) return false;
    ++pos_;
    return true;
  }
  bool close() { return open('e'); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// One file's "path": its names, added to `out`; how many, or none when it
// is not a list of byte strings.
std::optional<std::size_t> read_path(Reader r, TorrentFiles& out) {
  if (!r.open('l')) return std::nullopt;
  std::size_t n = 0;
  for (; !r.at('e'); ++n) {
    auto s = r.string();
    if (!s) return std::nullopt;
    out.add_name(*s);
  }
  return n;
}

bool read_files(Reader& r, TorrentFiles& out) {
  if (!r.open('l')) return false;
  while (!r.at('e')) {
    if (!r.open('d')) return false;
    std::optional<Reader> path, utf8;
    std::uint64_t length = TorrentFiles::kUnknownLength;
    while (!r.at('e')) {
      auto key = r.string();
      if (!key) return false;
      if (*key == "path" || *key == "path.utf-8") (*key == "path" ? path : utf8) = r;
      if (*key == "length") {
        Reader at = r;
        if (auto n = at.length()) length = *n;
      }
      if (!r.skip()) return false;
    }
    r.close();
    // aria2c prefers the UTF-8 form when the torrent carries both; each
    // path is read where it stands, after the whole entry has been checked.
    if (utf8) path = utf8;
    if (!path) return false;
    auto names = read_path(*path, out);
    if (!names || *names == 0) return false;
    out.end_file(length);
  }
  r.close();
  return true;
}

std::optional<TorrentFiles> read_info(Reader& r) {
  if (!r.open('d')) return std::nullopt;
  std::optional<std::string_view> name, utf8;
  std::optional<Reader> files;
  std::uint64_t length = TorrentFiles::kUnknownLength;
  while (!r.at('e')) {
    auto key = r.string();
    if (!key) return std::nullopt;
    if (*key == "name" || *key == "name.utf-8") {
      auto v = r.string();
      if (!v) return std::nullopt;
      (*key == "name" ? name : utf8) = *v;
    } else {
      if (*key == "files") files = r;
      if (*key == "length") {
        Reader at = r;
        if (auto n = at.length()) length = *n;
      }
      if (!r.skip()) return std::nullopt;
    }
  }
  r.close();
  if (utf8) name = utf8;
  if (!name) return std::nullopt;
  TorrentFiles out;
  out.name = std::string(*name);
  if (!files) {
    out.end_file(length);
    return out;
  }
  out.folder = true;
  if (!read_files(*files, out)) return std::nullopt;
  return out;
}

bool odd_name(std::string_view n) {
  return n.empty() || n == "." || n == ".." || n.find('/') != std::string_view::npos;
}

bool too_long(std::string_view n) {
  return written_name_bytes(n) > util::kMaxNameBytes;
}

// A name aria2c escapes when it names a file after the metadata.
bool escaped_byte(unsigned char c, bool utf8) {
  if (utf8) return c < 0x20 || c == 0x7f;
  const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.' || c == '_' || c == '~';
  return !plain;
}

// aria2c writes a path given as --index-out byte for byte, but trims the
// white space around the value in its input file. A path that would start
// or end in a space (the torrent's name first, a file's own name last) has
// that name cut as well, so that the file is saved where it is looked for.
bool cut_in_renames(std::string_view n, bool first, bool file) {
  return too_long(n) || (first && !n.empty() && n.front() == ' ') ||
         (file && !n.empty() && n.back() == ' ');
}

// A name in one folder of the download: the folder's node and the name.
struct Key {
  std::uint32_t parent;
  std::string_view name;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  std::size_t operator()(const Key& k) const {
    return std::hash<std::string_view>()(k.name) * 31 + k.parent;
  }
};

// The folders and files of the paths that are renamed, as a tree: each node
// is one name inside its parent's folder.
struct Node {
  Node(std::uint32_t p, std::string_view o, std::string_view w)
      : parent(p), original(o), written(w) {}
  std::uint32_t parent;
  std::string_view original;
  std::string_view written;  // as aria2c writes it
  bool cut = false;
  std::string out;  // the cut name
  std::string_view saved() const { return cut ? std::string_view(out) : written; }
};

}  // namespace

std::vector<std::string_view> TorrentFiles::below(std::size_t i) const {
  std::vector<std::string_view> out;
  const std::size_t first = i == 0 ? 0 : file_ends_[i - 1];
  for (std::size_t n = first; n < file_ends_[i]; ++n) {
    const std::size_t from = n == 0 ? 0 : name_ends_[n - 1];
    out.emplace_back(std::string_view(bytes_).substr(from, name_ends_[n] - from));
  }
  return out;
}

std::size_t TorrentFiles::names_of(std::size_t i) const {
  return file_ends_[i] - (i == 0 ? 0 : file_ends_[i - 1]);
}

std::size_t TorrentFiles::footprint() const {
  return name.capacity() + bytes_.capacity() +
         (name_ends_.capacity() + file_ends_.capacity()) * sizeof(std::uint32_t) +
         lengths_.capacity() * sizeof(std::uint64_t);
}

void TorrentFiles::add_name(std::string_view n) {
  bytes_ += n;
  name_ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
}

void TorrentFiles::end_file(std::uint64_t length) {
  file_ends_.push_back(static_cast<std::uint32_t>(name_ends_.size()));
  lengths_.push_back(length);
}

std::optional<TorrentFiles> torrent_files(std::string_view metainfo) {
  // Offsets are kept in 32 bits; no torrent comes near.
  if (metainfo.size() >= 0xFFFFFFFFu) return std::nullopt;
  Reader r(metainfo);
  if (!r.open('d')) return std::nullopt;
  while (!r.at('e')) {
    auto key = r.string();
    if (!key) return std::nullopt;
    if (*key == "info") return read_info(r);
    if (!r.skip()) return std::nullopt;
  }
  return std::nullopt;
}

std::size_t written_name_bytes(std::string_view name) {
  const bool utf8 = util::is_valid_utf8(name);
  std::size_t n = 0;
  for (unsigned char c : name)
    n += escaped_byte(c, utf8) ? 3 : 1;
  return n;
}

std::string written_name(std::string_view name) {
  const bool utf8 = util::is_valid_utf8(name);
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    if (!escaped_byte(c, utf8)) {
      out += static_cast<char>(c);
      continue;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

util::Result<TorrentRenames> shortened_torrent_paths(const TorrentFiles& files) {
  // The torrent's name is shared by every file: it is judged once, so that
  // a long one costs its size once and not once per file.
  const std::string_view top = files.name;
  const std::size_t top_written = written_name_bytes(top);
  const bool top_odd = odd_name(top);

  // Which files need new paths. aria2c builds every file's whole path
  // before it reads a rename, so what those take is bounded for it too.
  std::vector<bool> renamed(files.count(), false);
  std::size_t bytes = 0;
  bool any = false;
  std::vector<std::size_t> odd_files;
  for (std::size_t i = 0; i < files.count(); ++i) {
    bool long_name = top_written > util::kMaxNameBytes, odd = top_odd;
    bytes += top_written + 1;
    for (auto p : files.below(i)) {
      const std::size_t written = written_name_bytes(p);
      long_name = long_name || written > util::kMaxNameBytes;
      odd = odd || odd_name(p);
      bytes += written + 1;
    }
    if (bytes > kMaxPathBytes)
      return util::Err(std::string("This torrent's file names are too long to open."));
    renamed[i] = long_name && !odd;
    any = any || renamed[i];
    if (odd) odd_files.push_back(i);
  }
  if (!any) return TorrentRenames{};
  // A cut torrent name would leave the files not renamed in a folder of
  // their own, which the job never saves: all of them go under the cut one.
  if (cut_in_renames(top, true, !files.folder)) {
    std::fill(renamed.begin(), renamed.end(), true);
    for (auto i : odd_files)
      renamed[i] = false;
  }
  // Each name of a renamed path is a node of the tree below, which costs
  // a few hundred bytes whatever the name's length: a deep path of one-byte
  // names would otherwise take a hundred times the metadata's size.
  std::size_t names = 1;
  for (std::size_t i = 0; i < files.count(); ++i)
    if (renamed[i]) names += files.names_of(i);
  if (names > kMaxRenamedNames)
    return util::Err(std::string("This torrent's file names are too long to open."));

  // aria2c saves a path given as --index-out byte for byte, but the files it
  // names after the metadata under their names as written. The tree is
  // built of the names as written, so that two names aria2c writes alike
  // are one folder, and a name that is kept is handed over as written: a
  // renamed file stays in the folder of the files beside it.
  std::deque<std::string> escaped;  // written names that differ from theirs
  auto as_written = [&](std::string_view p) -> std::string_view {
    if (written_name_bytes(p) == p.size()) return p;
    return escaped.emplace_back(written_name(p));
  };

  // The tree of the renamed paths: node 0 is the download folder, node 1
  // the torrent's name (a one-file torrent's file, or the folder of all).
  std::vector<Node> nodes{{0, {}, {}}, {0, top, as_written(top)}};
  std::unordered_map<Key, std::uint32_t, KeyHash> children;
  auto walk = [&](std::size_t i, bool add, auto&& on_miss) {
    std::uint32_t at = 1;
    for (auto p : files.below(i)) {
      const std::string_view w = as_written(p);
      auto it = children.find({at, w});
      if (it != children.end()) {
        at = it->second;
        continue;
      }
      if (!add) return on_miss(at, w);
      const auto id = static_cast<std::uint32_t>(nodes.size());
      nodes.emplace_back(at, p, w);
      children.emplace(Key{at, w}, id);
      at = id;
    }
    return at;
  };
  std::vector<std::uint32_t> leaves(files.count(), 0);
  for (std::size_t i = 0; i < files.count(); ++i)
    if (renamed[i]) leaves[i] = walk(i, true, [](std::uint32_t, std::string_view) { return 0u; });
  for (std::size_t n = 1; n < nodes.size(); ++n)
    nodes[n].cut = cut_in_renames(nodes[n].original, n == 1, false);
  for (std::size_t i = 0; i < files.count(); ++i)
    if (renamed[i])
      nodes[leaves[i]].cut = cut_in_renames(nodes[leaves[i]].original, leaves[i] == 1, true);

  // Names a cut name must not take: every name kept in a folder of the
  // tree, whether the file it leads to is renamed or not.
  std::unordered_set<Key, KeyHash> used;
  for (std::size_t n = 1; n < nodes.size(); ++n)
    if (!nodes[n].cut) used.insert({nodes[n].parent, nodes[n].written});
  for (std::size_t i = 0; i < files.count(); ++i) {
    if (renamed[i]) continue;
    bool odd = top_odd;
    for (auto p : files.below(i))
      odd = odd || odd_name(p);
    if (odd) continue;
    walk(i, false, [&](std::uint32_t parent, std::string_view w) {
      used.insert({parent, w});
      return 0u;
    });
  }
  // Cut names that come out the same are numbered; the next number to try
  // for each cut name in each folder is kept, so that thousands of names
  // that differ only past the cut cost no more than thousands of others.
  std::unordered_map<std::string, int> next;
  for (auto& n : nodes) {
    if (!n.cut) continue;
    const std::string base = util::sanitize_name(n.original, util::kMaxNameBytes);
    std::string name = base;
    if (used.contains({n.parent, name})) {
      int& k = next[std::to_string(n.parent) + '/' + base];
      do
        name = util::numbered_name(base, ++k);
      while (used.contains({n.parent, name}));
    }
    n.out = std::move(name);
    used.insert({n.parent, n.out});
  }

  TorrentRenames out;
  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i < files.count(); ++i) {
    if (!renamed[i]) continue;
    parts.clear();
    for (std::uint32_t at = leaves[i]; at != 0; at = nodes[at].parent)
      parts.push_back(nodes[at].saved());
    std::string joined;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (!joined.empty()) joined += '/';
      joined += *it;
    }
    out.emplace_back(i + 1, std::move(joined));
  }
  return out;
}

}  // namespace engine
