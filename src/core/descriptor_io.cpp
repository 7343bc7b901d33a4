#include "core/descriptor_io.h"

#include <unistd.h>

#include <cerrno>

#include "core/errors.h"

namespace parlomo {

void Descriptor::reset(int fd) noexcept {
    if (_fd >= 0) ::close(_fd);
    _fd = fd;
}

void Descriptor::close_checked(const std::filesystem::path& path) {
    const int fd = release();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw_errno(path.string());
}

void write_all(int fd, std::string_view data, const std::string& what, const std::string& stalled_message) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(what);
        }
        if (n == 0) {
            if (!stalled_message.empty()) throw IOError(stalled_message, EIO);
            throw_errno(what, EIO);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace parlomo
