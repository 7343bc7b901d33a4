#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/descriptor_io.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/paths.h"
#include "core/unicode.h"

namespace fs = std::filesystem;

namespace parlomo {
namespace {

// Guards rotation and the write of one line among this process's threads. Not recursive:
// nothing under it logs.
std::mutex LOG_LOCK;

// The log lock file's lock is held for one size check, rotation and write: a moment, even
// with a hundred processes taking turns. Lines are written by the accept loop and by clients
// that must answer within their time-out, so a holder that hangs there (stopped in a
// terminal, say) may cost a line no more than this; the line is then written unrotated.
constexpr std::chrono::milliseconds LOG_LOCK_WAIT{10};
// Once the lock was held past that wait, its holder is taken for stuck: for this long each
// line only tries the lock, and rotates only when it is free at once.
constexpr std::chrono::seconds STUCK_LOCK_PAUSE{60};

// Whether the current run of failures has been reported on standard error yet.
std::atomic<bool> failure_reported{false};
// Whether the current run of lock files that cannot be opened (rotation off) has been
// reported.
std::atomic<bool> lock_failure_reported{false};
// The lock file found stuck, and until when it is not waited on; under LOG_LOCK.
fs::path stuck_lock;
std::chrono::steady_clock::time_point stuck_until{};

std::string local_timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm parts {};
    ::localtime_r(&now, &parts);
    char buffer[32];
    size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts);
    return std::string(buffer, n);
}

// The log's directory holds what the user said and did: private, like the rest of the
// profile. Missing parents get the default mode.
void make_state_directory(const fs::path& directory) {
    if (directory.empty()) return;
    std::error_code ec;
    if (directory.has_parent_path()) {
        fs::create_directories(directory.parent_path(), ec);
        if (ec) throw_errno(directory.parent_path().string(), ec.value());
    }
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) throw_errno(directory.string());
}

void rename_if_present(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) throw_errno(from.string());
}

void rotate_if_full(const fs::path& log_file) {
    struct stat st {};
    if (::stat(log_file.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw_errno(log_file.string());
    }
    if (static_cast<std::uintmax_t>(st.st_size) < MAX_LOG_BYTES) return;
    fs::path oldest = log_backup_path(log_file, LOG_BACKUPS);
    if (::unlink(oldest.c_str()) != 0 && errno != ENOENT) throw_errno(oldest.string());
    for (int index = LOG_BACKUPS - 1; index >= 1; --index) {
        rename_if_present(log_backup_path(log_file, index), log_backup_path(log_file, index + 1));
    }
    if (::rename(log_file.c_str(), log_backup_path(log_file, 1).c_str()) != 0) throw_errno(log_file.string());
}

void append_line(const fs::path& log_file, const std::string& line) {
    // Like the settings, a regular file only, and never a wait: opening a FIFO in its place
    // without O_NONBLOCK would block until some reader came.
    Descriptor fd(::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.valid()) throw_errno(log_file.string());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_errno(log_file.string());
    if (!S_ISREG(st.st_mode)) throw IOError(log_file.string() + ": not a regular file", EINVAL);
    write_all(fd.get(), line, log_file.string());
    fd.close_checked(log_file);
}

// Tells standard error `what` went wrong, once for a run of failures that `reported` marks
// (cleared when the run ends): the owner learns of it, and a log that keeps failing does not
// flood the terminal.
void report_once(std::atomic<bool>& reported, const char* what, const std::exception& error) noexcept {
    if (reported.exchange(true)) return;
    try {
        const std::string text = unicode::without_controls(error_text(error));
        std::fprintf(stderr, "Parlomo: %s: %s\n", what, text.c_str());
        std::fflush(stderr);
    } catch (...) {
    }
}

// Takes the lock beside the log into `shared` unless a holder keeps it; caller holds LOG_LOCK.
// The error of a lock file that cannot be opened goes to `failure`.
void take_rotation_lock(const fs::path& log_file, std::optional<FileLock>& shared, std::optional<IOError>& failure) {
    const fs::path lock_file = log_lock_path(log_file);
    const auto now = std::chrono::steady_clock::now();
    const bool stuck = lock_file == stuck_lock && now < stuck_until;
    try {
        shared.emplace(lock_file, stuck ? std::chrono::milliseconds(0) : LOG_LOCK_WAIT);
        if (lock_file == stuck_lock) stuck_lock.clear();
        lock_failure_reported.store(false);
    } catch (const TimeoutError&) {
        if (!stuck) {
            stuck_lock = lock_file;
            stuck_until = now + STUCK_LOCK_PAUSE;
        }
    } catch (const IOError& error) {
        failure = error;
    }
}

void write_line(const fs::path& log_file, const std::string& line) {
    make_state_directory(log_file.parent_path());
    std::lock_guard lock(LOG_LOCK);
    // Every process of the profile (service, window, clients) writes this file: the size
    // check and the rotation happen under one lock between them, or two that find the file
    // full would each shift the copies. Without the lock the line still goes in, unrotated;
    // a later line rotates.
    std::optional<FileLock> shared;
    std::optional<IOError> lock_failure;
    take_rotation_lock(log_file, shared, lock_failure);
    if (shared) rotate_if_full(log_file);
    append_line(log_file, line);
    // A directory or a link in the lock file's place: the log would never rotate again, and
    // its owner would not know why. Said only of a log that takes lines, whose own failure
    // is reported instead.
    if (lock_failure) report_once(lock_failure_reported, "log rotation off", *lock_failure);
}

}  // namespace

fs::path log_backup_path(const fs::path& log_file, int index) {
    fs::path copy = log_file;
    copy.replace_extension(".log." + std::to_string(index));
    return copy;
}

fs::path log_lock_path(const fs::path& log_file) {
    fs::path lock = log_file;
    lock += ".lock";
    return lock;
}

void log_to(const fs::path& log_file, const std::string& message) noexcept {
    try {
        // Messages quote outside text (a server's error, a tool's failure, a file's content):
        // its control characters become blanks, so it can neither forge a line of its own nor
        // reach a terminal that shows the log as a sequence to run.
        std::string line = local_timestamp() + " " + unicode::without_controls(message) + "\n";
        write_line(log_file, line);
        failure_reported.store(false);
    } catch (const std::exception& error) {
        // The log only describes the work: a full disk or a refused directory costs the line,
        // never the dictation, the answer or the window that was logging it.
        report_once(failure_reported, "log line dropped", error);
    } catch (...) {
    }
}

void log(const std::string& message) noexcept { log_to(LOG_FILE, message); }

}  // namespace parlomo
