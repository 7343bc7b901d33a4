/*
 * Tests installable_module_fault, program_file_fault and program_interpreter on files built here.
 * One is a small ELF shared object made from the running test's own ELF header, with variants that
 * change the type, machine, header size or segment bounds. Others are short files, plain text and
 * #! scripts. Each case states the fault for loading the file as a module, the fault for running
 * it as a program, and the interpreter named by its PT_INTERP segment or #! line; a directory is
 * checked last.
 */
#include "core/module_file.h"

#include <gtest/gtest.h>
#include <link.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace parlomo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

using ElfChange = std::function<void(ElfW(Ehdr)& header, ElfW(Phdr)& load)>;

// An ELF shared object of this machine (its class, byte order and architecture taken from the
// running test), made here: a header, a PT_INTERP segment naming /lib/crafted-loader.so and a
// PT_LOAD segment over the whole file, then `change` applied to the header and the PT_LOAD.
std::string crafted_elf_object(const ElfChange& change = {}) {
    // Only the header of the running binary is read; the fields set below then turn that copy into
    // a shared object with new segments.
    ElfW(Ehdr) header{};
    std::ifstream("/proc/self/exe", std::ios::binary).read(reinterpret_cast<char*>(&header), sizeof header);
    const std::string interpreter = "/lib/crafted-loader.so";
    const std::size_t segments_at = sizeof header;
    // Layout is the header, two program headers, then the path. For 64-bit ELF that is 64 + 2 * 56
    // = 176, so the path starts at byte 176.
    const std::size_t interpreter_at = segments_at + 2 * sizeof(ElfW(Phdr));
    // The path plus its terminating NUL: 176 + 22 + 1 = 199 bytes on a 64-bit machine.
    const std::size_t size = interpreter_at + interpreter.size() + 1;
    header.e_type = ET_DYN;
    header.e_phoff = segments_at;
    header.e_phentsize = sizeof(ElfW(Phdr));
    header.e_phnum = 2;
    header.e_shoff = 0;
    // With no section headers, only the program headers describe the file.
    header.e_shnum = 0;
    header.e_shstrndx = 0;
    ElfW(Phdr) interp{};
    interp.p_type = PT_INTERP;
    interp.p_offset = interpreter_at;
    interp.p_filesz = interpreter.size() + 1;
    ElfW(Phdr) load{};
    load.p_type = PT_LOAD;
    load.p_offset = 0;
    // PT_LOAD spans the file exactly, so growing p_filesz by one or moving p_offset past it puts
    // the segment beyond the end.
    load.p_filesz = size;
    // change runs before the structs are copied out, so its edits reach the bytes, while the file
    // size was fixed earlier and never grows with them.
    if (change) change(header, load);
    // Zero-filled, so the NUL ending the interpreter path needs no explicit write.
    std::string bytes(size, '\0');
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + segments_at, &interp, sizeof interp);
    std::memcpy(bytes.data() + segments_at + sizeof interp, &load, sizeof load);
    std::memcpy(bytes.data() + interpreter_at, interpreter.data(), interpreter.size());
    return bytes;
}

// A script long enough to hold an ELF header, so that only its being text refuses it as a module.
std::string script_with_line(const std::string& line) { return line + "exit 0\n" + std::string(64, '#') + "\n"; }

TEST(ModuleFile, judges_objects_and_scripts_as_a_module_a_program_and_by_their_interpreter) {
    using Fault = ModuleFileFault;
    using Interpreter = std::optional<fs::path>;
    const Interpreter crafted_loader = fs::path("/lib/crafted-loader.so");
    struct Case {
        const char* what;
        std::string content;
        Fault as_module;
        Fault as_program;
        Interpreter interpreter;
    };
    // An executable fails only as a module, a relocatable object both ways. A wrong program-header
    // size still runs as a program yet yields no interpreter. A #! line with nothing after it
    // gives an empty path rather than none, and a CR stays part of the path.
    const std::vector<Case> cases{
        {"a shared object of this machine", crafted_elf_object(), Fault::None, Fault::None, crafted_loader},
        {"an executable", crafted_elf_object([](auto& header, auto&) { header.e_type = ET_EXEC; }), Fault::NotAModule,
         Fault::None, crafted_loader},
        {"a relocatable object", crafted_elf_object([](auto& header, auto&) { header.e_type = ET_REL; }),
         Fault::NotAModule, Fault::NotAProgram, crafted_loader},
        {"another architecture",
         crafted_elf_object([](auto& header, auto&) { header.e_machine = header.e_machine == 2 ? 3 : 2; }),
         Fault::NotAModule, Fault::NotAProgram, crafted_loader},
        // Segments of another size than this machine's cannot be read as its own.
        {"program headers of another size",
         crafted_elf_object([](auto& header, auto&) { header.e_phentsize = sizeof(ElfW(Phdr)) + 8; }),
         Fault::NotAModule, Fault::None, std::nullopt},
        {"a segment past the end", crafted_elf_object([](auto&, auto& load) { load.p_filesz += 1; }), Fault::CutShort,
         Fault::CutShort, crafted_loader},
        {"a segment that starts past the end",
         crafted_elf_object([](auto&, auto& load) { load.p_offset = load.p_filesz + 1; }), Fault::CutShort,
         Fault::CutShort, crafted_loader},
        {"an empty file", "", Fault::CutShort, Fault::CutShort, std::nullopt},
        {"the start of an ELF header", crafted_elf_object().substr(0, 16), Fault::CutShort, Fault::CutShort,
         std::nullopt},
        {"a text", std::string(100, '.'), Fault::NotAModule, Fault::NotAProgram, std::nullopt},
        {"a script", script_with_line("#!/bin/sh\n"), Fault::NotAModule, Fault::None, fs::path("/bin/sh")},
        {"a script with blanks after #!", script_with_line("#! \t/bin/sh -e\n"), Fault::NotAModule, Fault::None,
         fs::path("/bin/sh")},
        {"a script with an argument", script_with_line("#!/usr/bin/env python3\n"), Fault::NotAModule, Fault::None,
         fs::path("/usr/bin/env")},
        // The system refuses to run these; the installation says why.
        {"a #! line alone", script_with_line("#!\n"), Fault::NotAModule, Fault::None, fs::path()},
        {"a #! line of blanks", script_with_line("#! \t \n"), Fault::NotAModule, Fault::None, fs::path()},
        {"a script with Windows line ends", script_with_line("#!/bin/sh\r\n"), Fault::NotAModule, Fault::None,
         fs::path("/bin/sh\r")},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // Every case reuses this one path, each write replacing the previous content.
        const fs::path file = dir / "file";
        write_file(file, c.content);
        EXPECT_EQ(installable_module_fault(file), c.as_module) << c.what;
        EXPECT_EQ(program_file_fault(file), c.as_program) << c.what;
        EXPECT_EQ(program_interpreter(file), c.interpreter) << c.what;
    }
    // No regular file is opened, let alone judged by its content.
    fs::create_directory(dir / "directory");
    // A directory is refused as NotRegularFile before any content is read, and it gives no
    // interpreter.
    EXPECT_EQ(installable_module_fault(dir / "directory"), Fault::NotRegularFile);
    EXPECT_EQ(program_file_fault(dir / "directory"), Fault::NotRegularFile);
    EXPECT_EQ(program_interpreter(dir / "directory"), std::nullopt);
}

}  // namespace
}  // namespace parlomo
