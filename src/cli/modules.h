// How the executable reaches its heavy roads: the service (with the diagnosis and the cloud
// smoke test) and the window live in shared modules, loaded only by the roads that need them,
// so that the client commands and the service never load the libraries they do not use.
//
// The modules are looked for, in this order:
//   1. in "parlomo.dist" beside the running executable (its own file, links resolved): the
//      build tree (build/parlomo, build/parlomo.dist/) and an installed client tree
//      (runtime/client/parlomo, runtime/client/parlomo.dist/);
//   2. beside the executable itself when it lives in a "parlomo.dist" directory
//      (runtime/client/parlomo.dist/parlomo);
//   3. in DATA_ROOT/runtime/client/parlomo.dist, where updates install the client tree: so a
//      launcher copied alone, as updates install ~/.local/bin/parlomo, finds them there.
// The first place that holds the module is the one used.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace parlomo::cli {

inline constexpr const char* SERVICE_MODULE = "parlomo-service.so";
inline constexpr const char* WINDOW_MODULE = "parlomo-window.so";
// The window road's update check, with its network and archive libraries: loaded only when a
// check may run, so that a window start maps none of them.
inline constexpr const char* UPDATE_MODULE = "parlomo-update.so";
inline constexpr const char* MODULE_DIRECTORY = "parlomo.dist";

// The places where the module `name` is looked for, in order and each once, for an executable
// whose own file is `executable` (absolute, links resolved).
std::vector<std::filesystem::path> module_candidates(const std::filesystem::path& executable,
                                                     const std::filesystem::path& data_root, const std::string& name);

// Loads the module `name` from the first place that holds it, checks that it was built as this
// VERSION and runs its entry with the process's `argc` and `argv`: the module runs the whole
// command itself and its status is returned. A module found nowhere, that is no regular file
// (a FIFO, a device, a directory: never opened for reading), cut short (core/module_file.h),
// that cannot be loaded, or of another version raises a RuntimeError with a French message
// naming it.
int run_module(const std::string& name, int argc, char** argv);

// Shows an update notice (its text, its mode) and returns the user's choice.
using NoticePrompt = std::function<std::string(const std::string& notice, const std::string& mode)>;

// The update step (cli/roads.h) of the road started as `command`, run from the update module,
// its notices in French when `french`, shown through `prompt`. Returns when the road goes on;
// raises what the step raises to end the road (the prompt's own failure as it was raised).
// An update module that is missing or refused is an update error: logged, and the road goes on.
void run_update_module(const std::string& command, bool french, const NoticePrompt& prompt);

}  // namespace parlomo::cli
