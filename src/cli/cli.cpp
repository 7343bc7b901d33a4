#include "cli/cli.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "cli/client.h"
#include "cli/doctor.h"
#include "cli/pending.h"
#include "core/catalogue_texts.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/json.h"
#include "core/linux_contract.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/translator.h"
#include "engines/cloud_smoke.h"
#include "service/dictation_daemon.h"

extern char** environ;

namespace parlomo::cli {
namespace {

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

[[noreturn]] void replace_process(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    ::execve(command.front().c_str(), argv.data(), environ);
    throw_errno(command.front());
}

// The update step of both start-up roads; `command` is what the installed program is
// started with after an update ("gui" or "daemon").
void update_step(const UpdatePrompt& prompt, const std::string& command) {
    try {
        if (!check_and_apply_update(prompt)) return;
        if (command == "gui") {
            try {
                send_daemon("quit");
            } catch (const std::exception&) {
                // The new window checks the service again and starts it when needed.
            }
        }
        replace_process(self_command(command));
    } catch (const std::exception& error) {
        if (!is_update_error(error)) throw;
        log("automatic update check failed: " + std::string(error.what()));
    }
}

int window_road(bool smoke_test) {
    if (!smoke_test) {
        try {
            send_daemon("status");
        } catch (const std::exception&) {
            start_daemon();
        }
        Settings settings = load_settings(SETTINGS_FILE);
        // Building the Translator also loads the interface catalogue: a missing or broken one
        // ends the road here, before the update check. The notice is French only for French.
        Translator translator(settings.ui_language, gui_context().repository_root);
        bool french = translator.language() == "fr";
        UpdatePrompt prompt = [french](const UpdatePolicy& policy, const std::string& mode) {
            return prompt_update_notice(update_notice_text(policy, french), mode, french);
        };
        update_step(prompt, "gui");
    }
    return run_gui(gui_context(), smoke_test);
}

int service_road() {
    update_step(nullptr, "daemon");
    return service::run_daemon();
}

int client_road(const std::string& command) {
    Json answer = send_daemon(command);
    write_stream(stdout, json_line(answer) + "\n");
    return 0;
}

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

bool is_update_error(const std::exception& error) {
    return dynamic_cast<const IOError*>(&error) || dynamic_cast<const RuntimeError*>(&error) ||
           dynamic_cast<const ValueError*>(&error) || dynamic_cast<const std::system_error*>(&error) ||
           dynamic_cast<const Json::exception*>(&error);
}

int run(const Arguments& arguments) {
    try {
        raise_if_interrupted();
        if (arguments.cloud_smoke && !arguments.cloud_smoke->empty()) return cloud_smoke::run(*arguments.cloud_smoke);
        const std::string command = arguments.command.value_or("gui");
        if (command == "gui") return window_road(arguments.smoke_test);
        if (command == "daemon") return service_road();
        if (command == "status" || command == "quit" || command == "toggle") return client_road(command);
        if (command == "doctor") return doctor();
        throw ValueError("unknown command: " + command);
    } catch (const std::exception& error) {
        return report_failure(error.what());
    }
}

int main(int argc, char** argv) {
    try {
        try {
            set_up_process();
        } catch (const std::exception& error) {
            write_diagnostic("parlomo: start-up failed: " + std::string(error.what()) + "\n");
            return 1;
        }
        std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
        ParseResult parsed = parse_arguments(words);
        if (!parsed.arguments) {
            write_stream(stdout, parsed.out);
            write_diagnostic(parsed.err);
            return parsed.exit_status;
        }
        return run(*parsed.arguments);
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
