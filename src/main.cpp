// The "parlomo" executable: the command line and the client commands themselves, and the
// heavy roads through the program's modules (cli/modules.h), loaded only by those roads.
#include <unistd.h>

#include <cstdio>

#include "cli/cli.h"
#include "cli/client.h"
#include "cli/modules.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/paths.h"
#include "update/update_paths.h"

namespace cli = parlomo::cli;

namespace {

// An update that a crash or a kill cut short in the middle of its swaps may have moved the
// client tree, and with it the modules, aside: it is put back before they are looked for.
void repair_interrupted_update() {
    try {
        parlomo::repair_interrupted_update(parlomo::DATA_ROOT);
    } catch (const std::exception& error) {
        try {
            parlomo::log("interrupted update repair failed: " + parlomo::error_text(error));
        } catch (const std::exception&) {
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    cli::Roads roads;
    // The service is checked, and started when it does not answer, before the window is
    // loaded; the window module takes the road from there.
    roads.window = [](const cli::Invocation& call) {
        repair_interrupted_update();
        if (!call.arguments.smoke_test) cli::start_daemon_unless_answering();
        return cli::run_module(cli::WINDOW_MODULE, call.argc, call.argv);
    };
    roads.service = roads.cloud_smoke = roads.doctor = [](const cli::Invocation& call) {
        repair_interrupted_update();
        return cli::run_module(cli::SERVICE_MODULE, call.argc, call.argv);
    };
    int status = cli::main(argc, argv, roads);
    // A service told to quit during a dictation leaves that dictation's threads running; they
    // end with the process. Leaving without static destruction keeps them from touching
    // globals (paths, the log lock) that the runtime would otherwise tear down under them.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}
