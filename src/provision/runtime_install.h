// Installing, or confirming, the engine runtime of one target in a runtime directory from
// the published manifest (or, when the host cannot be reached, the cached one).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "provision/provision.h"
#include "provision/runtime_manifest.h"

namespace parlomo::provision {

// Under the lock of `root`. Returns at once, with no text, when the published manifest
// equals the cached one and the target's files are complete (or the host cannot be reached
// and the cached manifest's files are complete). Otherwise emits "Préparation du moteur
// <label>…", fetches what is missing or damaged with "Téléchargement du moteur <label> · N%"
// texts, marks the executables, removes other targets' directories, checks that every
// required file is in place and records the manifest as "runtime-manifest.json". IOError
// "Manifeste du moteur <label> indisponible." when there is neither manifest.
std::filesystem::path ensure_runtime(const std::string& prefix, const std::filesystem::path& root,
                                     const std::optional<std::string>& target, const StatusFn& on_status,
                                     const std::string& label);
// The same without the lock.
std::filesystem::path _ensure_runtime(const std::string& prefix, const std::filesystem::path& root,
                                      const std::optional<std::string>& target, const StatusFn& on_status,
                                      const std::string& label);

// Whether an entry's path names one of the runtime's programs: its last component holds no
// "." and starts with "parlomo-" or "whisper-", or is "sorell-whisper-bridge".
bool _is_executable_name(const std::string& path);

// Adds the execute bits to the file and keeps of its other bits only those of the process's
// default file mode. Refuses (IOError) a symbolic link.
void _make_executable(const std::filesystem::path& path);

// The cached manifest of `root` when it can be read and passes validation; an unreadable or
// invalid one is deleted.
std::optional<RuntimeManifest> _read_cached_manifest(const std::string& prefix, const std::filesystem::path& root);
// Writes the manifest as one line of ASCII-only JSON (", " and ": " separators), in place.
void _write_cached_manifest(const std::filesystem::path& root, const RuntimeManifest& manifest);

}  // namespace parlomo::provision
