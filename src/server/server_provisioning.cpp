/*
 * Builds the provisioning that this build hands to the integrated server. Both the target list and
 * the install raise RuntimeError at once, so any attempt to provision a local engine fails with
 * that message.
 */
#include "server/server_provisioning.h"

#include "core/errors.h"

namespace parlomo {

ServerProvisioning system_server_provisioning() {
    ServerProvisioning provisioning;
    provisioning.premium_targets = []() -> std::vector<PremiumTarget> {
        throw RuntimeError("Cette version de Parlomo ne contient pas encore le téléchargement des moteurs locaux.");
    };
    provisioning.ensure_premium = [](const std::filesystem::path&, const std::string&, const StatusFn&) {
        throw RuntimeError("Cette version de Parlomo ne contient pas encore le téléchargement des moteurs locaux.");
    };
    return provisioning;
}

}  // namespace parlomo
