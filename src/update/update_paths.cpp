/*
 * Holds the file moves, copies and removals that an update installation uses, the update lock, and
 * the activation journal with the repair that undoes an activation a kill cut short. Each item is
 * swapped in by _activate_update_path: its staging copy beside the target is exchanged (or
 * renamed) in, and the previous item ends under a backup name. Before that, the journal records
 * the item list, then a begin record for each item. On a later start, repair_interrupted_update
 * takes the lock, undoes the begun items in reverse, using the new item's device and inode to tell
 * old from new, then sweeps staging copies, backups and archive leftovers.
 */
#include "update/update_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/descriptor_io.h"
#include "core/errors.h"
#include "core/file_tree.h"
#include "core/log.h"
#include "core/paths.h"

namespace parlomo {
namespace fs = std::filesystem;
namespace {

// Syncing the directory makes a rename or unlink in it durable. An empty path, which is what
// parent_path gives for a bare name, means the current directory.
void sync_directory(const fs::path& directory) {
    Descriptor fd(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) throw_errno(directory.string());
    if (::fsync(fd.get()) != 0) throw_errno(directory.string());
}

// Loops over short writes and retries EINTR, so it either writes every byte or throws.
void write_all_to(int fd, const std::string& data, const fs::path& path) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(path.string());
        }
        done += static_cast<size_t>(n);
    }
}

// Every move of an activation is one renameat2 system call, plain or exchanging, so that
// the tests can kill the program at each in turn (the C library's renameat2 makes a plain
// one a renameat).
void rename_synced(const fs::path& from, const fs::path& to) {
    int result = static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0));
    // Only a kernel without renameat2 gives ENOSYS, and then plain rename does the same move.
    if (result != 0 && errno == ENOSYS) result = ::rename(from.c_str(), to.c_str());
    if (result != 0) throw_errno(from.string() + " -> " + to.string());
    // Only the destination's directory is synced; in an activation both names sit beside the same
    // target, so it is the same directory.
    sync_directory(to.parent_path());
}

bool exchange_synced(const fs::path& first, const fs::path& second) {
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) != 0) {
        // A kernel or a file system without the exchange: the caller falls back on renames.
        if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return false;
        throw_errno(first.string() + " <-> " + second.string());
    }
    // A successful exchange changes only the two names, which sit in one directory in every
    // activation step.
    sync_directory(second.parent_path());
    return true;
}

// lstat rather than stat, so a symbolic link is removed itself and its target is left alone; an
// entry that is already gone counts as removed.
void remove_entry(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw_errno(path.string());
    }
    if (S_ISDIR(st.st_mode)) {
        remove_tree_checked(path);
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw_errno(path.string());
    }
    sync_directory(path.parent_path());
}

// Copies the regular file open as `in` to a new file `to` (never through a link), with its
// permission bits and modification time, synced.
void copy_open_file(int in, const struct stat& st, const fs::path& from, int to_dir, const char* to_name,
                    const fs::path& to) {
    // O_EXCL with O_NOFOLLOW makes the open fail when anything, including a link, already has the
    // name, so a copy never overwrites or writes through one. Mode 0600 keeps the file private
    // until the fchmod below.
    Descriptor out(::openat(to_dir, to_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) throw_errno(to.string());
    std::string block(1 << 16, '\0');
    for (;;) {
        const ssize_t n = ::read(in, block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(from.string());
        }
        if (n == 0) break;
        write_all_to(out.get(), block.substr(0, static_cast<size_t>(n)), to);
    }
    // Setuid, setgid and sticky bits are dropped: a source mode of 04755 gives 0755.
    if (::fchmod(out.get(), st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID | S_ISVTX)) != 0) {
        throw_errno(to.string());
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0) throw_errno(to.string());
    // Synced before returning, so the bytes are on disk before any rename publishes the copy.
    if (::fsync(out.get()) != 0) throw_errno(to.string());
}

