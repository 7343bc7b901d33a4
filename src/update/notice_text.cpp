/*
 * Builds the plain-text notice the user reads about an update, from an UpdatePolicy, in French or
 * English. It collects lines in a vector and joins them once at the end. The lines run in order:
 * the version heading, the classification, reason and dates, the summary between blank lines, then
 * the consequences and instructions. Next comes one closing paragraph chosen by classification and
 * remedy kind, followed by the cost line, the links and the notice id.
 */
#include "update/notice_text.h"

#include <vector>

namespace parlomo {

std::string update_notice_text(const UpdatePolicy& policy, bool french) {
    // Only the exact text "necessary" counts; any other classification, the empty one included,
    // gets the optional wording, no automatic-install line and an optional closing paragraph.
    const bool necessary = policy.classification == "necessary";
    std::vector<std::string> lines;
    lines.push_back((french ? "Mise à jour Parlomo " : "Parlomo update ") + policy.version);
    if (french) {
        lines.push_back(necessary ? "Nécessaire au maintien de la conformité" : "Facultative");
    } else {
        lines.push_back(necessary ? "Necessary to maintain conformity" : "Optional");
    }
    lines.push_back((french ? "Raison : " : "Reason: ") + (french ? policy.reason_fr : policy.reason_en));
    lines.push_back((french ? "Date proposée : " : "Proposed date: ") + _format_update_timestamp(policy.install_at));
    // The automatic-install date appears only for a necessary update that carries one; an optional
    // policy's date is never printed.
    if (necessary && policy.automatic_install_after) {
        lines.push_back((french ? "Installation automatique au plus tôt : " : "Automatic installation no earlier than: ") +
                        _format_update_timestamp(*policy.automatic_install_after));
    }
    // An empty entry becomes a blank line once joined, setting the summary off from the lines
    // around it.
    lines.emplace_back();
    lines.push_back(french ? policy.summary_fr : policy.summary_en);
    lines.emplace_back();
    lines.push_back((french ? "Conséquences de la non-installation : " : "Consequences of not installing: ") +
                    (french ? policy.consequences_fr : policy.consequences_en));
    lines.push_back((french ? "Instructions : " : "Instructions: ") +
                    (french ? policy.instructions_fr : policy.instructions_en));
    // Exactly one closing paragraph is chosen: necessary first, then an optional update whose
    // remedy is "retain_previous", then every other optional update.
    if (necessary) {
        lines.push_back(french ? "Cette mise à jour est nécessaire au maintien de la conformité. Vous restez libre de ne "
                                 "pas l\u2019installer ; les conséquences et les instructions figurent ci-dessus."
                               : "This update is necessary to maintain conformity. You remain free not to install it; "
                                 "the consequences and instructions appear above.");
    } else if (policy.remedy_kind == "retain_previous") {
        // Without a rollback version the sentence still appears and ends with the bare period.
        const std::string rollback = policy.rollback_version.value_or("");
        lines.push_back(french ? "Vous pouvez refuser ou désinstaller cette mise à jour et conserver la version conforme " +
                                     rollback + "."
                               : "You may refuse or uninstall this update and retain conforming version " + rollback + ".");
    } else {
        lines.push_back(french ? "Vous pouvez refuser cette mise à jour ou la désinstaller. En cas d'incidence négative "
                                 "non mineure, la résolution est sans frais et intervient dans un délai maximal de 30 "
                                 "jours suivant votre décision, sauf si une version conforme peut être conservée."
                               : "You may refuse this update or uninstall it. In case of a non-minor negative impact, "
                                 "termination is free of charge and takes place within a maximum of 30 days after your "
                                 "decision, unless a conforming version can be retained.");
    }
    lines.push_back(french ? "Sans coût supplémentaire." : "No additional cost.");
    lines.push_back(policy.account_url);
    if (policy.resolution_url) lines.push_back(*policy.resolution_url);
    // The notice label stays English in both languages.
    lines.push_back("Notice: " + policy.notice_id);

    std::string text;
    // A separator goes before every line but the first, so three lines give "a\nb\nc", with no
    // trailing newline.
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

}  // namespace parlomo
