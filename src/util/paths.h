#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace util {

namespace fs = std::filesystem;

// The path under which a result called `name` (UTF-8; invalid sequences
// replaced) should be stored in `folder`: folder/name when nothing exists
// there (the test follows symlinks; an error of the test counts as free),
// else the first free "stem (n).ext" for n = 1..9999. It only looks. When
// all 10,000 names are taken it fails with the text of EEXIST rather than
// hand back a path that would be overwritten.
Result<fs::path> unique_path(const fs::path& folder, std::string_view name);

// Moves one file to `to` without ever replacing an existing entry there:
// renameat2(RENAME_NOREPLACE); link + unlink where the file system refuses
// the flag; across file systems a copy into a target created with O_EXCL
// (a partial copy is removed, the source stays), then the source is deleted
// (a failed delete after a good copy still counts as success). An existing
// target fails with the text of EEXIST; other failures give the system's
// text.
Status move_file(const fs::path& from, const fs::path& to);

// Moves a folder by rename without replacing anything at `to`:
// renameat2(RENAME_NOREPLACE); where the file system refuses the flag, an
// exclusive mkdir of `to` and a move of each entry. Folders never cross file
// systems: that fails with the text of EXDEV.
Status move_dir(const fs::path& from, const fs::path& to);

// Moves `from` (a file, or a folder when it is one without following a
// symlink) into `folder` under `name` or its first free numbered variant
// (unique_path's rules). When another writer takes a name between the look
// and the move, the next free name is tried. Returns the path used; a full
// name space fails with the text of EEXIST and nothing is overwritten.
Result<fs::path> move_to_free_name(const fs::path& from, const fs::path& folder,
                                   std::string_view name);

// True when `inner` is `outer` or lies below it, compared component by
// component after lexical normalisation (the file system is not asked).
bool is_within(const fs::path& inner, const fs::path& outer);

namespace detail {
// The moves taken where the file system refuses RENAME_NOREPLACE, reachable
// so that tests can run them on file systems that do support it.
Status move_file_by_link(const fs::path& from, const fs::path& to);
Status move_dir_by_entries(const fs::path& from, const fs::path& to);
}  // namespace detail

}  // namespace util
