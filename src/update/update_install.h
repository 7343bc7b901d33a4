// Installing a verified update: under the update lock, the archive that the signed manifest
// names is streamed to a private file and hashed on the way, unpacked from that same open
// file into a fresh private directory after every member has been checked, its program is
// asked for its version, and the staged installation replaces the installed trees, the
// launcher and the user unit with rollback. Whatever fails, the installed program stays as
// it was; the archive, the unpacked files and the staging copies are removed on every way out.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/paths.h"
#include "update/signed_token.h"
#include "update/update_paths.h"
#include "update/update_tokens.h"

namespace parlomo {

// Everything an update check and installation take from the process, so tests can run them
// against a profile, a key and a loopback service of their own. The defaults are the
// program's.
struct UpdateEnvironment {
    std::filesystem::path data_root = DATA_ROOT;
    std::filesystem::path home = HOME;
    const UpdateTrust* trust = nullptr;         // none: the build's
    EnvLookup env = process_environment();
    UpdateClock clock = update_clock_now;
    // None: application_executable().
    std::optional<std::filesystem::path> installed_binary;
    std::chrono::milliseconds check_timeout = std::chrono::seconds(8);
    std::chrono::milliseconds download_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds probe_timeout = std::chrono::seconds(10);
    const UpdateFileOps* file_ops = nullptr;  // none: the real ones
    std::function<void(const std::string&)> log;  // none: the program's log

    const UpdateTrust& trust_or_built_in() const;
    const UpdateFileOps& ops() const;
    // Writes a log line; a log that cannot be written never turns an outcome into an error.
    void write_log(const std::string& message) const;
};

// The name of the downloaded archive in "updates".
inline constexpr const char* UPDATE_ARCHIVE_NAME = "Parlomo-Linux-update.tar.gz";

// Streams the body of `url` to the open file `fd` (at its start), hashing it on the way. "Archive
// de mise à jour invalide." as soon as the body passes `size`, and when it ends shorter or
// with another SHA-256 digest; the HTTPS client's errors otherwise.
void _download_update_archive(const std::string& url, std::int64_t size, const std::string& sha256, int fd,
                              std::chrono::milliseconds timeout);

// Unpacks the gzip-compressed tar open as `archive_fd` (read from its start) into the
// existing directory `target`, after checking every member: "Chemin interdit dans la mise à
// jour." for an absolute name or one with a ".." component, "Lien interdit dans la mise à
// jour." for anything but a regular file or a directory (links, devices, FIFOs). Only
// permission bits are kept (no set-user-ID, set-group-ID or sticky bit), directories get
// theirs after their contents, and nothing is written through a link. A refused member
// leaves `target` empty, as it was.
void _safe_extract(int archive_fd, const std::filesystem::path& target);

// The one entry of `extracted` that is a directory holding the regular files "parlomo",
// "runtime/client/parlomo" and "runtime/client/parlomo.dist/parlomo"; "Archive Parlomo
// Linux incomplète." unless there is exactly one.
std::filesystem::path _find_package_root(const std::filesystem::path& extracted);

// Runs `program --version` in its own process group, killed when `timeout` passes or once
// its output passes MAX_VERSION_OUTPUT_BYTES; a ProgramVersionError unless it
// ends with status 0 having printed `version` (white space around it aside). On the thread
// that takes interrupts, Ctrl+C kills the group at once and raises Interrupted.
inline constexpr size_t MAX_VERSION_OUTPUT_BYTES = 64 * 1024;
// What _probe_update_version raises for a program that does not run as the version it must
// be, so that an installation from a build can say so in its own words.
class ProgramVersionError : public RuntimeError {
public:
    ProgramVersionError() : RuntimeError("Version Linux téléchargée invalide.") {}
};
void _probe_update_version(const std::filesystem::path& program, const std::string& version,
                           std::chrono::milliseconds timeout);

// A file that an installation from a build places besides the package's items (the desktop
// entry): written whole beside its target as "<name>.update" before anything moves, and
// swapped in after every other item, as one more item of the same activation: whenever a kill
// comes, the next start's repair leaves the new installation whole with it, or the earlier
// one as it was (for a first installation, none).
struct PlacedFile {
    std::filesystem::path path;
    std::string content;
    mode_t mode = 0644;
};

// The staged installation of the package root `package`: stages the trees, swaps the client
// tree, the server tree, the launcher (when `installed_binary` is not the client tree's own
// program), the user unit and the `placed_files` in, rolls the swaps back when one fails, and
// removes the backups. Every staging path it creates is added to `staged_paths` before the
// copy starts. With `launcher_link`, the launcher swapped in at that path is a symbolic link
// to the client tree's program instead of a copy of the package's "parlomo". The
// `placed_files` are written before the trees are staged, and swapped in last.
void _stage_and_activate(const std::filesystem::path& package, const std::filesystem::path& installed_binary,
                         std::vector<std::filesystem::path>& staged_paths, const UpdateEnvironment& environment,
                         const std::optional<std::filesystem::path>& launcher_link = std::nullopt,
                         const std::vector<PlacedFile>& placed_files = {});

// Installs the program of a build for the user with the staged installation of an update,
// under the update lock and with its activation journal. `assemble` lays the package out
// (as an update package, with its "parlomo.service") in the directory it is given, a fresh
// "sorell-update-*" directory of "updates", where the leftover sweep finds it should the
// process be killed; it is removed on every way out. The package gives the client tree and
// the user unit, and `launcher` becomes a symbolic link to the client tree's program. The
// package's program must print this version. False when another process holds the update
// lock; true once installed, `files` with it; an error otherwise (ProgramVersionError when the
// package's program does not run as this version), with an earlier installation as it was.
bool install_package(const std::function<void(const std::filesystem::path& package)>& assemble,
                     const std::filesystem::path& launcher, const std::vector<PlacedFile>& files,
                     const UpdateEnvironment& environment);

// The whole installation of a verified manifest whose program must print `version`. False
// when another process holds the update lock; true once installed; an error otherwise, with
// the installed program as it was.
bool _install_update(const UpdateManifest& manifest, const std::string& version,
                     const std::filesystem::path& installed_binary, const UpdateEnvironment& environment);

}  // namespace parlomo
