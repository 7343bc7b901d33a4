/*
 * Works out which manifest entries one target needs, checks that those files sit intact below the
 * runtime root, and deletes what other targets left there. _required_files is the one source of
 * the entry list. _is_complete checks each returned entry by type, size and digest.
 * _purge_other_targets turns the same list into normalized paths to spare. _through_link lets
 * neither the check nor the install follow a symbolic link met among an entry's directories.
 */
#include "provision/runtime_files.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "core/errors.h"
#include "core/file_status.h"
#include "core/file_tree.h"
#include "provision/disk.h"
#include "provision/download.h"

namespace parlomo::provision {
namespace fs = std::filesystem;
namespace {

// An empty object counts as absent, so the choice of form below falls through to the next one.
bool non_empty_object(const RuntimeManifest& manifest, const char* key) {
    return manifest.contains(key) && manifest[key].is_object() && !manifest[key].empty();
}

// Only a leading "cuda-" goes: "cuda-86" gives "86", while "x-cuda-86" stays as it is.
std::string without_cuda_prefix(const std::string& target) {
    return target.rfind("cuda-", 0) == 0 ? target.substr(5) : target;
}

bool is_real_directory(const fs::path& path) {
    // Looked at without following links, so a link that points at a directory answers false and is
    // never entered or removed.
    const auto st = file_status(path, false);
    return st && S_ISDIR(st->st_mode);
}

// The names in a directory; IOError when it cannot be listed.
std::vector<std::string> list_directory(const fs::path& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) throw_errno(path.string());
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

// The required paths of `keep_target` below `directory` (a path relative to the runtime
// root), relative to that directory: what a removal there must spare.
std::set<std::string> spared_below(const std::set<std::string>& required, const std::string& directory) {
    // Example: required {"cuda/sm86/a.so", "b.so"} with directory "cuda/sm86" gives {"a.so"}. The
    // trailing slash keeps "cuda/sm860/x" from matching.
    std::set<std::string> out;
    const std::string prefix = directory + "/";
    for (const std::string& path : required) {
        if (path.compare(0, prefix.size(), prefix) == 0) out.insert(path.substr(prefix.size()));
    }
    return out;
}

}  // namespace

// Shared entries come first, unchecked. A non-empty "targets" object then decides alone.
// "architectures" is consulted only when "targets" is missing or empty, and only that form vets
// each entry with _valid_entry. With neither form the result is the shared entries, and no target
// is needed.
std::vector<ManifestEntry> _required_files(const RuntimeManifest& manifest, const std::optional<std::string>& target) {
    std::vector<ManifestEntry> required;
    if (manifest.contains("shared") && manifest["shared"].is_array()) {
        for (const Json& entry : manifest["shared"]) required.push_back(entry);
    }
    if (non_empty_object(manifest, "targets")) {
        if (!target) throw ValueError("Cible de calcul requise mais non fournie.");
        const Json& targets = manifest["targets"];
        if (!targets.contains(*target) || !targets[*target].is_array() || targets[*target].empty()) {
            throw ValueError("Aucun runtime pour la cible " + *target + ".");
        }
        for (const Json& entry : targets[*target]) required.push_back(entry);
        return required;
    }
    if (non_empty_object(manifest, "architectures")) {
        if (!target) throw ValueError("Architecture GPU requise mais non fournie.");
        // Architecture keys are bare SM codes, so "cuda-86" and "86" find the same group.
        const std::string code = without_cuda_prefix(*target);
        const Json& architectures = manifest["architectures"];
        if (!architectures.contains(code) || architectures[code].empty()) {
            throw ValueError("Aucun runtime pour l'architecture SM " + code + ".");
        }
        const Json& group = architectures[code];
        if (!group.is_array()) throw ValueError("Manifeste Whisper CTranslate2 Linux v1 non authentifie.");
        for (const Json& entry : group) {
            if (!_valid_entry(entry)) throw ValueError("Manifeste Whisper CTranslate2 Linux v1 non authentifie.");
            required.push_back(entry);
        }
    }
    return required;
}

// Example: for root "/r" and path "./cuda//sm86/lib.so", it checks "/r/cuda" and then
// "/r/cuda/sm86", and returns before examining the file's own place.
bool _through_link(const fs::path& root, const std::string& path) {
    fs::path at = root;
    const std::string normalized = _normalized_path(path);
    size_t start = 0;
    for (;;) {
        const size_t slash = normalized.find('/', start);
        at /= normalized.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (slash == std::string::npos) return false;  // the entry's own place
        const auto st = file_status(at, false);
        // A missing directory cannot hide a link deeper down.
        if (!st) return false;  // nothing further down exists yet
        if (S_ISLNK(st->st_mode)) return true;
        start = slash + 1;
    }
}

// An unserved target or a bad architecture entry means incomplete, not an error. The costly digest
// comes last, after the cheap type and size tests.
bool _is_complete(const RuntimeManifest& manifest, const fs::path& root, const std::optional<std::string>& target) {
    std::vector<ManifestEntry> required;
    try {
        required = _required_files(manifest, target);
    } catch (const ValueError&) {
        return false;
    }
    for (const ManifestEntry& entry : required) {
        if (!_usable_entry(entry)) return false;
        const std::string& path = entry["path"].get_ref<const std::string&>();
        if (_through_link(root, path)) return false;
        const fs::path destination = root / path;
        const auto st = file_status(destination, false);
        if (!st || !S_ISREG(st->st_mode)) return false;
        if (st->st_size != entry["bytes"].get<std::int64_t>()) return false;
        if (!_hash_matches(destination, _entry_sha256(entry))) return false;
    }
    return true;
}

// When the manifest does not serve the kept target, the ValueError is swallowed and removal
// proceeds with nothing spared.
void _purge_other_targets(const RuntimeManifest& manifest, const fs::path& root,
                          const std::optional<std::string>& keep_target) {
    if (!keep_target) return;
    std::set<std::string> required;
    try {
        for (const ManifestEntry& entry : _required_files(manifest, keep_target)) {
            if (entry.is_object() && entry.contains("path") && entry["path"].is_string()) {
                required.insert(_normalized_path(entry["path"].get<std::string>()));
            }
        }
    } catch (const ValueError&) {
    }
    const auto remove_directory = [&](const std::string& relative) {
        // A directory that is itself a required path is left whole.
        if (required.count(relative)) return;
        remove_tree(root / relative, spared_below(required, relative));
    };

    const fs::path cuda = root / "cuda";
    const fs::path providers = root / "providers";
    if (non_empty_object(manifest, "targets")) {
        // A CUDA target keeps only its own directory: "cuda-86" keeps "cuda/sm86", removes
        // "cuda/sm75", and removes all of "providers".
        if (keep_target->rfind("cuda-", 0) == 0) {
            const std::string kept = "sm" + keep_target->substr(5);
            if (is_real_directory(cuda)) {
                for (const std::string& name : list_directory(cuda)) {
                    if (name.rfind("sm", 0) == 0 && name != kept && is_real_directory(cuda / name)) {
                        remove_directory("cuda/" + name);
                    }
                }
            }
            remove_directory("providers");
            return;
        }
        // Any other target drops all of "cuda" and every providers subdirectory not named exactly
        // after it.
        remove_directory("cuda");
        if (is_real_directory(providers)) {
            for (const std::string& name : list_directory(providers)) {
                if (name != *keep_target && is_real_directory(providers / name)) remove_directory("providers/" + name);
            }
        }
        return;
    }
    if (non_empty_object(manifest, "architectures")) {
        const std::string kept = without_cuda_prefix(*keep_target);
        if (!is_real_directory(cuda)) return;
        for (const auto& item : manifest["architectures"].items()) {
            const std::string& key = item.key();
            // Only directories named after manifest keys are removed. A key holding "/" or NUL is
            // skipped so that the built name stays one component below "cuda".
            if (key == kept || key.find('/') != std::string::npos || key.find('\0') != std::string::npos) continue;
            if (is_real_directory(cuda / ("sm" + key))) remove_directory("cuda/sm" + key);
        }
    }
}

}  // namespace parlomo::provision
