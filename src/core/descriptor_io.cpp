/*
 * Owns descriptors and moves bytes through them, retrying interrupted calls and turning failures
 * into the IOError family through throw_errno. read_regular_file holds its descriptor in a
 * Descriptor, so the file is closed on every exit, including each throw.
 */
#include "core/descriptor_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>

#include "core/errors.h"

namespace parlomo {

// The old descriptor is closed before the new one is stored, and an error from that close is
// dropped.
void Descriptor::reset(int fd) noexcept {
    if (_fd >= 0) ::close(_fd);
    _fd = fd;
}

// Releasing first leaves this object empty, so the descriptor is never closed a second time even
// when the throw follows.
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
        // Nothing was written although data remained, which counts as a failure rather than a
        // reason to loop.
        if (n == 0) {
            if (!stalled_message.empty()) throw IOError(stalled_message, EIO);
            throw_errno(what, EIO);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

std::string read_regular_file(const std::filesystem::path& path, size_t max_bytes) {
    // Non-blocking, so that opening a FIFO in the file's place returns at once to be refused.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) throw_errno(path.string());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_errno(path.string());
    if (!S_ISREG(st.st_mode)) throw IOError(path.string() + ": not a regular file", EINVAL);
    const auto too_large = [&] {
        return IOError(path.string() + ": larger than " + std::to_string(max_bytes) + " bytes", EFBIG);
    };
    // This early refusal uses the size from fstat, before anything is read.
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) throw too_large();
    // The size can change while the file is read: the bound holds for what is read.
    std::string bytes;
    bytes.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        // At most one byte past the limit is asked for. Example: with max_bytes 10 and 10 bytes
        // held, `want` is 1, and getting that byte proves the file grew too large. `bytes` never
        // holds more than max_bytes here, so the subtraction cannot wrap.
        const size_t want = std::min(sizeof buffer, max_bytes + 1 - bytes.size());
        const ssize_t n = ::read(fd.get(), buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(path.string());
        }
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<size_t>(n));
        if (bytes.size() > max_bytes) throw too_large();
    }
}

}  // namespace parlomo
