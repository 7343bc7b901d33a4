// What stands at a path, without std::filesystem's exceptions.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>

namespace parlomo {

// The status of the entry at `path`, following symbolic links or not; nothing when there is
// no such entry: a missing entry, a path through a non-directory and, when links are
// followed, a dangling or looping link. Other failures raise the IOError of their errno.
std::optional<struct stat> file_status(const std::filesystem::path& path, bool follow_links);

}  // namespace parlomo
