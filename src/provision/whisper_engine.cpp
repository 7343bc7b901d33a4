/*
 * Starts the Whisper bridge process on the first premium target that works, trying the targets in
 * order. ensure_loaded reuses a live child or walks the targets through _ensure_provider_loaded.
 * That method provisions the files, checks the bridge program and the model, builds the command
 * line and waits for ready or fatal. Provisioning callbacks and places, when set, replace the
 * default target list, installer and paths.
 */
#include "provision/whisper_engine.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "core/errors.h"
#include "core/paths.h"
#include "core/private_files.h"
#include "core/unicode.h"
#include "engines/realtime_protocol.h"

namespace parlomo {

namespace {

namespace fs = std::filesystem;

const char* const NO_TARGET = "Aucune cible Premium compatible.";

// Text that came from outside (the bridge, the GPU query tool, provisioning) on a log line.
std::string loggable(std::string_view text) { return unicode::without_controls(text); }

}  // namespace

unsigned whisper_bridge_threads(unsigned logical_processors) {
    // Zero means the count is unknown and gives 4; otherwise the result is capped at 8, so 2 gives
    // 2 and 16 gives 8.
    if (logical_processors == 0) return 4;
    return std::min(8U, logical_processors);
}

WhisperBridge::WhisperBridge(BridgeOptions options, WhisperProvisioning provisioning, WhisperPlaces places)
    : NativeBridge(std::move(options)), _provisioning(std::move(provisioning)), _places(std::move(places)) {
    set_provider("cpu");
    set_device("CPU");
}

void WhisperBridge::ensure_loaded(const std::string& language) {
    // A running child is kept whatever the requested language.
    if (auto child = process()) {
        if (!child->exited()) return;
        // The child ended by itself: whatever it left in its group goes before a new one starts.
        close();
    }
    const std::vector<provision::PremiumTarget> targets =
        _provisioning.targets ? _provisioning.targets() : provision::premium_targets();
    if (targets.empty()) throw RuntimeError(NO_TARGET);
    std::vector<std::string> failures;
    // The first target to reach ready ends the call.
    for (const provision::PremiumTarget& target : targets) {
        try {
            _ensure_provider_loaded(target.target, target.provider, target.device, language);
            return;
        } catch (const std::exception& error) {
            // The message as it is, also an empty one: the provider alone names the failure.
            const std::string message = error.what();
            failures.push_back(target.provider + ": " + message);
            _log("whisper provider fallback from=" + loggable(target.provider) + " error=" + loggable(message));
            // Closing and renewing the message state lets the next target start clean.
            close();
            _renew_messages();
        }
    }
    std::string joined;
    // Failures are joined with "; " in the order tried.
    for (const auto& failure : failures) {
        if (!joined.empty()) joined += "; ";
        joined += failure;
    }
    throw RuntimeError("Aucun backend Premium n'a pu démarrer (" + joined + ").");
}

std::vector<std::string> WhisperBridge::_command_line(const fs::path& bridge, const fs::path& model_root,
                                                     const std::string& provider, const std::string& language) {
    std::string program = bridge.string();
    // A bare file name would be looked up on PATH by exec, not taken from the current
    // directory where it was found.
    if (program.find('/') == std::string::npos) program = "./" + program;
    return {program,
            "--model-root",
            model_root.string(),
            "--provider",
            provider,
            "--threads",
            std::to_string(whisper_bridge_threads(std::thread::hardware_concurrency())),
            "--language",
            language};
}

void WhisperBridge::_ensure_provider_loaded(const std::string& target, const std::string& provider,
                                            const std::string& device, const std::string& language) {
    set_provider(provider);
    set_device(device);

    const fs::path data_root = _places.data_root.value_or(DATA_ROOT);
    const provision::StatusFn on_status = [this](const std::string& text) { _log(loggable(text)); };
    if (_provisioning.ensure) {
        _provisioning.ensure(data_root, target, on_status);
    } else {
        provision::ensure_premium(data_root, target, on_status);
    }

    std::error_code ignored;
    const fs::path bridge = whisper_bridge_path(data_root);
    // Errors from these checks are ignored and count as absence.
    if (!fs::is_regular_file(bridge, ignored)) throw RuntimeError("Pont Whisper absent: " + bridge.string());
    const fs::path model = whisper_model_root(data_root);
    if (!fs::is_directory(model, ignored)) throw RuntimeError("Modèle Whisper absent: " + model.string() + ".");

    std::vector<std::string> argv = _command_line(bridge, model, provider, language);
    try {
        // The vocabulary file is optional: only a not-found IOError is swallowed, and any other
        // failure aborts the start.
        const fs::path vocabulary =
            ensure_private_regular_file(_places.vocabulary_file.value_or(PREMIUM_VOCABULARY_FILE), false);
        argv.push_back("--vocabulary-file");
        argv.push_back(vocabulary.string());
    } catch (const IOError& error) {
        if (!error.not_found()) throw;
    }

    _adopt(BridgeProcess::spawn(argv));
    // A fatal payload becomes the error, which ensure_loaded records before trying the next
    // target.
    BridgeMessage reply = _wait({BRIDGE_FATAL, BRIDGE_READY}, _options.ready);
    if (reply.kind == BRIDGE_FATAL) throw RuntimeError(reply.payload);
    _log("bridge ready engine=whisper provider=" + loggable(provider) + " device=" + loggable(device) +
         " language=" + loggable(language));
}

std::string WhisperBridge::stop() {
    return _finish([](std::string& pieces, const std::string& payload) {
        Delta delta = parse_delta(payload);
        // Keeps only the text of deltas that close an utterance or carry no mark.
        if (delta.closes_utterance() || delta.kind == DeltaKind::Unmarked) pieces += delta.text;
    });
}

}  // namespace parlomo
