// A model's files: a fixed list of names, sizes and digests installed into one directory.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "provision/provision.h"

namespace parlomo::provision {

// Under the lock of `root`: every listed file that is not present with its size and digest
// is fetched from `base` + name, with "Préparation du modèle <label>…" before each fetch and
// "Téléchargement du modèle <label> · N%" whenever the whole percentage over all the files
// changes. Files already complete are verified and produce no text. Returns `root`.
std::filesystem::path ensure_model(const std::string& base, const std::vector<ModelFile>& files,
                                   const std::filesystem::path& root, const StatusFn& on_status,
                                   const std::string& label);
// The same without the lock.
std::filesystem::path _ensure_model(const std::string& base, const std::vector<ModelFile>& files,
                                    const std::filesystem::path& root, const StatusFn& on_status,
                                    const std::string& label);

}  // namespace parlomo::provision
