// Provisioning of local transcription: the engine runtime of one target, installed from the
// runtime manifest that the download host publishes, and the Whisper model's files from the
// model repository, both under a data directory that the caller names and both checked by
// size and SHA-256 digest; downloads resume where they stopped. Also the engine targets that
// this machine's NVIDIA GPU allows.
//
// Everything runs on the caller's thread and reports only through the caller's StatusFn
// (French phase texts, and progress texts ending in a whole percentage and "%"). There is no
// cancellation of its own: a caller stops provisioning by raising from its StatusFn, which
// ends the call at the next status text with that same exception. Failures are errors with
// French messages; nothing is logged here.
//
//   for (const auto& target : provision::premium_targets()) {
//       provision::ensure_premium(DATA_ROOT, target.target, [](const std::string& text) { log(text); });
//       ... start the engine with target.provider, show target.device ...
//   }
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "server/server_provisioning.h"

namespace parlomo::provision {

// One status text. May be empty (absent): nothing is reported then.
using StatusFn = std::function<void(const std::string& text)>;
// (bytes done, bytes expected) during one download. May be empty.
using ProgressFn = std::function<void(std::int64_t done, std::int64_t expected)>;

// One file of a model: its name in the model directory and under the model's address, its
// exact size and its SHA-256 digest (64 lowercase hexadecimal digits).
struct ModelFile {
    std::string name;
    std::int64_t size = 0;
    std::string sha256;
};

// An engine runtime to try (target key, provider, device label). The integrated server, a
// lower layer, takes the same triples, so the type is declared once, with what it asks of
// provisioning.
using parlomo::PremiumTarget;

// Build settings: the runtime download host (scheme and host), the model repository at its
// pinned revision (ending in "/") and the model's files, in the order they are checked.
extern const std::string MODELS_BASE;
extern const std::string RUNTIME_BASE;  // MODELS_BASE + "/runtimes"
extern const std::string PLATFORM;      // "linux-x64"
// Manifest address by runtime prefix; the one entry is "whisper".
extern const std::map<std::string, std::string> RUNTIME_MANIFEST_URLS;
extern const std::string WHISPER_MODEL_BASE;
extern const std::vector<ModelFile> WHISPER_MODEL_FILES;

// Block size for network reads, file writes, digests and joins: memory stays at one block
// whatever the file's size.
inline constexpr std::size_t _CHUNK = 1048576;
// Every manifest and file request gives up after this long without data.
inline constexpr std::chrono::seconds _TIMEOUT{30};
// Added to the mode of installed executables.
inline constexpr mode_t _EXEC_BITS = 0111;
// CUDA compute capability, as the GPU query tool prints it, to SM code: the GPUs the CUDA
// target is built for. No other capability qualifies.
extern const std::map<std::string, std::string> _CAPABILITY_TO_SM;

// The targets to try on this machine, best first; may be empty. Reads
// PARLOMO_WHISPER_PROVIDER ("auto" when unset: a qualifying GPU's "cuda" target, then the
// "cpu" one; "cuda": the GPU's alone; "cpu", "metal", "vulkan": the CPU's; anything else:
// none) and runs the GPU query tool (up to 10 s). Raises DecodeError when the tool prints
// text that is not UTF-8.
std::vector<PremiumTarget> premium_targets();
// The "cuda" targets of premium_targets(), in the same order.
std::vector<PremiumTarget> accelerated_premium_targets();

// On return the runtime of `target` under data_root/"runtime/whisper-ctranslate2" and the
// model files under data_root/"models/whisper-ctranslate2" are installed and verified. The
// runtime comes first; when it fails, the model is not looked at. Every error passes to the
// caller unchanged; what was installed stays, and a partial download is resumed next time.
void ensure_premium(const std::filesystem::path& data_root, const std::string& target,
                    const StatusFn& on_status = {});
// The model files alone.
void ensure_premium_model(const std::filesystem::path& data_root, const StatusFn& on_status = {});
// Provisions the first target of premium_targets() when `include_premium` is true (and there
// is one); otherwise does nothing at all.
void prefetch(const std::filesystem::path& data_root, const StatusFn& on_status = {}, bool include_premium = false);

// Calls on_status with `message` when it is given. Whatever it raises passes to the caller.
void _emit(const StatusFn& on_status, const std::string& message);
// The process-wide lock of the directory `root`, keyed by the path's text as given (no
// resolution): created on first request, never removed. Not recursive.
std::mutex& _lock_for(const std::filesystem::path& root);

}  // namespace parlomo::provision
