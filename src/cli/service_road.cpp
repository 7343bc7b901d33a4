/*
 * Runs the update step without a prompt, restarting as "daemon", then the service.
 */
#include "cli/roads.h"
#include "service/dictation_daemon.h"

namespace parlomo::cli {

int service_road() {
    update_step(nullptr, "daemon");
    return service::run_daemon();
}

}  // namespace parlomo::cli