void copy_file_at(int from_dir, const char* from_name, const fs::path& from, int to_dir, const char* to_name,
                  const fs::path& to) {
    // O_NOFOLLOW makes a link fail to open, and fstat on the open descriptor then checks the very
    // object that will be read.
    Descriptor in(::openat(from_dir, from_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) throw_errno(from.string());
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw_errno(from.string());
    if (!S_ISREG(st.st_mode)) throw IOError("Fichier de mise à jour inattendu : " + from.string());
    copy_open_file(in.get(), st, from, to_dir, to_name, to);
}

void copy_directory_at(int from_fd, const fs::path& from, int to_parent, const char* to_name, const fs::path& to) {
    struct stat st {};
    if (::fstat(from_fd, &st) != 0) throw_errno(from.string());
    // mkdirat fails with EEXIST when the name is taken, so a copy never merges into an existing
    // tree; 0700 keeps it private until its final mode is set.
    if (::mkdirat(to_parent, to_name, 0700) != 0) throw_errno(to.string());
    Descriptor to_fd(::openat(to_parent, to_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (to_fd.get() < 0) throw_errno(to.string());
    std::vector<std::string> names;
    {
        // The listing gets its own descriptor because closedir closes the one that fdopendir took,
        // while from_fd is still needed for fstatat and openat below.
        const int listing = ::dup(from_fd);
        if (listing < 0) throw_errno(from.string());
        DIR* dir = ::fdopendir(listing);
        if (!dir) {
            ::close(listing);
            throw_errno(from.string());
        }
        ::rewinddir(dir);
        while (const dirent* entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                names.emplace_back(entry->d_name);
            }
        }
        ::closedir(dir);
    }
    for (const std::string& name : names) {
        struct stat child {};
        // Not followed, so a link is classed as itself and refused by the last branch, as are
        // sockets, FIFOs and devices.
        if (::fstatat(from_fd, name.c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0) throw_errno((from / name).string());
        if (S_ISDIR(child.st_mode)) {
            Descriptor child_fd(::openat(from_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child_fd.get() < 0) throw_errno((from / name).string());
            copy_directory_at(child_fd.get(), from / name, to_fd.get(), name.c_str(), to / name);
        } else if (S_ISREG(child.st_mode)) {
            copy_file_at(from_fd, name.c_str(), from / name, to_fd.get(), name.c_str(), to / name);
        } else {
            throw IOError("Fichier de mise à jour inattendu : " + (from / name).string());
        }
    }
    // The directory's own mode and time last, once its contents are in.
    if (::fchmod(to_fd.get(), st.st_mode & 0777) != 0) throw_errno(to.string());
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(to_fd.get(), times) != 0) throw_errno(to.string());
    if (::fsync(to_fd.get()) != 0) throw_errno(to.string());
}

void copy_tree(const fs::path& from, const fs::path& to) {
    // The source root may not be a link. The destination's parent is opened normally, and the new
    // directory is created inside it by name.
    Descriptor from_fd(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (from_fd.get() < 0) throw_errno(from.string());
    const fs::path parent = to.parent_path();
    Descriptor parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent_fd.get() < 0) throw_errno(parent.string());
    copy_directory_at(from_fd.get(), from, parent_fd.get(), to.filename().c_str(), to);
}

void copy_file(const fs::path& from, const fs::path& to) {
    const fs::path parent = to.parent_path();
    Descriptor parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent_fd.get() < 0) throw_errno(parent.string());
    // A relative source resolves against the current directory through AT_FDCWD.
    copy_file_at(AT_FDCWD, from.c_str(), from, parent_fd.get(), to.filename().c_str(), to);
}

// A link in the place is refused (EOPNOTSUPP), never followed; a file without read
// permission still gets its mode.
void set_mode(const fs::path& path, mode_t mode) {
    if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) throw_errno(path.string());
}

bool is_link(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The device and inode of the entry at `path` (not followed), as the journal writes them;
// empty when nothing is there. A rename keeps them, so they follow an item from name to name.
std::string identity_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "";
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

}  // namespace

// For example, "/d/runtime/client" with ".update" gives "/d/runtime/client.update".
fs::path beside(const fs::path& target, const char* suffix) {
    return target.parent_path() / (target.filename().string() + suffix);
}

const UpdateFileOps& system_update_file_ops() {
    static const UpdateFileOps ops{rename_synced, exchange_synced, remove_entry, copy_tree, copy_file, set_mode};
    return ops;
}

// stat follows links, so a dangling link fails it; is_link still counts that link as present.
bool _update_path_exists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 || is_link(path);
}

