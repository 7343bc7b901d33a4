// The parts of Parlomo that the start-up roads call but that this build does not contain
// yet. Each entry is the narrow interface a road needs; until the part itself lands, its body
// raises one RuntimeError saying so (the update check instead reports "no update" without
// touching the network). A part that lands deletes its entry here and provides the real one.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cli/desktop_context.h"

namespace parlomo {

// Software updates.
struct UpdatePolicy;
// Shows a policy's notice in a mode ("notice", "optional" or "necessary") and returns the
// choice ("closed", "install", "later" or "refused").
using UpdatePrompt = std::function<std::string(const UpdatePolicy& policy, const std::string& mode)>;
// True only after an update has been installed.
bool check_and_apply_update(const UpdatePrompt& prompt = nullptr);
std::string update_notice_text(const UpdatePolicy& policy, bool french);

// The desktop interface's update prompt.
std::string prompt_update_notice(const std::string& notice, const std::string& mode, bool french);

}  // namespace parlomo
