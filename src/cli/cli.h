// The entry of the "parlomo" program: process set-up, the command line, the road each command
// takes (window, service, client, diagnosis, cloud smoke test) and the top-level handler.
//
// The executable and each of the program's modules run this same entry, each with the roads
// it holds: the executable holds the client road and hands the heavy roads to the modules
// (src/main.cpp), a module holds the roads it is built for (src/*_module.cpp). Whoever holds a
// road, the set-up, the parsing and the error handling around it are these.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "cli/arguments.h"

namespace parlomo::cli {

// One command as a road receives it: the parsed arguments, and the process's own argument
// vector, which a road that runs in a module hands on unchanged.
struct Invocation {
    const Arguments& arguments;
    int argc;
    char** argv;
};

using Road = std::function<int(const Invocation& call)>;

// The roads of one copy of the program; an empty road is one that this copy does not hold.
struct Roads {
    Road window;       // gui, and no command at all
    Road service;      // daemon
    Road cloud_smoke;  // --cloud-smoke WAV
    Road doctor;       // doctor
};

// The whole program: sets the process up, parses `argv`, runs one road and returns the exit
// status. Nothing escapes it.
int main(int argc, char** argv, const Roads& roads);

// One road for parsed arguments, inside the top-level handler: an error is reported as
// "Parlomo: <message>" on standard error and "command failed: <message>" in the log, and
// gives status 1. Interrupted passes through.
int run(const Invocation& call, const Roads& roads);

// The kinds of error that the update step of the start-up roads tolerates: input/output
// (system, time-out and network errors included), run-time and value errors.
bool is_update_error(const std::exception& error);

}  // namespace parlomo::cli