// An absent path returns without calling ops.remove; any other lstat error is raised.
void _remove_update_path(const fs::path& path, const UpdateFileOps& ops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw_errno(path.string());
    }
    ops.remove(path);
}

// Resolves a backup left by an earlier run. With no target, the backup is renamed back; with both
// present, the target stands and the backup is deleted, which frees the backup name.
void _recover_update_backup(const fs::path& target, const fs::path& backup, const UpdateFileOps& ops) {
    if (!_update_path_exists(backup)) return;
    if (!_update_path_exists(target)) {
        ops.rename(backup, target);
        return;
    }
    _remove_update_path(backup, ops);
}

namespace {

// Puts `old` (the previous item, under its staging or backup name) back at `target`, which
// holds the new item: in one exchange, after which `old` names the new item; else the new
// item is removed first and `old` renamed.
void put_back(const fs::path& old, const fs::path& target, const UpdateFileOps& ops) {
    // After a successful exchange, old names the new item; the caller removes it from there.
    if (ops.exchange(old, target)) return;
    if (_update_path_exists(target)) _remove_update_path(target, ops);
    ops.rename(old, target);
}

}  // namespace

bool _activate_update_path(const fs::path& staged, const fs::path& target, const fs::path& backup,
                           const UpdateFileOps& ops, ActivationJournal* journal, size_t item) {
    // Any backup left from an earlier cut is settled first, so the backup name is free for this
    // swap.
    _recover_update_backup(target, backup, ops);
    const bool had_target = _update_path_exists(target);
    // Taken before any move: a rename keeps device and inode, so the new item can later be
    // recognized under any of the three names.
    const std::string new_item = identity_of(staged);
    // The begin record is synced before the first move, so a repair knows that this item may be
    // half moved.
    if (journal) journal->begin(item, had_target, staged);
    if (had_target) {
        bool exchanged = false;
        try {
            // After the exchange, the new item is at target and the old one is at the staged name;
            // the rename then moves the old one to backup.
            exchanged = ops.exchange(staged, target);
            if (exchanged) ops.rename(staged, backup);
        } catch (...) {
            // Whatever moved goes back: the new item (found by its identity) leaves the target.
            if (!new_item.empty() && identity_of(target) == new_item) {
                // The old item is still under the staged name if the rename never happened, and
                // under the backup name otherwise.
                put_back(_update_path_exists(staged) ? staged : backup, target, ops);
            }
            throw;
        }
        if (exchanged) return true;
        // Fallback without exchange: two renames. A kill between them leaves no target and the old
        // item under backup, which repair_item restores.
        ops.rename(target, backup);
    }
    try {
        ops.rename(staged, target);
    } catch (...) {
        // The old item comes back from backup when the second rename fails.
        if (had_target && _update_path_exists(backup)) {
            if (_update_path_exists(target)) _remove_update_path(target, ops);
            ops.rename(backup, target);
        }
        throw;
    }
    // The caller passes this to _rollback_update_path as had_target.
    return had_target;
}

