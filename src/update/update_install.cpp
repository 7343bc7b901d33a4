/*
 * Downloads, unpacks, checks and activates an update package, and also installs a package
 * assembled locally. Both roads take the lock in DATA_ROOT/updates, sweep what killed runs left,
 * fill a fresh temporary directory, and probe the new program for its version. _stage_and_activate
 * then copies each tree and file beside its target and swaps them in one by one under an
 * activation journal, undoing completed swaps newest first if one fails. Temporary paths and the
 * lock are cleaned up on every exit, success or failure, and a failure during cleanup is logged
 * rather than raised.
 */
#include "update/update_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>

#include "core/descriptor_io.h"
#include "core/errors.h"
#include "core/file_tree.h"
#include "core/interrupt.h"
#include "core/log.h"
#include "core/private_files.h"
#include "core/process.h"
#include "core/sha256.h"
#include "core/unicode.h"
#include "provision/https_client.h"

namespace parlomo {
namespace fs = std::filesystem;

// An injected trust wins; otherwise the build's trust is used.
const UpdateTrust& UpdateEnvironment::trust_or_built_in() const { return trust ? *trust : built_in_update_trust(); }

const UpdateFileOps& UpdateEnvironment::ops() const { return file_ops ? *file_ops : system_update_file_ops(); }

// Never throws: a failing logger is ignored, so the logging done inside catch blocks cannot
// replace the error on its way out.
void UpdateEnvironment::write_log(const std::string& message) const {
    try {
        if (log) {
            log(message);
        } else {
            parlomo::log(message);
        }
    } catch (const std::exception&) {
        // The outcome stands whether or not the log could be written.
    }
}

namespace {

[[noreturn]] void invalid_archive() { throw RuntimeError("Archive de mise à jour invalide."); }

// Frees the reader on every exit, including after a failed open.
struct ArchiveDeleter {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<struct archive, ArchiveDeleter>;

// A reader of the gzip-compressed tar open as `fd`, from its start; no other compression and
// no other format.
ArchiveReader open_archive(int fd) {
    // Rewinds because the same descriptor was just written by the download.
    if (::lseek(fd, 0, SEEK_SET) != 0) throw_errno("update archive");
    ArchiveReader reader(archive_read_new());
    if (!reader) throw RuntimeError("libarchive initialisation failed");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_fd(reader.get(), fd, 1 << 16) != ARCHIVE_OK) {
        throw RuntimeError("Archive de mise à jour illisible : " +
                           unicode::without_controls(archive_error_string(reader.get()) ? archive_error_string(reader.get()) : ""));
    }
    // Only gzip and tar are enabled, but a plain tar still opens with just the base filter;
    // requiring two filters with gzip outermost refuses it.
    if (archive_filter_count(reader.get()) < 2 || archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) {
        throw RuntimeError("Archive de mise à jour illisible : pas une archive tar compressée par gzip");
    }
    return reader;
}

[[noreturn]] void archive_failure(struct archive* a) {
    const char* text = archive_error_string(a);
    throw RuntimeError("Archive de mise à jour illisible : " + unicode::without_controls(text ? text : "erreur inconnue"));
}

// The member's path as its components, "." components dropped; none for the target itself.
std::vector<std::string> member_components(const std::string& name) {
    // Absolute and empty names are refused; "a/./b/" gives {"a","b"}, "./" gives none, and a ".."
    // anywhere is refused rather than resolved.
    if (name.empty() || name.front() == '/') throw RuntimeError("Chemin interdit dans la mise à jour.");
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        if (part == "..") throw RuntimeError("Chemin interdit dans la mise à jour.");
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

// Hard and symbolic links are refused whatever type the entry reports, and so are devices, fifos
// and sockets.
bool is_plain_member(struct archive_entry* entry) {
    const mode_t type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry)) return false;
    return type == AE_IFREG || type == AE_IFDIR;
}

// Opens (creating when `create`) the directory `parts` below the open directory `root`, one
// component at a time and never through a link.
int open_directory_below(int root, const std::vector<std::string>& parts, size_t count, const fs::path& target) {
    // Works on a duplicate so that closing descriptors along the way never closes root; the caller
    // owns the returned one.
    int fd = ::dup(root);
    if (fd < 0) throw_errno(target.string());
    for (size_t i = 0; i < count; ++i) {
        // An existing name is accepted here, but the openat that follows fails if it is a link or
        // not a directory.
        if (::mkdirat(fd, parts[i].c_str(), 0700) != 0 && errno != EEXIST) {
            const int error = errno;
            ::close(fd);
            throw_errno(target.string(), error);
        }
        const int next = ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // errno is saved before close can overwrite it.
        const int error = errno;
        ::close(fd);
        if (next < 0) throw_errno(target.string(), error);
        fd = next;
    }
    return fd;
}

void extract_file(struct archive* a, int root, const std::vector<std::string>& parts, mode_t mode, const fs::path& target) {
    // Opens, creating as needed, every component but the last; parts is never empty here, because
    // the caller skips the empty case.
    Descriptor directory(open_directory_below(root, parts, parts.size() - 1, target));
    const char* name = parts.back().c_str();
    struct stat st {};
    // Without following links: a link already at the name is found as a non-regular file and
    // refused.
    if (::fstatat(directory.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // A later member of the same name replaces an earlier file, never anything else.
        if (!S_ISREG(st.st_mode) || ::unlinkat(directory.get(), name, 0) != 0) {
            throw RuntimeError("Chemin interdit dans la mise à jour.");
        }
    }
    // O_EXCL with O_NOFOLLOW: the name must not exist, so no existing file or link is ever written
    // through.
    Descriptor out(::openat(directory.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) throw_errno(target.string());
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int status = archive_read_data_block(a, &block, &size, &offset);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK) archive_failure(a);
        // Each block is written at its own archive offset, so gaps between blocks stay holes.
        if (::lseek(out.get(), offset, SEEK_SET) != offset) throw_errno(target.string());
        write_all(out.get(), std::string_view(static_cast<const char*>(block), size), target.string());
    }
    // A sparse file's last hole.
    const la_int64_t end = offset + static_cast<la_int64_t>(size);
    struct stat written {};
    // end is where the last returned block stopped; a file shorter than that, ending in a hole, is
    // extended to it.
    if (::fstat(out.get(), &written) == 0 && written.st_size < end && ::ftruncate(out.get(), end) != 0) {
        throw_errno(target.string());
    }
    // Only permission bits are kept; setuid, setgid and sticky bits are dropped.
    if (::fchmod(out.get(), mode & 0777) != 0) throw_errno(target.string());
}

}  // namespace

