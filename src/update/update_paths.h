// The file operations of an update installation: the update lock, the moves of staging
// copies and backups with their repair, and the activation journal that lets a later start
// undo an activation that a crash or a kill cut short.
//
// Every installed item (the client tree, the server tree, the launcher, the user unit, and the
// desktop entry of an installation from a build) is replaced within its own directory: the
// staging copy "<name>.update" and the target trade places in one exchange, so the target's
// path always holds a whole item, and the old item, now under the staging name, becomes
// "<name>.update-backup". Where the file system refuses
// the exchange, the target is renamed to the backup and the staging copy to the target, and
// a cut between those two renames leaves no item at the path until the repair. Each move is
// followed by an fsync of the directory. Before the first move, the installation writes the
// activation journal ("updates/.apply.journal"): the items it is about to replace, then one
// synced line as each item begins, with the identity (device and inode) of its staging copy,
// which tells the repair whether the target already is the new item. While the journal
// exists an activation is incomplete, and the repair puts every item it names back; it acts
// only on the items that an installation replaces, under their own staging and backup names.
//
// Nothing here uses more than the C library and the core's log, so the light executable can
// repair an interrupted installation before it looks for its modules.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/paths.h"

namespace parlomo {

// The operations through which an installation changes the installed program, so tests can
// make any of them fail (or the process die) at a chosen step.
struct UpdateFileOps {
    // Renames within one directory (replacing a file at `to`), then syncs the directory.
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
    // Exchanges two existing entries of one directory in one step, then syncs the directory.
    // False, with nothing changed, when the file system cannot exchange; other failures raise.
    std::function<bool(const std::filesystem::path& first, const std::filesystem::path& second)> exchange;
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

// Swaps a staging copy in: the staging copy becomes the target and the target (when there is
// one) the backup, through an exchange where the file system allows it. When the activation
// fails after the target has moved, the target is put back. Gives whether the target existed.
// With a journal, records the item as begun first.
bool _activate_update_path(const std::filesystem::path& staged, const std::filesystem::path& target,
                           const std::filesystem::path& backup, const UpdateFileOps& ops = system_update_file_ops(),
                           ActivationJournal* journal = nullptr, size_t item = 0);

// Undoes a completed swap: the backup takes the target's place again (in one exchange where
// the file system allows it) and the new item is removed ("Sauvegarde de mise à jour absente
// : <backup>" when the target had existed and the backup is gone), or the new target and a
// stray backup are removed.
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

// Where an entry lives: its directory with links resolved, and its own name, so that two
// spellings of one place compare equal without following a link at the entry itself.
std::filesystem::path update_item_place(const std::filesystem::path& path);

// `target`'s name followed by `suffix`, in its directory: where its staging copy (".update")
// or its backup (".update-backup") lives.
std::filesystem::path beside(const std::filesystem::path& target, const char* suffix);

// Whether the copy of the program started as `installed_binary` may update itself: only the
// launcher HOME/.local/bin/parlomo and the client tree's DATA_ROOT/runtime/client/parlomo
// may (relative spellings taken from the current directory), and neither when PARLOMO_DISABLE_AUTO_UPDATE is
// "1". Reads no file and no network, so a road can ask it before it loads what an update
// check needs.
bool may_update_itself(const std::filesystem::path& installed_binary, const std::filesystem::path& home,
                       const std::filesystem::path& data_root, const EnvLookup& env);

// The items an installation may replace for the profile `data_root` of the user `home`: the
// client and server trees, the launcher (HOME/.local/bin/parlomo, and the file that its links
// lead to), the user unit and the desktop entry (`installed_desktop_entry`), each with its
// backup. The repair acts on these alone.
std::vector<UpdateItem> replaceable_update_items(const std::filesystem::path& data_root,
                                                 const std::filesystem::path& home);

// Removes what killed installations left in `updates`: "sorell-update-*" directories (an
// unpacked update, a build's package) and the downloaded archive, each added to `removed`
// when given. The caller holds the update lock. Gives the first failure's text, having tried
// every entry; empty when all went.
std::string _remove_update_leftovers(const std::filesystem::path& updates,
                                     std::vector<std::filesystem::path>* removed = nullptr);

// The desktop entry that an installation from a build places for the profile `data_root`:
// "applications/parlomo.desktop" in the user's data directory, the one that holds `data_root`.
std::filesystem::path installed_desktop_entry(const std::filesystem::path& data_root);

// Removes what killed installations left beside the items of `replaceable_update_items`, as
// the next installation would: a staging copy ("<name>.update")
// goes, a backup beside its item goes, and a backup without its item takes its place again.
// The caller holds the update lock, and no activation is incomplete. Each path removed is
// added to `removed`, each item put back to `restored`. Gives the first failure's text,
// having tried every name; empty when all went.
std::string _remove_installation_leftovers(const std::filesystem::path& data_root, const std::filesystem::path& home,
                                           std::vector<std::filesystem::path>& removed,
                                           std::vector<std::filesystem::path>& restored);

// The journal of one activation, open while the activation runs.
class ActivationJournal {
public:
    // Writes the items about to be replaced, synced, before any of them moves.
    ActivationJournal(const std::filesystem::path& updates, const std::vector<UpdateItem>& items);
    // Records that `item` begins, whether its target existed and the identity of its staging
    // copy `staged`, synced.
    void begin(size_t item, bool had_target, const std::filesystem::path& staged);
    // The activation is over (completed, or rolled back in this process): removes the journal.
    void finish();

private:
    std::filesystem::path _path;
    std::filesystem::path _updates;
    std::vector<UpdateItem> _items;
};

// What a repair did: whether a journal was found, the targets it put back, the new items it
// took away where there had been none (the trees, launcher and files of a first installation),
// and every other path it deleted: the new items left under a staging or backup name, and the
// leftovers of killed installations.
struct UpdateRepair {
    bool ran = false;
    std::vector<std::filesystem::path> restored;
    std::vector<std::filesystem::path> undone;
    std::vector<std::filesystem::path> removed;
    // Why the journal was refused, when it named anything else; it is then left in place.
    std::string refused;
};

// Undoes the activation that the journal in `updates` describes, newest item first, then
// removes the journal; nothing when there is none. The caller holds the update lock. Raises
// the first error, keeping the journal for the next attempt. A journal that cannot be read
// is removed with a RuntimeError. One that names anything but the `allowed` items under
// their own backup names is refused: left in place, nothing moved, the reason given.
UpdateRepair _repair_interrupted_activation(const std::filesystem::path& updates, const std::vector<UpdateItem>& allowed,
                                            const UpdateFileOps& ops = system_update_file_ops());

// The same at start-up: when "updates" under `data_root` holds a journal, or a killed
// installation left anything under the installation's names, and the update lock is free:
// takes the lock, repairs, removes the leftovers of killed installations (a failure there is
// only logged) and releases the lock. An installation running in another process (the lock
// held) is left alone. Looks at a few names only when there is nothing to do.
UpdateRepair repair_interrupted_update(const std::filesystem::path& data_root, const std::filesystem::path& home);

// The log lines that say what `repair` did: what it restored as restored, what it took away
// as removed; none when no journal was found and nothing was removed. A refused journal is
// the caller's to say.
std::vector<std::string> update_repair_log_lines(const UpdateRepair& repair);

}  // namespace parlomo
