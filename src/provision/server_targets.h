// Provisioning as the integrated server's supervisor asks for it: this machine's engine
// targets and the installation of one of them, for the service to hand to the supervisor.
#pragma once

#include "server/server_provisioning.h"

namespace parlomo::provision {

// premium_targets() and ensure_premium() of this build.
ServerProvisioning server_provisioning();

}  // namespace parlomo::provision