void _download_update_archive(const std::string& url, std::int64_t size, const std::string& sha256, int fd,
                              std::chrono::milliseconds timeout) {
    // Emptied first, so the file holds only this download whatever it held before.
    if (::lseek(fd, 0, SEEK_SET) != 0 || ::ftruncate(fd, 0) != 0) throw_errno("update archive");
    Sha256 digest;
    std::int64_t received = 0;
    provision::HttpsOptions options;
    options.timeout = timeout;
    options.user_agent.clear();
    // The head callback ignores the response head, and the user agent is left empty for the
    // archive host.
    provision::https_get(
        url, std::nullopt, [](const provision::ResponseHead&) {},
        [&](const char* data, std::size_t length) {
            // One byte past the announced size is enough to refuse the rest unread.
            if (static_cast<std::int64_t>(length) > size - received) invalid_archive();
            // Bytes are hashed and written as they arrive; a chunk that would pass the announced
            // size throws before it is hashed or written.
            digest.update(data, length);
            write_all(fd, std::string_view(data, length), "update archive");
            received += static_cast<std::int64_t>(length);
        },
        options);
    // Too few bytes, as from a cut connection, fail here; matching size with the wrong content
    // fails on the digest next.
    if (received != size) invalid_archive();
    // Compared as text, so the manifest's digest must match hex_digest's output exactly, case
    // included.
    if (digest.hex_digest() != sha256) invalid_archive();
}

