// What the preferences page decides without a widget: which message, if any, refuses a save
// that asks for a remote transcription server.
#pragma once

#include <optional>
#include <string>

#include "core/linux_contract.h"

namespace parlomo::gui {

// True for an address the remote server may have: ws or wss (any case), a host, no user
// information, no fragment, a port from 1 to 65535 (absent, empty or 0 meaning the scheme's
// default). The address is trimmed first.
bool is_valid_remote_server_url(const std::string& url);

// The catalogue key of the warning that refuses to save `updated`, or nullopt. Only a client
// that asks for a remote server is checked: its address and key must be there and the address
// valid, in that order.
std::optional<std::string> remote_server_problem(const Settings& updated);

}  // namespace parlomo::gui
