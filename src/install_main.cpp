// parlomo-install: the build tree's tool behind scripts/install and scripts/uninstall. It
// installs the program of a build for the current user, where an update would install it and
// through the same staged installation (update lock, journal, swaps, rollback), so that a
// failed installation leaves an earlier one whole and a killed one is undone at the next
// start of the program; and it removes exactly what it installed.
//
//   parlomo-install install BUILD_DIR        the client tree, launcher, user unit, desktop entry
//   parlomo-install uninstall                removes them (never settings, history, audio, log)
//   parlomo-install launcher                 prints the launcher's path
//
// Paths are the program's own (core/paths): HOME, XDG_DATA_HOME and the rest as the program
// reads them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "core/descriptor_io.h"
#include "core/errors.h"
#include "core/file_tree.h"
#include "core/paths.h"
#include "core/private_files.h"
#include "update/update_install.h"
#include "update/update_paths.h"

namespace {

using namespace parlomo;
namespace fs = std::filesystem;

// Absolute, since the desktop entry and the launcher's link name them from anywhere.
struct Places {
    fs::path client = fs::absolute(DATA_ROOT / "runtime" / "client");
    fs::path program = client / "parlomo";
    fs::path icon = client / "resources" / "parlomo-logo.png";
    fs::path launcher = fs::absolute(HOME / ".local" / "bin" / "parlomo");
    fs::path unit = fs::absolute(HOME / ".config" / "systemd" / "user" / "parlomo.service");
    fs::path desktop_entry =
        fs::absolute(xdg_path("XDG_DATA_HOME", HOME / ".local" / "share") / "applications" / "parlomo.desktop");
};

// The user unit: the service through the launcher, so that it runs whatever program the
// installation or an update last put in place. It belongs to the graphical session, whose
// display and session type the service types into.
constexpr const char* UNIT_TEXT = R"([Unit]
Description=Parlomo dictation service
PartOf=graphical-session.target
After=graphical-session.target

[Service]
Type=simple
ExecStart=%h/.local/bin/parlomo daemon
Restart=on-failure
RestartSec=2

[Install]
WantedBy=graphical-session.target
)";

bool has_control_character(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// A path as one argument of a desktop entry's Exec key: quoted, with the characters that
// quoting does not protect escaped, then escaped again as a string value; "%" doubled.
std::string exec_argument(const fs::path& path) {
    std::string quoted = "\"";
    for (char c : path.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        if (c == '\\') value += '\\';
        if (c == '%') value += '%';
        value += c;
    }
    return value;
}

// A path as a desktop entry's string value.
std::string string_value(const fs::path& path) {
    std::string value;
    for (char c : path.string()) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

std::string desktop_entry_text(const Places& places) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Parlomo\n"
           "GenericName=Dictation\n"
           "Comment=Dictate into any window\n"
           "Comment[fr]=Dictez dans n'importe quelle fenêtre\n"
           "Exec=" + exec_argument(places.launcher) + " gui\n"
           "Icon=" + string_value(places.icon) + "\n"
           "Terminal=false\n"
           "Categories=Utility;Accessibility;\n"
           "Keywords=dictation;speech;voice;\n";
}

void sync_directory(const fs::path& directory) {
    Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) throw_errno(directory.string());
}

// Replaces `path` with `content` (mode 0644) through a synced temporary file and a rename.
void write_public_file_atomic(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    const fs::path temporary = write_private_temporary(path, content);
    if (::chmod(temporary.c_str(), 0644) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw_errno(path.string(), error);
    }
    sync_directory(path.parent_path());
}

void make_directory(const fs::path& path) {
    if (::mkdir(path.c_str(), 0755) != 0) throw_errno(path.string());
}

void copy_regular(const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) throw_errno(from.string());
    if (!S_ISREG(st.st_mode)) throw IOError("Not a regular file: " + from.string());
    system_update_file_ops().copy_file(from, to);
}

// The regular files of the directory `from` (which must hold `required`) into `to`.
void copy_files(const fs::path& from, const fs::path& to, const std::string& suffix, const std::string& required) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(from.c_str());
    if (!dir) throw_errno(from.string());
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat st {};
        if (name.size() > suffix.size() && name.ends_with(suffix) && ::lstat((from / name).c_str(), &st) == 0 &&
            S_ISREG(st.st_mode)) {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    if (std::find(names.begin(), names.end(), required) == names.end()) {
        throw IOError("No " + required + " in " + from.string() + ": build the program first");
    }
    for (const std::string& name : names) copy_regular(from / name, to / name);
}

