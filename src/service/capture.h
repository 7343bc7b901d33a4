// The body of a dictation's capture thread: it reads the recorder in 100 ms blocks, hands
// every block to the dictation thread, and ends the recording by itself once voice was
// heard and the silence time-out has passed in audio time.
#pragma once

#include "service/audio_source.h"
#include "service/capture_queue.h"
#include "service/event.h"

namespace parlomo::service {

// Reads blocks until `stop_recording` is set (by a second toggle, by a failure, or here at
// the silence time-out; a read in progress is finished and queued first). The end of the
// stream is the error "La capture du microphone s'est arrêtée.". Every error goes to the
// queue, and the end marker always comes last. Never raises.
void capture_audio(AudioSource& source, CaptureQueue& captured, Event& stop_recording, int silence_timeout_ms) noexcept;

}  // namespace parlomo::service
