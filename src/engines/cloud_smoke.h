// The cloud smoke test: streams a recorded WAV file through the cloud engine twice, paced as
// if it were being spoken, and prints one JSON line with each pass's timings and the SHA-256
// digest of its text (never the text itself). Needs neither a microphone nor the service.
#pragma once

#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "engines/transcription_engine.h"

namespace parlomo::cloud_smoke {

// Builds the engine that the smoke test drives (the cloud engine, with final correction on).
using BridgeType = std::function<std::shared_ptr<TranscriptionEngine>()>;
std::shared_ptr<TranscriptionEngine> cloud_bridge();

// The format and the sample bytes of a WAV file.
struct WavAudio {
    int channels = 0;
    int sample_width = 0;  // bytes per sample
    int frame_rate = 0;
    std::string frames;    // every frame the file declares (fewer when it is cut short)
};

// Reads a RIFF/WAVE file of integer PCM samples. A file that cannot be opened raises its
// IOError; one that is not such a WAV file raises ValueError.
WavAudio read_wav(const std::string& path);

// Streams the 16 kHz mono 16-bit file at `path` twice through one engine from `bridge_type`,
// writes the report line to `out` and returns 0. ValueError "Expected PCM16 mono 16000 Hz
// WAV" for any other audio, before any engine exists; RuntimeError "Cloud returned no text"
// for a pass without text; the engine's own errors unchanged. The engine is closed in every
// case once built; a failed pass prints nothing.
int run(const std::string& path, const BridgeType& bridge_type = cloud_bridge, std::ostream& out = std::cout);

}  // namespace parlomo::cloud_smoke
