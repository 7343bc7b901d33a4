// The update module: the window road's update step, with the libraries of the update check
// (HTTPS, archives), which only a copy that may update itself loads. The window module calls
// it through the C entry of cli/module_entry.h; no C++ type or exception crosses.
#include <string>
#include <vector>

#include "cli/module_entry.h"
#include "cli/roads.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "parlomo/build_config.h"
#include "update/notice_text.h"

namespace cli = parlomo::cli;

namespace {

// Not a std::exception, so that the step's handler of update errors lets it through.
struct PromptAborted {};

}  // namespace

PARLOMO_MODULE_EXPORT const char* parlomo_module_version() { return parlomo::build::VERSION; }

PARLOMO_MODULE_EXPORT int parlomo_update_step(const char* command, int french, cli::UpdatePromptCall prompt,
                                              void* prompt_context, int interrupt_fd, char* message,
                                              unsigned long message_size) {
    try {
        // This module's copy of the program never ran its own set-up: Ctrl+C reaches the
        // check's waits (the download above all) only through a handler of its own.
        parlomo::join_interrupt_handler(interrupt_fd);
        parlomo::UpdatePrompt shown;
        if (prompt) {
            shown = [=](const parlomo::UpdatePolicy& policy, const std::string& mode) {
                std::vector<char> out(4096, '\0');
                const std::string notice = parlomo::update_notice_text(policy, french != 0);
                const int answer = prompt(prompt_context, notice.c_str(), mode.c_str(), out.data(), out.size());
                if (answer == cli::PROMPT_ANSWERED) return std::string(out.data());
                if (answer == cli::PROMPT_UPDATE_ERROR) throw parlomo::RuntimeError(out.data());
                throw PromptAborted{};
            };
        }
        cli::update_step(shown, command);
        return cli::UPDATE_STEP_GO_ON;
    } catch (const PromptAborted&) {
        return cli::UPDATE_STEP_PROMPT_FAILED;
    } catch (const parlomo::Interrupted&) {
        return cli::UPDATE_STEP_INTERRUPTED;
    } catch (const std::exception& error) {
        cli::copy_c_text(error.what(), message, message_size);
    } catch (...) {
        cli::copy_c_text("unexpected failure", message, message_size);
    }
    return cli::UPDATE_STEP_FAILED;
}
