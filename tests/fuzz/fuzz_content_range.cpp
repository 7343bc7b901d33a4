// The Content-Range header of an answer to a range request, as a host may send it: where the
// answer starts, or nothing. A start that is read is the decimal number between "bytes " (any
// case, then blanks) and "-", so a partial file is continued only from the offset the answer
// names; nothing is read from any other text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "provision/download.h"

namespace {

// The same rule written plainly: the digits of the start without their leading zeros, or
// nothing when the text does not have the form.
std::optional<std::string> start_digits(std::string_view text) {
    if (text.size() < 6) return std::nullopt;
    for (size_t i = 0; i < 5; ++i) {
        const char c = text[i];
        if ((c | 0x20) != "bytes"[i]) return std::nullopt;
    }
    if (text[5] != ' ') return std::nullopt;
    size_t at = text.find_first_not_of(' ', 5);
    if (at == std::string_view::npos) return std::nullopt;
    const size_t end = text.find_first_not_of("0123456789", at);
    if (end == at || end == std::string_view::npos || text[end] != '-') return std::nullopt;
    const std::string_view digits = text.substr(at, end - at);
    const size_t significant = digits.find_first_not_of('0');
    return std::string(significant == std::string_view::npos ? "0" : digits.substr(significant));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::int64_t> start = parlomo::provision::_range_start(text);
    const std::optional<std::string> expected = start_digits(text);
    if (start) {
        if (*start < 0 || !expected || std::to_string(*start) != *expected) std::abort();
    } else if (expected && expected->size() < 18) {
        std::abort();  // a start that fits was refused
    }
    return 0;
}
