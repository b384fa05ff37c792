#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// aria2c names a torrent's files after its metadata and fails with "File
// name too long" on a folder or file name over 255 bytes (180 CJK
// characters are 540). Such paths are handed to aria2c as --index-out with
// the long names cut the way every other saved name is cut.
namespace engine {

// The path of each file a torrent's bencoded metadata names, in aria2c's
// order (1-based index = position + 1), the torrent's own name first for a
// many-file torrent; none when the text is not a torrent's metadata.
std::optional<std::vector<std::vector<std::string>>> torrent_file_paths(std::string_view metainfo);

// INDEX and the path relative to the download folder for each file whose
// path holds a name over 255 bytes; empty for every other torrent. A path
// with an empty, "." or ".." name, or one holding "/", is left to aria2c.
std::vector<std::pair<std::size_t, std::string>> shortened_torrent_paths(
    const std::vector<std::vector<std::string>>& paths);

}  // namespace engine
