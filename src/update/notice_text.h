// The notice that the user reads about an update, in French or English.
#pragma once

#include <string>

#include "update/update_policy.h"

namespace parlomo {

// Lines joined by "\n", none after the last; the policy's texts inserted unchanged (line
// breaks included) and its dates in UTC.
std::string update_notice_text(const UpdatePolicy& policy, bool french);

}  // namespace parlomo
