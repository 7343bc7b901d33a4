// What the desktop window needs from the rest of the program: where the settings and the data
// live, the program's icon, the operations that talk to and start the dictation service, the
// integrated server's access details and the version. The window declares it and reads it
// only; the command line builds it (cli/desktop_context.h), so the window never depends on
// the command line. Free of Qt.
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

}  // namespace parlomo