// Undoes an activation that succeeded. It needs the backup when there was a previous item: without
// one, the new item is removed and an error is raised.
void _rollback_update_path(const fs::path& target, const fs::path& backup, bool had_target, const UpdateFileOps& ops) {
    if (had_target) {
        if (!_update_path_exists(backup)) {
            if (_update_path_exists(target)) _remove_update_path(target, ops);
            throw RuntimeError("Sauvegarde de mise à jour absente : " + backup.string());
        }
        if (_update_path_exists(target)) {
            // The previous item takes its place in one step; the new one, now the backup, goes.
            if (ops.exchange(backup, target)) {
                // After the exchange, the backup name holds the new item.
                _remove_update_path(backup, ops);
                return;
            }
            _remove_update_path(target, ops);
        }
        ops.rename(backup, target);
    } else {
        // With no previous item, both the new item and any backup go.
        if (_update_path_exists(target)) _remove_update_path(target, ops);
        if (_update_path_exists(backup)) _remove_update_path(backup, ops);
    }
}

std::optional<int> _acquire_update_lock(const fs::path& updates) {
    const fs::path path = updates / ".apply.lock";
    // The lock file is never deleted, and opening a link at its name fails.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw_errno(path.string());
    // LOCK_NB makes a held lock return none at once instead of waiting. The lock lasts as long as
    // the returned descriptor stays open.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return fd;
}

void _release_update_lock(int descriptor) {
    const int result = ::flock(descriptor, LOCK_UN);
    // errno is saved before close, which may change it.
    const int error = errno;
    ::close(descriptor);
    if (result != 0) throw_errno("update lock", error);
}

fs::path activation_journal_path(const fs::path& updates) { return updates / ".apply.journal"; }

fs::path update_item_place(const fs::path& path) {
    // For example, "/h/.local/bin/../bin/parlomo" becomes "/h/.local/bin/parlomo", and
    // "/d/runtime/client/" drops its empty last component to become "/d/runtime/client".
    fs::path normal = (path.is_absolute() ? path : fs::absolute(path)).lexically_normal();
    if (!normal.has_filename()) normal = normal.parent_path();
    std::error_code ec;
    // Links in the parent directories are resolved, but the last component is not followed, so a
    // link item's place is the link itself. If resolving fails, the normalized parent is kept.
    fs::path directory = fs::weakly_canonical(normal.parent_path(), ec);
    if (ec) directory = normal.parent_path();
    return directory / normal.filename();
}

bool may_update_itself(const fs::path& installed_binary, const fs::path& home, const fs::path& data_root,
                       const EnvLookup& env) {
    const fs::path cwd = current_directory();
    const fs::path binary = resolve_lenient(installed_binary, cwd);
    if (binary != resolve_lenient(home / ".local" / "bin" / "parlomo", cwd) &&
        binary != resolve_lenient(data_root / "runtime" / "client" / "parlomo", cwd)) {
        return false;
    }
    // Only the exact value "1" disables it: an unset variable or "0" allows updating.
    return env("PARLOMO_DISABLE_AUTO_UPDATE") != std::optional<std::string>("1");
}

std::vector<UpdateItem> replaceable_update_items(const fs::path& data_root, const fs::path& home) {
    const fs::path runtime = data_root / "runtime";
    std::vector<fs::path> targets{runtime / "client", runtime / "server",
                                  home / ".config" / "systemd" / "user" / "parlomo.service",
                                  installed_desktop_entry(data_root)};
    // The launcher is replaced where its links lead (never inside the client tree, which is
    // replaced whole), so every step of its chain of links is one of its places.
    const fs::path client_program = update_item_place(runtime / "client" / "parlomo");
    fs::path launcher = update_item_place(home / ".local" / "bin" / "parlomo");
    // At most 40 links are followed, which ends a cycle. A relative link target resolves against
    // the directory of the link that holds it.
    for (int hops = 0; hops < 40; ++hops) {
        if (launcher != client_program) targets.push_back(launcher);
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(launcher, ec))) break;
        const fs::path next = fs::read_symlink(launcher, ec);
        if (ec) break;
        launcher = update_item_place(next.is_absolute() ? next : launcher.parent_path() / next);
    }
    std::vector<UpdateItem> items;
    for (const fs::path& target : targets) {
        const fs::path place = update_item_place(target);
        // Each place's backup is "<name>.update-backup" in the same directory.
        items.push_back({place, beside(place, ".update-backup")});
    }
    return items;
}

