/*
 * Checks the gate for the optional history tools. A version turns them on only when _version reads
 * it as exactly three dot-separated decimal numbers and that triple is at least
 * OPTIONAL_HISTORY_TOOLS_MINIMUM_VERSION, which parses to 1.5.59.
 */
#include <gtest/gtest.h>

#include "core/paths.h"
#include "history/update_feature_policy.h"

namespace parlomo::history {
namespace {

TEST(HistoryToolsGate, offers_the_tools_from_the_minimum_version_on_compared_numerically) {
    // Numbers compare by value, so 1.10.0 passes and 1.5.059 equals 1.5.59; a prefix, suffix,
    // sign, space, fourth part, empty part or non-ASCII digit makes the version fail.
    const std::vector<std::pair<std::string, bool>> cases{
        {"1.5.119", true},  {"1.5.59", true},  {"1.5.60", true},   {"1.5.100", true},
        {"1.6.0", true},    {"2.0.0", true},   {"1.10.0", true},   {"001.005.059", true},
        {"99999999999999999999999.0.0", true},
        {"1.5.58", false},  {"1.4.999", false}, {"0.0.0", false},  {"1.5.059", true},
        {"1.5", false},     {"1.5.59.1", false}, {"v1.5.59", false}, {"1.5.59-beta", false},
        {"", false},        {"1.5.59\n", false}, {" 1.5.59", false}, {"1..59", false},
        {"1.5.", false},    {".5.59", false},  {"1.5.5٩", false},  {"1.5.+59", false},
    };
    for (const auto& [version, enabled] : cases) {
        EXPECT_EQ(optional_history_tools_enabled(version), enabled) << "[" << version << "]";
    }
    EXPECT_TRUE(optional_history_tools_enabled(VERSION)) << "the program's own version offers them";
}

TEST(HistoryToolsGate, parses_three_decimal_numbers_ignoring_leading_zeros) {
    EXPECT_EQ(_version("01.5.059"), (VersionTriple{1, 5, 59}));
    EXPECT_EQ(_version("0.0.0"), (VersionTriple{0, 0, 0}));
    EXPECT_EQ(_version("1.5.59 "), std::nullopt);
    EXPECT_EQ(_version(OPTIONAL_HISTORY_TOOLS_MINIMUM_VERSION), (VersionTriple{1, 5, 59}));
}

}  // namespace
}  // namespace parlomo::history
