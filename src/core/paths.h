// Where every process of Parlomo keeps its files, which version it is, and how it starts
// itself again. The profile paths are computed once, when the process starts, from the
// environment of that moment; computing them creates nothing on disk (each directory is
// created by the component that first writes into it).
//
// Every rule is also available as a function of an explicit environment, so the rules can
// be checked without touching the process environment.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parlomo/build_config.h"

namespace parlomo {

inline constexpr std::string_view VERSION = build::VERSION;

// Looks an environment variable up: nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment, read at each call.
EnvLookup process_environment();
// A fixed environment (for tests and for computing another user's profile).
EnvLookup fixed_environment(std::map<std::string, std::string> values);

// The user's home directory: HOME when it is set and not empty, else the user database's
// entry for `uid`.
std::filesystem::path home_directory(const EnvLookup& env, uid_t uid);

// Expands a leading "~" (alone or followed by "/") to `home`, and "~name" to that user's
// home directory. Anything else, and an unknown user, stays as it is.
std::filesystem::path expand_user(const std::filesystem::path& path, const std::filesystem::path& home);
// The same with the process's HOME.
std::filesystem::path expand_user(const std::filesystem::path& path);

// The value of `variable` (tilde expanded, otherwise untouched: a relative value stays
// relative), or `fallback` when the variable is unset or empty.
std::filesystem::path xdg_path(const EnvLookup& env, const std::filesystem::path& home, const std::string& variable,
                               const std::filesystem::path& fallback);
std::filesystem::path xdg_path(const std::string& variable, const std::filesystem::path& fallback);

// `base`/parlomo, unless only the previous product directory `base`/sorell exists as a
// directory, which is then used in place (nothing is moved or created).
std::filesystem::path profile_root(const EnvLookup& env, const std::filesystem::path& home, const std::string& variable,
                                   const std::filesystem::path& fallback);
std::filesystem::path profile_root(const std::string& variable, const std::filesystem::path& fallback);

struct ProfilePaths {
    std::filesystem::path home;
    std::filesystem::path config_root;
    std::filesystem::path data_root;
    std::filesystem::path state_root;
    std::filesystem::path runtime_root;
    std::filesystem::path socket_path;
    std::filesystem::path settings_file;
    std::filesystem::path history_file;
    std::filesystem::path premium_vocabulary_file;
    std::filesystem::path log_file;
};

// Every profile path as a process with environment `env` and user id `uid` would fix it.
ProfilePaths compute_profile_paths(const EnvLookup& env, uid_t uid);

// The paths of this process, fixed at its start.
const ProfilePaths& profile_paths();

extern const std::filesystem::path& HOME;
extern const std::filesystem::path& CONFIG_ROOT;
extern const std::filesystem::path& DATA_ROOT;
extern const std::filesystem::path& STATE_ROOT;
extern const std::filesystem::path& RUNTIME_ROOT;
extern const std::filesystem::path& SOCKET_PATH;
extern const std::filesystem::path& SETTINGS_FILE;
extern const std::filesystem::path& HISTORY_FILE;
extern const std::filesystem::path& PREMIUM_VOCABULARY_FILE;
extern const std::filesystem::path& LOG_FILE;

inline constexpr std::uintmax_t MAX_LOG_BYTES = 5242880;
inline constexpr int LOG_BACKUPS = 3;

// The current directory, or "/" when it cannot be read (removed under the process).
std::filesystem::path current_directory();

// Makes `path` absolute against `cwd` and resolves the symbolic links of the components
// that exist; the rest stays as written, so a missing path is still a result.
std::filesystem::path resolve_lenient(const std::filesystem::path& path, const std::filesystem::path& cwd);

// The path by which this program starts itself again: PARLOMO_LAUNCHER_PATH when it is set
// and not blank, else the first command-line argument as invoked. A bare name (no "/") is
// looked up on PATH as the shell that started us did; when that fails, the running image
// (/proc/self/exe) is used. Never a file of that name in the current directory.
std::filesystem::path application_executable_for(const EnvLookup& env, const std::string& argv0,
                                                 const std::filesystem::path& cwd);
std::filesystem::path application_executable();

// The argument list that runs this program again with `arguments`.
std::vector<std::string> self_command(const std::vector<std::string>& arguments = {});
std::vector<std::string> self_command(const std::string& command);

// The directory that holds the running program's own files (the executable's directory,
// symbolic links resolved); the catalogues' "resources" directory lives there.
std::filesystem::path program_directory();

}  // namespace parlomo
