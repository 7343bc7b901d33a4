// The entry of the "parlomo" executable: process set-up, the command line, and the road
// each command takes (window, service, client, diagnosis, cloud smoke test).
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "cli/arguments.h"

namespace parlomo::cli {

// The whole program: sets the process up, parses `argv`, runs one road and returns the
// exit status. Nothing escapes it.
int main(int argc, char** argv);

// One road for parsed arguments, inside the top-level handler: an error is reported as
// "Parlomo: <message>" on standard error and "command failed: <message>" in the log, and
// gives status 1. Interrupted passes through.
int run(const Arguments& arguments);

// The kinds of error that the update step of the start-up roads tolerates: input/output
// (system, time-out and network errors included), run-time and value errors.
bool is_update_error(const std::exception& error);

}  // namespace parlomo::cli
