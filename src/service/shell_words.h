// Splitting a command line that the user wrote into an environment variable
// (PARLOMO_AUDIO_COMMAND, SORELL_TEXT_COMMAND) into the argument list that the service
// starts directly. The words come out as a POSIX shell would read them, quotes and
// backslashes honoured and removed, but nothing is ever expanded or run: no variables, no
// "~", no patterns, no command substitution, and "#" starts no comment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace parlomo::service {

// The words of `text`. An unclosed quotation or a final lone backslash raises ValueError.
std::vector<std::string> split_shell_words(std::string_view text);

// The words joined by single blanks, as a command shows in a message; nothing is quoted, so
// the result is for people to read, never for a shell.
std::string describe_command(const std::vector<std::string>& words);

}  // namespace parlomo::service