namespace {

// The leftovers that killed installations may leave in `updates`, as found there now.
std::vector<fs::path> update_leftovers(const fs::path& updates, std::string& failure) {
    std::vector<fs::path> leftovers;
    // The same name as UPDATE_ARCHIVE_NAME, together with every "sorell-update-" entry below.
    if (_update_path_exists(updates / "Parlomo-Linux-update.tar.gz")) leftovers.push_back(updates / "Parlomo-Linux-update.tar.gz");
    std::error_code ec;
    // Iteration stops at the first error. A missing "updates" directory is not reported as a
    // failure.
    for (fs::directory_iterator it(updates, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().rfind("sorell-update-", 0) == 0) leftovers.push_back(it->path());
    }
    if (ec && ec != std::errc::no_such_file_or_directory) failure = updates.string() + ": " + ec.message();
    return leftovers;
}

// The staging copies and backups that killed installations may leave beside the installed
// items: (staging copy, backup, item) for each item.
struct LeftoverNames {
    fs::path staged;
    fs::path backup;
    fs::path target;
};

std::vector<LeftoverNames> installation_leftover_names(const fs::path& data_root, const fs::path& home) {
    std::vector<LeftoverNames> names;
    for (const UpdateItem& item : replaceable_update_items(data_root, home)) {
        // Each staging copy is "<name>.update" beside its target.
        names.push_back({beside(item.target, ".update"), item.backup, item.target});
    }
    return names;
}

}  // namespace

std::string _remove_update_leftovers(const fs::path& updates, std::vector<fs::path>* removed) {
    std::string first_failure;
    for (const fs::path& path : update_leftovers(updates, first_failure)) {
        try {
            // Uses the system file operations. A failure is recorded and the sweep continues; only
            // the first failure text is returned, and it is empty when everything was removed.
            _remove_update_path(path);
            if (removed) removed->push_back(path);
        } catch (const std::exception& error) {
            if (first_failure.empty()) first_failure = error_text(error);
        }
    }
    return first_failure;
}

fs::path installed_desktop_entry(const fs::path& data_root) {
    return data_root.parent_path() / "applications" / "parlomo.desktop";
}

std::string _remove_installation_leftovers(const fs::path& data_root, const fs::path& home,
                                           std::vector<fs::path>& removed, std::vector<fs::path>& restored) {
    std::string first_failure;
    for (const LeftoverNames& names : installation_leftover_names(data_root, home)) {
        try {
            // A staging copy is always deleted. A backup beside an existing target is deleted and
            // reported as removed; a backup with no target is renamed into place and its target is
            // reported as restored.
            if (_update_path_exists(names.staged)) {
                _remove_update_path(names.staged);
                removed.push_back(names.staged);
            }
            if (_update_path_exists(names.backup)) {
                const bool had_target = _update_path_exists(names.target);
                _recover_update_backup(names.target, names.backup);
                (had_target ? removed : restored).push_back(had_target ? names.backup : names.target);
            }
        } catch (const std::exception& error) {
            if (first_failure.empty()) first_failure = error_text(error);
        }
    }
    return first_failure;
}

