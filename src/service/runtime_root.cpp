/*
 * Creates the runtime directory with any missing parents, then reopens it through a descriptor
 * that refuses symbolic links and tightens its mode only when that descriptor shows a directory
 * owned by the calling user.
 */
#include "service/runtime_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/errors.h"

namespace parlomo::service {

void prepare_runtime_root(const std::filesystem::path& path) {
    std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error && error != std::errc::file_exists) throw_errno("mkdir " + parent.string(), error.value());
    }
    // An existing name is accepted here, and the 0700 passed to mkdir applies only to a directory
    // created just now, after the umask, which is why the mode is set again below.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw_errno("mkdir " + path.string());

    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;  // a link or no directory: the privacy check refuses it
    struct stat st {};
    // Checking and changing the mode through one descriptor means both steps act on the same
    // object, even if the name is swapped in between.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
        (void)::fchmod(fd, 0700);
    }
    ::close(fd);
}

}  // namespace parlomo::service
