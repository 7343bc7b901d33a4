/*
 * Wraps stat and lstat, turning the errnos for missing entries into an empty result and every
 * other failure into an IOError.
 */
#include "core/file_status.h"

#include <cerrno>

#include "core/errors.h"

namespace parlomo {

std::optional<struct stat> file_status(const std::filesystem::path& path, bool follow_links) {
    struct stat st {};
    const int result = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (result == 0) return st;
    if (errno == ENOENT || errno == ENOTDIR || (follow_links && errno == ELOOP)) return std::nullopt;
    throw_errno(path.string());
}

}  // namespace parlomo
