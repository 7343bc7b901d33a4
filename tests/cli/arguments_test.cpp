/*
 * Checks parse_arguments against command lines a user might type. It covers which road and options
 * a line gives, what version and help print with status 0, and which lines fail with status 2 and
 * a reason after the usage on err. Each case goes through the local parse helper and reads the
 * ParseResult fields: a filled arguments means the program goes on, an empty one means the parser
 * has already answered on out or err. Option names may be cut to any unambiguous prefix, as
 * "--vers", "--c", "--he" and "--s" show.
 */
#include <gtest/gtest.h>

#include "cli/arguments.h"

using namespace parlomo::cli;

namespace {

// The two-line usage that starts every top-level error message and the top-level help text.
const std::string TOP_USAGE =
    "usage: parlomo [-h] [--version] [--cloud-smoke WAV]\n"
    "               {gui,daemon,toggle,status,quit,doctor} ...\n";

// Wrapper so each case reads parse({...}) with a brace list of words.
ParseResult parse(std::vector<std::string> words) { return parse_arguments(words); }

}  // namespace

TEST(Arguments, roads_from_words) {
    struct Row {
        std::vector<std::string> words;
        std::optional<std::string> cloud_smoke, command;
        bool smoke_test;
    };
    // Each row gives the words, then the expected cloud_smoke, command and smoke_test. The value
    // after --cloud-smoke is taken whole even when it is empty or starts with "-" ("-5", "-my
    // file.wav"). "--" ends the options, so "doctor" after it is still the command.
    const Row rows[] = {
        {{}, std::nullopt, std::nullopt, false},
        {{"gui"}, std::nullopt, "gui", false},
        {{"gui", "--smoke-test"}, std::nullopt, "gui", true},
        {{"gui", "--smoke"}, std::nullopt, "gui", true},
        {{"gui", "--s"}, std::nullopt, "gui", true},
        {{"daemon"}, std::nullopt, "daemon", false},
        {{"status"}, std::nullopt, "status", false},
        {{"--cloud-smoke", "a.wav", "status"}, "a.wav", "status", false},
        {{"--cloud-smoke=a.wav"}, "a.wav", std::nullopt, false},
        {{"--cloud=b.wav", "toggle"}, "b.wav", "toggle", false},
        {{"--c", "-5"}, "-5", std::nullopt, false},
        {{"--cloud-smoke", ""}, "", std::nullopt, false},
        {{"--cloud-smoke", "-my file.wav"}, "-my file.wav", std::nullopt, false},
        {{"--", "doctor"}, std::nullopt, "doctor", false},
    };
    for (const auto& row : rows) {
        auto result = parse(row.words);
        // ASSERT leaves the test at the first rejected row and prints its err, because the checks
        // below would read an empty arguments.
        ASSERT_TRUE(result.arguments) << result.err;
        EXPECT_EQ(result.arguments->cloud_smoke, row.cloud_smoke);
        EXPECT_EQ(result.arguments->command, row.command);
        EXPECT_EQ(result.arguments->smoke_test, row.smoke_test);
    }
}

TEST(Arguments, version_and_help_print_and_end_with_zero) {
    // "--version" before "--help" prints only the version: the parser answers the first of the two
    // it meets and stops there.
    for (auto words : {std::vector<std::string>{"--version"}, {"--vers"}, {"--version", "--help"}}) {
        auto r = parse(words);
        EXPECT_FALSE(r.arguments);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.out, "1.5.119\n");
        EXPECT_EQ(r.err, "");
    }
    auto top = parse({"-h"});
    EXPECT_EQ(top.exit_status, 0);
    EXPECT_EQ(top.out, TOP_USAGE +
                           "\n"
                           "positional arguments:\n"
                           "  {gui,daemon,toggle,status,quit,doctor}\n"
                           "\n"
                           "options:\n"
                           "  -h, --help            show this help message and exit\n"
                           "  --version             show program's version number and exit\n"
                           "  --cloud-smoke WAV\n");
    EXPECT_EQ(parse({"--he"}).out, top.out);
    // Help is answered as soon as it is met, even after a word that would be an error.
    EXPECT_EQ(parse({"--bogus", "-h"}).out, top.out);

    // Help after a command is that command's own text and lists only the options it accepts.
    EXPECT_EQ(parse({"gui", "-h"}).out,
              "usage: parlomo gui [-h] [--smoke-test]\n"
              "\n"
              "options:\n"
              "  -h, --help    show this help message and exit\n"
              "  --smoke-test\n");
    for (const char* command : {"daemon", "toggle", "status", "quit", "doctor"}) {
        EXPECT_EQ(parse({command, "--help"}).out, "usage: parlomo " + std::string(command) +
                                                      " [-h]\n"
                                                      "\n"
                                                      "options:\n"
                                                      "  -h, --help  show this help message and exit\n");
    }
}

TEST(Arguments, wrong_command_lines_end_with_two_and_the_reason) {
    // Each expected error follows TOP_USAGE. A top-level option after a command, or gui's option
    // before it, is unrecognized. An option whose value is missing or is itself an option expects
    // one argument. A flag given "=value" reports the ignored explicit argument.
    const std::pair<std::vector<std::string>, std::string> rows[] = {
        {{"foo"},
         "parlomo: error: argument command: invalid choice: 'foo' (choose from 'gui', 'daemon', 'toggle', 'status', "
         "'quit', 'doctor')\n"},
        {{"--smoke-test", "gui"}, "parlomo: error: unrecognized arguments: --smoke-test\n"},
        {{"gui", "--version"}, "parlomo: error: unrecognized arguments: --version\n"},
        {{"status", "--cloud-smoke", "a.wav"}, "parlomo: error: unrecognized arguments: --cloud-smoke a.wav\n"},
        {{"status", "extra"}, "parlomo: error: unrecognized arguments: extra\n"},
        {{"daemon", "--smoke-test"}, "parlomo: error: unrecognized arguments: --smoke-test\n"},
        {{"--cloud-smoke"}, "parlomo: error: argument --cloud-smoke: expected one argument\n"},
        {{"--cloud-smoke", "--version"}, "parlomo: error: argument --cloud-smoke: expected one argument\n"},
        {{"--version=1"}, "parlomo: error: argument --version: ignored explicit argument '1'\n"},
    };
    for (const auto& [words, error] : rows) {
        auto r = parse(words);
        EXPECT_FALSE(r.arguments);
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, TOP_USAGE + error);
    }
    // An error in gui's own options uses gui's usage and the "parlomo gui:" prefix instead of the
    // top-level ones.
    auto sub = parse({"gui", "--smoke-test=yes"});
    EXPECT_EQ(sub.exit_status, 2);
    EXPECT_EQ(sub.err,
              "usage: parlomo gui [-h] [--smoke-test]\n"
              "parlomo gui: error: argument --smoke-test: ignored explicit argument 'yes'\n");
}
