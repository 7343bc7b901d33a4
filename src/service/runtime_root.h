// The runtime directory that holds the control socket. Under the fallback in /tmp anyone
// may have created the name first, so the service never follows a link there and only
// changes the mode of a directory that is already its user's own.
#pragma once

#include <filesystem>

namespace parlomo::service {

// Creates `path` (missing parents with the default mode, the directory itself 0700) unless
// it exists, then opens it without following a symbolic link and, when it is a directory
// owned by this user, sets its mode to 0700 through that descriptor. Whatever it finds
// there it leaves for the privacy check to judge: this step reports nothing but failures
// to create the directory.
void prepare_runtime_root(const std::filesystem::path& path);

}  // namespace parlomo::service
