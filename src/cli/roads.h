// The heavy roads, which the program's modules hold (src/service_module.cpp and
// src/window_module.cpp); the executable holds only the client road and the window road's
// first step. Each road is a file of its own, so that a module links only what its road
// calls.
#pragma once

#include <string>

#include "update/update_check.h"

namespace parlomo::cli {

// The window road from its third step on, the service having been checked (or not, when
// smoke-testing) by the executable before it loaded the window: settings, Translator, the
// update step with its prompt, then the window. The window's status.
int window_road(bool smoke_test);

// The service road: the update step without a prompt, then the service on this thread. The
// service's status.
int service_road();

// The update step of both start-up roads; `command` is what the installed program is
// started with after an update ("gui" or "daemon"). An update error is logged and the road
// goes on; any other error ends it.
void update_step(const UpdatePrompt& prompt, const std::string& command);

}  // namespace parlomo::cli
