/*
 * Tests the choice of the audio recorder command and of the text insertion method, and the time
 * bound on insertion programs. Every case builds a fresh TempDir whose fake programs, installed by
 * StandInPrograms, are the only entries found through the path entry of an Environment list of
 * "NAME=value" strings. The test passes that list to audio_command, insert_text or
 * streaming_insertion_wanted, then checks the result or the error message. It also checks which
 * fake programs ran, with which arguments and standard input. TypingLimit gives the bound; the
 * last tests check that a stuck program is killed with its children and that the bound grows per
 * character.
 */
#include <sys/stat.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "service/desktop_programs.h"
#include "support/stand_in_programs.h"
#include "support/temp_dir.h"

namespace parlomo::service {
namespace {

using testing::StandInPrograms;
using testing::TempDir;
using Words = std::vector<std::string>;

// The expected recorder commands when no microphone or configured command changes them.
const Words PW_CAT{"pw-cat", "--record", "--raw", "--format=s16", "--rate=16000", "--channels=1", "-"};
const Words PAREC{"parec", "--raw", "--format=s16le", "--rate=16000", "--channels=1"};
const Words ARECORD{"arecord", "-q", "-t", "raw", "-f", "S16_LE", "-r", "16000", "-c", "1"};

struct CaptureRow {
    std::optional<std::string> audio_command;
    std::string microphone;
    // Tool names; "dir:NAME" is a directory of that name, "noexec:NAME" a file without the
    // execute right.
    Words tools;
    Words expected;             // empty: an error
    std::string error_message;  // for RuntimeError rows
};

TEST(CaptureCommand, chooses_the_recorder_by_environment_microphone_and_installed_tools) {
    // pw-cat is preferred unless a microphone is named, then parec takes it with --device; a blank
    // microphone counts as none; with no parec, pw-cat gets --target with the name trimmed;
    // arecord ignores the microphone. Directories and files without the execute right are skipped.
    // A blank PARLOMO_AUDIO_COMMAND is ignored; a set one is split like a shell would, with quotes
    // and backslashes, and needs no installed tool.
    const CaptureRow rows[] = {
        {std::nullopt, "", {"pw-cat", "parec", "arecord"}, PW_CAT, ""},
        {std::nullopt, "Mic", {"pw-cat", "parec", "arecord"},
         {"parec", "--device=Mic", "--raw", "--format=s16le", "--rate=16000", "--channels=1"}, ""},
        {std::nullopt, " \t ", {"pw-cat", "parec"}, PW_CAT, ""},
        {std::nullopt, " USB Mic ", {"pw-cat", "arecord"},
         {"pw-cat", "--record", "--raw", "--format=s16", "--rate=16000", "--channels=1", "--target", "USB Mic", "-"}, ""},
        {std::nullopt, "", {"parec", "arecord"}, PAREC, ""},
        {std::nullopt, "Mic", {"arecord"}, ARECORD, ""},
        {std::nullopt, "", {"dir:pw-cat", "noexec:parec", "arecord"}, ARECORD, ""},
        {"   ", "", {"arecord"}, ARECORD, ""},
        {" /opt/gen 'my file.wav' --loud\\ 3 ", "Mic", {}, {"/opt/gen", "my file.wav", "--loud 3"}, ""},
        {std::nullopt, "Mic", {}, {}, NO_RECORDER_MESSAGE},
        {std::nullopt, "", {"dir:pw-cat", "noexec:arecord"}, {}, NO_RECORDER_MESSAGE},
    };
    for (const auto& row : rows) {
        TempDir dir;
        StandInPrograms programs(dir.path());
        for (const auto& tool : row.tools) {
            // The prefixes are 4 and 7 characters long, so substr leaves just the tool name.
            if (tool.rfind("dir:", 0) == 0) {
                std::filesystem::create_directory(programs.bin() / tool.substr(4));
            } else if (tool.rfind("noexec:", 0) == 0) {
                testing::write_file(programs.bin() / tool.substr(7), "#!/bin/sh\n");
            } else {
                programs.add(tool);
            }
        }
        // The environment holds only the path entry, so nothing from the test process leaks into
        // the choice.
        Environment env{programs.path_entry()};
        if (row.audio_command) env.push_back("PARLOMO_AUDIO_COMMAND=" + *row.audio_command);
        const std::string label = row.audio_command.value_or("(unset)") + " / " + row.microphone;
        if (row.expected.empty()) {
            try {
                audio_command(row.microphone, env);
                ADD_FAILURE() << "no error for " << label;
            } catch (const RuntimeError& error) {
                EXPECT_EQ(std::string(error.what()), row.error_message) << label;
            }
        } else {
            EXPECT_EQ(audio_command(row.microphone, env), row.expected) << label;
        }
        // Choosing a recorder never runs one.
        for (const auto& tool : row.tools) EXPECT_TRUE(programs.calls(tool).empty()) << tool;
    }
}

TEST(CaptureCommand, an_unsplittable_configured_command_raises_the_splitter_error) {
    TempDir dir;
    StandInPrograms programs(dir.path());
    programs.add("pw-cat");
    // An unclosed quote in the configured command is the splitter's ValueError, not a
    // RuntimeError.
    EXPECT_THROW(audio_command("", {programs.path_entry(), "PARLOMO_AUDIO_COMMAND=gen 'open"}), ValueError);
}

// A text that a careless insertion would trim, split or read as an option.
const std::string TEXT = "-n  Voilà l'été,\n\"entre guillemets\" $HOME ";

// A fake tool and the exit status it returns.
struct Tool {
    std::string name;
    int status;
};

// An unset session or display is nullopt, which differs from an empty value.
struct InsertRow {
    const char* what;
    std::optional<std::string> session;
    std::optional<std::string> display;
    std::vector<Tool> tools;
    std::string label;           // expected label; empty: an error
    std::string error_contains;  // for error rows
    std::string used;            // the one program that received the text ("" for none)
};

TEST(TextInsertion, picks_the_method_by_session_display_tools_and_exit_statuses) {
    // Session matching ignores case. On Wayland, wtype first, then wl-copy, never xdotool or
    // xclip. Elsewhere xdotool needs a non-empty DISPLAY, then wl-copy, then xclip. A failing
    // wtype falls through; a failing xdotool, wl-copy or xclip ends the insertion.
    const InsertRow rows[] = {
        {"wayland types with wtype", "wayland", ":0", {{"wtype", 0}, {"xdotool", 0}, {"wl-copy", 0}}, "wtype", "", "wtype"},
        {"a failing wtype falls through to wl-copy", "WayLand", std::nullopt, {{"wtype", 1}, {"wl-copy", 0}},
         "presse-papiers Wayland", "", "wl-copy"},
        {"wayland never uses xdotool or xclip", "wayland", ":0", {{"wtype", 1}, {"xdotool", 0}, {"xclip", 0}}, "",
         NO_INSERTION_MESSAGE, ""},
        {"x11 types with xdotool", "x11", ":0", {{"wtype", 0}, {"xdotool", 0}, {"wl-copy", 0}, {"xclip", 0}}, "xdotool",
         "", "xdotool"},
        {"no session type counts as not wayland", std::nullopt, ":1", {{"xdotool", 0}}, "xdotool", "", "xdotool"},
        {"x11 without DISPLAY skips xdotool for wl-copy", "x11", std::nullopt, {{"xdotool", 0}, {"wl-copy", 0}, {"xclip", 0}},
         "presse-papiers Wayland", "", "wl-copy"},
        {"x11 with an empty DISPLAY falls back to xclip", "x11", "", {{"xdotool", 0}, {"xclip", 0}}, "presse-papiers X11",
         "", "xclip"},
        {"tty session uses xclip", "tty", std::nullopt, {{"xclip", 0}}, "presse-papiers X11", "", "xclip"},
        {"a failing xdotool ends the insertion", "x11", ":0", {{"xdotool", 1}, {"wl-copy", 0}, {"xclip", 0}}, "",
         "xdotool type --clearmodifiers --delay 1 -- » a échoué (code de sortie 1)", "xdotool"},
        {"a failing wl-copy ends the insertion", "wayland", std::nullopt, {{"wl-copy", 3}}, "",
         "« wl-copy » a échoué (code de sortie 3)", "wl-copy"},
        {"a failing xclip ends the insertion", "x11", std::nullopt, {{"xclip", 4}}, "",
         "« xclip -selection clipboard » a échoué (code de sortie 4)", "xclip"},
        {"no tool at all", "x11", ":0", {}, "", NO_INSERTION_MESSAGE, ""},
    };
    for (const auto& row : rows) {
        TempDir dir;
        StandInPrograms programs(dir.path());
        // The third argument is set only for the clipboard tools, whose input() the checks read
        // back.
        for (const auto& tool : row.tools) programs.add(tool.name, tool.status, tool.name == "wl-copy" || tool.name == "xclip");
        Environment env{programs.path_entry()};
        if (row.session) env.push_back("XDG_SESSION_TYPE=" + *row.session);
        if (row.display) env.push_back("DISPLAY=" + *row.display);

        if (row.label.empty()) {
            try {
                insert_text(TEXT, env);
                ADD_FAILURE() << row.what << ": no error";
            } catch (const RuntimeError& error) {
                const std::string message = error.what();
                EXPECT_NE(message.find(row.error_contains), std::string::npos) << row.what << ": " << message;
                // The dictated text never travels into an error message (and so the log).
                EXPECT_EQ(message.find("Voilà"), std::string::npos) << row.what;
            }
        } else {
            EXPECT_EQ(insert_text(TEXT, env), row.label) << row.what;
        }

        for (const auto& tool : row.tools) {
            auto calls = programs.calls(tool.name);
            const bool typed = tool.name == row.used;
            // A failing wtype on a non-X11 session was tried once with the text before the
            // fallback.
            if (tool.name == "wtype" && tool.status != 0 && row.session && *row.session != "x11") {
                // A failing wtype was tried first.
                ASSERT_EQ(calls.size(), 1u) << row.what;
                EXPECT_EQ(calls[0], (Words{"--", TEXT})) << row.what;
                continue;
            }
            // Every tool other than the one used must not have run.
            if (!typed) {
                EXPECT_TRUE(calls.empty()) << row.what << ": " << tool.name << " was run";
                continue;
            }
            ASSERT_EQ(calls.size(), 1u) << row.what;
            if (tool.name == "wtype") {
                EXPECT_EQ(calls[0], (Words{"--", TEXT})) << row.what;
            }
            if (tool.name == "xdotool") {
                EXPECT_EQ(calls[0], (Words{"type", "--clearmodifiers", "--delay", "1", "--", TEXT})) << row.what;
            }
            if (tool.name == "wl-copy") {
                // wl-copy gets no arguments; the text goes through its standard input only.
                EXPECT_TRUE(calls[0].empty()) << row.what;
                EXPECT_EQ(programs.input("wl-copy"), TEXT) << row.what;
            }
            if (tool.name == "xclip") {
                EXPECT_EQ(calls[0], (Words{"-selection", "clipboard"})) << row.what;
                EXPECT_EQ(programs.input("xclip"), TEXT) << row.what;
            }
        }
    }
}

TEST(TextInsertion, a_configured_command_gets_the_text_as_its_last_argument_on_any_session) {
    TempDir dir;
    StandInPrograms desktop(dir.path());
    desktop.add("wtype");
    desktop.add("wl-copy", 0, true);
    StandInPrograms mine(dir / "my tools");
    mine.add("type-text");
    mine.add("broken-type", 2);
    // The path is quoted because "my tools" has a space; 'a b' stays one argument.
    const std::string command = "'" + (mine.bin() / "type-text").string() + "' --mode 'a b'";
    // Spaces around the configured command are trimmed before it is split.
    const Environment env{desktop.path_entry(), "XDG_SESSION_TYPE=wayland", "SORELL_TEXT_COMMAND=  " + command + " "};

    EXPECT_EQ(insert_text(TEXT, env), "commande configurée");
    // The text is appended as the last argument, after the configured ones.
    EXPECT_EQ(mine.calls("type-text"), (std::vector<Words>{{"--mode", "a b", TEXT}}));
    EXPECT_TRUE(desktop.calls("wtype").empty());

    // A failing configured command is the end: no other method is tried.
    const Environment failing{desktop.path_entry(), "XDG_SESSION_TYPE=wayland",
                              "SORELL_TEXT_COMMAND=\"" + (mine.bin() / "broken-type").string() + "\""};
    EXPECT_THROW(insert_text(TEXT, failing), RuntimeError);
    EXPECT_TRUE(desktop.calls("wtype").empty());
    EXPECT_TRUE(desktop.calls("wl-copy").empty());

    // A blank configured command does not count.
    EXPECT_EQ(insert_text(TEXT, {desktop.path_entry(), "XDG_SESSION_TYPE=wayland", "SORELL_TEXT_COMMAND= \t"}), "wtype");

    // A command that cannot be started raises its system error.
    try {
        // A missing configured program raises IOError, not the RuntimeError of a failing one.
        insert_text(TEXT, {desktop.path_entry(), "SORELL_TEXT_COMMAND=" + (dir / "missing").string()});
        ADD_FAILURE() << "no error";
    } catch (const IOError& error) {
        EXPECT_TRUE(error.not_found());
    }
}

TEST(TextInsertion, blank_text_runs_nothing) {
    TempDir dir;
    StandInPrograms programs(dir.path());
    for (const char* tool : {"wtype", "xdotool", "wl-copy", "xclip", "type-text"}) programs.add(tool);
    // The no-break space and the ideographic space count as blank too.
    for (const char* text : {"", " ", " \n\t \n", "\u00a0\u3000"}) {
        for (const char* session : {"wayland", "x11"}) {
            const Environment env{programs.path_entry(), std::string("XDG_SESSION_TYPE=") + session, "DISPLAY=:0",
                                  "SORELL_TEXT_COMMAND=" + (programs.bin() / "type-text").string()};
            // Blank text gives the label "aucun texte" and runs nothing, not even the configured
            // command.
            EXPECT_EQ(insert_text(text, env), "aucun texte");
        }
    }
    for (const char* tool : {"wtype", "xdotool", "wl-copy", "xclip", "type-text"}) {
        EXPECT_TRUE(programs.calls(tool).empty()) << tool;
    }
}

struct StreamingRow {
    std::optional<std::string> text_command;
    std::optional<std::string> session;
    std::optional<std::string> display;
    bool xdotool;
    bool expected;
};

TEST(TextInsertion, types_while_speaking_with_a_configured_command_or_xdotool_outside_wayland) {
    // A non-blank configured command always allows typing while speaking; otherwise only xdotool
    // on a non-Wayland session with a non-empty DISPLAY does.
    const StreamingRow rows[] = {
        {"/opt/type", "wayland", std::nullopt, false, true},
        {"  ", "wayland", ":0", true, false},
        {std::nullopt, "wayland", ":0", true, false},
        {std::nullopt, "WAYLAND", ":0", true, false},
        {std::nullopt, "x11", ":0", true, true},
        {std::nullopt, std::nullopt, ":0", true, true},
        {std::nullopt, "x11", "", true, false},
        {std::nullopt, "x11", std::nullopt, true, false},
        {std::nullopt, "x11", ":0", false, false},
    };
    for (const auto& row : rows) {
        TempDir dir;
        StandInPrograms programs(dir.path());
        if (row.xdotool) programs.add("xdotool");
        Environment env{programs.path_entry()};
        if (row.text_command) env.push_back("SORELL_TEXT_COMMAND=" + *row.text_command);
        if (row.session) env.push_back("XDG_SESSION_TYPE=" + *row.session);
        if (row.display) env.push_back("DISPLAY=" + *row.display);
        EXPECT_EQ(streaming_insertion_wanted(env), row.expected)
            << row.text_command.value_or("-") << " " << row.session.value_or("-") << " " << row.display.value_or("-")
            << " " << row.xdotool;
    }
}

TEST(TextInsertion, a_program_that_never_exits_is_killed_with_its_group_at_its_bound) {
    TempDir dir;
    StandInPrograms tools(dir.path());
    const std::filesystem::path child_pid = dir / "child.pid";
    // Reads its standard input to the end, then waits on a child of its own that never ends.
    const std::string stuck = "#!/bin/sh\n/bin/cat > /dev/null\n/bin/sleep 1000 &\necho $! > '" + child_pid.string() +
                              "'\nwait\n";
    tools.install("stuck-type", stuck);
    tools.install("xdotool", stuck);
    tools.install("xclip", stuck);
    // TEXT has 42 characters, so the bound is 300 + 42 × 1 = 342 ms, which the message states as 1
    // s.
    const TypingLimit limit{std::chrono::milliseconds(300), std::chrono::milliseconds(1)};
    struct Row {
        Environment env;
        std::string command;  // as the message names it
    } rows[] = {
        {{tools.path_entry(), "SORELL_TEXT_COMMAND=" + (tools.bin() / "stuck-type").string() + " --now"},
         (tools.bin() / "stuck-type").string() + " --now"},
        {{tools.path_entry(), "XDG_SESSION_TYPE=x11", "DISPLAY=:9"}, "xdotool type --clearmodifiers --delay 1 --"},
        {{tools.path_entry(), "XDG_SESSION_TYPE=x11"}, "xclip -selection clipboard"},
    };
    for (const auto& row : rows) {
        std::filesystem::remove(child_pid);
        const auto started = std::chrono::steady_clock::now();
        try {
            insert_text(TEXT, row.env, limit);
            ADD_FAILURE() << row.command << ": no error";
        } catch (const TimeoutError& error) {
            EXPECT_EQ(std::string(error.what()), "La commande « " + row.command + " » n’a pas fini en 1 s ; elle a été arrêtée.");
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << row.command;
        // The program's own child went with it.
        ASSERT_TRUE(std::filesystem::exists(child_pid)) << row.command;
        const pid_t pid = std::stoi(testing::read_file(child_pid));
        bool gone = false;
        // Polls up to 500 × 10 ms = 5 s for the grandchild to disappear.
        for (int i = 0; i < 500 && !gone; ++i) {
            gone = ::kill(pid, 0) != 0;
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(gone) << row.command;
    }
}

TEST(TextInsertion, typing_programs_read_the_null_device_and_the_bound_grows_with_the_text) {
    TempDir dir;
    StandInPrograms tools(dir.path());
    // Reads its standard input to the end before it types.
    tools.install("type-text", "#!/bin/sh\n/bin/cat > /dev/null\nexit 0\n");
    // The service's own standard input: a pipe that nobody closes.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Standard input is swapped for a pipe that is never closed; a program inheriting it would
    // wait on cat until the 5 s bound, so success shows it got the null device.
    const int saved = ::dup(0);
    ::dup2(fds[0], 0);
    const Environment env{tools.path_entry(), "SORELL_TEXT_COMMAND=" + (tools.bin() / "type-text").string()};
    std::string label;
    // An empty per_character keeps the bound at 5000 ms for any text.
    EXPECT_NO_THROW(label = insert_text(TEXT, env, TypingLimit{std::chrono::milliseconds(5000), {}}));
    ::dup2(saved, 0);
    ::close(saved);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(label, "commande configurée");

    const TypingLimit limit;
    // The default limit adds per_character for each character: "àé" is 2 characters but 4 bytes in
    // UTF-8.
    EXPECT_EQ(limit.for_text(""), limit.base);
    EXPECT_EQ(limit.for_text("àé"), limit.base + 2 * limit.per_character);  // characters, not bytes
}
}  // namespace
}  // namespace parlomo::service
