// The one diagnostic log of every Parlomo process: LOG_FILE in STATE_ROOT, one line per
// call ("%Y-%m-%d %H:%M:%S message"), rotated into LOG_BACKUPS numbered copies once it has
// reached MAX_LOG_BYTES. No file stays open, so the processes that share the file (service,
// window, clients) each pick up the others' rotations at their next line.
#pragma once

#include <filesystem>
#include <string>

namespace parlomo {

// Appends one line to LOG_FILE. Callable from any thread; every failure (creating the
// directory, rotating, opening, writing) reaches the caller as an IOError.
void log(const std::string& message);

// The same into `log_file` (its directory created when missing), for tools and tests that
// keep their own log.
void log_to(const std::filesystem::path& log_file, const std::string& message);

// The name of the numbered copy `index` of `log_file` (parlomo.log -> parlomo.log.1).
std::filesystem::path log_backup_path(const std::filesystem::path& log_file, int index);

}  // namespace parlomo
