// A directory of stand-in desktop programs (pw-cat, wtype, xdotool, wl-copy, ...) to put on
// PATH in place of the real ones: each records its arguments, and its standard input when
// asked to, and exits with a chosen status. The scripts call nothing through PATH, so PATH
// may hold this directory alone.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace parlomo::testing {

class StandInPrograms {
public:
    explicit StandInPrograms(const std::filesystem::path& root) : _bin(root / "bin"), _calls(root / "calls") {
        std::filesystem::create_directories(_bin);
        std::filesystem::create_directories(_calls);
    }

    // The directory to put on PATH.
    const std::filesystem::path& bin() const { return _bin; }
    std::string path_entry() const { return "PATH=" + _bin.string(); }

    // Installs `name`: it records its arguments, reads its standard input into the record
    // when `reads_stdin`, and exits with `status`.
    void add(const std::string& name, int status = 0, bool reads_stdin = false) {
        const std::string log = (_calls / name).string();
        std::string script = "#!/bin/sh\n";
        script += "for a in \"$@\"; do printf '%s\\037' \"$a\"; done >> '" + log + ".args'\n";
        script += "printf '\\036' >> '" + log + ".args'\n";
        if (reads_stdin) script += "/bin/cat >> '" + log + ".stdin'\n";
        script += "exit " + std::to_string(status) + "\n";
        install(name, script);
    }

    // Installs `name` with a script of the test's own.
    void install(const std::string& name, const std::string& script) const {
        const auto path = _bin / name;
        write_file(path, script);
        ::chmod(path.c_str(), 0755);
    }

    // Every call of `name`, oldest first, as its argument list (the program name left out).
    std::vector<std::vector<std::string>> calls(const std::string& name) const {
        std::vector<std::vector<std::string>> out;
        const auto path = _calls / (name + ".args");
        if (!std::filesystem::exists(path)) return out;
        std::string text = read_file(path);
        std::vector<std::string> call;
        std::string word;
        for (char c : text) {
            if (c == '\037') {
                call.push_back(word);
                word.clear();
            } else if (c == '\036') {
                out.push_back(call);
                call.clear();
            } else {
                word += c;
            }
        }
        return out;
    }

    // What the calls of `name` read on their standard input, concatenated.
    std::string input(const std::string& name) const {
        const auto path = _calls / (name + ".stdin");
        return std::filesystem::exists(path) ? read_file(path) : std::string();
    }

private:
    std::filesystem::path _bin;
    std::filesystem::path _calls;
};

}  // namespace parlomo::testing
