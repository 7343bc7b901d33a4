#include "cli/modules.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <system_error>

#include "cli/module_entry.h"
#include "core/errors.h"
#include "core/paths.h"

namespace fs = std::filesystem;

namespace parlomo::cli {
namespace {

fs::path own_executable() {
    std::error_code ec;
    fs::path image = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && image.is_absolute()) return image;
    return fs::weakly_canonical(application_executable(), ec);
}

bool is_present(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string joined(const std::vector<fs::path>& paths) {
    std::string out;
    for (const auto& path : paths) out += (out.empty() ? "" : ", ") + path.parent_path().string();
    return out;
}

}  // namespace

std::vector<fs::path> module_candidates(const fs::path& executable, const fs::path& data_root, const std::string& name) {
    const fs::path directory = executable.parent_path();
    std::vector<fs::path> candidates{directory / MODULE_DIRECTORY / name};
    if (directory.filename() == MODULE_DIRECTORY) candidates.push_back(directory / name);
    candidates.push_back(data_root / "runtime" / "client" / MODULE_DIRECTORY / name);
    return candidates;
}

int run_module(const std::string& name, int argc, char** argv) {
    const auto candidates = module_candidates(own_executable(), DATA_ROOT, name);
    const fs::path* found = nullptr;
    for (const auto& candidate : candidates) {
        if (is_present(candidate)) {
            found = &candidate;
            break;
        }
    }
    if (!found) {
        throw RuntimeError("Installation de Parlomo incomplète : le module " + name + " est introuvable (cherché dans " +
                           joined(candidates) + ").");
    }
    const std::string path = found->string();
    // Never closed: the module runs the command to its end and the process ends after it.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* reason = ::dlerror();
        throw RuntimeError("Impossible de charger le module Parlomo " + path + " : " + (reason ? reason : "?"));
    }
    auto version = reinterpret_cast<ModuleVersion>(::dlsym(module, MODULE_VERSION_SYMBOL));
    auto entry = reinterpret_cast<ModuleEntry>(::dlsym(module, MODULE_ENTRY_SYMBOL));
    if (!version || !entry) throw RuntimeError("Le fichier " + path + " n'est pas un module de Parlomo.");
    const std::string built_as = version() ? version() : "";
    if (built_as != VERSION) {
        throw RuntimeError("Le module Parlomo " + path + " est de la version " + built_as + ", ce programme de la version " +
                           std::string(VERSION) + " : réinstallez Parlomo.");
    }
    return entry(argc, argv);
}

}  // namespace parlomo::cli
