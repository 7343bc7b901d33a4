// The window module: the window road after the executable has checked the service. Only this
// road loads the desktop interface (src/gui, the one library that links Qt), through
// `gui::run_gui`, which cli/window_road.cpp calls.
#include "cli/cli.h"
#include "cli/module_entry.h"
#include "cli/roads.h"
#include "parlomo/build_config.h"

namespace cli = parlomo::cli;

PARLOMO_MODULE_EXPORT const char* parlomo_module_version() { return parlomo::build::VERSION; }

PARLOMO_MODULE_EXPORT int parlomo_module_main(int argc, char** argv) {
    cli::Roads roads;
    roads.window = [](const cli::Invocation& call) { return cli::window_road(call.arguments.smoke_test); };
    return cli::main(argc, argv, roads);
}