namespace {

// One line per record, fields separated by tabs; a path holding a tab or a line end cannot
// be written, so an installation refuses it before anything moves.
std::string journal_field(const fs::path& path) {
    const std::string text = path.string();
    if (text.find_first_of("\t\n") != std::string::npos) {
        throw RuntimeError("Chemin d'installation inutilisable : " + fs::path(text).filename().string());
    }
    return text;
}

void append_synced(const fs::path& path, const std::string& line, bool create) {
    // With create, O_TRUNC starts a fresh journal. Without it, the file must already exist,
    // because there is no O_CREAT.
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0);
    Descriptor fd(::open(path.c_str(), flags, 0600));
    if (fd.get() < 0) throw_errno(path.string());
    write_all_to(fd.get(), line, path);
    // Each record is synced before the move it announces can start.
    if (::fsync(fd.get()) != 0) throw_errno(path.string());
}

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        // Every tab splits, and the part after the last one is always kept: "a\tb\t" gives "a",
        // "b", "", and an empty line gives one empty field, so fields[0] always exists.
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

bool is_identity(const std::string& text) {
    const size_t colon = text.find(':');
    auto digits = [](const std::string& part) {
        // Up to 20 digits on each side, the length of a 64-bit decimal: "2049:1234" passes, while
        // ":5" and "1:2:3" do not.
        return !part.empty() && part.size() <= 20 && part.find_first_not_of("0123456789") == std::string::npos;
    };
    return colon != std::string::npos && digits(text.substr(0, colon)) && digits(text.substr(colon + 1));
}

}  // namespace

ActivationJournal::ActivationJournal(const fs::path& updates, const std::vector<UpdateItem>& items)
    : _path(activation_journal_path(updates)), _updates(updates), _items(items) {
    std::string text;
    for (const UpdateItem& item : items) {
        // Each item's position in this list is the index that begin records refer to.
        text += "item\t" + journal_field(item.target) + "\t" + journal_field(item.backup) + "\n";
    }
    append_synced(_path, text, true);
    // Syncing "updates" makes the journal's own name durable before any begin record is appended.
    sync_directory(_updates);
}

void ActivationJournal::begin(size_t item, bool had_target, const fs::path& staged) {
    // The staging copy's identity tells a later repair, whatever the kill left, whether the
    // target already is the new item and so where the old one is.
    const std::string identity = identity_of(staged);
    // For example "begin\t0\t1\t2049:1234"; the identity field is left out when the staging copy
    // cannot be found.
    append_synced(_path,
                  "begin\t" + std::to_string(item) + "\t" + (had_target ? "1" : "0") +
                      (identity.empty() ? "" : "\t" + identity) + "\n",
                  false);
}

void ActivationJournal::finish() {
    // Once the journal is gone, a later repair has no activation to undo.
    if (::unlink(_path.c_str()) != 0 && errno != ENOENT) throw_errno(_path.string());
    sync_directory(_updates);
}

