#include "service/audio_source.h"

#include "core/errors.h"

namespace parlomo::service {

// Raises for every call, so each dictation fails to open a microphone source.
std::shared_ptr<AudioSource> open_recorder(const Settings&) {
    throw RuntimeError("La capture du microphone n’est pas disponible dans cette version de Parlomo.");
}

}  // namespace parlomo::service
