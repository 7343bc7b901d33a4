/*
 * Prints a short diagnosis of the desktop integration one line at a time, and quotes words for a
 * shell so that the capture command shows as it would be typed.
 */
#include "cli/doctor.h"

#include <cstdio>

#include "core/errors.h"
#include "core/process.h"
#include "service/desktop_programs.h"

namespace parlomo {
namespace {

// Letters, digits and these punctuation characters are the only ones left bare; any other
// character makes shell_quote wrap the whole word.
bool is_safe(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

// Each line goes out at once: an error after the first line must find it printed.
void print_line(const std::string& line) {
    std::string text = line + "\n";
    // A short write and a failed flush both raise an error naming standard output.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        throw_errno("standard output");
    }
}

}  // namespace

std::string shell_quote(std::string_view word) {
    if (word.empty()) return "''";
    bool safe = true;
    // A single unsafe character is enough to quote the entire word.
    for (char c : word) safe = safe && is_safe(c);
    if (safe) return std::string(word);
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') {
            // The quote closes, a double-quoted ' follows, and the quote reopens: it's becomes
            // 'it'"'"'s'.
            out += "'\"'\"'";
        } else {
            out += c;
        }
    }
    out += "'";
    return out;
}

std::string shell_join(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& word : words) {
        // Words are separated by single spaces, with none before the first word.
        if (!out.empty()) out += ' ';
        out += shell_quote(word);
    }
    return out;
}

int doctor() {
    const service::Environment env = process::current_environment();
    print_line("Traitement: Parlomo Cloud (aucun modèle local)");
    print_line("Capture: " + shell_join(service::audio_command("", env)));
    // wtype is tested first, so it is the one reported when both tools are on PATH.
    if (service::program_found(env, "wtype")) {
        print_line("Insertion: wtype (Wayland)");
    } else if (service::program_found(env, "xdotool")) {
        print_line("Insertion: xdotool (X11)");
    } else {
        print_line("ATTENTION: installez wtype ou xdotool");
    }
    print_line("Diagnostic Linux: OK");
    return 0;
}

}  // namespace parlomo
