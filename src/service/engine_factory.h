// The engine that the service builds for its settings. The service calls this through an
// injectable factory so tests can hand it a scripted engine.
#pragma once

#include <functional>
#include <memory>

#include "engines/transcription_engine.h"

namespace parlomo::service {

// Builds the engine of the next dictation; `final_correction` is the settings'
// `premium_final_correction` (corrected rather than live output).
using EngineFactory = std::function<std::shared_ptr<TranscriptionEngine>(bool final_correction)>;

// The cloud engine of this build. Constructing it opens no connection and starts no thread.
std::shared_ptr<TranscriptionEngine> new_cloud_engine(bool final_correction);

}  // namespace parlomo::service