void _safe_extract(int archive_fd, const fs::path& target) {
    // The target is opened once without following links, and every member is then placed relative
    // to this descriptor.
    Descriptor root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0) throw_errno(target.string());
    // One pass: each member is checked before anything of it is written, and a refused
    // member empties the target again, so it ends as it began. (Checking every header first
    // would inflate the whole archive twice.)
    try {
        ArchiveReader reader = open_archive(archive_fd);
        // Directory modes are set last, deepest first, so that a directory without write
        // permission still receives its contents.
        std::map<std::vector<std::string>, mode_t, std::greater<>> directory_modes;
        struct archive_entry* entry = nullptr;
        for (;;) {
            const int status = archive_read_next_header(reader.get(), &entry);
            if (status == ARCHIVE_EOF) break;
            if (status != ARCHIVE_OK) archive_failure(reader.get());
            const char* name = archive_entry_pathname(entry);
            // A null pathname becomes empty and is refused.
            const std::vector<std::string> parts = member_components(name ? name : "");
            // The link check comes before the skip of ".", so a link named "." still refuses the
            // archive.
            if (!is_plain_member(entry)) throw RuntimeError("Lien interdit dans la mise à jour.");
            const mode_t mode = archive_entry_perm(entry) & 0777;
            if (parts.empty()) continue;  // "." is the target itself, which stays private
            if (archive_entry_filetype(entry) == AE_IFDIR) {
                // Created 0700 now and closed at once; its recorded mode is applied after every
                // member has been written.
                Descriptor made(open_directory_below(root.get(), parts, parts.size(), target));
                // A later entry for the same directory replaces the recorded mode.
                directory_modes[parts] = mode;
            } else {
                extract_file(reader.get(), root.get(), parts, mode, target);
            }
        }
        // Each directory is reopened component by component without following links before its
        // mode is set.
        for (const auto& [parts, mode] : directory_modes) {
            Descriptor directory(open_directory_below(root.get(), parts, parts.size(), target));
            if (::fchmod(directory.get(), mode) != 0) throw_errno(target.string());
        }
    } catch (...) {
        // Removes everything the members made but keeps the target directory itself; links are
        // unlinked, never followed.
        for (const auto& entry : fs::directory_iterator(target)) {
            if (entry.is_directory() && !entry.is_symlink()) {
                remove_tree(entry.path());
            } else {
                ::unlink(entry.path().c_str());
            }
        }
        throw;
    }
}

