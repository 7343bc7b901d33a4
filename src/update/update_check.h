// The start-up update check of the window and of the service: whether this copy may update
// itself, one request to the update service, the signed notice and manifest it offers
// archived and shown, the user asked as the update policy calls for, the answer stored, and,
// when the policy and the user allow, the installation in the same call.
#pragma once

#include <functional>
#include <string>

#include "update/update_install.h"
#include "update/update_policy.h"

namespace parlomo {

// Shows a policy's notice in a mode ("notice", "optional" or "necessary") and returns the
// choice ("closed", "install", "later" or "refused"). Only the window's road has one.
using UpdatePrompt = std::function<std::string(const UpdatePolicy& policy, const std::string& mode)>;

// The largest reply of the update service that is read: two tokens and a few flags.
inline constexpr std::size_t MAX_UPDATE_CHECK_REPLY_BYTES = 1 << 20;

// True only after an update has been installed during this call; false when this copy may
// not update itself (not started from DATA_ROOT/runtime/client/parlomo or
// HOME/.local/bin/parlomo, or PARLOMO_DISABLE_AUTO_UPDATE is "1"), when nothing newer is
// offered or due, when the user did not accept, or when another process is installing.
// Every failure (network, reply, token, policy, archive, installation) raises; the
// installed program is then as it was.
bool check_and_apply_update(const UpdatePrompt& prompt = nullptr);
bool check_and_apply_update(const UpdatePrompt& prompt, const UpdateEnvironment& environment);

}  // namespace parlomo
