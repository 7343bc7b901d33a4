// The "parlomo" executable: the command line and the client commands themselves, and the
// heavy roads through the program's modules (cli/modules.h), loaded only by those roads.
#include <unistd.h>

#include <cstdio>

#include "cli/cli.h"
#include "cli/client.h"
#include "cli/modules.h"
#include "cli/update_repair.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/paths.h"

namespace cli = parlomo::cli;

int main(int argc, char** argv) {
    cli::Roads roads;
    // The service is checked, and started when it does not answer, before the window is
    // loaded; the window module takes the road from there.
    roads.window = [](const cli::Invocation& call) {
        cli::repair_interrupted_update_at_start(call.argv);
        if (!call.arguments.smoke_test) cli::start_daemon_unless_answering();
        return cli::run_module(cli::WINDOW_MODULE, call.argc, call.argv);
    };
    roads.service = roads.cloud_smoke = roads.doctor = [](const cli::Invocation& call) {
        cli::repair_interrupted_update_at_start(call.argv);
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
