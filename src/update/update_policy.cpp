/*
 * Turns a verified manifest payload into an UpdatePolicy and decides what that policy calls for at
 * a given moment. parse_update_policy first checks that every key is present and has the right
 * type, then fills the struct. It then applies the range, format, identifier and consistency rules
 * in a fixed order and throws the message of the first rule that fails. The identifier rule
 * derives the publication day through _format_update_timestamp, and both address rules go through
 * _secure_parlomo_url. update_policy_action reads only the parsed struct, the clock value and the
 * stored decision.
 */
#include "update/update_policy.h"

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "core/errors.h"
#include "core/unicode.h"
#include "update/update_json.h"
#include "update/update_tokens.h"

namespace parlomo {
namespace {

// M1 covers every missing, mistyped or out-of-range value; the others name the later consistency
// rules.
constexpr const char* M1 = "Politique de mise à jour invalide.";
constexpr const char* M2 = "Identifiant d'avis de mise à jour incohérent.";
constexpr const char* M3 = "Mise à jour facultative non sûre.";
constexpr const char* M4 = "Installation automatique non sûre.";
constexpr const char* M5 = "Transition historique invalide.";
constexpr const char* M6 = "Information de mise à jour nécessaire invalide.";
constexpr const char* M7 = "Remède de mise à jour facultative invalide.";

// First instant of 0001-01-01 UTC, in milliseconds since the epoch.
constexpr int64_t MIN_UPDATE_TIMESTAMP_MS = -62135596800000;

[[noreturn]] void fail(const char* message) { throw RuntimeError(message); }

// A non-object source and an absent key both give null, so each caller handles them with its own
// type check.
const Json* member(const Json& source, const char* key) {
    if (!source.is_object()) return nullptr;
    const auto it = source.find(key);
    return it == source.end() ? nullptr : &*it;
}

// Text that is empty or blank after trimming is refused, but the untrimmed text is what gets
// returned.
std::string required_string(const Json& source, const char* key) {
    const Json* value = member(source, key);
    if (value == nullptr || !value->is_string()) fail(M1);
    const auto& text = value->get_ref<const std::string&>();
    if (unicode::trim(text).empty()) fail(M1);
    return text;
}

const Json& required_map(const Json& source, const char* key) {
    const Json* value = member(source, key);
    if (value == nullptr || !value->is_object()) fail(M1);
    return *value;
}

// Anything json_integer declines, and an absent key, fails with M1.
int64_t required_integer(const Json& source, const char* key) {
    const Json* value = member(source, key);
    const auto integer = value ? json_integer(*value) : std::nullopt;
    if (!integer) fail(M1);
    return *integer;
}

// A text of `count` ASCII digits at `at`, when there is one.
bool digits_at(std::string_view text, size_t& at, size_t minimum, size_t maximum) {
    size_t count = 0;
    while (at < text.size() && count < maximum && text[at] >= '0' && text[at] <= '9') {
        ++at;
        ++count;
    }
    return count >= minimum;
}

bool literal_at(std::string_view text, size_t& at, char expected) {
    if (at >= text.size() || text[at] != expected) return false;
    ++at;
    return true;
}

// update-[0-9]+\.[0-9]+\.[0-9]+-[0-9]{4}-[0-9]{2}-[0-9]{2}, as a whole.
bool is_notice_id(std::string_view text) {
    if (text.substr(0, 7) != "update-") return false;
    size_t at = 7;
    constexpr size_t ANY = std::string_view::npos;
    return digits_at(text, at, 1, ANY) && literal_at(text, at, '.') && digits_at(text, at, 1, ANY) &&
           literal_at(text, at, '.') && digits_at(text, at, 1, ANY) && literal_at(text, at, '-') &&
           digits_at(text, at, 4, 4) && literal_at(text, at, '-') && digits_at(text, at, 2, 2) &&
           literal_at(text, at, '-') && digits_at(text, at, 2, 2) && at == text.size();
}

// [a-z0-9_]{3,80}, as a whole.
bool is_reason_code(std::string_view text) {
    // The length bound is tested first; upper-case letters are refused.
    if (text.size() < 3 || text.size() > 80) return false;
    for (char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// Rounds towards negative infinity for a positive divisor, which plain C++ division does not: for
// (-1500, 1000) the division gives -1 with remainder -500, so it steps down to -2. Every caller
// passes a positive divisor.
int64_t floor_div(int64_t value, int64_t divisor) {
    int64_t quotient = value / divisor;
    if (value % divisor != 0 && value < 0) --quotient;
    return quotient;
}

}  // namespace

// The trailing return only serves a value outside the enumerators and maps it to "refused".
std::string_view update_action_text(UpdateAction action) {
    switch (action) {
        case UpdateAction::refused: return "refused";
        case UpdateAction::notice_only: return "notice_only";
        case UpdateAction::install_required: return "install_required";
        case UpdateAction::prompt_optional: return "prompt_optional";
        case UpdateAction::prompt_necessary: return "prompt_necessary";
    }
    return "refused";
}

std::string _format_update_timestamp(int64_t value) {
    try {
        // The out_of_range thrown here is caught just below and rethrown with
        // std::throw_with_nested, so callers get RuntimeError "invalid update timestamp" with the
        // range error nested inside it.
        if (value < MIN_UPDATE_TIMESTAMP_MS || value > MAX_UPDATE_TIMESTAMP_MS) {
            throw std::out_of_range("year is out of range 1 to 9999");
        }
    } catch (const std::exception&) {
        std::throw_with_nested(RuntimeError("invalid update timestamp"));
    }
    // Floor division keeps instants before the epoch right: -1 ms gives seconds -1, days -1 and
    // second_of_day 86399, so the time prints as 23:59:59.
    const int64_t seconds = floor_div(value, 1000);
    const int64_t days = floor_div(seconds, 86400);
    const int64_t second_of_day = seconds - days * 86400;
    // Civil date of a day count (proleptic Gregorian), after Howard Hinnant's algorithm.
    const int64_t z = days + 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t day_of_era = z - era * 146097;
    const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t shifted_month = (5 * day_of_year + 2) / 153;
    const int64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    // January and February close the shifted year, so they count towards the following calendar
    // year.
    const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    char text[160];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld UTC", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day),
                  static_cast<long long>(second_of_day / 3600), static_cast<long long>(second_of_day / 60 % 60),
                  static_cast<long long>(second_of_day % 60));
    return text;
}

// Presence and type are checked before any value is read, so the later rules never meet a missing
// member.
UpdatePolicy parse_update_policy(const Json& manifest, const UpdateTrust& trust) {
    const Json& reason = required_map(manifest, "reason");
    const Json& summary = required_map(manifest, "summary");
    const Json& consequences = required_map(manifest, "consequences");
    const Json& instructions = required_map(manifest, "instructions");
    const Json& notice = required_map(manifest, "notice");
    const Json& remedy = required_map(manifest, "remedy");

    // These four keys must be present even when null: absence and a wrong type both fail with M1,
    // while null leaves the field unset.
    const Json* automatic = member(manifest, "automatic_install_after");
    if (automatic == nullptr || !(automatic->is_null() || is_json_integer(*automatic))) fail(M1);
    const Json* rollback = member(remedy, "rollback_version");
    if (rollback == nullptr || !(rollback->is_null() || rollback->is_string())) fail(M1);
    const Json* resolution = member(remedy, "resolution_url");
    if (resolution == nullptr || !(resolution->is_null() || resolution->is_string())) fail(M1);
    const Json* legacy = member(manifest, "legacy_eligible");
    if (legacy == nullptr || !legacy->is_boolean()) fail(M1);

    UpdatePolicy policy;
    policy.version = required_string(manifest, "version");
    policy.classification = required_string(manifest, "classification");
    policy.reason_code = required_string(manifest, "reason_code");
    policy.reason_fr = required_string(reason, "fr");
    policy.reason_en = required_string(reason, "en");
    policy.summary_fr = required_string(summary, "fr");
    policy.summary_en = required_string(summary, "en");
    policy.consequences_fr = required_string(consequences, "fr");
    policy.consequences_en = required_string(consequences, "en");
    policy.instructions_fr = required_string(instructions, "fr");
    policy.instructions_en = required_string(instructions, "en");
    policy.published_at = required_integer(manifest, "published_at");
    policy.install_at = required_integer(manifest, "install_at");
    if (!automatic->is_null()) policy.automatic_install_after = *json_integer(*automatic);
    policy.notice_id = required_string(notice, "id");
    policy.account_url = required_string(notice, "account_url");
    policy.remedy_kind = required_string(remedy, "kind");
    if (!rollback->is_null()) policy.rollback_version = rollback->get<std::string>();
    if (!resolution->is_null()) policy.resolution_url = resolution->get<std::string>();
    policy.legacy_eligible = legacy->get<bool>();

    const bool necessary = policy.classification == "necessary";
    if (!necessary && policy.classification != "optional") fail(M1);
    if (!is_reason_code(policy.reason_code)) fail(M1);
    if (!is_notice_id(policy.notice_id)) fail(M1);
    // install_at may equal published_at but never precede it; automatic_install_after gets its
    // lower bound from install_at further down.
    if (policy.published_at <= 0 || policy.published_at > MAX_UPDATE_TIMESTAMP_MS) fail(M1);
    if (policy.install_at < policy.published_at || policy.install_at > MAX_UPDATE_TIMESTAMP_MS) fail(M1);
    if (policy.automatic_install_after && *policy.automatic_install_after > MAX_UPDATE_TIMESTAMP_MS) fail(M1);
    // The cost is required to be zero and is not stored.
    if (required_integer(manifest, "additional_cost_cents") != 0) fail(M1);
    if (!_secure_parlomo_url(policy.account_url, trust)) fail(M1);

    // The first ten characters of the formatted timestamp are its UTC day, so version "1.2.3"
    // published at 86400000 must carry "update-1.2.3-1970-01-02".
    const std::string expected_id =
        "update-" + policy.version + "-" + _format_update_timestamp(policy.published_at).substr(0, 10);
    if (policy.notice_id != expected_id) fail(M2);

    if (!necessary && (policy.legacy_eligible || policy.automatic_install_after)) fail(M3);
    // The date must be at least UPDATE_NOTICE_MINIMUM_MS after install_at: with install_at 0, the
    // value 604799999 fails and 604800000 passes.
    if (policy.automatic_install_after) {
        // Both lie within the timestamp range here, so the difference cannot overflow.
        if (!necessary || *policy.automatic_install_after < policy.install_at ||
            *policy.automatic_install_after - policy.install_at < UPDATE_NOTICE_MINIMUM_MS) {
            fail(M4);
        }
    }
    if (policy.legacy_eligible && (!necessary || !policy.automatic_install_after)) fail(M5);
    if (necessary) {
        // A necessary update carries information rather than a remedy, so both remedy fields must
        // be null.
        if (policy.remedy_kind != "necessary_information" || policy.rollback_version || policy.resolution_url) {
            fail(M6);
        }
    } else {
        // An optional update needs a secure resolution address; retain_previous also needs a
        // non-empty rollback version, and contract_resolution must have none.
        const bool retain = policy.remedy_kind == "retain_previous";
        const bool contract = policy.remedy_kind == "contract_resolution";
        if (!retain && !contract) fail(M7);
        if (!policy.resolution_url || !_secure_parlomo_url(*policy.resolution_url, trust)) fail(M7);
        if (retain && (!policy.rollback_version || policy.rollback_version->empty())) fail(M7);
        if (contract && policy.rollback_version) fail(M7);
    }
    return policy;
}

// The rules are tried in priority order. An optional refusal wins at any moment; before install_at
// only the notice is shown; after that an acceptance forces installation. A necessary update
// ignores "refused" and "later" and is prompted until automatic_install_after, after which it
// yields install_required.
UpdateAction update_policy_action(const UpdatePolicy& policy, int64_t now, const std::optional<std::string>& decision) {
    const bool optional = policy.classification == "optional";
    if (optional && decision == "refused") return UpdateAction::refused;
    if (now < policy.install_at) return UpdateAction::notice_only;
    if (decision == "accepted") return UpdateAction::install_required;
    if (optional) return UpdateAction::prompt_optional;
    if (policy.automatic_install_after && now >= *policy.automatic_install_after) return UpdateAction::install_required;
    return UpdateAction::prompt_necessary;
}

}  // namespace parlomo
