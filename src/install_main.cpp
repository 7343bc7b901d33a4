// parlomo-install: the build tree's tool behind scripts/install and scripts/uninstall. It
// installs the program of a build for the current user, where an update would install it and
// through the same staged installation (update lock, journal, swaps, rollback), so that a
// failed installation leaves an earlier one whole and a killed one is undone at the next
// start of the program; and it removes exactly what it installed.
//
//   parlomo-install install BUILD_DIR        the client tree, launcher, user unit, desktop entry
//   parlomo-install uninstall                removes them (never settings, history, audio, log)
//   parlomo-install launcher                 prints the launcher's path
//   parlomo-install owns launcher|unit       status 0 when that file is the installation's own
//   parlomo-install answers                  status 0 when a service answers on the control socket
//
// Paths are the program's own (core/paths): HOME, XDG_DATA_HOME and the rest as the program
// reads them. The files of a build are those its "parlomo.files" lists.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/client.h"
#include "cli/modules.h"
#include "core/descriptor_io.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/module_file.h"
#include "core/paths.h"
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
    fs::path desktop_entry = fs::absolute(installed_desktop_entry(DATA_ROOT));
};

// The first line of the unit and of the desktop entry: how an uninstallation knows them from
// files of the user's own at the same places.
constexpr const char* MARK = "# Placed by Parlomo's scripts/install; scripts/uninstall removes it.\n";

// The user unit: the service through the launcher, so that it runs whatever program the
// installation or an update last put in place. It belongs to the graphical session, whose
// display and session type the service types into.
constexpr const char* UNIT_BODY = R"([Unit]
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

std::string desktop_entry_body(const Places& places) {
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

bool is_link_to(const fs::path& path, const fs::path& target) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec)) && fs::read_symlink(path, ec) == fs::absolute(target);
}

