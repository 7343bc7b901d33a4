// The two kinds of update token, the notice and the manifest, on top of the signed-token
// reader: their envelope (protocol number and validity period), product and platform, the
// archive claims of the manifest, web addresses on the update hosts, and the order of
// version texts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "update/signed_token.h"

namespace parlomo {

inline constexpr int64_t MAX_UPDATE_TIMESTAMP_MS = 253402300799999;  // 9999-12-31 23:59:59.999 UTC
inline constexpr int64_t UPDATE_TOKEN_CLOCK_SKEW_MS = 21600000;       // 6 hours
inline constexpr int64_t MAX_UPDATE_ARTIFACT_BYTES = 2147483647;

// The real-time clock in whole milliseconds since the Unix epoch (UTC).
int64_t update_clock_now();
using UpdateClock = std::function<int64_t()>;

// The verified payload of a notice token, whole: members not named here stay as sent.
struct UpdateNotice {
    Json payload;
};

// The verified payload of a manifest token, whole, with its archive claims read out.
struct UpdateManifest {
    Json payload;
    std::string url;     // https, on one of the update hosts
    std::string sha256;  // 64 lowercase hexadecimal digits
    int64_t size = 0;    // 1 to MAX_UPDATE_ARTIFACT_BYTES
};

// Verifies the token, reads the clock once, then checks the envelope and the product
// "sorell-update-notice" on "linux" ("Avis de mise à jour invalide." otherwise).
UpdateNotice verify_update_notice(std::string_view token, const UpdateTrust& trust = built_in_update_trust(),
                                  const UpdateClock& clock = update_clock_now);

// The same for the product "sorell-update" with its archive claims ("Manifeste de mise à jour
// invalide." for any fault of them).
UpdateManifest verify_update_manifest(std::string_view token, const UpdateTrust& trust = built_in_update_trust(),
                                      const UpdateClock& clock = update_clock_now);

// The run-time error "Claims temporels de mise à jour invalides." unless `v` is the integer
// 1 and `issued_at` and `valid_until` are integers in range at `now`.
void _validate_update_token_envelope(const Json& payload, int64_t now);

// 1 when `left` is the later version, -1 when the earlier, 0 when equal; trailing zero parts
// do not count. "Version de mise à jour invalide." for a part that is not a decimal integer
// of 64 bits.
int compare_versions(std::string_view left, std::string_view right);

// The scheme (lower case) and host (lower case, without brackets) of a web address, after
// the generic syntax of RFC 3986; empty when absent. ValueError for an authority with an
// unbalanced "[" or "]".
struct UpdateAddress {
    std::string scheme;
    std::string host;
};
UpdateAddress split_update_address(std::string_view value);

// Whether `value` is an https address whose host is exactly one of the update hosts.
bool _secure_parlomo_url(std::string_view value, const UpdateTrust& trust = built_in_update_trust());

}  // namespace parlomo
