/*
 * Spools one dictation's PCM into a hidden, randomly named temporary file in a private directory,
 * starting with zeroed room for a WAV header. Each write stores whole samples only and stops at
 * the byte limit. Finalize writes the real header over the placeholder, syncs the file, and
 * renames it to a timestamped name, returning that path. Cancel, and the destructor through it,
 * delete the temporary and log clean-up errors instead of raising them. remove_stale_files clears
 * temporaries left behind by earlier runs.
 */
#include "service/audio_spool.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

#include "core/descriptor_io.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/private_files.h"

namespace parlomo::service {
namespace {

namespace fs = std::filesystem;

constexpr int CREATE_ATTEMPTS = 100;

void put_u32(std::string& out, uint32_t value) {
    // Little-endian, lowest byte first: 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

void put_u16(std::string& out, uint16_t value) {
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>((value >> 8) & 0xff);
}

std::string random_hex(size_t bytes) {
    unsigned char buffer[16];
    size_t done = 0;
    // getrandom may return fewer bytes than asked, so this loops; an EINTR is retried.
    while (done < bytes) {
        ssize_t n = ::getrandom(buffer + done, bytes - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("getrandom");
        }
        done += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        // High nibble first, so byte 0xa5 becomes "a5".
        out += digits[buffer[i] >> 4];
        out += digits[buffer[i] & 0x0f];
    }
    return out;
}

std::string local_timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!::localtime_r(&now, &local)) throw_errno("localtime");
    char text[32];
    // Produces 15 characters, which fit in 32; strftime would return 0 if they did not.
    size_t n = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return std::string(text, n);
}

// Removes `path`; a missing file is no error.
void remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_errno("unlink " + path.string());
}

}  // namespace

std::string wav_header(uint32_t data_bytes) {
    using Spool = RetainedAudioSpool;
    std::string header;
    header.reserve(Spool::header_bytes);
    header += "RIFF";
    // The 36 bytes are "WAVE" (4), the fmt chunk with its 8-byte heading and 16-byte body, and the
    // 8-byte data heading. So 32000 audio bytes give 32036.
    put_u32(header, 36 + data_bytes);
    header += "WAVE";
    header += "fmt ";
    put_u32(header, 16);
    // Format tag 1 means uncompressed PCM in the WAV format; the rate, block align and bit depth
    // below follow from the spool's sample constants.
    put_u16(header, 1);
    put_u16(header, Spool::channels);
    put_u32(header, Spool::sample_rate);
    put_u32(header, Spool::sample_rate * Spool::channels * Spool::sample_width);
    put_u16(header, Spool::channels * Spool::sample_width);
    put_u16(header, Spool::sample_width * 8);
    header += "data";
    put_u32(header, data_bytes);
    return header;
}

RetainedAudioSpool::RetainedAudioSpool(std::optional<fs::path> directory, int64_t max_bytes, LogFn log)
    : _directory(directory ? *directory : DATA_ROOT / "history-audio"),
      _max_bytes(std::clamp<int64_t>(max_bytes, sample_width, largest_max_bytes)),
      _log_fn(std::move(log)) {
    ensure_private_directory(_directory);

    int fd = -1;
    fs::path temporary;
    // O_EXCL with O_NOFOLLOW never reuses or follows an existing name. A collision (EEXIST)
    // retries with a new name, up to 100 attempts; any other error raises at once.
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = _directory / (".parlomo-" + random_name_part(16) + ".wav.part");
        fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && (errno != EEXIST || attempt + 1 >= CREATE_ATTEMPTS)) throw_errno("open " + temporary.string());
    }
    _temporary = temporary;
    _bytes_written = 0;
    try {
        // fchmod sets exactly 0600, whatever the umask did to the creation mode.
        if (::fchmod(fd, 0600) != 0) throw_errno("chmod " + temporary.string());
        _fd = fd;
        fd = -1;
        // Zeroed placeholder for the header, which finalize rewrites once the data size is known.
        _write_bytes(std::string(header_bytes, '\0'));
    } catch (...) {
        // Before ownership passes, fd is closed directly; after that, _close_stream closes _fd.
        // Then the half-made file is removed.
        if (fd >= 0) ::close(fd);
        _close_stream();
        ::unlink(temporary.c_str());
        _temporary.reset();
        throw;
    }
}

