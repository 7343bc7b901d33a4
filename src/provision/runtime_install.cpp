/*
 * Brings one target's runtime files in line with its manifest, under a per-root lock.
 * _ensure_runtime prefers the live manifest to the cached one and returns early when nothing
 * changed and the files check out. Otherwise it vets every entry path, downloads only files whose
 * size or digest differ, marks the programs executable, purges other targets and verifies the
 * result. Only after that verification does it write the manifest cache. The helpers open files
 * with O_NOFOLLOW, so a link in their place is refused or replaced.
 */
#include "provision/runtime_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "core/descriptor_io.h"
#include "core/errors.h"
#include "core/file_status.h"
#include "core/unicode.h"
#include "provision/disk.h"
#include "provision/download.h"
#include "provision/progress.h"
#include "provision/runtime_files.h"

namespace parlomo::provision {
namespace fs = std::filesystem;
namespace {

std::int64_t entry_bytes(const ManifestEntry& entry) { return entry["bytes"].get<std::int64_t>(); }

// Example: "a//b/./parlomo-x" gives "parlomo-x". A path without a slash comes back normalized but
// whole.
std::string last_component(const std::string& path) {
    const std::string normalized = _normalized_path(path);
    const size_t slash = normalized.rfind('/');
    return slash == std::string::npos ? normalized : normalized.substr(slash + 1);
}

// Reads in 64 KiB blocks and throws ValueError as soon as the total would pass max_bytes, so an
// oversized file is never held whole. Interrupted reads are retried.
std::string read_capped(const fs::path& path, size_t max_bytes) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) throw_errno(path.string());
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(path.string());
        }
        if (n == 0) break;
        if (text.size() + static_cast<size_t>(n) > max_bytes) throw ValueError("Manifeste de runtime trop volumineux.");
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// What the loop put in place for each path: a later entry for the same path replaces an
// earlier one's file, and only the last content stands at the end.
struct Placed {
    // Size and digest of the last entry handled at this normalized path. An empty sha256 means
    // that entry had none.
    std::int64_t bytes;
    std::string sha256;
};

}  // namespace

bool _is_executable_name(const std::string& path) {
    const std::string name = last_component(path);
    // Any dot rules a name out, so "parlomo-x.so" never becomes executable.
    if (name.find('.') != std::string::npos) return false;
    return name.rfind("parlomo-", 0) == 0 || name.rfind("whisper-", 0) == 0 || name == "sorell-whisper-bridge";
}

void _make_executable(const fs::path& path) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) throw_errno(path.string());
    struct stat st {};
    // fstat and fchmod act on the opened descriptor, so the file inspected is the file changed.
    if (::fstat(file.get(), &st) != 0 ||
        ::fchmod(file.get(), (st.st_mode & 0777 & disk::default_file_mode()) | _EXEC_BITS) != 0) {
        throw_errno(path.string());
    }
}

std::optional<RuntimeManifest> _read_cached_manifest(const std::string& prefix, const fs::path& root) {
    const fs::path path = _cached_manifest_path(root);
    // An absent cache is no error and is left alone. Only one that exists but fails to read,
    // decode or validate reaches the deletion below.
    if (!file_status(path, false)) return std::nullopt;
    try {
        Json manifest = _parse_manifest_text(read_capped(path, MAX_MANIFEST_BYTES));
        _validate_runtime_manifest(prefix, manifest);
        return manifest;
    } catch (const IOError&) {
    } catch (const ValueError&) {
    } catch (const Json::exception&) {
    }
    disk::remove_file(path);
    return std::nullopt;
}

void _write_cached_manifest(const fs::path& root, const RuntimeManifest& manifest) {
    const fs::path path = _cached_manifest_path(root);
    const std::string text = json_line(manifest, true);
    // Mode 0666 is narrowed by the umask on creation. O_TRUNC rewrites an existing regular file in
    // place.
    Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.valid() && errno == ELOOP) {  // a link in its place is replaced, never written through
        disk::remove_file(path);
        file.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    }
    if (!file.valid()) throw_errno(path.string());
    write_all(file.get(), text, path.string());
    file.close_checked(path);
}

fs::path ensure_runtime(const std::string& prefix, const fs::path& root, const std::optional<std::string>& target,
                        const StatusFn& on_status, const std::string& label) {
    std::lock_guard lock(_lock_for(root));
    _ensure_runtime(prefix, root, target, on_status, label);
    return root;
}

