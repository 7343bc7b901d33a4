/*
 * Stands in for the update and desktop-prompt parts that this build lacks: the update check
 * returns false, and each of the other two raises a RuntimeError in French that names the missing
 * part.
 */
#include "cli/pending.h"

#include "core/errors.h"

namespace parlomo {
namespace {

[[noreturn]] void not_in_this_build(const std::string& part) {
    throw RuntimeError("Cette version de Parlomo ne contient pas encore " + part + ".");
}

}  // namespace

bool check_and_apply_update(const UpdatePrompt&) { return false; }

std::string update_notice_text(const UpdatePolicy&, bool) { not_in_this_build("les mises à jour"); }

std::string prompt_update_notice(const std::string&, const std::string&, bool) {
    not_in_this_build("la fenêtre de bureau");
}

}  // namespace parlomo
