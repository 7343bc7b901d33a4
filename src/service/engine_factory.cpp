/*
 * Builds the cloud engine, the service's default engine factory, passing the correction flag.
 */
#include "service/engine_factory.h"

#include "engines/cloud_streaming.h"

namespace parlomo::service {

std::shared_ptr<TranscriptionEngine> new_cloud_engine(bool final_correction) {
    return CloudBridge::create(final_correction);
}

}  // namespace parlomo::service
