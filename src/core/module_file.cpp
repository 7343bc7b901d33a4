#include "core/module_file.h"

#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/errors.h"

namespace parlomo {
namespace {

bool read_at(int fd, void* out, std::size_t size, std::uint64_t offset) {
    auto* bytes = static_cast<char*>(out);
    while (size > 0) {
        const ssize_t got = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

bool is_cut_short(int fd, std::uint64_t size) {
    ElfW(Ehdr) header;
    if (size < sizeof header || !read_at(fd, &header, sizeof header, 0)) return true;
    const unsigned char own_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != own_class ||
        header.e_phentsize != sizeof(ElfW(Phdr))) {
        return false;
    }
    for (std::uint64_t i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) segment;
        if (!read_at(fd, &segment, sizeof segment, header.e_phoff + i * sizeof segment)) return true;
        if (segment.p_type == PT_LOAD && (segment.p_offset > size || segment.p_filesz > size - segment.p_offset)) {
            return true;
        }
    }
    return false;
}

}  // namespace

ModuleFile open_module_file(const std::filesystem::path& path) {
    // Looked at before it is opened: opening a device may act on it.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw_errno(path.string());
    ModuleFile file;
    if (!S_ISREG(st.st_mode)) {
        file.fault = ModuleFileFault::NotRegularFile;
        return file;
    }
    // Without blocking all the same: a FIFO may have taken the file's place meanwhile.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) throw_errno(path.string());
    if (::fstat(fd.get(), &st) != 0) throw_errno(path.string());
    if (!S_ISREG(st.st_mode)) {
        file.fault = ModuleFileFault::NotRegularFile;
        return file;
    }
    if (is_cut_short(fd.get(), static_cast<std::uint64_t>(st.st_size))) file.fault = ModuleFileFault::CutShort;
    file.descriptor = std::move(fd);
    return file;
}

}  // namespace parlomo