bool is_plain_file(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the file at `path` is one that an installation wrote: a plain file that begins with
// the mark, or that holds exactly `unmarked`, the text that installations wrote before they
// marked their files.
bool is_installation_file(const fs::path& path, const std::string& unmarked) {
    if (!is_plain_file(path)) return false;
    std::string text;
    try {
        text = read_regular_file(path, 1 << 16);
    } catch (const IOError&) {
        return false;
    }
    return text.starts_with(MARK) || text == unmarked;
}

bool is_own_unit(const fs::path& path) { return is_installation_file(path, UNIT_BODY); }

bool is_own_desktop_entry(const fs::path& path, const Places& places) {
    return is_installation_file(path, desktop_entry_body(places));
}

// A program's interpreter as a person can read it: quoted, its control characters escaped
// ("/bin/sh\r"), when it holds any.
std::string interpreter_name(const fs::path& interpreter) {
    return has_control_character(interpreter.string()) ? json_quote(interpreter.string()) : interpreter.string();
}

// Why the system could not start the program at `path`, a file it would otherwise run: it is
// not executable (as a link leaves its output until it is done), its "#!" line names no
// interpreter, or the interpreter it names (a script's, or an ELF program's dynamic loader) is
// not a program there to run it. Nothing when it could start it.
std::optional<std::string> start_fault(const fs::path& path) {
    if (::access(path.c_str(), X_OK) != 0) {
        const int error = errno;
        struct stat st {};
        if (error == EACCES && ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0111) == 0) {
            return "cannot be started (it is not executable)";
        }
        return std::string("cannot be started (") + std::strerror(error) + ")";
    }
    const std::optional<fs::path> interpreter = program_interpreter(path);
    if (!interpreter) return std::nullopt;
    if (interpreter->empty()) return "cannot be started (its #! line names no interpreter)";
    const std::string name = interpreter_name(*interpreter);
    // The system runs only a regular file: a directory passes the access check below.
    struct stat st {};
    if (::stat(interpreter->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return "cannot be started (its interpreter " + name + " is not a program)";
    }
    if (::access(interpreter->c_str(), X_OK) == 0) return std::nullopt;
    const int error = errno;
    if (error == ENOENT) {
        // A "#!" line that ends in a carriage return: its script was saved with Windows line ends.
        const bool windows = interpreter->string().ends_with('\r');
        return "cannot be started (its interpreter " + name + " is missing" +
               (windows ? ": the script has Windows line ends" : "") + ")";
    }
    return "cannot be started (its interpreter " + name + " cannot be run: " + std::strerror(error) + ")";
}

// What keeps the installed program from loading the module at `path` (or, with `program`, the
// system from running the program there), as the program and its loader judge a module; nothing
// when it would load it.
std::optional<std::string> file_damage(const fs::path& path, bool program) {
    try {
        switch (program ? program_file_fault(path) : installable_module_fault(path)) {
            case ModuleFileFault::None: return program ? start_fault(path) : std::nullopt;
            case ModuleFileFault::NotRegularFile: return "is not a regular file";
            case ModuleFileFault::CutShort: return "is cut short";
            case ModuleFileFault::NotAProgram: return "is not a program of this system";
            case ModuleFileFault::NotAModule: return "is not a module of this system";
        }
    } catch (const IOError& error) {
        return "cannot be read (" + error_text(error) + ")";
    }
    return std::nullopt;
}

// The refusal of the build at `build`, for the reason given, before anything moved.
RuntimeError build_refused(const fs::path& build, const std::string& reason, const std::string& remedy) {
    return RuntimeError("The build " + build.string() + " cannot be installed: " + reason +
                        ". Nothing was installed: " + remedy);
}

// Refuses a build whose program the system could not run, or whose modules the installed
// program would refuse to load: a build cut short by a full disk, an interrupted copy or a
// build of the same directory running meanwhile would otherwise replace a working
// installation with one whose service cannot start. What is judged is the copy in `client`
// that will be installed, not the build's file, which may change after it was copied; the
// build's own file is named. A damaged file newer than its sources looks built to the build
// tool: it must be removed for the build to make it again.
void refuse_damaged_copies(const fs::path& build, const fs::path& client, const std::vector<fs::path>& files) {
    // A file system mounted noexec runs no program, whatever the build: building again would
    // not help; the data directory must move, or its file system be remounted.
    struct statvfs mount {};
    if (::statvfs(client.c_str(), &mount) == 0 && (mount.f_flag & ST_NOEXEC) != 0) {
        throw RuntimeError("Parlomo cannot be installed: its data directory " + fs::absolute(DATA_ROOT).string() +
                           " is on a file system that does not let programs run (mounted noexec). Nothing was "
                           "installed: set XDG_DATA_HOME to a directory on a file system that lets programs run, or "
                           "remount this one without noexec, then run scripts/install again");
    }
    std::string damaged;
    for (const fs::path& file : files) {
        const bool program = file == "parlomo";
        if (!program && (file.parent_path() != cli::MODULE_DIRECTORY || file.extension() != ".so")) continue;
        if (const auto damage = file_damage(client / file, program)) {
            damaged += (damaged.empty() ? "" : "; ") + file.string() + " " + *damage;
        }
    }
    if (damaged.empty()) return;
    throw build_refused(build, damaged,
                        "remove the damaged files and build again, once no other build of it runs (cmake --build " +
                            build.string() + ")");
}

// What stands at `path` where a file should be (a directory, a link, …); none for a regular
// file, or when nothing is there or it cannot be looked at.
std::optional<std::string> other_than_a_file(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return "a device";
}

// The files of the program that the build at `build` lists in its "parlomo.files", relative
// to the build tree ("parlomo" among them); each must be a regular file there. A build that
// lacks any, or has something else in a file's place, is refused, naming them, before
// anything moves.
std::vector<fs::path> program_files(const fs::path& build) {
    const fs::path list = build / "parlomo.files";
    std::string text;
    try {
        text = read_regular_file(list, 1 << 16);
    } catch (const IOError& error) {
        throw RuntimeError(list.string() + " cannot be read (" + error_text(error) +
                           "): that is not a complete build of this version; build it first");
    }
    std::vector<fs::path> files;
    std::vector<std::string> missing;
    std::string others;  // what stands where a file should be
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        const fs::path file = fs::path(line).lexically_normal();
        if (has_control_character(line) || file.is_absolute() || file.empty() || *file.begin() == ".." ||
            file.filename().empty()) {
            throw RuntimeError(list.string() + " names an unusable path: " + fs::path(line).filename().string());
        }
        if (const std::optional<std::string> other = other_than_a_file(build / file)) {
            others += (others.empty() ? "" : "; ") + file.string() + " is " + *other + ", not a file";
        } else if (!is_plain_file(build / file)) {
            missing.push_back(file.string());
        }
        files.push_back(file);
    }
    if (!others.empty()) {
        throw build_refused(build, others,
                            "remove what is there and build again (cmake --build " + build.string() + ")");
    }
    if (std::find(files.begin(), files.end(), fs::path("parlomo")) == files.end()) missing.insert(missing.begin(), "parlomo");
    if (!missing.empty()) {
        std::string names;
        for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
        throw RuntimeError("The build " + build.string() + " lacks " + names +
                           ": build it completely first (cmake --build " + build.string() + ")");
    }
    return files;
}

// Makes the missing directories of `path` below `root`, each with mode 0755.
void make_directories_below(const fs::path& root, const fs::path& path) {
    fs::path directory = root;
    for (const fs::path& part : path) {
        directory /= part;
        if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) throw_errno(directory.string());
    }
}

void copy_regular(const fs::path& from, const fs::path& to) {
    if (!is_plain_file(from)) throw IOError("Not a regular file: " + from.string());
    system_update_file_ops().copy_file(from, to);
}

