// The file operations of an update installation: the update lock, the moves of staging
// copies and backups with their repair, and the activation journal that lets a later start
// undo an activation that a crash or a kill cut short.
//
// Every installed item (the client tree, the server tree, the launcher, the user unit) is
// replaced by renames within its own directory: the target becomes "<name>.update-backup",
// the staging copy "<name>.update" becomes the target. Each rename is followed by an fsync of
// the directory, so a power cut leaves the old or the new entry, never neither. Before the
// first rename, the installation writes the activation journal ("updates/.apply.journal"):
// the items it is about to replace, then one synced line as each item begins. While the
// journal exists an activation is incomplete, and the repair puts every item it names back.
//
// Nothing here uses more than the C library, so the light executable can repair an
// interrupted installation before it looks for its modules.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace parlomo {

// The operations through which an installation changes the installed program, so tests can
// make any of them fail (or the process die) at a chosen step.
struct UpdateFileOps {
    // Renames within one directory (replacing a file at `to`), then syncs the directory.
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
    // Removes an existing entry: a link or a file is unlinked, a directory removed with
    // everything beneath it without following links.
    std::function<void(const std::filesystem::path& path)> remove;
    // Copies a directory tree of regular files and directories (anything else is refused)
    // to a new path, keeping permission bits and modification times, every file synced.
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> copy_tree;
    // Copies one regular file to a new path in the same way.
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> copy_file;
    // Sets exactly these permission bits, without following a link.
    std::function<void(const std::filesystem::path& path, mode_t mode)> set_mode;
};

// The real operations.
const UpdateFileOps& system_update_file_ops();

// Whether something is at `path`: an entry reached through links, or a link (even dangling).
bool _update_path_exists(const std::filesystem::path& path);

// Removes a link or a file (one that vanished meanwhile is no error), or a directory with
// everything beneath it; a missing path is left alone.
void _remove_update_path(const std::filesystem::path& path, const UpdateFileOps& ops = system_update_file_ops());

// Repairs a cut-short swap: a backup without its target becomes the target again, a backup
// beside its target is removed.
void _recover_update_backup(const std::filesystem::path& target, const std::filesystem::path& backup,
                            const UpdateFileOps& ops = system_update_file_ops());

class ActivationJournal;

// Swaps a staging copy in: the target (when there is one) becomes the backup, the staging
// copy the target. When the second move fails the target is put back from the backup. Gives
// whether the target existed. With a journal, records the item as begun first.
bool _activate_update_path(const std::filesystem::path& staged, const std::filesystem::path& target,
                           const std::filesystem::path& backup, const UpdateFileOps& ops = system_update_file_ops(),
                           ActivationJournal* journal = nullptr, size_t item = 0);

// Undoes a completed swap: removes the new target and renames the backup back ("Sauvegarde
// de mise à jour absente : <backup>" when the target had existed and the backup is gone), or
// removes a stray backup.
void _rollback_update_path(const std::filesystem::path& target, const std::filesystem::path& backup,
                           bool had_target, const UpdateFileOps& ops = system_update_file_ops());

// The update lock: an exclusive, non-blocking flock on "<updates>/.apply.lock", created with
// mode 0600 when absent, never through a symbolic link, close-on-exec. None when another
// process holds it; an open that fails raises its IOError.
std::optional<int> _acquire_update_lock(const std::filesystem::path& updates);
void _release_update_lock(int descriptor);

// "<updates>/.apply.journal".
std::filesystem::path activation_journal_path(const std::filesystem::path& updates);

struct UpdateItem {
    std::filesystem::path target;
    std::filesystem::path backup;
};

// The journal of one activation, open while the activation runs.
class ActivationJournal {
public:
    // Writes the items about to be replaced, synced, before any of them moves.
    ActivationJournal(const std::filesystem::path& updates, const std::vector<UpdateItem>& items);
    // Records that `item` begins, and whether its target existed, synced.
    void begin(size_t item, bool had_target);
    // The activation is over (completed, or rolled back in this process): removes the journal.
    void finish();

private:
    std::filesystem::path _path;
    std::filesystem::path _updates;
    std::vector<UpdateItem> _items;
};

// Undoes the activation that the journal in `updates` describes, newest item first, then
// removes the journal; nothing when there is none. The caller holds the update lock. Raises
// the first error, keeping the journal for the next attempt; a journal that cannot be read is
// removed with a RuntimeError.
void _repair_interrupted_activation(const std::filesystem::path& updates,
                                    const UpdateFileOps& ops = system_update_file_ops());

// The same at start-up: when "updates" under `data_root` holds a journal and the update lock
// is free, takes the lock, repairs and releases it. Gives whether a repair ran; an installation
// running in another process (the lock held) is left alone.
bool repair_interrupted_update(const std::filesystem::path& data_root);

}  // namespace parlomo
