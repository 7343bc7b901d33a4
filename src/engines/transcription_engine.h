// The interface every transcription engine offers the dictation service.
//
// One dictation, all on the dictation thread:
//   engine.set_on_text(insert_text or nullptr);  // before start
//   engine.start(language);                      // session acknowledged, audio may follow
//   engine.preconnect();                         // only the cloud engine does anything here
//   engine.send_audio(block);                    // once per captured block, in order
//   std::string text = engine.stop();            // final text, trimmed
// When any of these fails the service calls close() and builds a new engine. The service's
// main thread also calls close() when it stops or when a settings reload replaces an idle
// engine, possibly while a dictation thread still uses the engine; the engine's operations
// then fail with a clear message instead of crashing, so the service holds engines through
// std::shared_ptr and every thread keeps the engine alive while it calls into it.
//
// Errors are the kinds of core/errors.h with French messages meant for the user (the service
// shows them as the detail of a failed dictation); engines log nothing.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace parlomo {

// Receives each newly appended piece of text, on an engine-owned reader thread. What it
// raises ends the engine's connection and the dictation fails with its message.
using TextCallback = std::function<void(const std::string& text)>;

inline constexpr const char* DEFAULT_DICTATION_LANGUAGE = "fr-FR";

class TranscriptionEngine {
public:
    virtual ~TranscriptionEngine() = default;
    TranscriptionEngine(const TranscriptionEngine&) = delete;
    TranscriptionEngine& operator=(const TranscriptionEngine&) = delete;

    // The processing-device label the service reports in "status" ("CLOUD", "SERVER", "CPU",
    // a GPU's label...). Safe to read from any thread while a dictation runs.
    std::string device() const;
    // The execution-provider name ("cloud", "server", ...). The service never reads it.
    std::string provider() const;

    // The streaming text callback (empty: none). The service assigns it before every start;
    // the engine never changes it itself. Only the cloud engine calls it.
    void set_on_text(TextCallback callback);
    TextCallback on_text() const;

    // Makes sure what the engine needs (a server, a model) is ready; start() calls it. A
    // failure names why not. The cloud engine needs nothing and does nothing.
    virtual void ensure_loaded(const std::string& language = DEFAULT_DICTATION_LANGUAGE) = 0;

    // Begins a dictation in `language` (a dictation-language code or "auto"). On return the
    // server has acknowledged the session and audio may be sent.
    virtual void start(const std::string& language = DEFAULT_DICTATION_LANGUAGE) = 0;

    // Asks the engine to keep a connection ready ahead of dictations; returns at once. Only
    // the cloud engine does something; for the others it is a no-op, so the service may call
    // it on any engine.
    virtual void preconnect() {}

    // One block of raw 16-bit signed little-endian mono PCM at 16000 Hz, sent before the call
    // returns, unchanged and unbatched.
    virtual void send_audio(std::string_view audio) = 0;

    // Ends the audio and returns the dictation's final text, trimmed ("" when nothing was
    // recognised).
    virtual std::string stop() = 0;

    // Ends any connection and does not wait more than a short, bounded time for the engine's
    // threads. May be called any number of times, before any start too, from any thread.
    virtual void close() = 0;

protected:
    TranscriptionEngine(std::string device, std::string provider);
    void set_device(std::string device);
    void set_provider(std::string provider);

private:
    mutable std::mutex _fields_lock;
    std::string _device;
    std::string _provider;
    TextCallback _on_text;
};

}  // namespace parlomo
