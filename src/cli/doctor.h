// `parlomo doctor`: a short diagnosis of the desktop integration, and the shell quoting
// with which it shows the capture command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace parlomo {

// Prints the engine, the capture command and the typing tool found on PATH, then
// "Diagnostic Linux: OK", and returns 0. A capture command that cannot be chosen (no
// recorder, an unsplittable PARLOMO_AUDIO_COMMAND) raises after the first line.
int doctor();

// A word as a shell reads it back: unchanged when made only of safe characters, '' when
// empty, otherwise in single quotes (an inner ' written as '"'"').
std::string shell_quote(std::string_view word);
std::string shell_join(const std::vector<std::string>& words);

}  // namespace parlomo