// The build laid out as an update package in `package`: the client tree (the program, its
// modules with the program again, the build's resources/), the launcher's copy and the unit.
void assemble_package(const fs::path& build, const fs::path& package) {
    const fs::path client = package / "runtime" / "client";
    make_directory(package / "runtime");
    make_directory(client);
    make_directory(client / "parlomo.dist");
    make_directory(client / "resources");
    copy_regular(build / "parlomo", package / "parlomo");
    copy_regular(build / "parlomo", client / "parlomo");
    copy_regular(build / "parlomo", client / "parlomo.dist" / "parlomo");
    copy_files(build / "parlomo.dist", client / "parlomo.dist", ".so", "parlomo-service.so");
    copy_files(build / "resources", client / "resources", "", "parlomo-logo.png");
    Descriptor unit(::open((package / "parlomo.service").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (unit.get() < 0) throw_errno((package / "parlomo.service").string());
    write_all(unit.get(), UNIT_TEXT, (package / "parlomo.service").string());
    unit.close_checked(package / "parlomo.service");
}

int install(const fs::path& build) {
    const Places places;
    for (const fs::path& path : {places.launcher, places.icon, places.desktop_entry}) {
        if (has_control_character(path.string())) throw ValueError("Unusable path: " + path.string());
    }
    std::string scratch = (fs::temp_directory_path() / "parlomo-install-XXXXXX").string();
    if (!::mkdtemp(scratch.data())) throw_errno(scratch);
    try {
        const fs::path package = fs::path(scratch) / "Parlomo-Linux";
        make_directory(package);
        assemble_package(fs::absolute(build), package);
        UpdateEnvironment environment;
        if (!install_package(package, places.launcher, environment)) {
            throw RuntimeError("An update or another installation is running: try again once it is over");
        }
        write_public_file_atomic(places.desktop_entry, desktop_entry_text(places));
    } catch (...) {
        remove_tree(scratch);
        throw;
    }
    remove_tree(scratch);
    std::cout << "Installed Parlomo " << VERSION << ":\n"
              << "  program        " << places.client.string() << "\n"
              << "  launcher       " << places.launcher.string() << " -> " << places.program.string() << "\n"
              << "  user unit      " << places.unit.string() << "\n"
              << "  desktop entry  " << places.desktop_entry.string() << "\n";
    return 0;
}

bool is_link_to(const fs::path& path, const fs::path& target) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec)) && fs::read_symlink(path, ec) == fs::absolute(target);
}

bool is_plain_file(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

fs::path beside(const fs::path& path, const char* suffix) { return path.parent_path() / (path.filename().string() + suffix); }

// Removes what the installation placed, with the staging copies and backups that an
// interrupted installation or update left of them, under the update lock. The profile's data,
// the notice archive and any other runtime stay. An activation journal stays too: once its
// items are gone, a later installation's repair finds nothing of them to put back.
int uninstall() {
    const Places places;
    const fs::path updates = DATA_ROOT / "updates";
    std::optional<int> lock;
    if (_update_path_exists(updates)) {
        lock = _acquire_update_lock(updates);
        if (!lock) throw RuntimeError("An update or an installation is running: try again once it is over");
    }
    std::vector<std::string> removed;
    std::vector<std::string> kept;
    auto remove = [&](const fs::path& path) {
        if (!_update_path_exists(path)) return;
        _remove_update_path(path);
        removed.push_back(path.string());
    };
    for (const char* suffix : {"", ".update", ".update-backup"}) remove(beside(places.client, suffix));
    // The launcher only when it is the link the installation made; a program of the user's
    // own at that place stays.
    for (const char* suffix : {"", ".update", ".update-backup"}) {
        const fs::path path = beside(places.launcher, suffix);
        if (is_link_to(path, places.program)) {
            remove(path);
        } else if (_update_path_exists(path)) {
            kept.push_back(path.string());
        }
    }
    std::vector<fs::path> files;
    for (const char* suffix : {"", ".update", ".update-backup"}) files.push_back(beside(places.unit, suffix));
    files.push_back(places.desktop_entry);
    for (const fs::path& path : files) {
        if (is_plain_file(path)) {
            remove(path);
        } else if (_update_path_exists(path)) {
            kept.push_back(path.string());
        }
    }
    // The runtime directory goes too when nothing else (an integrated server, an engine
    // runtime) is in it.
    ::rmdir((DATA_ROOT / "runtime").c_str());
    if (lock) _release_update_lock(*lock);
    if (removed.empty()) std::cout << "Parlomo was not installed here: nothing to remove.\n";
    for (const std::string& path : removed) std::cout << "  removed  " << path << "\n";
    for (const std::string& path : kept) std::cout << "  left alone (not placed by scripts/install)  " << path << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 2 && args[0] == "install") return install(args[1]);
        if (args.size() == 1 && args[0] == "uninstall") return uninstall();
        if (args.size() == 1 && args[0] == "launcher") {
            std::cout << Places().launcher.string() << "\n";
            return 0;
        }
        std::cerr << "usage: parlomo-install install BUILD_DIR | uninstall | launcher\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "parlomo-install: " << error_text(error) << "\n";
        return 1;
    }
}
