#include "cli/update_repair.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/errors.h"
#include "core/log.h"
#include "core/paths.h"
#include "update/update_paths.h"

namespace parlomo::cli {
namespace {

constexpr const char* INSTALLATION_UNDONE =
    "L'installation de Parlomo a été interrompue puis annulée : relancez scripts/install.";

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
    for (const std::string& line : update_repair_log_lines(repair)) log_quietly(line);
    if (repair.restored.empty() && repair.undone.empty()) return;
    const std::string self = application_executable().string();
    if (repair.restored.empty()) {
        // Only new items were taken away: the program that runs is the one it was, unless it
        // went with them. A first installation was then cut short and taken back whole, and
        // there is no program left to run.
        struct stat st {};
        if (::stat(self.c_str(), &st) != 0 && errno == ENOENT) throw RuntimeError(INSTALLATION_UNDONE);
        return;
    }
    // This process may run the new program whose trees were just taken back: the restored
    // program takes its place before any module is looked for.
    std::fflush(nullptr);
    ::execv(self.c_str(), argv);
    const int error = errno;
    if (error == ENOENT) throw RuntimeError(INSTALLATION_UNDONE);
    log_quietly("restart after the interrupted update repair failed: " + error_text(IOError(self, error)));
}

}  // namespace parlomo::cli
