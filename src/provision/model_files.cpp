/*
 * Installs a model's listed files into one directory: files already present with the right size
 * and digest are kept, and the others are downloaded. One PercentReporter turns the bytes of all
 * files into a single running percentage. ensure_model holds the process-wide lock for the
 * directory's path text while it works, and _ensure_model assumes the caller needs no lock.
 */
#include "provision/model_files.h"

#include <mutex>

#include "core/file_status.h"
#include "provision/disk.h"
#include "provision/download.h"
#include "provision/progress.h"

namespace parlomo::provision {

std::filesystem::path ensure_model(const std::string& base, const std::vector<ModelFile>& files,
                                   const std::filesystem::path& root, const StatusFn& on_status,
                                   const std::string& label) {
    std::lock_guard lock(_lock_for(root));
    _ensure_model(base, files, root, on_status, label);
    return root;
}

std::filesystem::path _ensure_model(const std::string& base, const std::vector<ModelFile>& files,
                                    const std::filesystem::path& root, const StatusFn& on_status,
                                    const std::string& label) {
    std::int64_t total = 0;
    for (const ModelFile& file : files) total += file.size;
    PercentReporter progress(on_status, "Téléchargement du modèle " + label + " · ", total);
    const ProgressFn report = progress.progress_fn();
    for (const ModelFile& file : files) {
        const std::filesystem::path target = root / file.name;
        const auto st = file_status(target, true);
        // A file counts as complete only as a regular file of the exact size whose digest matches,
        // so a file of the wrong size is never hashed.
        if (st && S_ISREG(st->st_mode) && st->st_size == file.size && _hash_matches(target, file.sha256)) {
            progress.add_done(file.size);
            continue;
        }
        _emit(on_status, "Préparation du modèle " + label + "…");
        _download(base + file.name, target, file.size, file.sha256, report);
        progress.add_done(file.size);
        // The finished file is already in the done count, so report(0) shows the progress so far:
        // with files of 30 and 70 bytes, the first download ends at 30%.
        progress.report(0);
    }
    return root;
}

}  // namespace parlomo::provision
