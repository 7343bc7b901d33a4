#include <unistd.h>

#include <cstdio>

#include "cli/cli.h"
#include "cli/client.h"
#include "cli/roads.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/log.h"
#include "core/paths.h"

extern char** environ;

namespace parlomo::cli {
namespace {

[[noreturn]] void replace_process(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    ::execve(command.front().c_str(), argv.data(), environ);
    throw_errno(command.front());
}

}  // namespace

void update_step(const UpdatePrompt& prompt, const std::string& command) {
    try {
        if (!check_and_apply_update(prompt)) return;
        // Ctrl+C during the activation let it finish; the road ends instead of restarting, and
        // the next start runs the installed program.
        raise_if_interrupted();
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

}  // namespace parlomo::cli
