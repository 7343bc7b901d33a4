/*
 * Holds the engine base's shared fields (device label, provider name, text callback) behind one
 * mutex, so any thread may read them while a dictation runs.
 */
#include "engines/transcription_engine.h"

#include <utility>

namespace parlomo {

TranscriptionEngine::TranscriptionEngine(std::string device, std::string provider)
    : _device(std::move(device)), _provider(std::move(provider)) {}

std::string TranscriptionEngine::device() const {
    std::lock_guard guard(_fields_lock);
    return _device;
}

std::string TranscriptionEngine::provider() const {
    std::lock_guard guard(_fields_lock);
    return _provider;
}

void TranscriptionEngine::set_device(std::string device) {
    std::lock_guard guard(_fields_lock);
    _device = std::move(device);
}

void TranscriptionEngine::set_provider(std::string provider) {
    std::lock_guard guard(_fields_lock);
    _provider = std::move(provider);
}

void TranscriptionEngine::set_on_text(TextCallback callback) {
    std::lock_guard guard(_fields_lock);
    _on_text = std::move(callback);
}

// Returns a copy taken under the lock, so the caller invokes it unlocked and a concurrent
// set_on_text cannot swap it mid-call.
TextCallback TranscriptionEngine::on_text() const {
    std::lock_guard guard(_fields_lock);
    return _on_text;
}

}  // namespace parlomo
