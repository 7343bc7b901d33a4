/*
 * Refuses, by raising, a runtime directory that is missing, not a real directory, owned by another
 * user or open beyond mode 0700.
 */
#include "core/runtime_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/errors.h"
#include "core/paths.h"

namespace parlomo {

void require_private_runtime_root(const std::filesystem::path& runtime_root) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link fails S_ISDIR below even when it points at
    // a good directory.
    if (::lstat(runtime_root.c_str(), &st) != 0) {
        if (errno == ENOENT) throw RuntimeError(SERVICE_NOT_STARTED);
        throw_errno(runtime_root.string());
    }
    // 07777 keeps the special bits, so 01700 is refused like 0750.
    bool accepted = S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 07777) == 0700;
    if (!accepted) {
        throw RuntimeError("Le répertoire de la socket Parlomo (" + runtime_root.string() +
                           ") n'appartient pas à cet utilisateur ou reste ouvert aux autres comptes. "
                           "Définissez XDG_RUNTIME_DIR puis relancez.");
    }
}

void require_private_runtime_root() { require_private_runtime_root(RUNTIME_ROOT); }

}  // namespace parlomo
