#include "update/update_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/descriptor_io.h"
#include "core/errors.h"
#include "core/file_tree.h"

namespace parlomo {
namespace fs = std::filesystem;
namespace {

void sync_directory(const fs::path& directory) {
    Descriptor fd(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) throw_errno(directory.string());
    if (::fsync(fd.get()) != 0) throw_errno(directory.string());
}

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

void rename_synced(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) throw_errno(from.string() + " -> " + to.string());
    sync_directory(to.parent_path());
}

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
    if (::fchmod(out.get(), st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID | S_ISVTX)) != 0) {
        throw_errno(to.string());
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0) throw_errno(to.string());
    if (::fsync(out.get()) != 0) throw_errno(to.string());
}

void copy_file_at(int from_dir, const char* from_name, const fs::path& from, int to_dir, const char* to_name,
                  const fs::path& to) {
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
    if (::mkdirat(to_parent, to_name, 0700) != 0) throw_errno(to.string());
    Descriptor to_fd(::openat(to_parent, to_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (to_fd.get() < 0) throw_errno(to.string());
    std::vector<std::string> names;
    {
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

}  // namespace

const UpdateFileOps& system_update_file_ops() {
    static const UpdateFileOps ops{rename_synced, remove_entry, copy_tree, copy_file, set_mode};
    return ops;
}

bool _update_path_exists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 || is_link(path);
}

void _remove_update_path(const fs::path& path, const UpdateFileOps& ops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw_errno(path.string());
    }
    ops.remove(path);
}

void _recover_update_backup(const fs::path& target, const fs::path& backup, const UpdateFileOps& ops) {
    if (!_update_path_exists(backup)) return;
    if (!_update_path_exists(target)) {
        ops.rename(backup, target);
        return;
    }
    _remove_update_path(backup, ops);
}

bool _activate_update_path(const fs::path& staged, const fs::path& target, const fs::path& backup,
                           const UpdateFileOps& ops, ActivationJournal* journal, size_t item) {
    _recover_update_backup(target, backup, ops);
    const bool had_target = _update_path_exists(target);
    if (journal) journal->begin(item, had_target);
    if (had_target) ops.rename(target, backup);
    try {
        ops.rename(staged, target);
    } catch (...) {
        if (had_target && _update_path_exists(backup)) {
            if (_update_path_exists(target)) _remove_update_path(target, ops);
            ops.rename(backup, target);
        }
        throw;
    }
    return had_target;
}

void _rollback_update_path(const fs::path& target, const fs::path& backup, bool had_target, const UpdateFileOps& ops) {
    if (_update_path_exists(target)) _remove_update_path(target, ops);
    if (had_target) {
        if (!_update_path_exists(backup)) throw RuntimeError("Sauvegarde de mise à jour absente : " + backup.string());
        ops.rename(backup, target);
    } else if (_update_path_exists(backup)) {
        _remove_update_path(backup, ops);
    }
}

std::optional<int> _acquire_update_lock(const fs::path& updates) {
    const fs::path path = updates / ".apply.lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw_errno(path.string());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return fd;
}

void _release_update_lock(int descriptor) {
    const int result = ::flock(descriptor, LOCK_UN);
    const int error = errno;
    ::close(descriptor);
    if (result != 0) throw_errno("update lock", error);
}

fs::path activation_journal_path(const fs::path& updates) { return updates / ".apply.journal"; }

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
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0);
    Descriptor fd(::open(path.c_str(), flags, 0600));
    if (fd.get() < 0) throw_errno(path.string());
    write_all_to(fd.get(), line, path);
    if (::fsync(fd.get()) != 0) throw_errno(path.string());
}

}  // namespace

ActivationJournal::ActivationJournal(const fs::path& updates, const std::vector<UpdateItem>& items)
    : _path(activation_journal_path(updates)), _updates(updates), _items(items) {
    std::string text;
    for (const UpdateItem& item : items) {
        text += "item\t" + journal_field(item.target) + "\t" + journal_field(item.backup) + "\n";
    }
    append_synced(_path, text, true);
    sync_directory(_updates);
}

void ActivationJournal::begin(size_t item, bool had_target) {
    append_synced(_path, "begin\t" + std::to_string(item) + "\t" + (had_target ? "1" : "0") + "\n", false);
}

void ActivationJournal::finish() {
    if (::unlink(_path.c_str()) != 0 && errno != ENOENT) throw_errno(_path.string());
    sync_directory(_updates);
}

void _repair_interrupted_activation(const fs::path& updates, const UpdateFileOps& ops) {
    const fs::path path = activation_journal_path(updates);
    std::string text;
    {
        Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
            if (errno == ENOENT) return;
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
            if (text.size() > (1u << 20)) break;
        }
    }
    std::vector<UpdateItem> items;
    std::vector<std::pair<size_t, bool>> begun;
    bool readable = text.size() <= (1u << 20);
    size_t start = 0;
    while (readable && start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) break;  // a line cut short by the crash was never acted on
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const size_t tab = line.find('\t');
        const size_t tab2 = tab == std::string::npos ? tab : line.find('\t', tab + 1);
        if (tab2 == std::string::npos) {
            readable = false;
            break;
        }
        const std::string kind = line.substr(0, tab);
        const std::string first = line.substr(tab + 1, tab2 - tab - 1);
        const std::string second = line.substr(tab2 + 1);
        if (kind == "item" && !first.empty() && !second.empty()) {
            items.push_back({first, second});
        } else if (kind == "begin" && !first.empty() && first.size() < 4 &&
                   first.find_first_not_of("0123456789") == std::string::npos && (second == "0" || second == "1") &&
                   std::stoul(first) < items.size()) {
            begun.emplace_back(std::stoul(first), second == "1");
        } else {
            readable = false;
        }
    }
    if (!readable) {
        ::unlink(path.c_str());
        throw RuntimeError("Journal de mise à jour illisible : " + path.string());
    }
    for (auto it = begun.rbegin(); it != begun.rend(); ++it) {
        const UpdateItem& item = items[it->first];
        if (it->second) {
            // The target had existed: once it has been moved to the backup, the backup is the
            // previous version; before that move, the target still is.
            if (_update_path_exists(item.backup)) {
                if (_update_path_exists(item.target)) _remove_update_path(item.target, ops);
                ops.rename(item.backup, item.target);
            }
        } else {
            if (_update_path_exists(item.target)) _remove_update_path(item.target, ops);
            if (_update_path_exists(item.backup)) _remove_update_path(item.backup, ops);
        }
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_errno(path.string());
    sync_directory(updates);
}

bool repair_interrupted_update(const fs::path& data_root) {
    const fs::path updates = data_root / "updates";
    if (!_update_path_exists(activation_journal_path(updates))) return false;
    const std::optional<int> lock = _acquire_update_lock(updates);
    if (!lock) return false;
    try {
        _repair_interrupted_activation(updates);
    } catch (...) {
        ::close(*lock);
        throw;
    }
    _release_update_lock(*lock);
    return true;
}

}  // namespace parlomo
