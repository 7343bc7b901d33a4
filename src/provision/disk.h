// File facts and changes that provisioning needs, raising the system's IOError (with its
// errno) rather than std::filesystem's exceptions.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>

namespace parlomo::provision::disk {

// Creates the directory with every missing ancestor (default modes); an existing directory
// is accepted as it is.
void make_directories(const std::filesystem::path& path);

// Removes a file or link; its absence is no error.
void remove_file(const std::filesystem::path& path);

// The mode that a new file gets from this process: 0666 less the umask.
mode_t default_file_mode();

}  // namespace parlomo::provision::disk
