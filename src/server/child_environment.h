// The environment of the integrated-server child. That child serves other machines on the
// local network, so it never inherits the credentials that the user's environment may hold:
// variables whose names mark them as secrets are left out, judged by name alone.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parlomo {

using EnvironmentEntries = std::vector<std::pair<std::string, std::string>>;

// True when a variable of this name (in any case) is left out of the child's environment:
// AUTHORIZATION, SSH_ASKPASS, GIT_ASKPASS, SSH_AUTH_SOCK; names beginning with AWS_, AZURE_,
// CI_, CLOUDFLARE_, GITHUB_, GITLAB_, GOOGLE_, STRIPE_; names ending in _API_KEY, _PASSWORD,
// _PASSWD, _PRIVATE_KEY, _SECRET, _SIGNING_KEY, _SSH_KEY, _TOKEN; names holding _SECRET_.
bool is_sensitive_environment_name(std::string_view name);

// A copy of `entries` ("NAME=value") without the sensitive variables, in their order, names
// and values unchanged.
EnvironmentEntries integrated_server_child_environment(const std::vector<std::string>& entries);
// The same for this process's environment at the time of the call.
EnvironmentEntries integrated_server_child_environment();

}  // namespace parlomo
