// Whether a build offers the history window's optional tools (search and exports): only
// builds from the version that introduced them on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace parlomo::history {

inline constexpr const char* OPTIONAL_HISTORY_TOOLS_MINIMUM_VERSION = "1.5.59";

using VersionTriple = std::array<std::uint64_t, 3>;

// (major, minor, patch) of a text that is exactly three runs of ASCII digits joined by
// single dots; no value for anything else ("v1.5.59", "1.5", "1.5.59-beta", " 1.5.59").
// Leading zeros do not count. A number too large for 64 bits reads as the largest one,
// which keeps every comparison with a real version right.
std::optional<VersionTriple> _version(std::string_view value);

// True when `build_version` is a version at least OPTIONAL_HISTORY_TOOLS_MINIMUM_VERSION,
// compared number by number.
bool optional_history_tools_enabled(std::string_view build_version);

}  // namespace parlomo::history
