/*
 * Builds the GuiContext that the desktop window receives, starting from the directory that holds
 * the program's own files. The parent of that directory counts as a repository root when it holds
 * a ".git" entry. The icon is the first of two candidate files that turns out to be a regular
 * file. The settings, data root and version come from constants, and the service calls are wrapped
 * as callables.
 */
#include "cli/desktop_context.h"

#include <sys/stat.h>

#include <cerrno>

#include "cli/client.h"
#include "core/errors.h"
#include "core/file_status.h"
#include "core/paths.h"
#include "server/server_access.h"

namespace parlomo {

namespace fs = std::filesystem;

GuiContext gui_context_for(const fs::path& program_directory) {
    // The program directory "/src/build" gives the parent "/src", which is where both ".git" and
    // the site tree are looked for.
    const fs::path parent = program_directory.parent_path();

    std::optional<fs::path> repository_root;
    // Only the entry's presence is tested, not its type, so a ".git" file counts as much as a
    // ".git" directory.
    if (file_status(parent / ".git", true)) repository_root = parent;

    const fs::path candidates[] = {
        program_directory / "resources" / "parlomo-logo.png",
        parent / "site" / "public" / "brand" / "parlomo-logo.png",
    };
    // If neither candidate is a regular file, the first one is kept anyway, so icon_path is never
    // left empty.
    fs::path icon_path = candidates[0];
    for (const auto& candidate : candidates) {
        auto st = file_status(candidate, true);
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
