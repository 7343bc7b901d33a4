// What each module of the program exports, and nothing else: its entry and the version it
// was built as. The entry of a road's module runs a complete copy of the program (set-up,
// command line, top-level handler: cli::main) with the roads that the module holds; the
// update module's entry runs the window road's update step for the window module. A module is linked with its own
// copy of every library it uses and keeps all of it hidden, so no C++ type, object or
// exception is shared with the executable that loads it: only these two C functions.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#define PARLOMO_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

namespace parlomo::cli {

// int parlomo_module_main(int argc, char** argv): the exit status; never throws.
inline constexpr const char* MODULE_ENTRY_SYMBOL = "parlomo_module_main";
using ModuleEntry = int (*)(int argc, char** argv);

// const char* parlomo_module_version(void): VERSION of the module's build.
inline constexpr const char* MODULE_VERSION_SYMBOL = "parlomo_module_version";
using ModuleVersion = const char* (*)();

// The update module (the update check's network and archive libraries, which a window start
// must not map) and the window module meet through these alone: no C++ type, object or
// exception crosses, only C text.
//
// int parlomo_update_step(const char* command, int french, UpdatePromptCall prompt,
//                         void* prompt_context, int interrupt_fd, char* message,
//                         size_t message_size):
// the update step of the road that started as `command`, its notices in French when `french`
// is not 0, shown through `prompt`; `interrupt_fd` is the caller's interrupt descriptor, so
// that a Ctrl+C the caller has already taken ends the step too. Returns UPDATE_STEP_GO_ON when
// the road goes on (nothing installed, or an update error logged); after an installation the
// process has been replaced by the new program and the call never returns. Never throws.
inline constexpr const char* UPDATE_STEP_SYMBOL = "parlomo_update_step";
inline constexpr int UPDATE_STEP_GO_ON = 0;
inline constexpr int UPDATE_STEP_FAILED = 1;       // the road ends; `message` says why
inline constexpr int UPDATE_STEP_INTERRUPTED = 2;  // Ctrl+C: the road ends as interrupted
inline constexpr int UPDATE_STEP_PROMPT_FAILED = 3;  // the prompt's own failure, which it keeps

// Shows `notice` in `mode` and writes the user's choice to `out`; PROMPT_ANSWERED. Never
// throws: a failure that counts as an update error (the step logs it and the road goes on)
// gives PROMPT_UPDATE_ERROR with its message in `out`; any other gives PROMPT_ABORTED, and the
// caller of the step raises it again once the step has returned UPDATE_STEP_PROMPT_FAILED.
inline constexpr int PROMPT_ANSWERED = 0;
inline constexpr int PROMPT_UPDATE_ERROR = 1;
inline constexpr int PROMPT_ABORTED = 2;
using UpdatePromptCall = int (*)(void* context, const char* notice, const char* mode, char* out, unsigned long out_size);

// Puts `text` into the buffer `out` of `size` bytes as a C text, cut to fit.
inline void copy_c_text(const std::string& text, char* out, unsigned long size) {
    if (size == 0) return;
    const std::size_t length = std::min<std::size_t>(text.size(), size - 1);
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
}
using UpdateStepEntry = int (*)(const char* command, int french, UpdatePromptCall prompt, void* prompt_context,
                                int interrupt_fd, char* message, unsigned long message_size);

}  // namespace parlomo::cli
