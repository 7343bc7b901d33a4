/*
 * Parses the command line with one parse_options loop run twice: a top-level Parser reads options
 * up to the first positional word, which must be one of COMMANDS, then a per-command Parser reads
 * the words after it. Words neither parser knows are collected in extras and refused together at
 * the end. Help, version and every error end parsing at once by throwing Stop, whose ParseResult
 * parse_arguments catches and returns, so the text to print and the exit status come back as a
 * value.
 */
#include "cli/arguments.h"

#include <algorithm>
#include <cctype>

#include "core/paths.h"

namespace parlomo::cli {
namespace {

const std::string PROGRAM = "parlomo";

const std::string TOP_USAGE =
    "usage: parlomo [-h] [--version] [--cloud-smoke WAV]\n"
    "               {gui,daemon,toggle,status,quit,doctor} ...\n";

// Help begins with the usage lines, so help and error messages show the same usage.
const std::string TOP_HELP = TOP_USAGE +
                             "\n"
                             "positional arguments:\n"
                             "  {gui,daemon,toggle,status,quit,doctor}\n"
                             "\n"
                             "options:\n"
                             "  -h, --help            show this help message and exit\n"
                             "  --version             show program's version number and exit\n"
                             "  --cloud-smoke WAV\n";

// Only gui has an option beyond help, so only its usage differs; every other command word gets the
// bare form, e.g. "usage: parlomo status [-h]".
std::string command_usage(const std::string& command) {
    if (command == "gui") return "usage: parlomo gui [-h] [--smoke-test]\n";
    return "usage: parlomo " + command + " [-h]\n";
}

std::string command_help(const std::string& command) {
    if (command == "gui") {
        return command_usage(command) +
               "\n"
               "options:\n"
               "  -h, --help    show this help message and exit\n"
               "  --smoke-test\n";
    }
    return command_usage(command) +
           "\n"
           "options:\n"
           "  -h, --help  show this help message and exit\n";
}

// Help and Version print and stop at once; Value takes one argument, from after "=" or from the
// next word; Flag takes none and refuses "=".
enum class Kind { Help, Version, Value, Flag };

struct Option {
    std::vector<std::string> names;  // "-h", "--help"
    Kind kind;
};

struct Parser {
    std::string prog;   // "parlomo" or "parlomo gui"
    std::string usage;
    std::string help;
    std::vector<Option> options;
};

// Thrown inside the parser: ends parsing with a printed result.
struct Stop {
    ParseResult result;
};

// The error text is the parser's usage followed by "PROG: error: REASON", with status 2; a bad
// command word gives the top usage, then "parlomo: error: argument command: invalid choice: ...".
[[noreturn]] void fail(const Parser& parser, const std::string& reason) {
    ParseResult r;
    r.exit_status = 2;
    r.err = parser.usage + parser.prog + ": error: " + reason + "\n";
    throw Stop{r};
}

// Accepts "-" then digits with at most one dot and at least one digit: "-5", "-.5" and "-1." pass,
// "-." and "-1.2.3" do not. Such words count as values, so "--cloud-smoke -5" takes "-5".
bool is_negative_number(const std::string& word) {
    if (word.size() < 2 || word[0] != '-') return false;
    size_t i = 1;
    bool digits = false, dot = false;
    for (; i < word.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(word[i]))) {
            digits = true;
        } else if (word[i] == '.' && !dot) {
            dot = true;
        } else {
            return false;
        }
    }
    return digits;
}

struct Match {
    const Option* option = nullptr;
    std::string name;                      // the full name that matched
    std::optional<std::string> explicit_value;  // after "="
};

// Finds the option that `word` names, exactly or by a unique prefix of a long name.
std::optional<Match> find_option(const Parser& parser, const std::string& word) {
    std::string name = word;
    std::optional<std::string> value;
    // Only long words split, at the first "=": "--cloud-smoke=a=b" gives the name "--cloud-smoke"
    // and the value "a=b"; "-h=x" stays whole, matches nothing and ends in extras.
    if (word.rfind("--", 0) == 0) {
        if (auto eq = word.find('='); eq != std::string::npos) {
            name = word.substr(0, eq);
            value = word.substr(eq + 1);
        }
    }
    // An exact name wins before any prefix is tried.
    for (const auto& option : parser.options) {
        for (const auto& candidate : option.names) {
            if (candidate == name) return Match{&option, candidate, value};
        }
    }
    // Prefixes apply only to long names and need at least one character after "--"; "--ver"
    // expands to "--version", and the Match carries the full name.
    if (name.rfind("--", 0) != 0 || name.size() < 3) return std::nullopt;
    std::vector<Match> found;
    for (const auto& option : parser.options) {
        for (const auto& candidate : option.names) {
            if (candidate.rfind("--", 0) == 0 && candidate.rfind(name, 0) == 0) found.push_back({&option, candidate, value});
        }
    }
    if (found.size() == 1) return found.front();
    // Two or more long names sharing the prefix end parsing with an error that lists them all,
    // rather than picking one.
    if (found.size() > 1) {
        std::string names;
        for (const auto& m : found) names += (names.empty() ? "" : ", ") + m.name;
        fail(parser, "ambiguous option: " + name + " could match " + names);
    }
    return std::nullopt;
}

