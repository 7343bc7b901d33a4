/*
 * Runs one invocation of parlomo. main sets the process up, parses the arguments and prints help,
 * version or usage errors itself. It hands parsed arguments to run, which picks a road from the
 * Roads it was given or, for status, quit and toggle, asks the service over its socket. An error
 * from a road becomes a printed and logged failure with status 1, while main's own handlers cover
 * start-up, interrupts and anything else.
 */
#include "cli/cli.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "cli/client.h"
#include "core/catalogue_texts.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/json.h"
#include "core/log.h"
#include "core/paths.h"

namespace parlomo::cli {
namespace {

// Raises when the text is not fully written or cannot be flushed, so a failed help print ends in
// main's handler with status 1 rather than 0.
void write_stream(std::FILE* stream, const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fflush(stream) != 0) {
        throw_errno(stream == stdout ? "standard output" : "standard error");
    }
}

// Best effort, for the lines written when nothing else can be done.
void write_diagnostic(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Writes to a closed pipe or socket and writes past the file-size limit fail where they
// happen, as errors; SIGINT interrupts the main thread. Every other signal keeps its
// default action.
void set_up_process() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) throw_errno("sigaction");
    if (::sigaction(SIGXFSZ, &ignore, nullptr) != 0) throw_errno("sigaction");
    install_interrupt_handler();
    // A build whose French and English texts drifted apart must not start at all.
    check_builtin_catalogues();
    // The profile paths are fixed now, from the environment the process started with.
    (void)profile_paths();
}

// Status, quit and toggle need no road: the service's answer is printed as one JSON line, and the
// status is 0 whatever the answer says.
int client_road(const std::string& command) {
    Json answer = send_daemon(command);
    write_stream(stdout, json_line(answer) + "\n");
    return 0;
}

// A copy of the program that lacks the road raises here, and run reports it as a failure with
// status 1.
int take(const Road& road, const std::string& name, const Invocation& call) {
    if (!road) throw RuntimeError("Ce module de Parlomo ne contient pas la commande « " + name + " ».");
    return road(call);
}

// A log that cannot be written is reported on standard error, but the status is still 1, so the
// failure itself is never masked.
int report_failure(const std::string& message) {
    write_diagnostic("Parlomo: " + message + "\n");
    try {
        log("command failed: " + message);
    } catch (const std::exception& error) {
        write_diagnostic("parlomo: cannot write the log: " + std::string(error.what()) + "\n");
    }
    return 1;
}

}  // namespace

// Tests by dynamic_cast, so subclasses of these kinds count too; any other exception gives false.
bool is_update_error(const std::exception& error) {
    return dynamic_cast<const IOError*>(&error) || dynamic_cast<const RuntimeError*>(&error) ||
           dynamic_cast<const ValueError*>(&error) || dynamic_cast<const std::system_error*>(&error) ||
           dynamic_cast<const Json::exception*>(&error);
}

int run(const Invocation& call, const Roads& roads) {
    const Arguments& arguments = call.arguments;
    try {
        // A SIGINT that arrived during start-up or parsing stops here, before any road runs.
        raise_if_interrupted();
        // A non-empty --cloud-smoke wins over any command word: "parlomo --cloud-smoke a.wav
        // doctor" runs the cloud smoke road. An empty value, as from "--cloud-smoke=", falls
        // through to the command.
        if (arguments.cloud_smoke && !arguments.cloud_smoke->empty()) return take(roads.cloud_smoke, "--cloud-smoke", call);
        const std::string command = arguments.command.value_or("gui");
        if (command == "gui") return take(roads.window, command, call);
        if (command == "daemon") return take(roads.service, command, call);
        if (command == "status" || command == "quit" || command == "toggle") return client_road(command);
        if (command == "doctor") return take(roads.doctor, command, call);
        // The parser admits only the words of COMMANDS, each handled above; any other value raises
        // here.
        throw ValueError("unknown command: " + command);
    } catch (const std::exception& error) {
        return report_failure(error.what());
    }
}

int main(int argc, char** argv, const Roads& roads) {
    try {
        // Start-up failures get their own prefix and status 1, before the command line is read.
        try {
            set_up_process();
        } catch (const std::exception& error) {
            write_diagnostic("parlomo: start-up failed: " + std::string(error.what()) + "\n");
            return 1;
        }
        // argv[0] is skipped when present; argc 0 gives an empty word list, which parses to the
        // gui road.
        std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
        ParseResult parsed = parse_arguments(words);
        // Help and version fill out and leave err empty, while errors do the reverse, so writing
        // both prints only the one that is set.
        if (!parsed.arguments) {
            write_stream(stdout, parsed.out);
            write_diagnostic(parsed.err);
            return parsed.exit_status;
        }
        return run(Invocation{*parsed.arguments, argc, argv}, roads);
    } catch (const Interrupted&) {
        write_diagnostic("\nparlomo: interrupted\n");
        return 1;
    } catch (const std::exception& error) {
        write_diagnostic("parlomo: " + std::string(error.what()) + "\n");
        return 1;
    } catch (...) {
        write_diagnostic("parlomo: unexpected failure\n");
        return 1;
    }
}

}  // namespace parlomo::cli
