/*
 * Parses strict three-part numeric versions and enables the optional history tools only when the
 * build's version reaches the minimum.
 */
#include "history/update_feature_policy.h"

#include <limits>

namespace parlomo::history {

std::optional<VersionTriple> _version(std::string_view value) {
    VersionTriple triple{};
    size_t part = 0;
    size_t digits = 0;
    for (char c : value) {
        if (c == '.') {
            // This rejects an empty run, as in ".5.59" or "1..59", and a fourth part.
            if (digits == 0 || part == 2) return std::nullopt;
            ++part;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            auto& number = triple[part];
            std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
            constexpr auto max = std::numeric_limits<std::uint64_t>::max();
            // Comparing with (max - digit) / 10 detects overflow before multiplying, so an
            // oversized number saturates at max instead of wrapping.
            number = number > (max - digit) / 10 ? max : number * 10 + digit;
            ++digits;
        } else {
            return std::nullopt;
        }
    }
    // Exactly two dots and a last run of digits are required, so "1.5" and "1.5." both fail.
    if (part != 2 || digits == 0) return std::nullopt;
    return triple;
}

bool optional_history_tools_enabled(std::string_view build_version) {
    auto build = _version(build_version);
    auto minimum = _version(OPTIONAL_HISTORY_TOOLS_MINIMUM_VERSION);
    if (!build || !minimum) return false;
    // For example, 1.10.0 passes against 1.5.59 because 10 > 5.
    return *build >= *minimum;  // lexicographic: major, then minor, then patch
}

}  // namespace parlomo::history
