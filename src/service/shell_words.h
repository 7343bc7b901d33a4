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

}  // namespace parlomo::service
