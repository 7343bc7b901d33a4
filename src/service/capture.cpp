#include "service/capture.h"

#include <cstdio>
#include <exception>

#include "core/errors.h"
#include "service/voice_detection.h"

namespace parlomo::service {

void capture_audio(AudioSource& source, CaptureQueue& captured, Event& stop_recording, int silence_timeout_ms) noexcept {
    try {
        std::exception_ptr failure;
        try {
            VoiceDetector detector(silence_timeout_ms);
            while (!stop_recording.is_set()) {
                std::string block = source.read(CAPTURE_BLOCK_BYTES);
                if (block.empty()) throw RuntimeError("La capture du microphone s'est arrêtée.");
                const bool silence_reached = detector.observe(block);
                captured.put_audio(std::move(block));
                if (silence_reached) stop_recording.set();
            }
        } catch (...) {
            failure = std::current_exception();
        }
        // Handed over only once this thread has left its handler: the dictation thread then
        // holds the last reference and frees the error itself. Freeing it here would be just
        // as safe (the count is atomic), but the count lives in the uninstrumented C++ runtime,
        // where ThreadSanitizer cannot see it, and it would report the free as a race.
        if (failure) captured.put_error(std::move(failure));
        captured.put_end();
    } catch (...) {
        // Only a queue that cannot grow gets here; nothing is left to tell the dictation.
        std::fputs("Parlomo: capture thread ended without its end marker\n", stderr);
    }
}

}  // namespace parlomo::service
