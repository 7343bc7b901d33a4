// The system's programs for the PATH of a child that a test runs, without the desktop programs
// whose presence changes what Parlomo does: the recorders, pactl, the typing and clipboard
// tools and systemctl. A child whose PATH is "stand-ins:this directory" finds the shell, the
// core utilities and Python, but of those desktop programs only the stand-ins and the ones
// the test asks for, so it behaves the same whether the machine has them installed or not.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace parlomo::testing {

// What the service, the window, "parlomo doctor" and the scripts look for on PATH.
inline const std::vector<std::string> DESKTOP_PROGRAMS{"pw-cat", "parec",   "arecord", "pactl",    "wtype",
                                                       "wl-copy", "xdotool", "xclip",   "systemctl"};

// Makes `dir` hold a link to each program of /usr/bin and /bin, but of the desktop programs
// only those in `wanted` (when installed), and returns it.
inline std::filesystem::path system_programs(const std::filesystem::path& dir,
                                             const std::vector<std::string>& wanted = {}) {
    namespace fs = std::filesystem;
    auto holds = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    fs::create_directories(dir);
    for (const char* system : {"/usr/bin", "/bin"}) {
        for (const auto& entry : fs::directory_iterator(system)) {
            const std::string name = entry.path().filename().string();
            if (holds(DESKTOP_PROGRAMS, name) && !holds(wanted, name)) continue;
            // /bin is often a link to /usr/bin: a name already linked keeps its first program.
            std::error_code taken;
            fs::create_symlink(entry.path(), dir / name, taken);
        }
    }
    return dir;
}

}  // namespace parlomo::testing
