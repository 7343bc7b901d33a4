// Where a dictation's audio comes from: raw 16 kHz mono signed 16-bit little-endian PCM,
// read by the capture thread while the dictation thread owns the source's lifetime.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/linux_contract.h"

namespace parlomo::service {

class AudioSource {
public:
    virtual ~AudioSource() = default;

    // Blocks until `size` bytes have arrived or the stream has ended; returns what arrived
    // (empty at the end of the stream). Raises when the read fails. Called by the capture
    // thread only.
    virtual std::string read(size_t size) = 0;

    // The end of the recording: asks the source to stop and waits a bounded time for it,
    // raising when it does not stop in time. Called by the dictation thread while the
    // capture thread may still be inside read().
    virtual void finish() = 0;

    // Ends the source at once without waiting (clean-up after a failure). Never raises.
    virtual void abort() noexcept = 0;
};

// Opens the source of one dictation from the dictation's settings snapshot (the
// microphone); raises when no source can be opened.
using AudioSourceFactory = std::function<std::shared_ptr<AudioSource>(const Settings& session)>;

// The recorder this build uses for a dictation.
std::shared_ptr<AudioSource> open_recorder(const Settings& session);

}  // namespace parlomo::service