namespace {

struct BegunItem {
    size_t item;
    bool had_target;
    // The repair treats an empty identity as a journal with no identity written.
    std::string identity;  // of the new item; empty in journals written before the exchange
};

// What undoing one begun item did at its target.
enum class ItemRepair { Nothing, Restored, Removed };

// Undoes one begun item; each path it deletes beside the target is added to `removed`.
ItemRepair repair_item(const UpdateItem& item, const BegunItem& begun, const UpdateFileOps& ops,
                       std::vector<fs::path>& removed) {
    const fs::path& target = item.target;
    const fs::path& backup = item.backup;
    const fs::path staged = beside(target, ".update");
    // Without an identity the old item can only be under backup; this branch never looks at the
    // staging copy.
    if (begun.identity.empty()) {
        // Two renames and no identity: a backup is the previous version.
        if (begun.had_target) {
            if (!_update_path_exists(backup)) return ItemRepair::Nothing;
            if (_update_path_exists(target)) _remove_update_path(target, ops);
            ops.rename(backup, target);
            return ItemRepair::Restored;
        }
        // There was no previous item, so whatever sits at the target can only be the new one.
        const bool moved = _update_path_exists(target);
        if (moved) _remove_update_path(target, ops);
        if (_update_path_exists(backup)) {
            _remove_update_path(backup, ops);
            removed.push_back(backup);
        }
        return moved ? ItemRepair::Removed : ItemRepair::Nothing;
    }
    auto is_new = [&](const fs::path& path) { return identity_of(path) == begun.identity; };
    ItemRepair done = ItemRepair::Nothing;
    if (is_new(target)) {
        if (!begun.had_target) {
            _remove_update_path(target, ops);
            done = ItemRepair::Removed;
        } else {
            // Right after the exchange the old item is under the staging name; once renamed,
            // under the backup name.
            for (const fs::path& old : {backup, staged}) {
                // The backup is tried before the staged name, and whichever holds the new item is
                // skipped.
                if (_update_path_exists(old) && !is_new(old)) {
                    put_back(old, target, ops);
                    done = ItemRepair::Restored;
                    break;
                }
            }
        }
    } else if (begun.had_target && !_update_path_exists(target) && _update_path_exists(backup) && !is_new(backup)) {
        // Cut between the two renames where the file system cannot exchange.
        ops.rename(backup, target);
        done = ItemRepair::Restored;
    }
    // The new item, wherever it is left beside a target that is not it, goes.
    if (!is_new(target)) {
        for (const fs::path& path : {backup, staged}) {
            if (is_new(path)) {
                _remove_update_path(path, ops);
                removed.push_back(path);
            }
        }
    }
    return done;
}

}  // namespace

UpdateRepair _repair_interrupted_activation(const fs::path& updates, const std::vector<UpdateItem>& allowed,
                                            const UpdateFileOps& ops) {
    UpdateRepair repair;
    const fs::path path = activation_journal_path(updates);
    std::string text;
    {
        Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
            if (errno == ENOENT) return repair;
            throw_errno(path.string());
        }
        char block[4096];
        for (;;) {
            const ssize_t n = ::read(fd.get(), block, sizeof block);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_errno(path.string());
            }
            if (n == 0) break;
            text.append(block, static_cast<size_t>(n));
            // Reading stops once the text passes 1 MiB; the check below then treats the journal as
            // unreadable.
            if (text.size() > (1u << 20)) break;
        }
    }
    repair.ran = true;
    std::vector<UpdateItem> items;
    std::vector<BegunItem> begun;
    bool readable = text.size() <= (1u << 20);
    size_t start = 0;
    while (readable && start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) break;  // a line cut short by the crash was never acted on
        const std::vector<std::string> fields = split_tabs(text.substr(start, end - start));
        start = end + 1;
        const std::string& kind = fields[0];
        // fields[0] always exists because split_tabs returns at least one field.
        if (kind == "item" && fields.size() == 3 && !fields[1].empty() && !fields[2].empty()) {
            items.push_back({fields[1], fields[2]});
        } else if (kind == "begin" && (fields.size() == 3 || fields.size() == 4) && !fields[1].empty() &&
                   fields[1].size() < 4 && fields[1].find_first_not_of("0123456789") == std::string::npos &&
                   (fields[2] == "0" || fields[2] == "1") && std::stoul(fields[1]) < items.size() &&
                   (fields.size() == 3 || is_identity(fields[3]))) {
            begun.push_back({std::stoul(fields[1]), fields[2] == "1", fields.size() == 4 ? fields[3] : ""});
        } else {
            readable = false;
        }
    }
    if (!readable) {
        ::unlink(path.c_str());
        throw RuntimeError("Journal de mise à jour illisible : " + path.string());
    }
    // Only what an installation replaces, under its own backup name, is ever touched: a journal
    // that names anything else stays as it is, and so does everything it names.
    for (UpdateItem& item : items) {
        // Compared after update_item_place, so a journal that spells the same place differently
        // still matches.
        UpdateItem place{update_item_place(item.target), update_item_place(item.backup)};
        bool known = false;
        for (const UpdateItem& candidate : allowed) known = known || (candidate.target == place.target &&
                                                                      candidate.backup == place.backup);
        if (!known) {
            repair.refused = path.string() + " names " + item.target.string() + " and " + item.backup.string();
            // Returned before the unlink below, so a refused journal stays in place.
            return repair;
        }
        item = place;
    }
    // Undone in reverse, the last item begun first.
    for (auto it = begun.rbegin(); it != begun.rend(); ++it) {
        const UpdateItem& item = items[it->item];
        switch (repair_item(item, *it, ops, repair.removed)) {
            case ItemRepair::Nothing: break;
            case ItemRepair::Restored: repair.restored.push_back(item.target); break;
            case ItemRepair::Removed: repair.undone.push_back(item.target); break;
        }
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_errno(path.string());
    sync_directory(updates);
    return repair;
}

