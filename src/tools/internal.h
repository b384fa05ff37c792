#pragma once

#include <filesystem>
#include <string>

#include "tools/tools.h"

// Shared between the files of the tools library; not for other modules.
namespace tools::detail {

// Metadata can be read, following symbolic links.
bool path_exists(const std::filesystem::path& p);
std::string registry_text(const Registry& reg);
bool tools_ready(const std::filesystem::path& dir);
void cleanup_old_in(const std::filesystem::path& dir);

}  // namespace tools::detail
