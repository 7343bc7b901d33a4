/*
 * Works out where each file of the user's profile lives and how the program finds the command that
 * runs it again. Every environment read goes through an EnvLookup, so the same computations run on
 * the real environment or on a fixed map. The home comes from HOME, then the password database,
 * then "/". compute_profile_paths builds every root from the XDG variables and a default under the
 * home. profile_paths computes this once per process, and the global path references below are
 * bound to that one result.
 */
#include "core/paths.h"

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "core/process.h"
#include "core/unicode.h"

namespace fs = std::filesystem;

namespace parlomo {
namespace {

// An unset variable and one set to empty text are treated alike, so "HOME=" falls through to the
// password database.
std::optional<std::string> non_empty(const EnvLookup& env, const std::string& name) {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::optional<fs::path> passwd_home_by_uid(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system sets no bound; 16384 bytes is then the first guess, and
    // each ERANGE doubles the buffer until the entry fits.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE) buffer.resize(buffer.size() * 2);
    // A uid with no entry, or a lookup failing with anything but ERANGE, leaves found null and
    // gives no home.
    if (found && found->pw_dir) return fs::path(found->pw_dir);
    return std::nullopt;
}

std::optional<fs::path> passwd_home_by_name(const std::string& name) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    while (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (found && found->pw_dir) return fs::path(found->pw_dir);
    return std::nullopt;
}

// A dangling link counts as absent here, since stat follows it; profile_root depends on that.
bool exists_following_links(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_directory_following_links(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

fs::path running_image() {
    std::error_code ec;
    fs::path image = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::path();
    // An image replaced on disk while running (an installed update) reads "<path> (deleted)".
    std::string text = image.string();
    const std::string deleted = " (deleted)";
    // The size test keeps a path that is nothing but " (deleted)" as it is.
    if (text.size() > deleted.size() && text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0) {
        text.resize(text.size() - deleted.size());
    }
    return fs::path(text);
}

}  // namespace

EnvLookup process_environment() {
    return [](const std::string& name) -> std::optional<std::string> {
        // Read at each call rather than when the lookup is made, so later changes to the
        // environment are seen.
        const char* value = std::getenv(name.c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
}

EnvLookup fixed_environment(std::map<std::string, std::string> values) {
    // The map is moved into the lambda, which owns it for as long as the lookup lives.
    return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

fs::path home_directory(const EnvLookup& env, uid_t uid) {
    // The uid is consulted only when HOME is unset or empty.
    if (auto home = non_empty(env, "HOME")) return fs::path(*home);
    if (auto home = passwd_home_by_uid(uid)) return *home;
    return fs::path("/");
}

fs::path expand_user(const fs::path& path, const fs::path& home) {
    const std::string& text = path.native();
    // Only a leading "~" expands: "~" and "~/x" use `home`, "~name/x" uses that user's home, and
    // an unknown name leaves the path untouched.
    if (text.empty() || text[0] != '~') return path;
    size_t slash = text.find('/');
    std::string name = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string rest = slash == std::string::npos ? std::string() : text.substr(slash);
    fs::path base;
    if (name.empty()) {
        base = home;
    } else if (auto other = passwd_home_by_name(name)) {
        base = *other;
    } else {
        return path;
    }
    std::string joined = base.native();
    while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
    if (joined == "/" && !rest.empty()) joined.clear();
    return fs::path(joined + rest);
}

fs::path expand_user(const fs::path& path) {
    // Ordinary paths return before any environment or password lookup is made.
    if (path.native().empty() || path.native()[0] != '~') return path;
    return expand_user(path, home_directory(process_environment(), ::getuid()));
}

fs::path xdg_path(const EnvLookup& env, const fs::path& home, const std::string& variable, const fs::path& fallback) {
    auto value = non_empty(env, variable);
    if (!value) return fallback;
    // The value may start with "~" and is expanded; it is not checked to be absolute.
    return expand_user(fs::path(*value), home);
}

fs::path xdg_path(const std::string& variable, const fs::path& fallback) {
    auto env = process_environment();
    return xdg_path(env, home_directory(env, ::getuid()), variable, fallback);
}

fs::path profile_root(const EnvLookup& env, const fs::path& home, const std::string& variable,
                      const fs::path& fallback) {
    fs::path base = xdg_path(env, home, variable, fallback);
    fs::path current = base / "parlomo";
    fs::path previous = base / "sorell";
    // An existing "parlomo" entry of any kind wins; "sorell" is chosen only when "parlomo" is
    // absent and it is a directory.
    if (exists_following_links(current)) return current;
    if (is_directory_following_links(previous)) return previous;
    return current;
}

fs::path profile_root(const std::string& variable, const fs::path& fallback) {
    auto env = process_environment();
    return profile_root(env, home_directory(env, ::getuid()), variable, fallback);
}

ProfilePaths compute_profile_paths(const EnvLookup& env, uid_t uid) {
    ProfilePaths p;
    p.home = home_directory(env, uid);
    p.config_root = profile_root(env, p.home, "XDG_CONFIG_HOME", p.home / ".config");
    p.data_root = profile_root(env, p.home, "XDG_DATA_HOME", p.home / ".local/share");
    p.state_root = profile_root(env, p.home, "XDG_STATE_HOME", p.home / ".local/state");
    // With no XDG_RUNTIME_DIR, uid 1000 gives /tmp/parlomo-1000; unlike the other roots, no
    // "parlomo" folder is added, so the socket sits directly in this directory.
    p.runtime_root = xdg_path(env, p.home, "XDG_RUNTIME_DIR", fs::path("/tmp") / ("parlomo-" + std::to_string(uid)));
    p.socket_path = p.runtime_root / "parlomo.sock";
    p.settings_file = p.config_root / "settings.json";
    p.history_file = p.data_root / "history.sqlite3";
    p.premium_vocabulary_file = p.data_root / "premium-vocabulary.txt";
    p.log_file = p.state_root / "parlomo.log";
    return p;
}

const ProfilePaths& profile_paths() {
    // A function-local static: computed on first use, once, even when several threads ask at the
    // same time.
    static const ProfilePaths paths = compute_profile_paths(process_environment(), ::getuid());
    return paths;
}

// Fixed during static initialisation, that is when the process starts.
const fs::path& HOME = profile_paths().home;
const fs::path& CONFIG_ROOT = profile_paths().config_root;
const fs::path& DATA_ROOT = profile_paths().data_root;
const fs::path& STATE_ROOT = profile_paths().state_root;
const fs::path& RUNTIME_ROOT = profile_paths().runtime_root;
const fs::path& SOCKET_PATH = profile_paths().socket_path;
const fs::path& SETTINGS_FILE = profile_paths().settings_file;
const fs::path& HISTORY_FILE = profile_paths().history_file;
const fs::path& PREMIUM_VOCABULARY_FILE = profile_paths().premium_vocabulary_file;
const fs::path& LOG_FILE = profile_paths().log_file;

fs::path resolve_lenient(const fs::path& path, const fs::path& cwd) {
    fs::path absolute = path.is_absolute() ? path : cwd / path;
    std::error_code ec;
    // weakly_canonical resolves links in the part that exists; on error the path is only
    // normalised lexically, with links left unresolved.
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    if (ec) return absolute.lexically_normal();
    return resolved;
}

fs::path application_executable_for(const EnvLookup& env, const std::string& argv0, const fs::path& cwd) {
    if (auto launcher = env("PARLOMO_LAUNCHER_PATH")) {
        std::string trimmed = unicode::trim(*launcher);
        // A launcher variable that is blank after trimming is ignored.
        if (!trimmed.empty()) {
            return resolve_lenient(expand_user(fs::path(trimmed), home_directory(env, ::getuid())), cwd);
        }
    }
    // An argv0 that holds a slash is taken relative to the current directory, as the shell ran it.
    if (!argv0.empty() && argv0.find('/') != std::string::npos) return resolve_lenient(fs::path(argv0), cwd);
    // A bare name was found by the shell on PATH; a file of that name in the current
    // directory is somebody else's.
    if (!argv0.empty()) {
        auto path = env("PATH");
        // A standard search list stands in when PATH is unset.
        if (auto found = process::which(argv0, path ? *path : std::string("/usr/local/bin:/usr/bin:/bin"))) {
            return resolve_lenient(fs::path(*found), cwd);
        }
    }
    // The running image is the last resort before argv0 as given.
    fs::path image = running_image();
    if (!image.empty()) return image;
    return resolve_lenient(fs::path(argv0), cwd);
}

fs::path current_directory() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    // A current directory that cannot be read, such as one since removed, is taken to be "/".
    return ec ? fs::path("/") : cwd;
}

fs::path application_executable() {
    // program_invocation_name may be null; an empty name then skips the argv0 steps.
    return application_executable_for(process_environment(), program_invocation_name ? program_invocation_name : "",
                                      current_directory());
}

std::vector<std::string> self_command(const std::vector<std::string>& arguments) {
    // The executable comes first, then the arguments as given.
    std::vector<std::string> command{application_executable().string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

std::vector<std::string> self_command(const std::string& command) {
    return self_command(std::vector<std::string>{command});
}

fs::path program_directory() {
    fs::path image = running_image();
    // The running image is preferred, so the launcher variable matters here only when
    // /proc/self/exe cannot be read.
    if (image.empty()) image = application_executable();
    return image.parent_path();
}

}  // namespace parlomo