int RetainedAudioSpool::remove_stale_files(const fs::path& directory, const LogFn& log) {
    struct stat st {};
    // A symbolic link in the directory's place is not followed.
    if (::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(".parlomo-") || !name.ends_with(".wav.part")) continue;
        // Only regular files matching the temporary pattern are removed. An ENOENT (a file already
        // gone) stays silent, and an iteration error is logged once at the end.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(it->path().c_str()) == 0) {
            ++removed;
        } else if (errno != ENOENT) {
            log("audio retention cleanup unlink failed: " + std::string(std::strerror(errno)) + ": " + it->path().string());
        }
    }
    if (ec) log("audio retention cleanup failed: " + ec.message() + ": " + directory.string());
    return removed;
}

RetainedAudioSpool::~RetainedAudioSpool() {
    try {
        cancel();
    } catch (...) {
        // Only the log line about a failed clean-up can fail here; the file work is done.
    }
    if (_fd >= 0) ::close(_fd);
}

void RetainedAudioSpool::_log(const std::string& message) const {
    if (_log_fn) {
        _log_fn(message);
    } else {
        parlomo::log(message);
    }
}

void RetainedAudioSpool::_close_stream() {
    if (_fd < 0) return;
    int fd = _fd;
    _fd = -1;  // The descriptor is gone whatever close reports.
    // EINTR is ignored because, on Linux, the descriptor is released even then.
    if (::close(fd) != 0 && errno != EINTR) throw_errno("close");
}

void RetainedAudioSpool::_write_bytes(std::string_view data) {
    if (_fd < 0) throw IOError("Le spool audio n'est pas ouvert.");
    write_all(_fd, data, "écriture audio", "Écriture audio interrompue.");
}

void RetainedAudioSpool::write(std::string_view audio) {
    if (!_temporary) throw ValueError("Le spool audio est déjà finalisé.");
    // Only whole samples are stored: with a width of 2, a 5-byte chunk stores 4 bytes and the odd
    // byte is dropped.
    const size_t usable = audio.size() - audio.size() % sample_width;
    if (usable == 0) return;
    // A chunk that would pass the limit is refused whole, and nothing of it is written.
    if (_bytes_written + static_cast<int64_t>(usable) > _max_bytes) {
        throw AudioRetentionLimitError(AUDIO_RETENTION_LIMIT_MESSAGE);
    }
    _write_bytes(audio.substr(0, usable));
    _bytes_written += static_cast<int64_t>(usable);
}

std::string RetainedAudioSpool::finalize() {
    if (!_temporary) return {};
    // A spool with no audio leaves no file and returns an empty path.
    if (_bytes_written <= 0) {
        cancel();
        return {};
    }
    const fs::path temporary = *_temporary;
    const fs::path final_path = _directory / (local_timestamp() + "-" + random_hex(8) + ".wav");
    bool renamed = false;
    try {
        const std::string header = wav_header(static_cast<uint32_t>(_bytes_written));
        if (::lseek(_fd, 0, SEEK_SET) < 0) throw_errno("seek " + temporary.string());
        _write_bytes(header);
        // The fsync comes before the rename, so the final name never points at a file without its
        // header on disk.
        if (::fsync(_fd) != 0) throw_errno("fsync " + temporary.string());
        _close_stream();
        if (::rename(temporary.c_str(), final_path.c_str()) != 0) throw_errno("rename " + temporary.string());
        renamed = true;
        _temporary.reset();
        return final_path.string();
    } catch (...) {
        std::exception_ptr first = std::current_exception();
        // If a step after the rename raises, the renamed file is removed. Cancel then deals with
        // the temporary, now gone (ENOENT is ignored), and the first error is raised again.
        if (renamed) {
            try {
                remove_file(final_path);
            } catch (const IOError& error) {
                _log("audio retention rollback failed: " + error_text(error));
            }
        }
        cancel();
        std::rethrow_exception(first);
    }
}

void RetainedAudioSpool::cancel() {
    std::optional<fs::path> temporary = std::move(_temporary);
    // Moving from an optional leaves it engaged, so it is reset to mark the spool finished even if
    // the clean-up below fails.
    _temporary.reset();
    try {
        _close_stream();
    } catch (const IOError& error) {
        _log("audio retention cleanup close failed: " + error_text(error));
    }
    if (temporary) {
        try {
            remove_file(*temporary);
        } catch (const IOError& error) {
            _log("audio retention cleanup unlink failed: " + error_text(error));
        }
    }
}

}  // namespace parlomo::service
