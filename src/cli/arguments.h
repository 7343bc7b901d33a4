// The command line of "parlomo": top-level options before one optional command word, and
// each command's own options after it. Long options may be shortened to any unambiguous
// prefix; a value follows its option or comes after "=".
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace parlomo::cli {

inline constexpr const char* COMMANDS[] = {"gui", "daemon", "toggle", "status", "quit", "doctor"};

struct Arguments {
    std::optional<std::string> cloud_smoke;  // --cloud-smoke WAV
    std::optional<std::string> command;      // none: the window road
    bool smoke_test = false;                 // gui --smoke-test
};

// Either the arguments to run, or what to print and the status to end with (help and
// version: standard output, 0; a wrong command line: usage and error on standard error, 2).
struct ParseResult {
    std::optional<Arguments> arguments;
    int exit_status = 0;
    std::string out;
    std::string err;
};

// `words` are the process arguments after the program name.
ParseResult parse_arguments(const std::vector<std::string>& words);

}  // namespace parlomo::cli
