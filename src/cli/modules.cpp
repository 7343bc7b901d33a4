#include "cli/modules.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <system_error>

#include "cli/cli.h"
#include "cli/module_entry.h"
#include "core/descriptor_io.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/log.h"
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

bool read_at(int fd, void* out, std::size_t size, std::uint64_t offset) {
    auto* bytes = static_cast<char*>(out);
    while (size > 0) {
        const ssize_t got = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

// Whether the file at `path` is an ELF object of this machine's class that holds less than its
// header declares: the loader maps every segment as declared, and the first touch of a page
// past the end of a cut-short file kills the process with SIGBUS. Anything the loader refuses
// by itself (a file too short for a header, not ELF, another class) is not looked at here.
bool is_cut_short(const fs::path& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    ElfW(Ehdr) header;
    if (!read_at(fd.get(), &header, sizeof header, 0)) return false;
    const unsigned char own_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != own_class ||
        header.e_phentsize != sizeof(ElfW(Phdr))) {
        return false;
    }
    for (std::uint64_t i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) segment;
        if (!read_at(fd.get(), &segment, sizeof segment, header.e_phoff + i * sizeof segment)) return true;
        if (segment.p_type == PT_LOAD && (segment.p_offset > size || segment.p_filesz > size - segment.p_offset)) {
            return true;
        }
    }
    return false;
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
// cut-short, unloadable or foreign module raises a RuntimeError with a French message naming it.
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
    if (is_cut_short(*found)) throw RuntimeError("Installation de Parlomo incomplète : le module " + path + " est tronqué.");
    // Never closed: the module's code runs until the process ends.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* reason = ::dlerror();
        throw RuntimeError("Impossible de charger le module Parlomo " + path + " : " + (reason ? reason : "?"));
    }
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
