// The files of one engine target in a runtime directory: which entries the target needs,
// whether they are all present and intact, and the removal of what other targets left.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "provision/runtime_manifest.h"

namespace parlomo::provision {

// The entries of "shared", then those of `target` ("targets" form, or the "architectures"
// form keyed by SM code when "targets" is empty). ValueError "Cible de calcul requise mais
// non fournie.", "Aucun runtime pour la cible <t>.", "Architecture GPU requise mais non
// fournie.", "Aucun runtime pour l'architecture SM <code>." or the manifest's "non
// authentifie" message for a bad entry of the architectures form.
std::vector<ManifestEntry> _required_files(const RuntimeManifest& manifest, const std::optional<std::string>& target);

// Whether the entry's path below `root` leads through a symbolic link among its directories.
// A link in the entry's own place is not crossed: the installation replaces it by the file.
bool _through_link(const std::filesystem::path& root, const std::string& path);

// True when every required file is a regular file below `root` (neither through a link nor
// a link itself) with its size and digest. A manifest that does not serve `target` gives false; a file that cannot be
// examined for another reason than its absence raises IOError.
bool _is_complete(const RuntimeManifest& manifest, const std::filesystem::path& root,
                  const std::optional<std::string>& target);

// Removes the directories of other targets under "cuda" and "providers", never following a
// symbolic link and never removing a file that `keep_target` itself requires. Removal errors
// are ignored; a "providers" directory that cannot be listed raises IOError.
void _purge_other_targets(const RuntimeManifest& manifest, const std::filesystem::path& root,
                          const std::optional<std::string>& keep_target);

}  // namespace parlomo::provision
