// The context that the command line builds for the desktop window (gui/gui_context.h): the
// settings and data of this profile, the program's icon, the service client and the service
// start, the integrated server's access details and the version.
#pragma once

#include <filesystem>

#include "gui/gui_context.h"

namespace parlomo {

// The context of this program, built from its program directory. Only looks at entries of
// the file system: starts nothing, writes nothing. A refused look at an entry raises its
// IOError; a missing one counts as absent.
GuiContext gui_context();

// The same for a program whose own files are in `program_directory` (absolute, links
// resolved).
GuiContext gui_context_for(const std::filesystem::path& program_directory);

}  // namespace parlomo
