// The one mapping through which the desktop window reaches the rest of the system: where
// the settings and the data live, the program's icon, the operations that talk to and
// start the dictation service, the integrated server's access details and the version.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"

namespace parlomo {

struct GuiContext {
    std::filesystem::path settings_path;
    std::filesystem::path data_root;
    // The parent of the program directory when it holds ".git" (a source checkout).
    std::optional<std::filesystem::path> repository_root;
    // May name a file that does not exist; the window decides what to do then.
    std::filesystem::path icon_path;
    std::function<Json(const std::string& command)> send_daemon;
    std::function<void()> start_daemon;
    // Takes the integrated server's port; gives {"url": ..., "token": ...}.
    std::function<Json(int port)> integrated_server_access;
    std::string app_version;
};

// The context of this program, built from its program directory. Only looks at entries of
// the file system: starts nothing, writes nothing. A refused look at an entry raises its
// IOError; a missing one counts as absent.
GuiContext gui_context();

// The same for a program whose own files are in `program_directory` (absolute, links
// resolved).
GuiContext gui_context_for(const std::filesystem::path& program_directory);

}  // namespace parlomo
