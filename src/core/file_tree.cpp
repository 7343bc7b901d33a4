#include "core/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace parlomo {
namespace {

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
void remove_children(int dir_fd, const std::string& relative, const std::set<std::string>& spare) {
    for (const std::string& name : names_in(dir_fd)) {
        const std::string child = relative.empty() ? name : relative + "/" + name;
        if (spare.count(child)) continue;
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
            ::unlinkat(dir_fd, name.c_str(), 0);
            continue;
        }
        const int child_fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child_fd < 0) continue;
        remove_children(child_fd, child, spare);
        ::close(child_fd);
        // Fails, as it should, while something spared is still inside.
        ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

void remove_tree(const std::filesystem::path& path, const std::set<std::string>& spare) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    remove_children(fd, "", spare);
    ::close(fd);
    ::rmdir(path.c_str());
}

}  // namespace parlomo