// A package root is a real directory holding all three programs as regular files, not links.
// Exactly one must exist: none and two both fail.
fs::path _find_package_root(const fs::path& extracted) {
    std::vector<fs::path> roots;
    for (const auto& entry : fs::directory_iterator(extracted)) {
        if (!entry.is_directory() || entry.is_symlink()) continue;
        bool complete = true;
        for (const char* file : {"parlomo", "runtime/client/parlomo", "runtime/client/parlomo.dist/parlomo"}) {
            struct stat st {};
            if (::lstat((entry.path() / file).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                complete = false;
                break;
            }
        }
        if (complete) roots.push_back(entry.path());
    }
    if (roots.size() != 1) throw RuntimeError("Archive Parlomo Linux incomplète.");
    return roots.front();
}

// The probe passes only on exit status 0, valid UTF-8 on both streams, and standard output that
// trims to exactly the expected version.
void _probe_update_version(const fs::path& program, const std::string& version, std::chrono::milliseconds timeout) {
    process::Options options;
    options.argv = {program.string(), "--version"};
    options.new_session = true;  // its whole group is killed when the time-out passes
    // Ctrl+C ends it, and the road, at once: an interrupt is no program of the wrong version.
    options.interruptible = true;
    options.out = process::Stdio::Pipe;
    options.err = process::Stdio::Pipe;
    process::Result result;
    try {
        // A version fits in a line: a program that floods its output is not held in memory.
        result = process::run(options, {}, timeout, MAX_VERSION_OUTPUT_BYTES);
    } catch (const TimeoutError&) {
        throw ProgramVersionError();
    } catch (const IOError& error) {
        // EFBIG comes from the output cap and counts as a wrong version; any other I/O error keeps
        // its own type.
        if (error.code() != EFBIG) throw;
        throw ProgramVersionError();
    }
    // Output that is not UTF-8 raises the UTF-8 error, not ProgramVersionError.
    unicode::require_utf8(result.out, "update version output");
    unicode::require_utf8(result.err, "update version errors");
    if (result.status != 0 || unicode::trim(result.out) != version) {
        throw ProgramVersionError();
    }
}

void _stage_and_activate(const fs::path& package, const fs::path& installed_binary, std::vector<fs::path>& staged_paths,
                         const UpdateEnvironment& environment, const std::optional<fs::path>& launcher_link,
                         const std::vector<PlacedFile>& placed_files) {
    const UpdateFileOps& ops = environment.ops();
    // The runtime directory is created private if missing; stages and backups are named beside
    // each target.
    const fs::path runtime = ensure_private_directory(environment.data_root / "runtime");
    const fs::path runtime_client = runtime / "client";
    const fs::path runtime_stage = runtime / "client.update";
    const fs::path runtime_backup = runtime / "client.update-backup";
    const fs::path runtime_server = runtime / "server";
    const fs::path server_stage = runtime / "server.update";
    const fs::path server_backup = runtime / "server.update-backup";
    const fs::path server_source = package / "runtime" / "server";
    const fs::path new_binary = package / "parlomo";
    const fs::path service = package / "parlomo.service";
    const fs::path service_target = environment.home / ".config" / "systemd" / "user" / "parlomo.service";
    auto is_regular = [](const fs::path& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    auto is_directory = [](const fs::path& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    // The server tree and the service unit are optional parts of the package; only a real
    // directory and a regular file count.
    const bool with_server = is_directory(server_source);
    const bool with_service = is_regular(service);
    std::error_code ec;
    // With an error code, weakly_canonical yields an empty path on failure rather than throwing.
    const fs::path resolved_launcher = fs::weakly_canonical(runtime_client / "parlomo", ec);
    // A launcher is replaced when a link is requested, or when the installed binary, links
    // resolved, is not the client tree's own program; that program needs no separate launcher
    // because the client tree is swapped whole.
    const bool with_launcher =
        launcher_link.has_value() || fs::weakly_canonical(installed_binary, ec) != resolved_launcher;
    const fs::path launcher = launcher_link ? *launcher_link : installed_binary;
    const fs::path external_stage = beside(launcher, ".update");
    const fs::path external_backup = beside(launcher, ".update-backup");
    const fs::path service_stage = beside(service_target, ".update");
    const fs::path service_backup = beside(service_target, ".update-backup");

    // An activation that an earlier process left half done is undone first. A journal that
    // names anything else is left alone, and this activation's own journal replaces it.
    UpdateRepair repair = _repair_interrupted_activation(
        environment.data_root / "updates", replaceable_update_items(environment.data_root, environment.home), ops);
    // After a refused journal, leftovers are not swept either.
    if (!repair.refused.empty()) {
        environment.write_log("interrupted update journal refused: " + repair.refused);
    } else {
        // What killed installations left beside the items goes as at a start, and is said as
        // at a start; what cannot go is taken up again below, item by item.
        const std::string leftovers = _remove_installation_leftovers(environment.data_root, environment.home,
                                                                     repair.removed, repair.restored);
        for (const std::string& line : update_repair_log_lines(repair)) environment.write_log(line);
        if (!leftovers.empty()) environment.write_log("update leftover cleanup failed: " + leftovers);
    }

    // A file that cannot be written where it goes is refused before anything moves. (Written
    // after the repair, which knows an earlier staging copy by its inode: a new file could
    // have been given the same.)
    for (const PlacedFile& file : placed_files) {
        // An earlier staging copy goes, and the path is recorded before the new file exists, so
        // any later failure still removes it.
        const fs::path staged = beside(file.path, ".update");
        fs::create_directories(file.path.parent_path());
        _remove_update_path(staged, ops);
        staged_paths.push_back(staged);
        Descriptor fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) throw_errno(staged.string());
        write_all(fd.get(), file.content, staged.string());
        // Mode set and data flushed before any swap can make the file live.
        if (::fchmod(fd.get(), file.mode) != 0 || ::fsync(fd.get()) != 0) throw_errno(staged.string());
        fd.close_checked(staged);
    }

    // The trees are staged before anything moves.
    _remove_update_path(runtime_stage, ops);
    _recover_update_backup(runtime_client, runtime_backup, ops);
    staged_paths.push_back(runtime_stage);
    ops.copy_tree(package / "runtime" / "client", runtime_stage);
    // Both client programs end up executable by the owner alone, whatever mode the copy gave them.
    ops.set_mode(runtime_stage / "parlomo", 0700);
    ops.set_mode(runtime_stage / "parlomo.dist" / "parlomo", 0700);
    if (with_server) {
        _remove_update_path(server_stage, ops);
        _recover_update_backup(runtime_server, server_backup, ops);
        staged_paths.push_back(server_stage);
        ops.copy_tree(server_source, server_stage);
        // Checked in the stage after copying, so a package without the server program fails before
        // any swap.
        if (!is_regular(server_stage / "parlomo-server")) throw RuntimeError("Serveur intégré absent de la mise à jour.");
        ops.set_mode(server_stage / "parlomo-server", 0700);
    }

    // Ctrl+C while the package was unpacked, probed or staged ends the installation here, before
    // anything moves; once the activation has begun it finishes or rolls back whole.
    raise_if_interrupted();

    // Listed in the same order as the swaps below, whose item counter starts at 0 for the client
    // tree.
    std::vector<UpdateItem> items{{runtime_client, runtime_backup}};
    if (with_server) items.push_back({runtime_server, server_backup});
    if (with_launcher) items.push_back({launcher, external_backup});
    if (with_service) items.push_back({service_target, service_backup});
    for (const PlacedFile& file : placed_files) items.push_back({file.path, beside(file.path, ".update-backup")});
    ActivationJournal journal(environment.data_root / "updates", items);

    struct Swap {
        fs::path target;
        fs::path backup;
        bool had_target;
    };
    // Only completed swaps are recorded; the rollback undoes these and nothing else.
    std::vector<Swap> swaps;
    try {
        size_t item = 0;
        swaps.push_back({runtime_client, runtime_backup,
                         _activate_update_path(runtime_stage, runtime_client, runtime_backup, ops, &journal, item++)});
        if (with_server) {
            swaps.push_back({runtime_server, server_backup,
                             _activate_update_path(server_stage, runtime_server, server_backup, ops, &journal, item++)});
        }
        if (with_launcher) {
            // A new launcher link may go where no directory exists yet.
            if (launcher_link) fs::create_directories(launcher.parent_path());
            _remove_update_path(external_stage, ops);
            _recover_update_backup(launcher, external_backup, ops);
            staged_paths.push_back(external_stage);
            if (launcher_link) {
                // A link, so that a start through it runs the client tree's program, which
                // updates then replace in place.
                const fs::path program = fs::absolute(runtime_client / "parlomo");
                // The link holds an absolute path, so it resolves from wherever it is started.
                if (::symlink(program.c_str(), external_stage.c_str()) != 0) throw_errno(external_stage.string());
            } else {
                ops.copy_file(new_binary, external_stage);
                ops.set_mode(external_stage, 0700);
            }
            swaps.push_back({launcher, external_backup,
                             _activate_update_path(external_stage, launcher, external_backup, ops, &journal, item++)});
        }
        if (with_service) {
            fs::create_directories(service_target.parent_path());
            _remove_update_path(service_stage, ops);
            _recover_update_backup(service_target, service_backup, ops);
            staged_paths.push_back(service_stage);
            ops.copy_file(service, service_stage);
            swaps.push_back({service_target, service_backup,
                             _activate_update_path(service_stage, service_target, service_backup, ops, &journal,
                                                   item++)});
        }
        for (const PlacedFile& file : placed_files) {
            const fs::path backup = beside(file.path, ".update-backup");
            swaps.push_back({file.path, backup,
                             _activate_update_path(beside(file.path, ".update"), file.path, backup, ops, &journal,
                                                   item++)});
        }
        // Finished only after every swap succeeded; a process killed before this point leaves the
        // journal for _repair_interrupted_activation at the next installation.
        journal.finish();
    } catch (const std::exception& update_error) {
        std::vector<std::string> rollback_errors;
        // Newest first; a failing rollback is collected and the remaining ones still run.
        for (auto it = swaps.rbegin(); it != swaps.rend(); ++it) {
            try {
                _rollback_update_path(it->target, it->backup, it->had_target, ops);
            } catch (const std::exception& error) {
                rollback_errors.push_back(error_text(error));
            }
        }
        if (rollback_errors.empty()) {
            // Everything is back: nothing is left for a later start to undo.
            try {
                // A failure to finish the journal is ignored here, and the original error is
                // rethrown.
                journal.finish();
            } catch (const std::exception&) {
            }
            throw;
        }
        std::string joined;
        for (const std::string& text : rollback_errors) joined += (joined.empty() ? "" : "; ") + text;
        // The journal stays, so the next start tries the rollback again.
        std::throw_with_nested(RuntimeError("Rollback de mise à jour incomplet : " + joined));
    }
    // Backups are removed only after the journal is finished; a failure is logged and the update
    // stands.
    for (const Swap& swap : swaps) {
        try {
            _remove_update_path(swap.backup, ops);
        } catch (const std::exception& error) {
            environment.write_log("update backup cleanup failed: " + error_text(error));
        }
    }
}

namespace {

// Removes the staging copies an installation created; what cannot be removed is logged, and
// the next installation that reaches the item removes it.
void remove_staging_paths(const std::vector<fs::path>& staged_paths, const UpdateEnvironment& environment) {
    for (const fs::path& path : staged_paths) {
        try {
            _remove_update_path(path, environment.ops());
        } catch (const std::exception& error) {
            environment.write_log("update staging cleanup failed: " + error_text(error));
        }
    }
}

}  // namespace

// Installs a package that `assemble` builds in a scratch directory, returning false with nothing
// changed when another process holds the lock. The launcher is passed both as installed binary and
// as link, so a link to the client program is always placed there.
bool install_package(const std::function<void(const fs::path& package)>& assemble, const fs::path& launcher,
                     const std::vector<PlacedFile>& files, const UpdateEnvironment& environment) {
    // The data root and its updates directory are made private before the lock inside is taken.
    ensure_private_directory(environment.data_root);
    const fs::path updates = ensure_private_directory(environment.data_root / "updates");
    const std::optional<int> lock = _acquire_update_lock(updates);
    if (!lock) return false;
    std::vector<fs::path> staged_paths;
    std::optional<fs::path> scratch;
    auto clean_up = [&] {
        if (scratch) {
            try {
                remove_tree_checked(*scratch);
            } catch (const std::exception& error) {
                environment.write_log("update extraction cleanup failed: " + error_text(error));
            }
        }
        remove_staging_paths(staged_paths, environment);
        try {
            _release_update_lock(*lock);
        } catch (const std::exception& error) {
            environment.write_log("update lock release failed: " + error_text(error));
        }
    };
    try {
        UpdateRepair swept;
        const std::string leftovers = _remove_update_leftovers(updates, &swept.removed);
        for (const std::string& line : update_repair_log_lines(swept)) environment.write_log(line);
        if (!leftovers.empty()) environment.write_log("update leftover cleanup failed: " + leftovers);
        // mkdtemp replaces the six X's in place and creates the directory with mode 0700.
        std::string scratch_name = (updates / "sorell-update-XXXXXX").string();
        if (!::mkdtemp(scratch_name.data())) throw_errno(updates.string());
        scratch = scratch_name;
        const fs::path package = *scratch / "Parlomo-Linux";
        assemble(package);
        // A program that does not run as this version is refused before anything moves.
        _probe_update_version(package / "runtime" / "client" / "parlomo", std::string(VERSION),
                              environment.probe_timeout);
        // Any PlacedFile in `files` is written beside its path and swapped in with the rest.
        _stage_and_activate(package, launcher, staged_paths, environment, launcher, files);
    } catch (...) {
        clean_up();
        throw;
    }
    // Cleanup runs exactly once on each path: in the catch before rethrowing, or here.
    clean_up();
    environment.write_log("installed from a build: " + std::string(VERSION));
    return true;
}

// The manifest's URL, size and digest drive the download, and `version` is what the probe must
// print.
bool _install_update(const UpdateManifest& manifest, const std::string& version, const fs::path& installed_binary,
                     const UpdateEnvironment& environment) {
    ensure_private_directory(environment.data_root);
    const fs::path updates = ensure_private_directory(environment.data_root / "updates");
    const fs::path archive = updates / UPDATE_ARCHIVE_NAME;
    // Another process installing is no error: it is logged and the call returns false.
    const std::optional<int> lock = _acquire_update_lock(updates);
    if (!lock) {
        environment.write_log("automatic update already being applied by another process");
        return false;
    }
    std::vector<fs::path> staged_paths;
    bool installed = false;
    auto clean_up = [&] {
        remove_staging_paths(staged_paths, environment);
        // A missing archive is expected after a failed download; any other unlink failure is
        // logged.
        if (::unlink(archive.c_str()) != 0 && errno != ENOENT) {
            environment.write_log("update archive cleanup failed: " + error_text(IOError(archive.string(), errno)));
        }
        try {
            _release_update_lock(*lock);
        } catch (const std::exception& error) {
            environment.write_log("update lock release failed: " + error_text(error));
        }
    };
    try {
        // What killed installations left (their archive, their unpacked package) goes first.
        UpdateRepair swept;
        const std::string leftovers = _remove_update_leftovers(updates, &swept.removed);
        for (const std::string& line : update_repair_log_lines(swept)) environment.write_log(line);
        if (!leftovers.empty()) environment.write_log("update leftover cleanup failed: " + leftovers);
        // The archive is a new file that no link can redirect, verified and unpacked through
        // this one descriptor: nothing can replace it between the digest and the unpacking.
        _remove_update_path(archive);
        Descriptor fd(::open(archive.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) throw_errno(archive.string());
        // _safe_extract later rewinds and reads this same descriptor.
        _download_update_archive(manifest.url, manifest.size, manifest.sha256, fd.get(), environment.download_timeout);
        // Ctrl+C during the download stops before anything is unpacked.
        raise_if_interrupted();

        std::string extracted_name = (updates / "sorell-update-XXXXXX").string();
        if (!::mkdtemp(extracted_name.data())) throw_errno(updates.string());
        const fs::path extracted = extracted_name;
        try {
            _safe_extract(fd.get(), extracted);
            const fs::path package = _find_package_root(extracted);
            // Probes the package's top-level program, with the manifest's version.
            _probe_update_version(package / "parlomo", version, environment.probe_timeout);
            // The last two arguments take their defaults: no launcher link, no placed files.
            _stage_and_activate(package, installed_binary, staged_paths, environment);
            installed = true;
        } catch (...) {
            try {
                remove_tree_checked(extracted);
            } catch (const std::exception& error) {
                environment.write_log("update extraction cleanup failed: " + error_text(error));
            }
            throw;
        }
        try {
            remove_tree_checked(extracted);
        } catch (const std::exception& error) {
            // The update is installed: a leftover directory is no reason to report a failure.
            environment.write_log("update extraction cleanup failed: " + error_text(error));
        }
    } catch (...) {
        clean_up();
        throw;
    }
    clean_up();
    environment.write_log("automatic update applied: " + unicode::without_controls(version));
    // installed is true here, since any failure before it was set has already thrown.
    return installed;
}

}  // namespace parlomo
