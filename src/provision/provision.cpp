/*
 * Builds the provisioning settings from the build configuration and the entry points that chain
 * runtime and model installation. ensure_premium installs the runtime before the model, so a
 * runtime failure ends the call before the model is checked. prefetch uses only the first target
 * that premium_targets offers. Each directory's lock comes from one registry that lives as long as
 * the process.
 */
#include "provision/provision.h"

#include <memory>

#include "parlomo/build_config.h"
#include "provision/gpu.h"
#include "provision/model_files.h"
#include "provision/runtime_install.h"

namespace parlomo::provision {
namespace {

std::vector<ModelFile> model_files_setting() {
    std::vector<ModelFile> files;
    // Copies the build's file table into ModelFile values in the same order, which is the order
    // _ensure_model checks them.
    for (const auto& file : build::WHISPER_MODEL_FILES) files.push_back({file.name, file.size, file.sha256});
    return files;
}

const char* const WHISPER_PREFIX = "whisper";
const char* const WHISPER_LABEL = "Whisper";

}  // namespace

const std::string MODELS_BASE = build::MODELS_BASE;
const std::string RUNTIME_BASE = std::string(build::MODELS_BASE) + "/runtimes";
const std::string PLATFORM = "linux-x64";
const std::map<std::string, std::string> RUNTIME_MANIFEST_URLS = {
    {"whisper", std::string(build::MODELS_BASE) + "/runtimes/whisper-ctranslate2/linux-x64/v1/manifest.json"},
};
const std::string WHISPER_MODEL_BASE = build::WHISPER_MODEL_BASE;
const std::vector<ModelFile> WHISPER_MODEL_FILES = model_files_setting();
const std::map<std::string, std::string> _CAPABILITY_TO_SM = {
    {"6.1", "61"}, {"7.5", "75"}, {"8.6", "86"}, {"8.9", "89"}, {"12.0", "120"},
};

void _emit(const StatusFn& on_status, const std::string& message) {
    if (on_status) on_status(message);
}

std::mutex& _lock_for(const std::filesystem::path& root) {
    // Leaked on purpose, like the locks in it: a provisioning thread may still hold one
    // while the process ends.
    static auto* guard = new std::mutex;
    static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>;
    std::lock_guard lock(*guard);
    // The key is the path's text as given, so two spellings of one directory get two different
    // locks.
    auto& slot = (*locks)[root.string()];
    // Entries are never erased, so the returned reference stays valid for the rest of the process.
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

void ensure_premium(const std::filesystem::path& data_root, const std::string& target, const StatusFn& on_status) {
    ensure_runtime(WHISPER_PREFIX, data_root / "runtime/whisper-ctranslate2", target, on_status, WHISPER_LABEL);
    ensure_premium_model(data_root, on_status);
}

void ensure_premium_model(const std::filesystem::path& data_root, const StatusFn& on_status) {
    ensure_model(WHISPER_MODEL_BASE, WHISPER_MODEL_FILES, data_root / "models/whisper-ctranslate2", on_status,
                 WHISPER_LABEL);
}

void prefetch(const std::filesystem::path& data_root, const StatusFn& on_status, bool include_premium) {
    // Without include_premium nothing runs, not even the GPU query in premium_targets.
    if (!include_premium) return;
    const auto targets = premium_targets();
    if (targets.empty()) return;
    ensure_premium(data_root, targets.front().target, on_status);
}

}  // namespace parlomo::provision
