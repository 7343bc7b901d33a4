// `parlomo doctor` as a user runs it, with stand-in programs on PATH, and the shell quoting
// of its capture line.
#include <gtest/gtest.h>

#include "cli/doctor.h"
#include "service/shell_words.h"
#include "support/executable_profile.h"
#include "support/stand_in_programs.h"

namespace parlomo {
namespace {

using testing::ExecutableProfile;
using testing::StandInPrograms;

// The first line doctor always prints, even when it ends early with status 1.
const std::string LINE1 = "Traitement: Parlomo Cloud (aucun modèle local)\n";
const std::string LAST = "Diagnostic Linux: OK\n";

struct DoctorRow {
    const char* what;
    std::vector<std::string> tools;
    std::vector<std::string> environment;
    int status;
    std::string out;
    std::string err;
};

TEST(Doctor, names_the_capture_command_and_typing_tool_found_on_path) {
    // pw-cat is preferred over parec and arecord, and wtype over xdotool. PARLOMO_AUDIO_COMMAND
    // replaces the detected recorder and is split, then re-quoted word by word. No recorder, or an
    // unclosed quote in the command, ends with status 1 after LINE1 alone.
    const DoctorRow rows[] = {
        {"every tool, X11 session: pw-cat without a target, and wtype first",
         {"pw-cat", "parec", "arecord", "wtype", "xdotool", "wl-copy", "xclip"},
         {"XDG_SESSION_TYPE=x11", "DISPLAY=:0"},
         0,
         LINE1 + "Capture: pw-cat --record --raw --format=s16 --rate=16000 --channels=1 -\nInsertion: wtype (Wayland)\n" + LAST,
         ""},
        {"parec and xdotool", {"parec", "arecord", "xdotool"}, {}, 0,
         LINE1 + "Capture: parec --raw --format=s16le --rate=16000 --channels=1\nInsertion: xdotool (X11)\n" + LAST, ""},
        {"no typing tool is only a warning", {"arecord", "wl-copy", "xclip"}, {"SORELL_TEXT_COMMAND=/opt/type"}, 0,
         LINE1 + "Capture: arecord -q -t raw -f S16_LE -r 16000 -c 1\nATTENTION: installez wtype ou xdotool\n" + LAST, ""},
        {"a configured capture command is shown shell-quoted", {"pw-cat", "xdotool"},
         {"PARLOMO_AUDIO_COMMAND= /opt/my\\ gen \"it's\" '' --rate=16000 'a\"b' $x "}, 0,
         LINE1 + "Capture: '/opt/my gen' 'it'\"'\"'s' '' --rate=16000 'a\"b' '$x'\nInsertion: xdotool (X11)\n" + LAST, ""},
        {"no recorder ends the command after the first line", {"wtype", "xdotool"}, {}, 1, LINE1,
         "Parlomo: Installez PipeWire (pw-cat), PulseAudio (parec) ou ALSA (arecord).\n"},
        {"an unsplittable capture command too", {"pw-cat", "wtype"}, {"PARLOMO_AUDIO_COMMAND=gen 'open"}, 1, LINE1,
         "Parlomo: Commande invalide : apostrophe non fermée.\n"},
    };
    for (const auto& row : rows) {
        ExecutableProfile p("parlomo-doctor");
        StandInPrograms programs(p.dir / "programs");
        for (const auto& tool : row.tools) programs.add(tool);
        // A microphone chosen in the preferences does not show: the settings are not read.
        p.write_settings("{\"microphone\": \"USB Mic\"}");
        p.env.push_back("PARLOMO_DISABLE_AUTO_UPDATE=1");
        p.env.push_back(programs.path_entry());
        p.env.insert(p.env.end(), row.environment.begin(), row.environment.end());
        auto result = p.parlomo({"doctor"});

        EXPECT_EQ(result.status, row.status) << row.what;
        EXPECT_EQ(result.out, row.out) << row.what;
        EXPECT_EQ(result.err, row.err) << row.what;
        // Looking a tool up never runs it.
        for (const auto& tool : row.tools) EXPECT_TRUE(programs.calls(tool).empty()) << row.what << ": " << tool;
    }
}

TEST(Doctor, the_quoted_capture_line_splits_back_into_the_same_words) {
    // The default capture words, then words with spaces, quotes, shell metacharacters, control
    // characters and non-ASCII text; joining and splitting again must give the same vector.
    const std::vector<std::vector<std::string>> rows = {
        {"pw-cat", "--record", "--raw", "--format=s16", "--rate=16000", "--channels=1", "-"},
        {"", "''", "'", "\"", "\\", "a b", "tab\there", "new\nline", "$HOME", "~", "*.wav", "#x", "é", "%@+=:,./-_"},
        {"it's", "'quoted'", "\"double\"", "`id`", "a;b", "x&y|z"},
    };
    for (const auto& words : rows) {
        EXPECT_EQ(service::split_shell_words(shell_join(words)), words) << shell_join(words);
    }
    // Characters of the safe set stay unquoted. The empty word, and any word with a space or
    // non-ASCII text, is wrapped in single quotes, and a single quote inside becomes '"'"'.
    EXPECT_EQ(shell_quote("--target=alsa_input.usb-0:1,2/x@y%z+q"), "--target=alsa_input.usb-0:1,2/x@y%z+q");
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("a b"), "'a b'");
    EXPECT_EQ(shell_quote("it's"), "'it'\"'\"'s'");
    EXPECT_EQ(shell_quote("é"), "'é'");
}

}  // namespace
}  // namespace parlomo
