#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <system_error>

#include "core/descriptor_io.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/unicode.h"

namespace fs = std::filesystem;

namespace parlomo {
namespace {

// Guards rotation and the write of one line among this process's threads. Not recursive:
// nothing under it logs.
std::mutex LOG_LOCK;

std::string local_timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm parts {};
    ::localtime_r(&now, &parts);
    char buffer[32];
    size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts);
    return std::string(buffer, n);
}

void make_state_directory(const fs::path& directory) {
    if (directory.empty()) return;
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec) throw_errno(directory.string(), ec.value());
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
    int fd = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) throw_errno(log_file.string());
    try {
        write_all(fd, line, log_file.string());
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0 && errno != EINTR) throw_errno(log_file.string());
}

}  // namespace

fs::path log_backup_path(const fs::path& log_file, int index) {
    fs::path copy = log_file;
    copy.replace_extension(".log." + std::to_string(index));
    return copy;
}

void log_to(const fs::path& log_file, const std::string& message) {
    make_state_directory(log_file.parent_path());
    // Messages quote outside text (a server's error, a tool's failure, a file's content):
    // its control characters become blanks, so it can neither forge a line of its own nor
    // reach a terminal that shows the log as a sequence to run.
    std::string line = local_timestamp() + " " + unicode::without_controls(message) + "\n";
    std::lock_guard lock(LOG_LOCK);
    rotate_if_full(log_file);
    append_line(log_file, line);
}

void log(const std::string& message) { log_to(LOG_FILE, message); }

}  // namespace parlomo
