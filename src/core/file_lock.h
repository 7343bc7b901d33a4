// Advisory locks between processes: an exclusive flock on a small lock file, waited for
// with a deadline, so that a holder that hangs can delay the others but never stop them.
#pragma once

#include <chrono>
#include <filesystem>

#include "core/descriptor_io.h"

namespace parlomo {

// An exclusive lock on `path`, a regular file created when missing (mode 0600, never through
// a symbolic link), held from construction until destruction. Its directory must exist.
class FileLock {
public:
    // Waits at most `wait` for the lock. Raises the IOError of a lock file that cannot be
    // opened, and TimeoutError when another process held the lock for the whole wait.
    FileLock(const std::filesystem::path& path, std::chrono::milliseconds wait);
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() = default;  // closing the descriptor releases the lock

private:
    Descriptor _fd;
};

}  // namespace parlomo
