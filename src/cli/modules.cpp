#include "cli/modules.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "cli/cli.h"
#include "cli/module_entry.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/log.h"
#include "core/module_file.h"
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

// Whether open descriptors have names under /proc/self/fd.
bool descriptor_names_exist() {
    struct stat st {};
    return ::stat("/proc/self/fd", &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether `path` names the file open as `fd`.
bool names_same_file(const fs::path& path, int fd) {
    struct stat by_path {};
    struct stat by_descriptor {};
    return ::stat(path.c_str(), &by_path) == 0 && ::fstat(fd, &by_descriptor) == 0 &&
           by_path.st_dev == by_descriptor.st_dev && by_path.st_ino == by_descriptor.st_ino;
}

std::string joined(const std::vector<fs::path>& paths) {
    std::string out;
    for (const auto& path : paths) out += (out.empty() ? "" : ", ") + path.parent_path().string();
    return out;
}

}  // namespace

std::vector<fs::path> module_candidates(const fs::path& executable, const fs::path& data_root, const std::string& name) {
    const fs::path directory = executable.parent_path();
    std::vector<fs::path> places{directory / MODULE_DIRECTORY / name};
    if (directory.filename() == MODULE_DIRECTORY) places.push_back(directory / name);
    places.push_back(data_root / "runtime" / "client" / MODULE_DIRECTORY / name);
    // The installed client tree's own program finds that tree twice: each place is kept once.
    std::vector<fs::path> candidates;
    std::vector<fs::path> seen;
    for (const auto& place : places) {
        std::error_code ec;
        fs::path resolved = fs::weakly_canonical(place, ec);
        if (ec) resolved = place.lexically_normal();
        if (std::find(seen.begin(), seen.end(), resolved) != seen.end()) continue;
        seen.push_back(resolved);
        candidates.push_back(place);
    }
    return candidates;
}

namespace {

// The module `name` from the first place that holds it, loaded and of this VERSION; a missing,
// irregular, cut-short, unloadable or foreign module raises a RuntimeError with a French
// message naming it.
void* load_module(const std::string& name, std::string* loaded_from) {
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
    ModuleFile file;
    try {
        file = open_module_file(*found);
    } catch (const IOError& error) {
        throw RuntimeError("Impossible de charger le module Parlomo " + path + " : " + error_text(error));
    }
    const std::string incomplete = "Installation de Parlomo incomplète : le module " + path;
    if (file.fault == ModuleFileFault::NotRegularFile) throw RuntimeError(incomplete + " n'est pas un fichier ordinaire.");
    if (file.fault == ModuleFileFault::CutShort) throw RuntimeError(incomplete + " est tronqué.");
    // The descriptor that was checked is the one loaded, whatever takes the path meanwhile. It
    // stays open as long as the module, which is never closed: the loader knows a module by
    // the name it was loaded under, and another module loaded under the same descriptor
    // number would be taken for this one. Where /proc is not mounted (a chroot, some
    // containers) there is no name for the descriptor: the module is loaded by its path, once
    // the path is seen to name the file that was checked.
    std::string loaded_as = "/proc/self/fd/" + std::to_string(file.descriptor.get());
    if (!descriptor_names_exist()) {
        if (!names_same_file(*found, file.descriptor.get())) {
            throw RuntimeError("Impossible de charger le module Parlomo " + path +
                               " : le fichier a changé pendant son examen.");
        }
        loaded_as = path;
    }
    void* module = ::dlopen(loaded_as.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* error = ::dlerror();
        std::string reason = error ? error : "?";
        if (reason.starts_with(loaded_as)) reason.replace(0, loaded_as.size(), path);
        throw RuntimeError("Impossible de charger le module Parlomo " + path + " : " + reason);
    }
    file.descriptor.release();
    auto version = reinterpret_cast<ModuleVersion>(::dlsym(module, MODULE_VERSION_SYMBOL));
    if (!version) throw RuntimeError("Le fichier " + path + " n'est pas un module de Parlomo.");
    const std::string built_as = version() ? version() : "";
    if (built_as != VERSION) {
        throw RuntimeError("Le module Parlomo " + path + " est de la version " + built_as + ", ce programme de la version " +
                           std::string(VERSION) + " : réinstallez Parlomo.");
    }
    *loaded_from = path;
    return module;
}

void* module_symbol(void* module, const std::string& path, const char* name) {
    void* symbol = ::dlsym(module, name);
    if (!symbol) throw RuntimeError("Le fichier " + path + " n'est pas un module de Parlomo.");
    return symbol;
}

// The prompt as the update module calls it: no exception leaves it. One that the step would
// log as an update error goes back as its message; any other is kept here and raised again
// once the step has returned.
struct PromptCall {
    const NoticePrompt* prompt;
    std::exception_ptr failure;
};

int call_prompt(void* context, const char* notice, const char* mode, char* out, unsigned long out_size) noexcept {
    auto* call = static_cast<PromptCall*>(context);
    try {
        copy_c_text((*call->prompt)(notice, mode), out, out_size);
        return PROMPT_ANSWERED;
    } catch (const std::exception& error) {
        if (is_update_error(error)) {
            copy_c_text(error.what(), out, out_size);
            return PROMPT_UPDATE_ERROR;
        }
        call->failure = std::current_exception();
    } catch (...) {
        call->failure = std::current_exception();
    }
    return PROMPT_ABORTED;
}

}  // namespace

int run_module(const std::string& name, int argc, char** argv) {
    std::string path;
    void* module = load_module(name, &path);
    auto entry = reinterpret_cast<ModuleEntry>(module_symbol(module, path, MODULE_ENTRY_SYMBOL));
    return entry(argc, argv);
}

void run_update_module(const std::string& command, bool french, const NoticePrompt& prompt) {
    UpdateStepEntry entry = nullptr;
    try {
        std::string path;
        void* module = load_module(UPDATE_MODULE, &path);
        entry = reinterpret_cast<UpdateStepEntry>(module_symbol(module, path, UPDATE_STEP_SYMBOL));
    } catch (const RuntimeError& error) {
        log("automatic update check failed: " + std::string(error.what()));
        return;
    }
    PromptCall call{&prompt, nullptr};
    char message[4096] = "";
    const int outcome = entry(command.c_str(), french ? 1 : 0, prompt ? call_prompt : nullptr, &call,
                              interrupt_wake_fd(), message, sizeof message);
    if (outcome == UPDATE_STEP_GO_ON) return;
    if (outcome == UPDATE_STEP_INTERRUPTED) throw Interrupted{};
    if (outcome == UPDATE_STEP_PROMPT_FAILED && call.failure) std::rethrow_exception(call.failure);
    throw RuntimeError(message[0] ? message : "unexpected failure");
}

}  // namespace parlomo::cli
