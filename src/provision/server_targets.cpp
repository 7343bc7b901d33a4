/*
 * Packs this build's premium_targets and ensure_premium into the two callbacks of a
 * ServerProvisioning, each forwarding its arguments unchanged.
 */
#include "provision/server_targets.h"

#include "provision/provision.h"

namespace parlomo::provision {

ServerProvisioning server_provisioning() {
    ServerProvisioning provisioning;
    provisioning.premium_targets = [] { return premium_targets(); };
    provisioning.ensure_premium = [](const std::filesystem::path& data_root, const std::string& target,
                                     const parlomo::StatusFn& on_status) {
        ensure_premium(data_root, target, on_status);
    };
    return provisioning;
}

}  // namespace parlomo::provision
