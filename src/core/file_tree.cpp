/*
 * Deletes directory trees through descriptors, working relative to each open directory and never
 * following a link. remove_children recurses depth first: it lists a directory, unlinks entries
 * that are not directories, opens subdirectories with O_NOFOLLOW, empties them, and then removes
 * them. remove_tree passes no top and so ignores every failure. remove_tree_checked passes its
 * path as top, so the first failure throws.
 */
#include "core/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/errors.h"

namespace parlomo {
namespace {

// fdopendir takes its descriptor over and closedir closes it, so a duplicate is used and the
// caller's descriptor stays open. When listing fails, the list is empty and the directory is
// treated as having no entries.
std::vector<std::string> names_in(int dir_fd) {
    std::vector<std::string> names;
    const int fd = ::dup(dir_fd);
    if (fd < 0) return names;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

// Empties the directory open as `dir_fd` (at `relative` below the tree's top), sparing
// what `spare` names. Each level holds one descriptor while it works on its children.
// With `top` given, the first failure raises its IOError, naming the entry below `top`.
void remove_children(int dir_fd, const std::string& relative, const std::set<std::string>& spare,
                     const std::filesystem::path* top = nullptr) {
    // This must run straight after the failing call, while errno still holds its code. ENOENT
    // means the entry vanished meanwhile and is no error; without `top`, every failure is ignored.
    auto failed = [&](const std::string& child) {
        if (top && errno != ENOENT) throw_errno((*top / child).string());
    };
    for (const std::string& name : names_in(dir_fd)) {
        // Builds the "/"-separated path from the top that `spare` is matched against, e.g. "a/b"
        // for entry "b" inside "a".
        const std::string child = relative.empty() ? name : relative + "/" + name;
        if (spare.count(child)) continue;
        struct stat st {};
        // A link to a directory is examined as the link itself, so it is unlinked and never
        // entered.
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            failed(child);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (::unlinkat(dir_fd, name.c_str(), 0) != 0) failed(child);
            continue;
        }
        // O_NOFOLLOW makes the open fail if the entry was replaced by a link after fstatat,
        // instead of descending through that link.
        const int child_fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child_fd < 0) {
            failed(child);
            continue;
        }
        // On a throw from below, the child's descriptor is closed before the exception passes on,
        // so it does not leak.
        try {
            remove_children(child_fd, child, spare, top);
        } catch (...) {
            ::close(child_fd);
            throw;
        }
        ::close(child_fd);
        // Fails, as it should, while something spared is still inside.
        if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) failed(child);
    }
}

}  // namespace

void remove_tree(const std::filesystem::path& path, const std::set<std::string>& spare) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A path that cannot be opened, or that is a link or not a directory, is left alone without an
    // error.
    if (fd < 0) return;
    remove_children(fd, "", spare);
    ::close(fd);
    ::rmdir(path.c_str());
}

void remove_tree_checked(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return;
        throw_errno(path.string());
    }
    try {
        remove_children(fd, "", {}, &path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    // A directory already gone counts as removed.
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) throw_errno(path.string());
}

}  // namespace parlomo
