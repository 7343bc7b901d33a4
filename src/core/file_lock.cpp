#include "core/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/errors.h"

namespace parlomo {

FileLock::FileLock(const std::filesystem::path& path, std::chrono::milliseconds wait)
    : _fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    if (!_fd.valid()) throw_errno(path.string());
    // flock has no time-out of its own: try, and sleep a little longer each time. Holders
    // keep the lock for a moment only, so the first retries are short.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::microseconds(200);
    while (::flock(_fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        if (code == EINTR) continue;
        if (code != EWOULDBLOCK) throw_errno(path.string(), code);
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) throw TimeoutError(path.string() + ": held by another process", ETIMEDOUT);
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
    }
}

}  // namespace parlomo
