/*
 * Applies the private-storage rules by looking up each entry's status, creating what is missing,
 * refusing a link or an entry of the wrong type, and then forcing the exact private mode with
 * chmod. Every public function first passes its path through entry_path, so a leading tilde is
 * expanded and trailing slashes cannot hide the entry itself. The regular-file check first makes
 * its parent directory private, and both the reader and the atomic writer go through that check.
 * The atomic writer fills a synced temporary beside the target and renames it over the target. No
 * state is kept between calls.
 */
#include "core/private_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/descriptor_io.h"
#include "core/errors.h"
#include "core/file_status.h"
#include "core/paths.h"
#include "core/unicode.h"

namespace fs = std::filesystem;

namespace parlomo {
namespace {

[[noreturn]] void invalid_directory(const fs::path& path) {
    throw IOError("Répertoire privé Parlomo invalide : " + path.string());
}

[[noreturn]] void invalid_file(const fs::path& path) {
    throw IOError("Fichier privé Parlomo invalide : " + path.string());
}

// A path without trailing slashes, so that its last component is the entry itself.
fs::path entry_path(const fs::path& path) {
    std::string text = expand_user(path).native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text);
}

// A bare name such as "notes.txt" has an empty parent, which becomes "." so the current directory
// is checked rather than an empty path.
fs::path parent_of(const fs::path& path) {
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Creates only the ancestors of `path`, never `path` itself, from the topmost missing one down,
// with mode 0777 as reduced by the umask. EEXIST is accepted when another process creates a
// directory in between.
void make_directories(const fs::path& path) {
    fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
        struct stat st {};
        if (::stat(parent.c_str(), &st) != 0) {
            if (errno != ENOENT) throw_errno(parent.string());
            make_directories(parent);
            if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) throw_errno(parent.string());
        }
    }
}

// For example "a\r\nb\rc" becomes "a\nb\nc": a CR followed by LF yields one LF.
std::string normalize_line_ends(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::string random_name_part(size_t length) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    std::string bytes(length, '\0');
    size_t got = 0;
    while (got < length) {
        // getrandom may return fewer bytes than asked for or be interrupted, so the loop continues
        // until all `length` bytes are filled.
        ssize_t n = ::getrandom(bytes.data() + got, length - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("getrandom");
        }
        got += static_cast<size_t>(n);
    }
    std::string out;
    // sizeof alphabet counts the terminating NUL, so the divisor is 37; for example byte 200 gives
    // index 15, which is 'p'.
    for (char b : bytes) out += alphabet[static_cast<unsigned char>(b) % (sizeof alphabet - 1)];
    return out;
}

fs::path write_private_temporary(const fs::path& path, std::string_view content) {
    const fs::path directory = parent_of(path);
    fs::path temporary;
    int fd = -1;
    // Only a name collision (EEXIST) draws a new name. O_EXCL and O_NOFOLLOW make the call create
    // a fresh file rather than open an existing entry or follow a link.
    while (fd < 0) {
        temporary = directory / ("." + path.filename().string() + "." + random_name_part(16) + ".tmp");
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PRIVATE_FILE_MODE);
        if (fd < 0 && errno != EEXIST) throw_errno(temporary.string());
    }
    Descriptor file(fd);
    try {
        // The umask may have taken bits that the private mode needs.
        if (::fchmod(file.get(), PRIVATE_FILE_MODE) != 0) throw_errno(temporary.string());
        write_all(file.get(), content, temporary.string());
        if (::fsync(file.get()) != 0) throw_errno(temporary.string());
        file.close_checked(temporary);
    } catch (...) {
        // Closes the descriptor before removing the half-written temporary, then rethrows the
        // original error.
        file.reset();
        ::unlink(temporary.c_str());
        throw;
    }
    return temporary;
}

fs::path ensure_private_directory(const fs::path& requested) {
    fs::path path = entry_path(requested);
    std::optional<struct stat> found = file_status(path, false);
    if (!found) {
        make_directories(path);
        // EEXIST is accepted when another process creates the directory in between; the second
        // lookup below then checks whatever is there.
        if (::mkdir(path.c_str(), PRIVATE_DIRECTORY_MODE) != 0 && errno != EEXIST) throw_errno(path.string());
        found = file_status(path, false);
        if (!found) throw_errno(path.string(), ENOENT);
    }
    const struct stat& st = *found;
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) invalid_directory(path);
    // Forces exactly 0700 even when an existing directory is more open or the umask narrowed the
    // creation mode.
    if (::chmod(path.c_str(), PRIVATE_DIRECTORY_MODE) != 0) throw_errno(path.string());
    return path;
}

fs::path ensure_private_regular_file(const fs::path& requested, bool create) {
    fs::path path = entry_path(requested);
    ensure_private_directory(parent_of(path));
    std::optional<struct stat> found = file_status(path, false);
    if (!found) {
        if (!create) throw_errno(path.string(), ENOENT);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PRIVATE_FILE_MODE);
        if (fd < 0) {
            // EEXIST means another process created the entry in between; the lookup below still
            // checks its type.
            if (errno != EEXIST) throw_errno(path.string());
        } else {
            Descriptor created(fd);
            struct stat opened {};
            // Checks the type of the entry actually opened, not only the one looked up by name.
            if (::fstat(created.get(), &opened) != 0) throw_errno(path.string());
            if (!S_ISREG(opened.st_mode)) invalid_file(path);
        }
        found = file_status(path, false);
        if (!found) throw_errno(path.string(), ENOENT);
    }
    const struct stat& st = *found;
    if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) invalid_file(path);
    if (::chmod(path.c_str(), PRIVATE_FILE_MODE) != 0) throw_errno(path.string());
    return path;
}

void _secure_database_family(const fs::path& requested, bool create) {
    fs::path path = ensure_private_regular_file(requested, create);
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        try {
            ensure_private_regular_file(fs::path(path.native() + suffix), false);
        } catch (const IOError& error) {
            // Side files are required rather than created, so a missing one is skipped and any
            // other failure propagates.
            if (!error.not_found()) throw;
        }
    }
}

std::string read_private_text(const fs::path& requested) {
    fs::path path = ensure_private_regular_file(requested, false);
    // The path is opened again with O_NOFOLLOW and checked with fstat, so an entry swapped in
    // after the check cannot be read through a link.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) throw_errno(path.string());
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) throw_errno(path.string());
    if (!S_ISREG(st.st_mode)) invalid_file(path);
    std::string bytes;
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(path.string());
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    file.reset();
    unicode::require_utf8(bytes, path.string());
    return normalize_line_ends(bytes);
}

void write_private_text_atomic(const fs::path& requested, std::string_view content) {
    fs::path path = entry_path(requested);
    fs::path directory = parent_of(path);
    ensure_private_directory(directory);
    // An existing target must pass the file check, while a missing target is allowed because the
    // rename creates it.
    try {
        ensure_private_regular_file(path, false);
    } catch (const IOError& error) {
        if (!error.not_found()) throw;
    }
    // The content is validated before anything is written, so invalid text leaves no temporary
    // file behind.
    unicode::require_utf8(content, path.string());

    const fs::path temporary = write_private_temporary(path, content);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        // errno is saved first because unlink can overwrite it.
        const int code = errno;
        ::unlink(temporary.c_str());
        throw_errno(path.string(), code);
    }
    ensure_private_regular_file(path, false);
}

}  // namespace parlomo
