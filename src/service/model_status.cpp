/*
 * Turns preparation texts into model state: find_percentage walks the text as UTF-32 code points,
 * jumping from one digit run to the next, and apply_preparation_text lower-cases the text for its
 * word checks but hands the original text to the percentage search.
 */
#include "service/model_status.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "core/unicode.h"

namespace parlomo::service {
namespace {

// Any Unicode decimal digit counts, and u_charDigitValue later gives its value, so digits of other
// scripts are read as well.
bool is_digit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

}  // namespace

std::optional<int> find_percentage(std::string_view message) {
    std::u32string text = unicode::to_utf32(message);
    size_t i = 0;
    while (i < text.size()) {
        if (!is_digit(text[i]) || (i > 0 && is_digit(text[i - 1]))) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && is_digit(text[end])) ++end;
        // A longer run cannot match: three digits would be followed by a fourth.
        if (end - i <= 3) {
            size_t after = end;
            while (after < text.size() && unicode::is_space(text[after])) ++after;
            if (after < text.size() && text[after] == U'%') {
                int value = 0;
                for (size_t k = i; k < end; ++k) value = value * 10 + u_charDigitValue(static_cast<UChar32>(text[k]));
                return value;
            }
        }
        // Example "step 12 of 20: 45 %": 12 and 20 fail the percent test and are each skipped
        // whole; 45 is returned.
        i = end;
    }
    return std::nullopt;
}

ModelState apply_preparation_text(ModelState state, const std::string& message) {
    std::string lower = unicode::to_lower(message);
    auto contains = [&lower](std::string_view word) { return lower.find(word) != std::string::npos; };
    state.detail = message;
    // The engine is only ever switched to "local" here; otherwise it keeps the value passed in.
    if (contains("local") || contains("base")) state.engine = "local";
    if (contains("echec") || contains("\xC3\xA9" "chec")) {
        state.status = "error";
        state.progress = -1;
    } else if (auto percent = find_percentage(message)) {
        state.status = "downloading";
        // The clamp matters only above 100: "250 %" gives 100.
        state.progress = std::clamp(*percent, 0, 100);
    } else {
        state.status = "preparing";
        state.progress = -1;
    }
    return state;
}

}  // namespace parlomo::service
