// Advisory locks between processes: an exclusive flock on a small lock file, waited for
// with a deadline, so that a holder that hangs can delay the others but never stop them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/descriptor_io.h"

namespace parlomo {

// What a FileLock locks: a lock file, or a directory itself (for files that have no lock
// file of their own beside them).
enum class LockTarget { file, directory };

// An exclusive lock on `path`, held from construction until destruction: a regular file
// created when missing (mode 0600, never through a symbolic link; its directory must exist),
// or an existing directory (never through a symbolic link).
class FileLock {
public:
    // Waits at most `wait` for the lock. Raises the IOError of a path that cannot be opened,
    // and TimeoutError when another process held the lock for the whole wait.
    FileLock(const std::filesystem::path& path, std::chrono::milliseconds wait,
             LockTarget target = LockTarget::file);
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() = default;  // closing the descriptor releases the lock

private:
    Descriptor _fd;
};

// A process that holds a lock, as the system's lock table names it.
struct LockHolder {
    pid_t pid = 0;
    std::string name;  // its command name, control characters blanked; "" when unknown
};

// Who holds the flock on the file at `path`, for messages; nothing when nobody does or the
// system cannot tell (no /proc, a file gone). Never raises.
std::optional<LockHolder> lock_holder(const std::filesystem::path& path) noexcept;

}  // namespace parlomo
