// A scripted microphone for the dictation service's tests: it hands out one block of
// silence per `pace` until the test ends the stream or makes a read fail, and records how
// the dictation ended it. Link parlomo_service.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/audio_source.h"

namespace parlomo::testing {

class FakeAudioSource : public service::AudioSource {
public:
    explicit FakeAudioSource(std::chrono::milliseconds pace = std::chrono::milliseconds(5)) : _pace(pace) {}

    // The stream ends: reads return nothing from now on.
    void end_stream() {
        std::lock_guard guard(_mutex);
        _ended = true;
    }
    // The next reads raise `error`.
    void fail_reads(std::exception_ptr error) {
        std::lock_guard guard(_mutex);
        _read_error = std::move(error);
    }

    bool finished() const {
        std::lock_guard guard(_mutex);
        return _finished;
    }
    bool aborted() const {
        std::lock_guard guard(_mutex);
        return _aborted;
    }
    size_t reads() const {
        std::lock_guard guard(_mutex);
        return _reads;
    }

    std::string read(size_t size) override {
        std::this_thread::sleep_for(_pace);
        std::lock_guard guard(_mutex);
        if (_read_error) std::rethrow_exception(_read_error);
        if (_ended) return {};
        ++_reads;
        return std::string(size, '\0');
    }
    void finish() override {
        std::lock_guard guard(_mutex);
        _finished = true;
        _ended = true;
    }
    void abort() noexcept override {
        std::lock_guard guard(_mutex);
        _aborted = true;
        _ended = true;
    }

private:
    const std::chrono::milliseconds _pace;
    mutable std::mutex _mutex;
    bool _ended = false;
    bool _finished = false;
    bool _aborted = false;
    size_t _reads = 0;
    std::exception_ptr _read_error;
};

// Opens a FakeAudioSource per dictation and remembers each one, in order.
class FakeAudioSources : public std::enable_shared_from_this<FakeAudioSources> {
public:
    service::AudioSourceFactory factory() {
        return [self = shared_from_this()](const Settings&) -> std::shared_ptr<service::AudioSource> {
            std::lock_guard guard(self->_mutex);
            if (self->_open_error) std::rethrow_exception(self->_open_error);
            auto source = std::make_shared<FakeAudioSource>();
            self->_made.push_back(source);
            return source;
        };
    }
    // Opening the next sources raises `error` (no recorder available, say).
    void fail_open(std::exception_ptr error) {
        std::lock_guard guard(_mutex);
        _open_error = std::move(error);
    }
    std::vector<std::shared_ptr<FakeAudioSource>> made() const {
        std::lock_guard guard(_mutex);
        return _made;
    }
    std::shared_ptr<FakeAudioSource> latest() const {
        auto all = made();
        return all.empty() ? nullptr : all.back();
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::shared_ptr<FakeAudioSource>> _made;
    std::exception_ptr _open_error;
};

}  // namespace parlomo::testing