// A lone "-" and negative numbers count as positional words.
bool looks_like_option(const Parser& parser, const std::string& word) {
    if (word.size() < 2 || word[0] != '-' || is_negative_number(word)) return false;
    // A word with a blank that names no option is a value, as in "--cloud-smoke '-my file'".
    if (word.find(' ') != std::string::npos && !find_option(parser, word)) return false;
    return true;
}

// Gives labels such as "-h/--help" for error messages.
std::string option_label(const Option& option) {
    std::string label;
    for (const auto& n : option.names) label += (label.empty() ? "" : "/") + n;
    return label;
}

// Parses options of `parser` from words[i...]. Unknown words go to `extras`. Returns the
// index of the first positional word (the command word at the top level), or words.size().
size_t parse_options(const Parser& parser, const std::vector<std::string>& words, size_t i, Arguments& args,
                     std::vector<std::string>& extras, bool stop_at_positional) {
    while (i < words.size()) {
        const std::string& word = words[i];
        // At the top, the word after "--" becomes the command word even if it starts with "-", so
        // "parlomo -- --x" is an invalid choice; after a command, every remaining word goes to
        // extras and is refused.
        if (word == "--") {
            ++i;
            if (stop_at_positional) return i < words.size() ? i : words.size();
            extras.insert(extras.end(), words.begin() + static_cast<long>(i), words.end());
            return words.size();
        }
        // At the top, the first positional word stops the loop and becomes the command; after a
        // command, positional words are unrecognized.
        if (!looks_like_option(parser, word)) {
            if (stop_at_positional) return i;
            extras.push_back(word);
            ++i;
            continue;
        }
        auto match = find_option(parser, word);
        // Unknown options are collected rather than refused at once, so a later help option still
        // prints help: "parlomo gui --bogus --help" exits 0 with the gui help.
        if (!match) {
            extras.push_back(word);
            ++i;
            continue;
        }
        const Option& option = *match->option;
        // Help, Version or Flag options written with "=" are refused, e.g. "--help=x".
        if (option.kind != Kind::Value && match->explicit_value) {
            fail(parser, "argument " + option_label(option) + ": ignored explicit argument '" + *match->explicit_value + "'");
        }
        switch (option.kind) {
            case Kind::Help:
                throw Stop{ParseResult{std::nullopt, 0, parser.help, ""}};
            case Kind::Version:
                throw Stop{ParseResult{std::nullopt, 0, std::string(VERSION) + "\n", ""}};
            // --smoke-test is the one Flag these parsers declare.
            case Kind::Flag:
                args.smoke_test = true;
                ++i;
                break;
            // --cloud-smoke is the one Value option, and a repeat overwrites the earlier value.
            // The next word is taken only when it does not look like an option, so "--cloud-smoke
            // --version" fails.
            case Kind::Value:
                if (match->explicit_value) {
                    args.cloud_smoke = *match->explicit_value;
                    ++i;
                } else if (i + 1 < words.size() && !looks_like_option(parser, words[i + 1])) {
                    args.cloud_smoke = words[i + 1];
                    i += 2;
                } else {
                    fail(parser, "argument " + option_label(option) + ": expected one argument");
                }
                break;
        }
    }
    return words.size();
}

}  // namespace

ParseResult parse_arguments(const std::vector<std::string>& words) {
    // The top parser knows only top-level options, because a command's options are known only
    // after its word; "parlomo --smoke-test gui" therefore puts --smoke-test in extras.
    Parser top{PROGRAM, TOP_USAGE, TOP_HELP,
               {{{"-h", "--help"}, Kind::Help}, {{"--version"}, Kind::Version}, {{"--cloud-smoke"}, Kind::Value}}};
    try {
        Arguments args;
        std::vector<std::string> extras;
        size_t at = parse_options(top, words, 0, args, extras, true);
        // With no command word, args.command stays empty, and run then takes the gui road.
        if (at < words.size()) {
            const std::string& command = words[at];
            if (std::find(std::begin(COMMANDS), std::end(COMMANDS), command) == std::end(COMMANDS)) {
                std::string choices;
                for (const char* c : COMMANDS) choices += (choices.empty() ? "'" : ", '") + std::string(c) + "'";
                fail(top, "argument command: invalid choice: '" + command + "' (choose from " + choices + ")");
            }
            args.command = command;
            Parser sub{PROGRAM + " " + command, command_usage(command), command_help(command), {{{"-h", "--help"}, Kind::Help}}};
            if (command == "gui") sub.options.push_back({{"--smoke-test"}, Kind::Flag});
            parse_options(sub, words, at + 1, args, extras, false);
        }
        // Extras from both parsers are refused together under the top parser's usage, e.g.
        // "parlomo --bogus gui" gives "parlomo: error: unrecognized arguments: --bogus".
        if (!extras.empty()) {
            std::string joined;
            for (const auto& e : extras) joined += (joined.empty() ? "" : " ") + e;
            fail(top, "unrecognized arguments: " + joined);
        }
        ParseResult result;
        result.arguments = args;
        return result;
    } catch (Stop& stop) {
        return std::move(stop.result);
    }
}

}  // namespace parlomo::cli
