#include "cli/update_repair.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/errors.h"
#include "core/log.h"
#include "core/paths.h"
#include "update/update_paths.h"

namespace parlomo::cli {
namespace {

void log_quietly(const std::string& line) {
    try {
        log(line);
    } catch (const std::exception&) {
        // Start-up goes on whether or not the log can be written.
    }
}

}  // namespace

void repair_interrupted_update_at_start(char** argv) {
    UpdateRepair repair;
    try {
        repair = repair_interrupted_update(DATA_ROOT, HOME);
    } catch (const std::exception& error) {
        log_quietly("interrupted update repair failed: " + error_text(error));
        return;
    }
    if (!repair.refused.empty()) {
        log_quietly("interrupted update journal refused, nothing moved: " + repair.refused);
        return;
    }
    if (!repair.removed.empty()) {
        std::string removed;
        for (const auto& path : repair.removed) removed += (removed.empty() ? "" : ", ") + path.string();
        log_quietly("interrupted installation leftovers removed: " + removed);
    }
    if (repair.restored.empty()) {
        if (repair.ran) log_quietly("interrupted update repaired: nothing to restore");
        return;
    }
    std::string restored;
    for (const auto& target : repair.restored) restored += (restored.empty() ? "" : ", ") + target.string();
    log_quietly("interrupted update repaired: restored " + restored);
    // This process may run the new program whose trees were just taken back: the restored
    // program takes its place before any module is looked for.
    const std::string self = application_executable().string();
    std::fflush(nullptr);
    ::execv(self.c_str(), argv);
    const int error = errno;
    log_quietly("restart after the interrupted update repair failed: " + error_text(IOError(self, error)));
    // Gone with the repair: a first installation was cut short and taken back whole, so there
    // is no program left to run.
    if (error == ENOENT) {
        throw RuntimeError("L'installation de Parlomo a été interrompue puis annulée : relancez scripts/install.");
    }
}

}  // namespace parlomo::cli
