// The update policy that every notice and manifest token carries: what is offered, why, what
// not installing it means, the remedy offered to the user, and when it is proposed and may be
// installed automatically. A policy is accepted only whole and consistent; the action it
// calls for depends on the moment and on the user's stored decision.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "update/signed_token.h"

namespace parlomo {

// Least distance from the proposed date to the automatic installation date: seven days.
inline constexpr int64_t UPDATE_NOTICE_MINIMUM_MS = 604800000;

struct UpdatePolicy {
    std::string version;
    std::string classification;  // "optional" or "necessary"
    std::string reason_code;
    std::string reason_fr;
    std::string reason_en;
    std::string summary_fr;
    std::string summary_en;
    std::string consequences_fr;
    std::string consequences_en;
    std::string instructions_fr;
    std::string instructions_en;
    int64_t published_at = 0;  // milliseconds since the epoch, UTC
    int64_t install_at = 0;    // the proposed date
    std::optional<int64_t> automatic_install_after;
    std::string notice_id;  // "update-<version>-<UTC date of published_at>"
    std::string account_url;
    std::string remedy_kind;
    std::optional<std::string> rollback_version;
    std::optional<std::string> resolution_url;
    bool legacy_eligible = false;

    bool operator==(const UpdatePolicy&) const = default;
};

// What a policy calls for at a given moment.
enum class UpdateAction { refused, notice_only, install_required, prompt_optional, prompt_necessary };

// "refused", "notice_only", "install_required", "prompt_optional" or "prompt_necessary".
std::string_view update_action_text(UpdateAction action);

// The policy of a verified token payload. Run-time errors, the first failing rule deciding:
// "Politique de mise à jour invalide." (a key missing, mistyped or out of range),
// "Identifiant d'avis de mise à jour incohérent.", "Mise à jour facultative non sûre.",
// "Installation automatique non sûre.", "Transition historique invalide.",
// "Information de mise à jour nécessaire invalide.", "Remède de mise à jour facultative
// invalide.".
UpdatePolicy parse_update_policy(const Json& manifest, const UpdateTrust& trust = built_in_update_trust());

// The action at `now` (milliseconds since the epoch) under the stored decision ("refused",
// "later", "accepted" or none).
UpdateAction update_policy_action(const UpdatePolicy& policy, int64_t now, const std::optional<std::string>& decision);

// "%Y-%m-%d %H:%M:%S UTC" of an instant in milliseconds since the epoch, milliseconds cut
// towards the earlier second. Run-time error "invalid update timestamp" (with the cause
// nested) outside the years 1 to 9999.
std::string _format_update_timestamp(int64_t value);

}  // namespace parlomo
