// A scripted transcription engine for the dictation service's tests: it records every call,
// can hold any operation until the test releases it (a slow server), can fail any operation
// with a chosen error, and returns a chosen final text. Link parlomo_engines.
//
//   auto engines = std::make_shared<FakeEngines>();
//   options.engine_factory = engines->factory();
//   engines->set_script([](FakeEngine& e) { e.hold("start"); });   // each new engine
//   ... engines->latest()->wait_for_call("start"); engines->latest()->release("start");
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engines/transcription_engine.h"

namespace parlomo::testing {

class FakeEngine : public TranscriptionEngine {
public:
    explicit FakeEngine(bool final_correction = true, std::string device = "CLOUD")
        : TranscriptionEngine(std::move(device), "cloud"), final_correction(final_correction) {}

    const bool final_correction;

    // Scripting (any thread).
    // The next calls of `operation` ("start", "preconnect", "send_audio", "stop", "close")
    // block until release(operation).
    void hold(const std::string& operation) {
        std::lock_guard guard(_mutex);
        _held.insert(operation);
    }
    void release(const std::string& operation) {
        {
            std::lock_guard guard(_mutex);
            _held.erase(operation);
        }
        _changed.notify_all();
    }
    void release_all() {
        {
            std::lock_guard guard(_mutex);
            _held.clear();
        }
        _changed.notify_all();
    }
    // Every later call of `operation` runs `thrower` (which raises) after being recorded.
    void fail(const std::string& operation, std::function<void()> thrower) {
        std::lock_guard guard(_mutex);
        _failures[operation] = std::move(thrower);
    }
    void set_final_text(std::string text) {
        std::lock_guard guard(_mutex);
        _final_text = std::move(text);
    }

    // Observation.
    // Every call in order: "start fr-FR", "preconnect", "send_audio 3200", "stop", "close".
    std::vector<std::string> calls() const {
        std::lock_guard guard(_mutex);
        return _calls;
    }
    size_t count(std::string_view operation) const {
        std::lock_guard guard(_mutex);
        size_t n = 0;
        for (const auto& call : _calls) {
            if (call == operation || call.rfind(std::string(operation) + " ", 0) == 0) ++n;
        }
        return n;
    }
    // Waits until `operation` has been called at least `times` times.
    bool wait_for_call(std::string_view operation, size_t times = 1,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (count(operation) < times) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::unique_lock guard(_mutex);
            _changed.wait_for(guard, std::chrono::milliseconds(5));
        }
        return true;
    }
    size_t audio_bytes() const {
        std::lock_guard guard(_mutex);
        return _audio_bytes;
    }

    void ensure_loaded(const std::string&) override {}
    void start(const std::string& language) override { enter("start", "start " + language); }
    void preconnect() override { enter("preconnect", "preconnect"); }
    void send_audio(std::string_view audio) override {
        {
            std::lock_guard guard(_mutex);
            _audio_bytes += audio.size();
        }
        enter("send_audio", "send_audio " + std::to_string(audio.size()));
    }
    std::string stop() override {
        enter("stop", "stop");
        std::lock_guard guard(_mutex);
        return _final_text;
    }
    void close() override { enter("close", "close"); }

private:
    void enter(const std::string& operation, const std::string& record) {
        std::function<void()> failure;
        {
            std::unique_lock guard(_mutex);
            _calls.push_back(record);
            _changed.notify_all();
            _changed.wait(guard, [&] { return _held.count(operation) == 0; });
            auto it = _failures.find(operation);
            if (it != _failures.end()) failure = it->second;
        }
        if (failure) failure();
    }

    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    std::set<std::string> _held;
    std::map<std::string, std::function<void()>> _failures;
    std::vector<std::string> _calls;
    std::string _final_text;
    size_t _audio_bytes = 0;
};

// Builds FakeEngines for the service and remembers each one, in order.
class FakeEngines : public std::enable_shared_from_this<FakeEngines> {
public:
    std::function<std::shared_ptr<TranscriptionEngine>(bool)> factory() {
        return [self = shared_from_this()](bool final_correction) -> std::shared_ptr<TranscriptionEngine> {
            auto engine = std::make_shared<FakeEngine>(final_correction);
            std::function<void(FakeEngine&)> script;
            {
                std::lock_guard guard(self->_mutex);
                script = self->_script;
            }
            if (script) script(*engine);
            std::lock_guard guard(self->_mutex);
            self->_made.push_back(engine);
            return engine;
        };
    }

    std::vector<std::shared_ptr<FakeEngine>> made() const {
        std::lock_guard guard(_mutex);
        return _made;
    }
    size_t size() const { return made().size(); }
    std::shared_ptr<FakeEngine> latest() const {
        auto all = made();
        return all.empty() ? nullptr : all.back();
    }
    // Applied to each engine as it is built, before the service sees it.
    void set_script(std::function<void(FakeEngine&)> next) {
        std::lock_guard guard(_mutex);
        _script = std::move(next);
    }

private:
    mutable std::mutex _mutex;
    std::function<void(FakeEngine&)> _script;
    std::vector<std::shared_ptr<FakeEngine>> _made;
};

}  // namespace parlomo::testing
