#include "cli/desktop_context.h"

#include <sys/stat.h>

#include <cerrno>

#include "cli/client.h"
#include "core/errors.h"
#include "core/paths.h"
#include "server/server_access.h"

namespace parlomo {
namespace {

namespace fs = std::filesystem;

// The status of the entry that `path` leads to (links followed); nullopt when there is none,
// a dangling or looping link and a path through a non-directory included.
std::optional<struct stat> status_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return st;
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
    throw_errno("stat " + path.string());
}

}  // namespace

GuiContext gui_context_for(const fs::path& program_directory) {
    const fs::path parent = program_directory.parent_path();

    std::optional<fs::path> repository_root;
    if (status_of(parent / ".git")) repository_root = parent;

    const fs::path candidates[] = {
        program_directory / "resources" / "parlomo-logo.png",
        parent / "site" / "public" / "brand" / "parlomo-logo.png",
    };
    fs::path icon_path = candidates[0];
    for (const auto& candidate : candidates) {
        auto st = status_of(candidate);
        if (st && S_ISREG(st->st_mode)) {
            icon_path = candidate;
            break;
        }
    }

    GuiContext context;
    context.settings_path = SETTINGS_FILE;
    context.data_root = DATA_ROOT;
    context.repository_root = repository_root;
    context.icon_path = icon_path;
    context.send_daemon = [](const std::string& command) { return cli::send_daemon(command); };
    context.start_daemon = [] { cli::start_daemon(); };
    context.integrated_server_access = [](int port) { return parlomo::integrated_server_access(port); };
    context.app_version = std::string(VERSION);
    return context;
}

GuiContext gui_context() { return gui_context_for(program_directory()); }

}  // namespace parlomo
