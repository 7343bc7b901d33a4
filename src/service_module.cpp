// The service module: the service road, and the diagnosis and the cloud smoke test, whose
// libraries (the engines, the network, the history store) the service loads anyway. It never
// loads the window.
#include "cli/cli.h"
#include "cli/doctor.h"
#include "cli/module_entry.h"
#include "cli/roads.h"
#include "engines/cloud_smoke.h"
#include "parlomo/build_config.h"

namespace cli = parlomo::cli;

PARLOMO_MODULE_EXPORT const char* parlomo_module_version() { return parlomo::build::VERSION; }

PARLOMO_MODULE_EXPORT int parlomo_module_main(int argc, char** argv) {
    cli::Roads roads;
    roads.service = [](const cli::Invocation&) { return cli::service_road(); };
    roads.cloud_smoke = [](const cli::Invocation& call) { return parlomo::cloud_smoke::run(*call.arguments.cloud_smoke); };
    roads.doctor = [](const cli::Invocation&) { return parlomo::doctor(); };
    return cli::main(argc, argv, roads);
}
