#include <unistd.h>

#include <cstdio>

#include "cli/cli.h"

int main(int argc, char** argv) {
    int status = parlomo::cli::main(argc, argv);
    // A service told to quit during a dictation leaves that dictation's threads running; they
    // end with the process. Leaving without static destruction keeps them from touching
    // globals (paths, the log lock) that the runtime would otherwise tear down under them.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}
