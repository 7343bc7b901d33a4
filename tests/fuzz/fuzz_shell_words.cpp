// The shell-word splitter on a configured command line: words or its ValueError; the words,
// quoted back by the description that messages use, never hold a quote it failed to close.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/errors.h"
#include "service/shell_words.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto words = parlomo::service::split_shell_words(text);
        parlomo::service::describe_command(words);
    } catch (const parlomo::ValueError&) {
    }
    return 0;
}
