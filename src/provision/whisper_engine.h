// The local transcription engine: a NativeBridge that loads itself at the first dictation.
// It has provisioning install (or verify) an engine runtime and the Whisper model for one
// target after another (the GPU first, then the processor), starts "sorell-whisper-bridge"
// for that target and waits until the child says that its model is loaded; a target that
// fails is logged and closed, and the next one is tried. At the end of a dictation the final
// text is made of the bridge's final and unmarked pieces, without drafts and rejected finals.
//
// No setting selects this engine: the dictation service builds the cloud engine.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "provision/local_bridge.h"
#include "provision/provision.h"

namespace parlomo {

// What the engine asks of provisioning. Empty members stand for provision::premium_targets
// and provision::ensure_premium; tests hand in their own.
struct WhisperProvisioning {
    std::function<std::vector<provision::PremiumTarget>()> targets;
    std::function<void(const std::filesystem::path& data_root, const std::string& target,
                       const provision::StatusFn& on_status)>
        ensure;
};

// Where the engine finds its files; unset members stand for DATA_ROOT and
// PREMIUM_VOCABULARY_FILE.
struct WhisperPlaces {
    std::optional<std::filesystem::path> data_root;
    std::optional<std::filesystem::path> vocabulary_file;
};

// The "--threads" of the bridge: the logical processors, at most 8, and 4 when unknown (0).
unsigned whisper_bridge_threads(unsigned logical_processors);

class WhisperBridge : public NativeBridge {
public:
    explicit WhisperBridge(BridgeOptions options = {}, WhisperProvisioning provisioning = {}, WhisperPlaces places = {});

    // Returns at once while a loaded child runs (whatever the language). Otherwise tries the
    // targets in order; RuntimeError "Aucune cible Premium compatible." without any, and
    // "Aucun backend Premium n'a pu démarrer (<provider>: <message>; ...)." when none loads.
    void ensure_loaded(const std::string& language = DEFAULT_DICTATION_LANGUAGE) override;
    // The final text: pieces that open with a final marker (the text after it) and unmarked
    // pieces, in order, joined without separator and trimmed.
    std::string stop() override;

    // One attempt: provisions `target`, starts the bridge with `provider` and waits for it to
    // report its model loaded. Sets provider() and device() first, whatever follows.
    void _ensure_provider_loaded(const std::string& target, const std::string& provider, const std::string& device,
                                 const std::string& language);

    // The bridge's argument list for one attempt, before the vocabulary file is added.
    static std::vector<std::string> _command_line(const std::filesystem::path& bridge,
                                                  const std::filesystem::path& model_root, const std::string& provider,
                                                  const std::string& language);

private:
    const WhisperProvisioning _provisioning;
    const WhisperPlaces _places;
};

}  // namespace parlomo
