#include "update/notice_archive.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/descriptor_io.h"
#include "core/errors.h"
#include "core/file_status.h"
#include "core/private_files.h"
#include "core/unicode.h"
#include "update/notice_text.h"

namespace fs = std::filesystem;

namespace parlomo {
namespace {

constexpr const char* ALTERED = "Archive d'avis de mise à jour altérée.";
// Archive files are a few kilobytes; these bounds keep a file planted in their place from
// being read into memory whole.
constexpr size_t MAX_ARCHIVED_TOKEN_BYTES = 1 << 20;
constexpr size_t MAX_MARKER_BYTES = 4096;

[[noreturn]] void invalid_file(const fs::path& path) { throw IOError("Fichier privé Parlomo invalide : " + path.string()); }

// The bytes of the regular file at `path`, at most `limit` + 1 of them (so a caller can tell
// a longer file), or none when nothing exists there. A symbolic link (dangling or not) or an
// entry of another type is refused; FIFOs are opened without blocking so they cannot stall.
std::optional<std::string> read_archive_file(const fs::path& path, size_t limit) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) invalid_file(path);
        throw_errno(path.string());
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) throw_errno(path.string());
    if (!S_ISREG(st.st_mode)) invalid_file(path);
    std::string bytes;
    char buffer[16384];
    while (bytes.size() <= limit) {
        const ssize_t n = ::read(file.get(), buffer, std::min(sizeof buffer, limit + 1 - bytes.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(path.string());
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

std::string read_archive_text(const fs::path& path, size_t limit) {
    auto bytes = read_archive_file(path, limit);
    if (!bytes) throw_errno(path.string(), ENOENT);
    if (bytes->size() > limit) throw IOError(path.string() + ": file too large", EFBIG);
    unicode::require_utf8(*bytes, path.string());
    return *bytes;
}

// The write-once rule for a target that exists already.
void check_existing(const fs::path& path, std::string_view content, bool verify_existing) {
    if (!verify_existing) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) throw_errno(path.string());
        if (!S_ISREG(st.st_mode)) invalid_file(path);
        return;
    }
    const auto existing = read_archive_file(path, content.size());
    // It vanished after it blocked our link: no archive operation removes files, so someone
    // tampered with the directory.
    if (!existing) throw RuntimeError(ALTERED);
    // Only as much as `content` and one byte more was read: a longer file differs whatever
    // follows, and only a file read whole can be judged as UTF-8.
    if (existing->size() > content.size()) throw RuntimeError(ALTERED);
    unicode::require_utf8(*existing, path.string());
    if (*existing != content) throw RuntimeError(ALTERED);
}

}  // namespace

namespace detail {

void write_once_with(const fs::path& path, std::string_view content, bool verify_existing, LinkCall link_call) {
    const fs::path temporary = write_private_temporary(path, content);
    try {
        // A hard link of the complete, synced file: the target appears whole or not at all,
        // and never replaces what another process linked first.
        if (link_call(temporary.c_str(), path.c_str()) != 0) {
            const int link_error = errno;
            if (link_error == EEXIST) {
                check_existing(path, content, verify_existing);
            } else if (file_status(path, false)) {
                check_existing(path, content, verify_existing);
            } else if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
                // Where hard links are refused, a rename that refuses to replace keeps the same
                // promise; a plain rename would not, so nothing else is tried.
                if (errno != EEXIST) throw_errno(path.string());
                check_existing(path, content, verify_existing);
            }
        }
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    ::unlink(temporary.c_str());
}

}  // namespace detail

fs::path _notice_directory(const fs::path& data_root) {
    return ensure_private_directory(data_root / "updates" / "notices");
}

fs::path _notice_path(const UpdatePolicy& policy, std::string_view suffix, const fs::path& data_root) {
    return _notice_directory(data_root) / (policy.notice_id + std::string(suffix));
}

void _write_once(const fs::path& path, std::string_view content, bool verify_existing) {
    detail::write_once_with(path, content, verify_existing, ::link);
}

void persist_update_notice(const UpdatePolicy& policy, std::string_view signed_token, const fs::path& data_root,
                           const UpdateTrust& trust) {
    // The check hands over only tokens it has verified; verifying here as well keeps a token
    // that does not verify out of the archive whoever calls.
    verify_signed_token(signed_token, trust);
    const std::string text =
        update_notice_text(policy, true) + std::string(NOTICE_TEXT_SEPARATOR) + update_notice_text(policy, false);
    _write_once(_notice_path(policy, ".txt", data_root), text, true);
    const fs::path token_path = _notice_path(policy, ".jwt", data_root);
    _write_once(token_path, signed_token, false);

    // The archived token may be another one of the same policy (the notice's, when the
    // manifest arrives later), and it is verified again so that an edited file is caught.
    const std::string archived =
        unicode::trim(read_archive_text(token_path, std::max(MAX_ARCHIVED_TOKEN_BYTES, signed_token.size())));
    const UpdatePolicy archived_policy = parse_update_policy(verify_signed_token(archived, trust), trust);
    if (archived_policy != policy) throw RuntimeError("Archive d'avis de mise à jour incohérente.");
}

std::optional<std::string> read_update_decision(const UpdatePolicy& policy, const fs::path& data_root) {
    const fs::path path = _notice_path(policy, ".decision", data_root);
    const auto bytes = read_archive_file(path, MAX_MARKER_BYTES);
    if (!bytes) return std::nullopt;
    if (bytes->size() > MAX_MARKER_BYTES) throw RuntimeError("Décision de mise à jour locale invalide.");
    unicode::require_utf8(*bytes, path.string());
    std::string decision = unicode::trim(*bytes);
    if (decision != "refused" && decision != "later" && decision != "accepted") {
        throw RuntimeError("Décision de mise à jour locale invalide.");
    }
    return decision;
}

void write_update_decision(const UpdatePolicy& policy, std::string_view value, const fs::path& data_root) {
    if (value != "refused" && value != "later" && value != "accepted") {
        throw RuntimeError("Décision de mise à jour invalide.");
    }
    // A temporary file of its own (created exclusively, never through a link) per write, so
    // two windows answering at once cannot mix their writes; the last rename wins whole.
    write_private_text_atomic(_notice_path(policy, ".decision", data_root), value);
}

bool update_notice_presented(const UpdatePolicy& policy, const fs::path& data_root) {
    const fs::path path = _notice_path(policy, ".presented", data_root);
    const auto bytes = read_archive_file(path, MAX_MARKER_BYTES);
    if (!bytes || bytes->size() > MAX_MARKER_BYTES) return false;
    unicode::require_utf8(*bytes, path.string());
    return unicode::trim(*bytes) == "presented";
}

void mark_update_notice_presented(const UpdatePolicy& policy, const fs::path& data_root) {
    _write_once(_notice_path(policy, ".presented", data_root), "presented", true);
}

}  // namespace parlomo
