#include "provision/disk.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

#include "core/errors.h"

namespace parlomo::provision::disk {

void make_directories(const std::filesystem::path& path) {
    if (path.empty()) return;
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) throw IOError(path.string() + ": " + error.message(), error.value());
}

void remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_errno(path.string());
}

mode_t default_file_mode() {
    // Reading the umask through umask() would change it for a moment under other threads;
    // the kernel shows it in the process status instead.
    mode_t mask = 022;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            try {
                mask = static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
            } catch (const std::exception&) {
            }
            break;
        }
    }
    return 0666 & ~mask;
}

}  // namespace parlomo::provision::disk
