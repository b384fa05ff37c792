#include "engine/torrent_names.h"

#include <charconv>

#include "util/names.h"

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

// A list of byte strings, such as one file's "path".
std::optional<std::vector<std::string>> read_path(Reader& r) {
  if (!r.open('l')) return std::nullopt;
  std::vector<std::string> parts;
  while (!r.at('e')) {
    auto s = r.string();
    if (!s) return std::nullopt;
    parts.emplace_back(*s);
  }
  r.close();
  return parts;
}

std::optional<std::vector<std::vector<std::string>>> read_files(Reader& r) {
  if (!r.open('l')) return std::nullopt;
  std::vector<std::vector<std::string>> files;
  while (!r.at('e')) {
    if (!r.open('d')) return std::nullopt;
    std::optional<std::vector<std::string>> path, utf8;
    while (!r.at('e')) {
      auto key = r.string();
      if (!key) return std::nullopt;
      if (*key == "path" || *key == "path.utf-8") {
        auto p = read_path(r);
        if (!p) return std::nullopt;
        (*key == "path" ? path : utf8) = std::move(p);
      } else if (!r.skip()) {
        return std::nullopt;
      }
    }
    r.close();
    // aria2c prefers the UTF-8 form when the torrent carries both.
    if (utf8) path = std::move(utf8);
    if (!path || path->empty()) return std::nullopt;
    files.push_back(std::move(*path));
  }
  r.close();
  return files;
}

std::optional<std::vector<std::vector<std::string>>> read_info(Reader& r) {
  if (!r.open('d')) return std::nullopt;
  std::optional<std::string> name, utf8;
  std::optional<std::vector<std::vector<std::string>>> files;
  while (!r.at('e')) {
    auto key = r.string();
    if (!key) return std::nullopt;
    if (*key == "name" || *key == "name.utf-8") {
      auto v = r.string();
      if (!v) return std::nullopt;
      (*key == "name" ? name : utf8) = std::string(*v);
    } else if (*key == "files") {
      files = read_files(r);
      if (!files) return std::nullopt;
    } else if (!r.skip()) {
      return std::nullopt;
    }
  }
  r.close();
  if (utf8) name = std::move(utf8);
  if (!name) return std::nullopt;
  if (!files) return std::vector<std::vector<std::string>>{{*name}};
  for (auto& f : *files)
    f.insert(f.begin(), *name);
  return files;
}

bool too_long(const std::string& name) {
  return name.size() > util::kMaxNameBytes;
}

}  // namespace

std::optional<std::vector<std::vector<std::string>>> torrent_file_paths(std::string_view metainfo) {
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

std::vector<std::pair<std::size_t, std::string>> shortened_torrent_paths(
    const std::vector<std::vector<std::string>>& paths) {
  std::vector<std::pair<std::size_t, std::string>> out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto& parts = paths[i];
    bool long_name = false, odd = false;
    for (const auto& p : parts) {
      long_name = long_name || too_long(p);
      odd = odd || p.empty() || p == "." || p == ".." || p.find('/') != std::string::npos;
    }
    if (!long_name || odd) continue;
    std::string joined;
    for (const auto& p : parts) {
      if (!joined.empty()) joined += '/';
      joined += too_long(p) ? util::sanitize_name(p, util::kMaxNameBytes) : p;
    }
    out.emplace_back(i + 1, std::move(joined));
  }
  return out;
}

}  // namespace engine
