/*
 * Checks the two kinds of update token once the signed-token reader has verified them. Each
 * verifier reads the clock once, passes that value to the shared envelope check, and then tests
 * product and platform; the manifest verifier also tests its archive address, digest and size.
 * split_update_address extracts the scheme and host, which the manifest check and
 * _secure_parlomo_url compare against the trusted update hosts. compare_versions splits dotted
 * version texts into 64-bit integers and compares them part by part.
 */
#include "update/update_tokens.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/errors.h"
#include "core/unicode.h"
#include "update/update_json.h"

namespace parlomo {
namespace {

[[noreturn]] void invalid_envelope() { throw RuntimeError("Claims temporels de mise à jour invalides."); }
[[noreturn]] void invalid_manifest() { throw RuntimeError("Manifeste de mise à jour invalide."); }
[[noreturn]] void invalid_version() { throw RuntimeError("Version de mise à jour invalide."); }

// Only ASCII capitals change; every other byte, UTF-8 included, passes through as it is.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A non-string value gives null like an absent key, so member_equals treats both as a mismatch.
const std::string* text_member(const Json& payload, const char* key) {
    const auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

bool member_equals(const Json& payload, const char* key, std::string_view expected) {
    const std::string* value = text_member(payload, key);
    return value != nullptr && *value == expected;
}

std::optional<int64_t> integer_member(const Json& payload, const char* key) {
    const auto it = payload.find(key);
    if (it == payload.end()) return std::nullopt;
    return json_integer(*it);
}

// The comparison is exact, so hosts match only after the lower-casing that split_update_address
// applies; an empty host never matches.
bool is_host(const UpdateTrust& trust, const std::string& host) {
    return !host.empty() && std::find(trust.update_hosts.begin(), trust.update_hosts.end(), host) !=
                                trust.update_hosts.end();
}

// After trimming, one leading '+' is dropped, and a '-' counts as a sign only when it is the first
// character of the trimmed text, so "+-5" is refused; from_chars reports values beyond 64 bits as
// an error, which fails too.
int64_t version_part(std::string_view part) {
    const std::string text = unicode::trim(part);
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    const bool negative = !digits.empty() && digits.front() == '-' && digits.data() == text.data();
    if (negative) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_ascii_digit)) invalid_version();
    // from_chars reads the sign itself, so hand it the text with the minus still in front.
    const char* begin = negative ? digits.data() - 1 : digits.data();
    int64_t value = 0;
    const auto [end, error] = std::from_chars(begin, digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) invalid_version();
    return value;
}

// Every dot splits, so "1..2" or a trailing dot gives an empty part, which is refused; a text
// without dots is a single part.
std::vector<int64_t> version_parts(std::string_view text) {
    std::vector<int64_t> parts;
    size_t start = 0;
    while (true) {
        const size_t dot = text.find('.', start);
        parts.push_back(version_part(text.substr(start, dot == std::string_view::npos ? dot : dot - start)));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

}  // namespace

int64_t update_clock_now() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Nanoseconds are truncated to whole milliseconds.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void _validate_update_token_envelope(const Json& payload, int64_t now) {
    const auto v = integer_member(payload, "v");
    if (!v || *v != 1) invalid_envelope();
    const auto issued_at = integer_member(payload, "issued_at");
    if (!issued_at || *issued_at <= 0 || *issued_at > MAX_UPDATE_TIMESTAMP_MS) invalid_envelope();
    // Issued more than the allowed skew ahead of our clock; written so that no clock value can
    // overflow the subtraction.
    if (now < *issued_at - UPDATE_TOKEN_CLOCK_SKEW_MS) invalid_envelope();
    const auto valid_until = integer_member(payload, "valid_until");
    // A token that expires exactly at `now` still passes, but one whose valid_until precedes
    // issued_at does not.
    if (!valid_until || *valid_until < now || *valid_until < *issued_at || *valid_until > MAX_UPDATE_TIMESTAMP_MS) {
        invalid_envelope();
    }
}

UpdateNotice verify_update_notice(std::string_view token, const UpdateTrust& trust, const UpdateClock& clock) {
    Json payload = verify_signed_token(token, trust);
    const int64_t now = clock();
    _validate_update_token_envelope(payload, now);
    if (!member_equals(payload, "product", "sorell-update-notice") || !member_equals(payload, "platform", "linux")) {
        throw RuntimeError("Avis de mise à jour invalide.");
    }
    return UpdateNotice{std::move(payload)};
}

UpdateManifest verify_update_manifest(std::string_view token, const UpdateTrust& trust, const UpdateClock& clock) {
    Json payload = verify_signed_token(token, trust);
    const int64_t now = clock();
    _validate_update_token_envelope(payload, now);
    const std::string* url = text_member(payload, "url");
    // A missing url gives an empty address, whose empty scheme fails the https test, so *url is
    // only read further down when it exists.
    const UpdateAddress address = split_update_address(url ? std::string_view(*url) : std::string_view());
    if (!member_equals(payload, "product", "sorell-update") || !member_equals(payload, "platform", "linux") ||
        address.scheme != "https" || !is_host(trust, address.host)) {
        invalid_manifest();
    }
    const std::string* sha256 = text_member(payload, "sha256");
    // Only lower-case hexadecimal digits are accepted.
    if (sha256 == nullptr || sha256->size() != 64 ||
        sha256->find_first_not_of("0123456789abcdef") != std::string::npos) {
        invalid_manifest();
    }
    const auto size = integer_member(payload, "size");
    if (!size || *size <= 0 || *size > MAX_UPDATE_ARTIFACT_BYTES) invalid_manifest();
    UpdateManifest manifest{std::move(payload), *url, *sha256, *size};
    return manifest;
}

int compare_versions(std::string_view left, std::string_view right) {
    std::vector<int64_t> a = version_parts(left);
    std::vector<int64_t> b = version_parts(right);
    // The shorter list is padded with zeros, so "1.2" equals "1.2.0", and "1.10" is later than
    // "1.9" because parts compare as numbers.
    const size_t length = std::max(a.size(), b.size());
    a.resize(length, 0);
    b.resize(length, 0);
    for (size_t i = 0; i < length; ++i) {
        if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
    }
    return 0;
}

UpdateAddress split_update_address(std::string_view value) {
    UpdateAddress address;
    std::string_view rest = value;
    const size_t colon = value.find(':');
    // A scheme is taken only when the text before the first colon starts with a letter and holds
    // only letters, digits, '+', '-' and '.'; otherwise the whole value is treated as having no
    // scheme.
    if (colon != std::string_view::npos && colon > 0 && is_ascii_letter(value.front())) {
        const std::string_view scheme = value.substr(0, colon);
        const bool valid = std::all_of(scheme.begin(), scheme.end(), [](char c) {
            return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
        });
        if (valid) {
            address.scheme = ascii_lower(scheme);
            rest = value.substr(colon + 1);
        }
    }
    // Without "//" there is no authority, so the host stays empty.
    if (rest.substr(0, 2) != "//") return address;
    const size_t end = rest.find_first_of("/?#", 2);
    const std::string_view authority = rest.substr(2, end == std::string_view::npos ? end : end - 2);
    const bool open = authority.find('[') != std::string_view::npos;
    const bool close = authority.find(']') != std::string_view::npos;
    if (open != close) throw ValueError("invalid web address: unbalanced brackets around the host");
    // The last '@' ends the user information, so in "//u@x@y" the host is y.
    const size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    // A bracketed host is the text between '[' and ']', ports included; otherwise the first ':'
    // ends the host and drops any port.
    if (const size_t bracket = host.find('['); bracket != std::string_view::npos) {
        host = host.substr(bracket + 1);
        host = host.substr(0, host.find(']'));
    } else {
        host = host.substr(0, host.find(':'));
    }
    address.host = ascii_lower(host);
    return address;
}

// Only the scheme and the exact host are compared; paths, queries and ports are not examined.
bool _secure_parlomo_url(std::string_view value, const UpdateTrust& trust) {
    const UpdateAddress address = split_update_address(value);
    return address.scheme == "https" && is_host(trust, address.host);
}

}  // namespace parlomo
