// The one diagnostic log of every Parlomo process: LOG_FILE in STATE_ROOT, one line per
// call ("%Y-%m-%d %H:%M:%S message"), rotated into LOG_BACKUPS numbered copies once it has
// reached MAX_LOG_BYTES. No file stays open, so the processes that share the file (service,
// window, clients) each pick up the others' rotations at their next line. The size check
// and the rotation are serialised between those processes by a lock on a file beside the log
// ("parlomo.log.lock"). A line waits for that lock a few milliseconds at most, and not at all
// for a while after finding it stuck: it is then written without rotating.
#pragma once

#include <filesystem>
#include <string>

namespace parlomo {

// Appends one line to LOG_FILE (0600, in a directory created 0700), a regular file only.
// Callable from any thread; never raises: a line that cannot be written (full disk, refused
// directory, a FIFO in the file's place) is dropped, and the first failure of a run of them
// is reported on standard error, as is, once, a lock file that cannot be opened.
void log(const std::string& message) noexcept;

// The same into `log_file` (its directory created when missing), for tools and tests that
// keep their own log.
void log_to(const std::filesystem::path& log_file, const std::string& message) noexcept;

// The name of the numbered copy `index` of `log_file` (parlomo.log -> parlomo.log.1).
std::filesystem::path log_backup_path(const std::filesystem::path& log_file, int index);

// The lock file beside `log_file` (parlomo.log -> parlomo.log.lock).
std::filesystem::path log_lock_path(const std::filesystem::path& log_file);

}  // namespace parlomo
