// The update prompt of the window's road: a modal message box, shown before the window
// exists, on the application object that the window then uses. Free of Qt, so the command
// line can call it.
#pragma once

#include <string>

namespace parlomo::gui {

// Shows `notice` as plain text in a message box with the buttons of `mode` ("notice": close;
// "optional": install, later, refuse; "necessary" and any other text: install, later), in
// French or English, and returns "closed" (notice mode, however the box ends), "install",
// "refused", or "later" for every other way the box ends.
std::string prompt_update_notice(const std::string& notice, const std::string& mode, bool french);

}  // namespace parlomo::gui