namespace {

bool leftovers_present(const fs::path& data_root, const fs::path& home) {
    const fs::path updates = data_root / "updates";
    std::string failure;
    if (_update_path_exists(activation_journal_path(updates)) || !update_leftovers(updates, failure).empty()) {
        return true;
    }
    for (const LeftoverNames& names : installation_leftover_names(data_root, home)) {
        if (_update_path_exists(names.staged) || _update_path_exists(names.backup)) {
            return true;
        }
    }
    return false;
}

}  // namespace

UpdateRepair repair_interrupted_update(const fs::path& data_root, const fs::path& home) {
    const fs::path updates = data_root / "updates";
    // Every installation makes "updates" (and its lock) before it leaves anything anywhere.
    std::error_code ec;
    // A quick check without the lock. A "updates" that is not a real directory (checked without
    // following a link) means nothing is repaired.
    if (!leftovers_present(data_root, home) || !fs::is_directory(fs::symlink_status(updates, ec))) return {};
    const std::optional<int> lock = _acquire_update_lock(updates);
    // When another process holds the lock, the repair does nothing and does not wait.
    if (!lock) return {};
    UpdateRepair repair;
    try {
        repair = _repair_interrupted_activation(updates, replaceable_update_items(data_root, home));
        std::string leftovers;
        // A refused journal may name an activation of another kind: nothing beside the items moves.
        if (repair.refused.empty()) leftovers = _remove_installation_leftovers(data_root, home, repair.removed, repair.restored);
        const std::string in_updates = _remove_update_leftovers(updates, &repair.removed);
        // A failure beside the items is reported ahead of one in "updates".
        if (leftovers.empty()) leftovers = in_updates;
        if (!leftovers.empty()) {
            try {
                parlomo::log("update leftover cleanup failed: " + leftovers);
            } catch (const std::exception&) {
                // The repair stands whether or not the log could be written.
            }
        }
    } catch (...) {
        ::close(*lock);
        throw;
    }
    _release_update_lock(*lock);
    return repair;
}

std::vector<std::string> update_repair_log_lines(const UpdateRepair& repair) {
    auto joined = [](const std::vector<fs::path>& paths) {
        std::string out;
        for (const fs::path& path : paths) out += (out.empty() ? "" : ", ") + path.string();
        return out;
    };
    std::vector<std::string> lines;
    if (!repair.removed.empty()) {
        lines.push_back("interrupted installation leftovers removed: " + joined(repair.removed));
    }
    if (!repair.restored.empty()) lines.push_back("interrupted update repaired: restored " + joined(repair.restored));
    if (!repair.undone.empty()) {
        lines.push_back("interrupted update repaired: removed " + joined(repair.undone) +
                        " (new, where there had been none)");
    }
    // "Nothing to restore" is written whenever a journal was read and nothing was restored or
    // undone, even if leftovers were removed.
    if (repair.ran && repair.restored.empty() && repair.undone.empty()) {
        lines.push_back("interrupted update repaired: nothing to restore");
    }
    return lines;
}

}  // namespace parlomo
