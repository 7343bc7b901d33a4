#include "service/capture.h"

#include <cstdio>

#include "core/errors.h"
#include "service/voice_detection.h"

namespace parlomo::service {

void capture_audio(AudioSource& source, CaptureQueue& captured, Event& stop_recording, int silence_timeout_ms) noexcept {
    try {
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
            captured.put_error(std::current_exception());
        }
        captured.put_end();
    } catch (...) {
        // Only a queue that cannot grow gets here; nothing is left to tell the dictation.
        std::fputs("Parlomo: capture thread ended without its end marker\n", stderr);
    }
}

}  // namespace parlomo::service
