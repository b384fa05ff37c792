#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

// aria2c names a torrent's files after its metadata and fails with "File
// name too long" on a folder or file name over 255 bytes (180 CJK
// characters are 540). Such paths are handed to aria2c as --index-out with
// the long names cut the way every other saved name is cut. The metadata
// comes from a web server or from peers, so it is read as hostile: what is
// built from it is bounded by a small multiple of its size, and every cut
// name is unique in its folder.
namespace engine {

// A torrent's file list as its metadata gives it. The names are kept once,
// one after another, so that a long torrent name shared by thousands of
// files costs its size once.
struct TorrentFiles {
  // The torrent's name (name.utf-8 when the metadata has both): the file of
  // a one-file torrent, the folder of a many-file one.
  std::string name;
  bool folder = false;

  // How many files; aria2c numbers them from 1 in this order.
  std::size_t count() const { return file_ends_.size(); }
  // The names of file `i` below the folder (empty for a one-file torrent).
  std::vector<std::string_view> below(std::size_t i) const;
  // How many names file `i` has below the folder.
  std::size_t names_of(std::size_t i) const;
  // Bytes held, names and their bookkeeping.
  std::size_t footprint() const;

  // The size of file `i` in bytes, as its metadata states it.
  std::uint64_t length(std::size_t i) const { return lengths_[i]; }
  static constexpr std::uint64_t kUnknownLength = ~std::uint64_t{0};

  void add_name(std::string_view n);
  void end_file(std::uint64_t length = kUnknownLength);

 private:
  std::string bytes_;
  std::vector<std::uint32_t> name_ends_;  // end of each name in bytes_
  std::vector<std::uint32_t> file_ends_;  // end of each file in name_ends_
  std::vector<std::uint64_t> lengths_;
};

// The files that bencoded torrent metadata names; none when the text is not
// a torrent's metadata.
std::optional<TorrentFiles> torrent_files(std::string_view metainfo);

// Files of a torrent that aria2c saves elsewhere than its metadata says:
// the 1-based index and the path inside the download folder.
using TorrentRenames = std::vector<std::pair<std::size_t, std::string>>;

// The bytes of `name` as aria2c writes it: control bytes become "%XX", and
// a name that is not UTF-8 is percent-encoded whole.
std::size_t written_name_bytes(std::string_view name);
// `name` as aria2c writes it.
std::string written_name(std::string_view name);

// INDEX and the path relative to the download folder for each file whose
// path holds a name over 255 bytes as written; empty for every other
// torrent. aria2c saves these paths byte for byte: the names that are kept
// are given as aria2c writes them, and cut names never meet another name
// of their folder as saved (a repeat gets " (n)" within the byte limit). A
// path with an empty, "." or ".." name, or one holding "/", is left to
// aria2c (which refuses it). Fails when the torrent's whole paths, as
// aria2c builds them, would take more than kMaxPathBytes, or the renamed
// paths would hold more than kMaxRenamedNames names.
util::Result<TorrentRenames> shortened_torrent_paths(const TorrentFiles& files);

// The most text a torrent's paths may take together. aria2c holds each
// file's whole path several times over (a long name shared by many files
// costs it about 3.5 times the paths' size), so the bound is what keeps a
// small hostile torrent from taking the machine's memory.
inline constexpr std::size_t kMaxPathBytes = 64u << 20;

// The most names the renamed paths may hold together (the torrent's name
// and every name below it, counted once per file). Far above a real
// torrent's; it bounds what the renames cost here (about 250 bytes a name)
// when the names are short and the paths deep.
inline constexpr std::size_t kMaxRenamedNames = 1u << 18;

}  // namespace engine
