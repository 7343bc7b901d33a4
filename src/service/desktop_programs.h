// The programs through which the service reaches the desktop: the recorder whose standard
// output is the microphone (raw 16 kHz mono signed 16-bit little-endian PCM), and the tools
// that type text into the focused window or put it on the clipboard.
//
// Nothing is cached: every call reads the environment and searches PATH again, so a tool
// installed while the service runs is used from the next call on. Programs are started
// from argument lists, never through a shell. Every operation takes the environment it
// reads and hands to the programs it starts ("NAME=value" entries); the overloads without
// one use the process's own.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlomo::service {

using Environment = std::vector<std::string>;

// The value of `name` in `env`, nullopt when it is not set.
std::optional<std::string> environment_value(const Environment& env, std::string_view name);

// True when a directory of the environment's PATH holds an executable file `name`.
bool program_found(const Environment& env, std::string_view name);

inline constexpr const char* NO_RECORDER_MESSAGE =
    "Installez PipeWire (pw-cat), PulseAudio (parec) ou ALSA (arecord).";
inline constexpr const char* NO_INSERTION_MESSAGE = "Installez wtype (Wayland) ou xdotool/xclip (X11).";

// The recorder's argument list for the capture source `microphone` (blank: the default
// source). PARLOMO_AUDIO_COMMAND, when not blank, wins and is split by the shell rules
// (ValueError when it cannot be); then parec for a named source, pw-cat, parec, arecord.
// RuntimeError NO_RECORDER_MESSAGE when none is installed.
std::vector<std::string> audio_command(const std::string& microphone, const Environment& env);
std::vector<std::string> audio_command(const std::string& microphone = "");

// How long one run of a typing or clipboard program may take before its process group is
// killed: generous (xdotool types a character every millisecond or two) and growing with the
// text, so that only a program that hangs meets it. A typing program that never exits would
// otherwise hold the dictation, and the typing gate with it, for ever.
struct TypingLimit {
    std::chrono::milliseconds base{10000};
    std::chrono::milliseconds per_character{20};

    std::chrono::milliseconds for_text(std::string_view text) const;
};

// Inserts `value` unchanged into the focused window, or onto the clipboard when no typing
// tool applies, and returns the French label of the method: "aucun texte", "commande
// configurée", "wtype", "xdotool", "presse-papiers Wayland" or "presse-papiers X11". Each
// program is waited for, at most `limit` for this text; typing programs read the null
// device, clipboard programs the text. A program that cannot be started raises its IOError;
// one that fails raises RuntimeError (only a failing wtype gives way to the next method);
// one that outlives the limit is killed and raises TimeoutError. No message holds the text.
std::string insert_text(const std::string& value, const Environment& env, const TypingLimit& limit = {});
std::string insert_text(const std::string& value);

// Whether a dictation types its text piece by piece while the user speaks: always with a
// configured SORELL_TEXT_COMMAND, otherwise only outside Wayland with a DISPLAY and xdotool.
bool streaming_insertion_wanted(const Environment& env);

}  // namespace parlomo::service
