// The settings file as a damaged profile may hold it: loading never fails and gives a record
// that the writer turns into a file of the fourteen keys, which reads back as JSON.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/json.h"
#include "core/linux_contract.h"

namespace {

// One in-memory file for every run, read through its /proc path.
int settings_file() {
    static const int fd = ::memfd_create("settings.json", MFD_CLOEXEC);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = settings_file();
    if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
    if (size && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    const parlomo::Settings loaded = parlomo::load_settings("/proc/self/fd/" + std::to_string(fd));
    const parlomo::Json written = parlomo::parse_json(parlomo::settings_file_text(loaded));
    if (!written.is_object() || written.size() != 14) std::abort();
    return 0;
}
