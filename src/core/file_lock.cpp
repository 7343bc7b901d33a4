#include "core/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>
#include <thread>

#include "core/errors.h"
#include "core/unicode.h"

namespace parlomo {

FileLock::FileLock(const std::filesystem::path& path, std::chrono::milliseconds wait, LockTarget target)
    : _fd(target == LockTarget::directory
              ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
              : ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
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

std::optional<LockHolder> lock_holder(const std::filesystem::path& path) noexcept {
    try {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::nullopt;
        // Lines such as "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10954140 0 EOF": the device's
        // major and minor numbers in hexadecimal, the inode in decimal. Waiters' lines carry
        // "->" and are skipped.
        char device[64];
        std::snprintf(device, sizeof device, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                      static_cast<unsigned long long>(st.st_ino));
        std::istringstream table(read_regular_file("/proc/locks", 1 << 20));
        for (std::string line; std::getline(table, line);) {
            std::istringstream fields(line);
            std::string number, kind, mode, access, pid, file;
            if (!(fields >> number >> kind) || kind != "FLOCK") continue;
            if (!(fields >> mode >> access >> pid >> file) || file != device) continue;
            LockHolder holder;
            holder.pid = static_cast<pid_t>(std::stol(pid));
            try {
                const std::string comm = read_regular_file("/proc/" + pid + "/comm", 256);
                holder.name = unicode::trim(unicode::without_controls(comm));
            } catch (const std::exception&) {
            }
            return holder;
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace parlomo
