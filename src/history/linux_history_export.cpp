/*
 * Turns history rows into the readable text export or the semicolon CSV export, and writes either
 * one to a user-chosen file. Both builders collect one string per line and join them with CR LF.
 * Dates come from export_timestamp, which is local_time_text with a fixed format.
 * write_export_atomic first prepares the directory, then writes a hidden temporary file beside the
 * target, syncs it and renames it over the target.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "core/descriptor_io.h"
#include "core/paths.h"
#include "core/private_files.h"
#include "core/unicode.h"
#include "history/linux_history.h"

namespace parlomo::history {

namespace fs = std::filesystem;

namespace {

const char* const CRLF = "\r\n";

// Every exact "{0}" replaced by `value`; the inserted text is not scanned again.
std::string fill(std::string_view templ, std::string_view value) {
    std::string out;
    size_t start = 0;
    // Each search resumes at `start`, just past the last "{0}" (three characters). So "{0}-{0}"
    // filled with "fr" gives "fr-fr", and a template without "{0}" comes back unchanged.
    for (size_t at = templ.find("{0}"); at != std::string_view::npos; at = templ.find("{0}", start)) {
        out.append(templ.substr(start, at - start));
        out.append(value);
        start = at + 3;
    }
    out.append(templ.substr(start));
    return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        out += line;
        out += CRLF;
    }
    return out;
}

// The directory of a chosen export: created 0700 when missing (parents with the default
// mode), left exactly as it is when it exists.
void ensure_export_directory(const fs::path& directory) {
    struct stat info {};
    // lstat means that anything already at that name, even a link or a file, counts as existing
    // and is left untouched.
    if (::lstat(directory.c_str(), &info) == 0) return;
    if (errno != ENOENT) throw_errno(directory.string());
    std::error_code error;
    if (directory.has_parent_path()) {
        // The parents get the default mode, subject to the umask; only the last directory is made
        // private.
        fs::create_directories(directory.parent_path(), error);
        if (error) throw_errno(directory.parent_path().string(), error.value());
    }
    if (::mkdir(directory.c_str(), 0700) != 0) {
        if (errno == EEXIST) return;  // made meanwhile by someone else: theirs, keep its mode
        throw_errno(directory.string());
    }
    // The umask may have cleared bits of the 0700 given to mkdir, so the mode is set again
    // explicitly.
    if (::chmod(directory.c_str(), 0700) != 0) throw_errno(directory.string());
}

}  // namespace

std::string _csv(std::string_view value) {
    std::string field;
    field.reserve(value.size() + 3);
    for (char c : value) {
        field += c;
        if (c == '"') field += '"';
    }
    // The check runs after quotes are doubled. For example, =SUM(A1) becomes "'=SUM(A1)", and an
    // empty value becomes "".
    if (!field.empty() && (field[0] == '=' || field[0] == '+' || field[0] == '-' || field[0] == '@' ||
                           field[0] == '\t' || field[0] == '\r')) {
        field.insert(field.begin(), '\'');
    }
    return '"' + field + '"';
}

std::string local_time_text(std::int64_t created_at_ms, const char* format) {
    // Floor division: the fraction of the second is dropped, also before 1970.
    std::int64_t seconds = created_at_ms / 1000;
    // C++ division truncates toward zero. For -1500 ms, the quotient is -1 and the remainder -500,
    // so seconds becomes -2, which is the floor of -1.5 s.
    if (created_at_ms % 1000 < 0) --seconds;
    std::time_t when = static_cast<std::time_t>(seconds);
    std::tm local {};
    if (::localtime_r(&when, &local) == nullptr) {
        throw ValueError("Horodatage hors limites : " + std::to_string(created_at_ms));
    }
    char buffer[64];
    size_t size = std::strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, size);
}

std::string export_timestamp(std::int64_t created_at_ms) { return local_time_text(created_at_ms, "%Y-%m-%d %H:%M:%S"); }

std::string build_text_export(const std::vector<HistoryRow>& rows, std::string_view language_template,
                              std::string_view audio_template) {
    std::vector<std::string> lines;
    for (const auto& row : rows) {
        lines.push_back(export_timestamp(row.created_at_ms));
        lines.push_back(fill(language_template, row.language));
        std::string audio = unicode::trim(row.audio_path);
        if (!audio.empty()) lines.push_back(fill(audio_template, audio));
        lines.push_back(row.text);
        lines.emplace_back();
        lines.emplace_back(TEXT_EXPORT_SEPARATOR_WIDTH, '-');
        lines.emplace_back();
    }
    return join_lines(lines);
}

std::string build_csv_export(const std::vector<HistoryRow>& rows, std::string_view header) {
    std::vector<std::string> lines{std::string(header)};
    for (const auto& row : rows) {
        // A negative duration is written as 0, the same value that add stores.
        std::int64_t duration = row.duration_ms < 0 ? 0 : row.duration_ms;
        lines.push_back(_csv(export_timestamp(row.created_at_ms)) + ";" + _csv(row.language) + ";" +
                        std::to_string(duration) + ";" + _csv(row.audio_path) + ";" + _csv(row.text));
    }
    return join_lines(lines);
}

void write_export_atomic(const std::string& path, std::string_view content) {
    // A link at the chosen name stays a link: the file it points to is what gets replaced.
    std::error_code error;
    // weakly_canonical resolves links only in the part of the path that exists; a missing tail is
    // kept as written.
    fs::path target = fs::weakly_canonical(fs::absolute(expand_user(path)), error);
    if (error) throw_errno(path, error.value());
    // A path ending in a separator, such as "~/exports/", has no file name to write.
    if (target.filename().empty()) throw_errno(path, EISDIR);
    fs::path directory = target.parent_path();
    ensure_export_directory(directory);

    std::string temporary;
    int fd = -1;
    // The temporary name is hidden and random. O_EXCL with O_NOFOLLOW never opens an existing file
    // or link. A name collision retries, giving at most 101 tries before the error is raised.
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = (directory / ("." + target.filename().string() + "." + random_name_part(12) + ".tmp")).string();
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && (errno != EEXIST || attempt >= 100)) throw_errno(temporary);
    }

    bool renamed = false;
    try {
        // Whatever the umask did to the creation mode.
        if (::fchmod(fd, 0600) != 0) throw_errno(temporary);
        write_all(fd, content, temporary);
        if (::fsync(fd) != 0) throw_errno(temporary);
        int closing = fd;
        // fd is cleared before closing so that the catch block cannot close it a second time. A
        // failing close is still reported, since a write error can surface there.
        fd = -1;
        if (::close(closing) != 0) throw_errno(temporary);
        if (::rename(temporary.c_str(), target.c_str()) != 0) throw_errno(target.string());
        // Once renamed, the temporary name is the target itself, so the catch must not unlink it.
        renamed = true;
        if (::chmod(target.c_str(), 0600) != 0) throw_errno(target.string());
    } catch (...) {
        if (fd >= 0) ::close(fd);
        if (!renamed) ::unlink(temporary.c_str());
        throw;
    }
}

}  // namespace parlomo::history
