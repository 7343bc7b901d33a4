// What each module of the program exports, and nothing else: its entry, which runs a complete
// copy of the program (set-up, command line, top-level handler: cli::main) with the roads
// that the module holds, and the version it was built as. A module is linked with its own
// copy of every library it uses and keeps all of it hidden, so no C++ type, object or
// exception is shared with the executable that loads it: only these two C functions.
#pragma once

#define PARLOMO_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

namespace parlomo::cli {

// int parlomo_module_main(int argc, char** argv): the exit status; never throws.
inline constexpr const char* MODULE_ENTRY_SYMBOL = "parlomo_module_main";
using ModuleEntry = int (*)(int argc, char** argv);

// const char* parlomo_module_version(void): VERSION of the module's build.
inline constexpr const char* MODULE_VERSION_SYMBOL = "parlomo_module_version";
using ModuleVersion = const char* (*)();

}  // namespace parlomo::cli