// The build laid out as an update package in `package`: the client tree (the program, with
// its copy in parlomo.dist/, and every file the build lists), the launcher's copy and the unit.
// Each file of the build is read once: the program's other places are copies of its copy, so
// that a build that changes meanwhile cannot put two programs in one installation.
void assemble_package(const fs::path& build, const std::vector<fs::path>& files, const fs::path& package) {
    const fs::path client = package / "runtime" / "client";
    make_directories_below(package.parent_path(), package.filename() / "runtime" / "client" / "parlomo.dist");
    copy_regular(build / "parlomo", client / "parlomo");
    for (const fs::path& file : files) {
        if (file == "parlomo") continue;
        if (file.has_parent_path()) make_directories_below(client, file.parent_path());
        copy_regular(build / file, client / file);
    }
    refuse_damaged_copies(build, client, files);
    copy_regular(client / "parlomo", client / "parlomo.dist" / "parlomo");
    copy_regular(client / "parlomo", package / "parlomo");
    const fs::path unit_path = package / "parlomo.service";
    Descriptor unit(::open(unit_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (unit.get() < 0) throw_errno(unit_path.string());
    write_all(unit.get(), std::string(MARK) + UNIT_BODY, unit_path.string());
    unit.close_checked(unit_path);
}

int install(const fs::path& build_argument) {
    const Places places;
    for (const fs::path& path : {places.launcher, places.icon, places.desktop_entry}) {
        if (has_control_character(path.string())) throw ValueError("Unusable path: " + path.string());
    }
    // A launcher, a unit or a desktop entry of the user's own (a program, a script, a link to
    // elsewhere, a unit of another service) is never replaced: the installation stops before
    // anything moves.
    const std::pair<fs::path, bool> places_taken[] = {
        {places.launcher, is_link_to(places.launcher, places.program)},
        {places.unit, is_own_unit(places.unit)},
        {places.desktop_entry, is_own_desktop_entry(places.desktop_entry, places)},
    };
    for (const auto& [path, own] : places_taken) {
        if (!own && _update_path_exists(path)) {
            throw RuntimeError(path.string() + " is not Parlomo's but a file of your own; nothing was installed. " +
                               "Move it away (or remove it), then run scripts/install again.");
        }
    }
    const fs::path build = fs::absolute(build_argument);
    const std::vector<fs::path> files = program_files(build);
    UpdateEnvironment environment;
    const std::vector<PlacedFile> placed{{places.desktop_entry, MARK + desktop_entry_body(places), 0644}};
    bool installed = false;
    try {
        installed = install_package([&](const fs::path& package) { assemble_package(build, files, package); },
                                    places.launcher, placed, environment);
    } catch (const ProgramVersionError&) {
        const std::string version(VERSION);
        throw build_refused(build,
                            "parlomo does not run as Parlomo " + version + " (\"parlomo --version\" must print " +
                                version + ")",
                            "build this version completely (cmake --build " + build.string() + ")");
    }
    if (!installed) throw RuntimeError("An update or another installation is running: try again once it is over");
    std::cout << "Installed Parlomo " << VERSION << ":\n"
              << "  program        " << places.client.string() << "\n"
              << "  launcher       " << places.launcher.string() << " -> " << places.program.string() << "\n"
              << "  user unit      " << places.unit.string() << "\n"
              << "  desktop entry  " << places.desktop_entry.string() << "\n";
    return 0;
}

// Removes what the installation placed, with the staging copies and backups that an
// interrupted installation or update left of them, under the update lock. The profile's data,
// the notice archive and any other runtime stay, and so does every file at these places that
// the installation did not write. An activation journal stays too: once its items are gone, a
// later installation's repair finds nothing of them to put back.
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
    auto remove_own = [&](const fs::path& path, bool own) {
        if (own) {
            remove(path);
        } else if (_update_path_exists(path)) {
            kept.push_back(path.string());
        }
    };
    for (const char* suffix : {"", ".update", ".update-backup"}) remove(beside(places.client, suffix));
    for (const char* suffix : {"", ".update", ".update-backup"}) {
        const fs::path path = beside(places.launcher, suffix);
        remove_own(path, is_link_to(path, places.program));
        remove_own(beside(places.unit, suffix), is_own_unit(beside(places.unit, suffix)));
    }
    for (const char* suffix : {"", ".update", ".update-backup"}) {
        const fs::path path = beside(places.desktop_entry, suffix);
        remove_own(path, is_own_desktop_entry(path, places));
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

// Whether the launcher or the unit at its place is the installation's own.
int owns(const std::string& what) {
    const Places places;
    if (what == "launcher") return is_link_to(places.launcher, places.program) ? 0 : 1;
    if (what == "unit") return is_own_unit(places.unit) ? 0 : 1;
    std::cerr << "usage: parlomo-install owns launcher|unit\n";
    return 2;
}

// Whether a service answers "status". The scripts look before and after they stop or start
// one, where no service is no failure: unlike "parlomo status", nothing goes to the log.
int answers() {
    try {
        cli::send_daemon("status");
        return 0;
    } catch (const std::exception&) {
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 2 && args[0] == "install") return install(args[1]);
        if (args.size() == 1 && args[0] == "uninstall") return uninstall();
        if (args.size() == 2 && args[0] == "owns") return owns(args[1]);
        if (args.size() == 1 && args[0] == "answers") return answers();
        if (args.size() == 1 && args[0] == "launcher") {
            std::cout << Places().launcher.string() << "\n";
            return 0;
        }
        std::cerr << "usage: parlomo-install install BUILD_DIR | uninstall | launcher | owns launcher|unit | answers\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "parlomo-install: " << error_text(error) << "\n";
        return 1;
    }
}