fs::path _ensure_runtime(const std::string& prefix, const fs::path& root, const std::optional<std::string>& target,
                         const StatusFn& on_status, const std::string& label) {
    const std::optional<RuntimeManifest> cached = _read_cached_manifest(prefix, root);
    std::optional<RuntimeManifest> live;
    try {
        // Any exception from the fetch is swallowed, leaving live empty.
        live = _fetch_manifest(prefix);
    } catch (const std::exception&) {
        // Unreachable host, error status, bad document: the cached copy stands in.
    }
    if (!cached && !live) throw IOError("Manifeste du moteur " + label + " indisponible.");
    // A live manifest always wins over the cache, even when they differ.
    const RuntimeManifest& manifest = live ? *live : *cached;
    // Fast path. A changed manifest skips it even when the files look complete, so the run
    // continues and rewrites the cache.
    if (cached && live && _same_json(*cached, *live) && _is_complete(manifest, root, target)) return root;
    // Offline, the cached manifest alone decides. If its files are incomplete, the run continues
    // with it and needs the host for the downloads.
    if (!live && _is_complete(*cached, root, target)) return root;

    _emit(on_status, "Préparation du moteur " + label + "…");
    if (!manifest.contains("base_url") || !manifest["base_url"].is_string()) {
        throw ValueError("Manifeste de runtime invalide.");
    }
    std::string base_url = manifest["base_url"].get<std::string>();
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    const std::vector<ManifestEntry> required = _required_files(manifest, target);

    // Every path is checked before anything is written: none may leave the runtime
    // directory, through ".." or through a linked directory already on disk. A link in a
    // file's own place is never followed: the verified file replaces it.
    std::int64_t total = 0;
    for (const ManifestEntry& entry : required) {
        if (!_usable_entry(entry)) throw ValueError("Manifeste de runtime invalide.");
        const std::string& path = entry["path"].get_ref<const std::string&>();
        if (_through_link(root, path)) {
            throw IOError("Chemin du moteur " + label + " refusé (lien symbolique) : " + unicode::without_controls(path));
        }
        const std::int64_t bytes = entry_bytes(entry);
        // Saturating sum: a negative size adds nothing, and total INT64_MAX-10 plus 20 stays at
        // INT64_MAX.
        total = bytes > 0 && total > INT64_MAX - bytes ? INT64_MAX : total + std::max<std::int64_t>(bytes, 0);
    }

    PercentReporter progress(on_status, "Téléchargement du moteur " + label + " · ", total);
    const ProgressFn report = progress.progress_fn();
    // Keyed by normalized path, so "a/b" and "a/./b" share one record.
    std::map<std::string, Placed> placed;
    for (const ManifestEntry& entry : required) {
        const std::string& path = entry["path"].get_ref<const std::string&>();
        const fs::path destination = root / path;
        const std::string sha = _entry_sha256(entry);
        const std::int64_t bytes = entry_bytes(entry);
        // Recorded before the check, so a later duplicate entry overwrites it.
        placed[_normalized_path(path)] = Placed{bytes, sha};
        const auto st = file_status(destination, false);
        if (st && S_ISREG(st->st_mode) && st->st_size == bytes && _hash_matches(destination, sha)) {
            progress.add_done(bytes);
            continue;
        }
        if (entry.contains("parts") && entry["parts"].is_array() && !entry["parts"].empty()) {
            _download_parts(base_url, entry, destination, report);
        } else {
            _download(base_url + "/" + path, destination, bytes, sha, report);
        }
        progress.add_done(bytes);
        progress.report(0);
    }

    // Runs after all downloads, so a file replaced by a later duplicate entry still gets its bits.
    for (const ManifestEntry& entry : required) {
        const std::string& path = entry["path"].get_ref<const std::string&>();
        if (_is_executable_name(path)) _make_executable(root / path);
    }
    _purge_other_targets(manifest, root, target);
    disk::make_directories(root);

    // Success means every required file stands in place as the manifest describes it.
    for (const ManifestEntry& entry : required) {
        const std::string& path = entry["path"].get_ref<const std::string&>();
        // Cannot miss: the download loop recorded every required path.
        const Placed& last = placed.at(_normalized_path(path));
        const std::string sha = _entry_sha256(entry);
        const auto st = file_status(root / path, false);
        // With duplicate paths, only the last entry agrees with what was placed, so an earlier,
        // different entry fails. Without sha256 the size alone must agree.
        const bool same_content =
            last.bytes == entry_bytes(entry) && (sha.empty() || (!last.sha256.empty() && _digest_matches(last.sha256, sha)));
        if (!st || !S_ISREG(st->st_mode) || st->st_size != entry_bytes(entry) || !same_content) {
            throw IOError("Fichier du moteur " + label + " incomplet : " + unicode::without_controls(path));
        }
    }
    // Written only after every file passed, so the fast path trusts a cache left by a completed
    // install.
    _write_cached_manifest(root, manifest);
    return root;
}

}  // namespace parlomo::provision
