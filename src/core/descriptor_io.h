// Owning, writing and reading file descriptors.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace parlomo {

// Owns one file descriptor (or none, -1) and closes it once.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept : _fd(fd) {}
    Descriptor(Descriptor&& other) noexcept : _fd(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    int get() const noexcept { return _fd; }
    bool valid() const noexcept { return _fd >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept {
        const int fd = _fd;
        _fd = -1;
        return fd;
    }
    // Closes the descriptor held, if any, and holds `fd` instead.
    void reset(int fd = -1) noexcept;
    // Closes now and raises the IOError, named `path`, of a failing close (a late write error).
    void close_checked(const std::filesystem::path& path);

private:
    int _fd;
};

// Writes all of `data` to `fd`, resuming after short writes and interrupted calls. A
// failure raises the IOError of its errno (TimeoutError for EAGAIN), named `what`; a write
// that makes no progress raises EIO rather than looping for ever, with `stalled_message` as
// its whole message when one is given.
void write_all(int fd, std::string_view data, const std::string& what, const std::string& stalled_message = {});

// The whole content of the regular file at `path` (symbolic links followed), read without
// ever holding more than `max_bytes` + 1 bytes. Anything else at the path (a device, a FIFO,
// a directory) raises IOError with EINVAL, a file past `max_bytes` IOError with EFBIG, and
// the other failures the IOError of their errno.
std::string read_regular_file(const std::filesystem::path& path, size_t max_bytes);

}  // namespace parlomo
