#include "service/desktop_programs.h"

#include "core/errors.h"
#include "core/process.h"
#include "core/unicode.h"
#include "service/shell_words.h"

namespace parlomo::service {
namespace {

// What spawn itself uses when PATH is unset, so that the search and the start agree.
constexpr const char* DEFAULT_PATH = "/usr/local/bin:/usr/bin:/bin";

std::string trimmed_value(const Environment& env, std::string_view name) {
    return unicode::trim(environment_value(env, name).value_or(""));
}

std::string session_type(const Environment& env) {
    return unicode::to_lower(environment_value(env, "XDG_SESSION_TYPE").value_or(""));
}

bool has_display(const Environment& env) { return !environment_value(env, "DISPLAY").value_or("").empty(); }

// The failure of a command, named by its words without the dictated text, so that the text
// never reaches the log through the message.
[[noreturn]] void raise_failed(const std::vector<std::string>& words, int status) {
    throw RuntimeError("La commande « " + describe_command(words) + " » a échoué (code de sortie " + std::to_string(status) +
                       ").");
}

// Typing programs read the null device: the service's own standard input is no place for
// them to wait on. Each runs in a session of its own, so that the whole group goes when its
// time is up.
process::Options program(std::vector<std::string> argv, const Environment& env) {
    process::Options options;
    options.argv = std::move(argv);
    options.env = env;
    options.in = process::Stdio::Null;
    options.new_session = true;
    return options;
}

// Runs `options` to its end within `limit`; its exit status. `words` names it in the
// time-out's message, without the text.
int run_bounded(const process::Options& options, const std::vector<std::string>& words, std::string_view input,
                std::chrono::milliseconds limit) {
    try {
        return process::run(options, input, limit).status;
    } catch (const TimeoutError&) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit + std::chrono::milliseconds(999));
        throw TimeoutError("La commande « " + describe_command(words) + " » n’a pas fini en " +
                               std::to_string(seconds.count()) + " s ; elle a été arrêtée.",
                           ETIMEDOUT);
    }
}

// Runs the program with `text` as its last argument, its output and error inherited.
int run_with_argument(std::vector<std::string> words, const std::string& text, const Environment& env,
                      std::chrono::milliseconds limit) {
    std::vector<std::string> argv = words;
    argv.push_back(text);
    return run_bounded(program(std::move(argv), env), words, {}, limit);
}

// Runs a clipboard program with `text` on its standard input.
int run_with_input(const std::vector<std::string>& words, const std::string& text, const Environment& env,
                   std::chrono::milliseconds limit) {
    process::Options options = program(words, env);
    options.in = process::Stdio::Pipe;
    return run_bounded(options, words, text, limit);
}

}  // namespace

std::optional<std::string> environment_value(const Environment& env, std::string_view name) {
    for (const auto& entry : env) {
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
            return entry.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

bool program_found(const Environment& env, std::string_view name) {
    return process::which(name, environment_value(env, "PATH").value_or(DEFAULT_PATH)).has_value();
}

std::vector<std::string> audio_command(const std::string& microphone, const Environment& env) {
    const std::string configured = trimmed_value(env, "PARLOMO_AUDIO_COMMAND");
    if (!configured.empty()) return split_shell_words(configured);

    const std::string source = unicode::trim(microphone);
    if (!source.empty() && program_found(env, "parec")) {
        return {"parec", "--device=" + source, "--raw", "--format=s16le", "--rate=16000", "--channels=1"};
    }
    if (program_found(env, "pw-cat")) {
        std::vector<std::string> words{"pw-cat", "--record", "--raw", "--format=s16", "--rate=16000", "--channels=1"};
        if (!source.empty()) {
            words.push_back("--target");
            words.push_back(source);
        }
        words.push_back("-");
        return words;
    }
    if (program_found(env, "parec")) return {"parec", "--raw", "--format=s16le", "--rate=16000", "--channels=1"};
    if (program_found(env, "arecord")) return {"arecord", "-q", "-t", "raw", "-f", "S16_LE", "-r", "16000", "-c", "1"};
    throw RuntimeError(NO_RECORDER_MESSAGE);
}

std::vector<std::string> audio_command(const std::string& microphone) {
    return audio_command(microphone, process::current_environment());
}

std::chrono::milliseconds TypingLimit::for_text(std::string_view text) const {
    return base + per_character * static_cast<long>(unicode::length(text));
}

std::string insert_text(const std::string& value, const Environment& env, const TypingLimit& limit) {
    if (unicode::trim(value).empty()) return "aucun texte";
    const std::chrono::milliseconds bound = limit.for_text(value);

    const std::string configured = trimmed_value(env, "SORELL_TEXT_COMMAND");
    if (!configured.empty()) {
        std::vector<std::string> words = split_shell_words(configured);
        int status = run_with_argument(words, value, env, bound);
        if (status != 0) raise_failed(words, status);
        return "commande configurée";
    }

    const std::string session = session_type(env);
    const bool wayland = session == "wayland";
    if (wayland && program_found(env, "wtype")) {
        process::Options options = program({"wtype", "--", value}, env);
        options.out = process::Stdio::Pipe;
        options.err = process::Stdio::Pipe;
        // A failing wtype (no virtual-keyboard support in the compositor) is not the end:
        // the clipboard may still work.
        if (run_bounded(options, {"wtype", "--"}, {}, bound) == 0) return "wtype";
    }
    if (!wayland && program_found(env, "xdotool") && has_display(env)) {
        const std::vector<std::string> words{"xdotool", "type", "--clearmodifiers", "--delay", "1", "--"};
        int status = run_with_argument(words, value, env, bound);
        if (status != 0) raise_failed(words, status);
        return "xdotool";
    }
    if (program_found(env, "wl-copy")) {
        const std::vector<std::string> words{"wl-copy"};
        int status = run_with_input(words, value, env, bound);
        if (status != 0) raise_failed(words, status);
        return "presse-papiers Wayland";
    }
    if (!wayland && program_found(env, "xclip")) {
        const std::vector<std::string> words{"xclip", "-selection", "clipboard"};
        int status = run_with_input(words, value, env, bound);
        if (status != 0) raise_failed(words, status);
        return "presse-papiers X11";
    }
    throw RuntimeError(NO_INSERTION_MESSAGE);
}

std::string insert_text(const std::string& value) { return insert_text(value, process::current_environment()); }

bool streaming_insertion_wanted(const Environment& env) {
    if (!trimmed_value(env, "SORELL_TEXT_COMMAND").empty()) return true;
    return session_type(env) != "wayland" && has_display(env) && program_found(env, "xdotool");
}

}  // namespace parlomo::service
