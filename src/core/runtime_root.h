// The runtime directory that holds the control socket must belong to the user and be
// closed to everybody else: the client refuses to talk through, and the service to bind
// in, a directory another account could place a socket in.
#pragma once

#include <filesystem>

namespace parlomo {

inline constexpr const char* SERVICE_NOT_STARTED =
    "Le service Parlomo Linux n'est pas démarré. Lancez `systemctl --user start parlomo`.";

// Accepts `runtime_root` when it is a directory (not a symbolic link) owned by the real user
// with mode exactly 0700. A missing directory raises RuntimeError(SERVICE_NOT_STARTED);
// any other failure to read its status is raised as the IOError it is; an unacceptable
// directory raises the RuntimeError that asks to set XDG_RUNTIME_DIR. Changes nothing.
void require_private_runtime_root(const std::filesystem::path& runtime_root);
// The same for RUNTIME_ROOT.
void require_private_runtime_root();

}  // namespace parlomo
