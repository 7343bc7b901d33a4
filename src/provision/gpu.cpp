/*
 * Locates the GPU query tool, runs it with a deadline and an output cap, and reads its CSV lines
 * into an SM code and a GPU name. premium_targets combines that result with
 * PARLOMO_WHISPER_PROVIDER to build the list of engine targets, and accelerated_premium_targets
 * keeps only its cuda entries. Control runs premium_targets → detect_gpu_sm → _nvidia_smi →
 * process::run → _parse_gpu_output → lines_of. No state is kept between calls, so every call
 * queries the tool again.
 */
#include "provision/gpu.h"

#include <cstdlib>

#include "core/errors.h"
#include "core/file_status.h"
#include "core/process.h"
#include "core/unicode.h"
#include "provision/disk.h"
#include "provision/provision.h"

namespace parlomo::provision {
namespace {

// Tried in this order, and only after both PARLOMO_NVIDIA_SMI and the PATH lookup have failed.
const char* const FIXED_PLACES[] = {"/usr/lib/wsl/lib/nvidia-smi", "/usr/bin/nvidia-smi", "/usr/local/bin/nvidia-smi"};

bool exists(const std::string& path) {
    try {
        return file_status(path, true).has_value();
    } catch (const IOError&) {
        return false;
    }
}

// A lone "\n", a lone "\r" or a "\r\n" pair each end one line. For example, "a\r\nb\n\nc" gives
// "a", "b", "" and "c". Text after the last break is kept, a trailing break adds no empty line,
// and empty input gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r') {
            lines.push_back(line);
            line.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

std::string provider_choice() {
    const char* value = std::getenv("PARLOMO_WHISPER_PROVIDER");
    // An unset variable means "auto". The value is trimmed and lowercased, so " CUDA " becomes
    // "cuda".
    return unicode::to_lower(unicode::trim(value ? value : "auto"));
}

}  // namespace

std::optional<std::string> _nvidia_smi() {
    if (const char* explicit_path = std::getenv("PARLOMO_NVIDIA_SMI")) {
        const std::string path = unicode::trim(explicit_path);
        // A blank or nonexistent explicit path does not fail here; the search falls through to
        // PATH.
        if (!path.empty() && exists(path)) return path;
    }
    if (auto found = process::which("nvidia-smi")) return found;
    for (const char* place : FIXED_PLACES) {
        if (exists(place)) return std::string(place);
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> detect_gpu_sm(std::chrono::milliseconds timeout) {
    const auto tool = _nvidia_smi();
    if (!tool) return std::nullopt;
    process::Options options;
    options.argv = {*tool, "--query-gpu=compute_cap,name", "--format=csv,noheader"};
    options.in = process::Stdio::Null;
    options.out = process::Stdio::Pipe;
    options.err = process::Stdio::Null;
    // Its own session, so that the time-out ends whatever the tool started too.
    options.new_session = true;
    std::string output;
    try {
        output = process::run(options, {}, timeout, GPU_QUERY_OUTPUT_LIMIT).out;
    } catch (const std::exception&) {
        return std::nullopt;  // cannot start, stuck or flooding: no GPU to use
    }
    return _parse_gpu_output(output, *tool);
}

std::optional<std::pair<std::string, std::string>> _parse_gpu_output(const std::string& output,
                                                                     const std::string& tool) {
    // Only the process run is guarded, so this DecodeError escapes detect_gpu_sm to its caller.
    if (!unicode::is_valid_utf8(output)) throw DecodeError("Sortie illisible de " + tool + " (UTF-8 invalide).");
    for (const std::string& line : lines_of(output)) {
        const size_t comma = line.find(',');
        // With no comma, substr(0, npos) is the whole line. For "8.6, Name", the capability is
        // "8.6" and the name is "Name".
        const std::string capability = unicode::trim(line.substr(0, comma));
        const auto sm = _CAPABILITY_TO_SM.find(capability);
        // Header, blank and unlisted lines are skipped, so a later GPU in the output can still
        // qualify.
        if (sm == _CAPABILITY_TO_SM.end()) continue;
        const std::string name = comma == std::string::npos ? "NVIDIA" : unicode::trim(line.substr(comma + 1));
        return std::make_pair(sm->second, name);
    }
    return std::nullopt;
}

std::vector<PremiumTarget> premium_targets() {
    const std::string choice = provider_choice();
    // An unknown choice yields no targets at all and skips the GPU query.
    if (!choice.empty() && choice != "auto" && choice != "metal" && choice != "vulkan" && choice != "cuda" &&
        choice != "cpu") {
        return {};
    }
    const auto gpu = detect_gpu_sm();
    std::vector<PremiumTarget> targets;
    if ((choice.empty() || choice == "auto" || choice == "cuda") && gpu) {
        targets.push_back({"ctranslate2", "cuda", gpu->second});
    }
    // For example, "auto" with a GPU gives [cuda, cpu], while "metal" gives only [cpu] even when a
    // GPU is present.
    if (choice != "cuda") targets.push_back({"ctranslate2", "cpu", "CPU"});
    return targets;
}

// This is empty when there is no qualifying GPU or the provider choice excludes cuda. A
// DecodeError from the query propagates out of here.
std::vector<PremiumTarget> accelerated_premium_targets() {
    std::vector<PremiumTarget> out;
    for (auto& target : premium_targets()) {
        if (target.provider == "cuda") out.push_back(std::move(target));
    }
    return out;
}

}  // namespace parlomo::provision
