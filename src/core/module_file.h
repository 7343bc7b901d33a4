// The check that a module file of the program can be handed to the dynamic loader: what the
// program runs before it loads a module, and what the installation runs on a build's modules
// before anything moves, so that a build the program would refuse is never installed.
#pragma once

#include <filesystem>
#include <optional>

#include "core/descriptor_io.h"

namespace parlomo {

enum class ModuleFileFault {
    // A regular file whose load segments all lie within it; or one that the loader judges by
    // itself (not ELF, another class) and refuses with its own message.
    None,
    // A FIFO, a device, a directory, a socket: opening a FIFO for reading would wait for a
    // writer for ever, and the loader would read a device without end.
    NotRegularFile,
    // A file too short for an ELF header, or an ELF object of this machine's class that holds
    // less than its header declares: the loader maps every segment as declared, and the first
    // touch of a page past the end of the file kills the process with SIGBUS.
    CutShort,
    // Only ever said of a program (program_file_fault): neither a script nor an ELF executable
    // of this machine's class and architecture, which the system could not run at all.
    NotAProgram,
    // Only ever said of a module an installation judges (installable_module_fault): not an ELF
    // shared object of this machine's class and architecture, which the loader would refuse.
    NotAModule,
};

struct ModuleFile {
    ModuleFileFault fault = ModuleFileFault::None;
    // Open read-only on the file when it is a regular file: the very file that was judged,
    // which the loader can then load (through /proc/self/fd) whatever takes its path meanwhile.
    Descriptor descriptor;
};

// Opens the module file at `path` (symbolic links followed) without ever blocking, and
// judges it; an entry that its status shows to be no regular file is not opened at all. A
// path that leads nowhere, or an entry that cannot be examined or opened, raises the IOError
// of its errno.
ModuleFile open_module_file(const std::filesystem::path& path);

// Judges the file at `path` as a program of this system, as open_module_file judges a module:
// a script ("#!") is left to the system to run; an empty file, or the start of an ELF header
// with no more, is cut short; anything else that is not an ELF object of this machine's class
// and architecture is no program. Raises as open_module_file does.
ModuleFileFault program_file_fault(const std::filesystem::path& path);

// Judges the file at `path` as a module that the program will load, where no loader is at hand
// to refuse what open_module_file leaves to it (an installation): beyond open_module_file's
// faults, anything that is not an ELF shared object of this machine's class and architecture
// (zero bytes where a link in progress has yet to write the header, a text, a 32-bit or a
// foreign object) is no module. Raises as open_module_file does.
ModuleFileFault installable_module_fault(const std::filesystem::path& path);

// The interpreter that the system runs the program at `path` with: the first word of a
// script's "#!" line (an empty path when the line names none, a script the system refuses to
// run), or an ELF program's interpreter (its dynamic loader); none for a static program or a
// file that is neither. Raises as open_module_file does.
std::optional<std::filesystem::path> program_interpreter(const std::filesystem::path& path);

}  // namespace parlomo
