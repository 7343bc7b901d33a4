/*
 * Filters "NAME=value" entries by variable name before they reach the integrated-server child.
 * Each name is upper-cased in ASCII, then checked against whole names, prefixes, suffixes and an
 * inner "_SECRET_"; the entries that pass are split into name and value and kept in their original
 * order.
 */
#include "server/child_environment.h"

#include <algorithm>
#include <array>

#include "core/process.h"

namespace parlomo {
namespace {

constexpr std::array<std::string_view, 4> SENSITIVE_NAMES = {"AUTHORIZATION", "SSH_ASKPASS", "GIT_ASKPASS",
                                                             "SSH_AUTH_SOCK"};
constexpr std::array<std::string_view, 8> SENSITIVE_PREFIXES = {"AWS_",    "AZURE_",  "CI_",     "CLOUDFLARE_",
                                                                "GITHUB_", "GITLAB_", "GOOGLE_", "STRIPE_"};
constexpr std::array<std::string_view, 8> SENSITIVE_SUFFIXES = {
    "_API_KEY", "_PASSWORD", "_PASSWD", "_PRIVATE_KEY", "_SECRET", "_SIGNING_KEY", "_SSH_KEY", "_TOKEN"};

}  // namespace

bool is_sensitive_environment_name(std::string_view name) {
    std::string canonical(name);
    // Only ASCII a–z is shifted by 32, and every other byte (UTF-8 included) is left unchanged. So
    // "Github_Token" becomes "GITHUB_TOKEN", which matches both a prefix and a suffix.
    std::transform(canonical.begin(), canonical.end(), canonical.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
    const std::string_view upper = canonical;
    for (auto whole : SENSITIVE_NAMES) {
        if (upper == whole) return true;
    }
    for (auto prefix : SENSITIVE_PREFIXES) {
        if (upper.starts_with(prefix)) return true;
    }
    for (auto suffix : SENSITIVE_SUFFIXES) {
        if (upper.ends_with(suffix)) return true;
    }
    // Catches a marker inside a name, such as "MY_SECRET_VALUE", which neither the suffix
    // "_SECRET" nor any prefix matches.
    return upper.find("_SECRET_") != std::string_view::npos;
}

EnvironmentEntries integrated_server_child_environment(const std::vector<std::string>& entries) {
    EnvironmentEntries kept;
    for (const auto& entry : entries) {
        const size_t equals = entry.find('=');
        std::string name = entry.substr(0, equals);
        if (is_sensitive_environment_name(name)) continue;
        // An entry without "=" keeps its whole text as the name and gets an empty value.
        kept.emplace_back(std::move(name), equals == std::string::npos ? std::string() : entry.substr(equals + 1));
    }
    return kept;
}

EnvironmentEntries integrated_server_child_environment() {
    return integrated_server_child_environment(process::current_environment());
}

}  // namespace parlomo
