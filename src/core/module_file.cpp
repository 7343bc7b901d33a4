#include "core/module_file.h"

#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// The architecture this program was built for, as ELF headers name it; -1 where it is not
// known here, and any architecture is then taken for this one.
constexpr int OWN_MACHINE =
#if defined(__x86_64__)
    EM_X86_64;
#elif defined(__aarch64__)
    EM_AARCH64;
#elif defined(__i386__)
    EM_386;
#elif defined(__arm__)
    EM_ARM;
#elif defined(__riscv)
    EM_RISCV;
#elif defined(__powerpc64__)
    EM_PPC64;
#elif defined(__s390x__)
    EM_S390;
#else
    -1;
#endif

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

ModuleFileFault program_file_fault(const std::filesystem::path& path) {
    ModuleFile file = open_module_file(path);
    if (file.fault == ModuleFileFault::NotRegularFile) return file.fault;
    struct stat st {};
    if (::fstat(file.descriptor.get(), &st) != 0) throw_errno(path.string());
    const auto size = static_cast<std::uint64_t>(st.st_size);
    ElfW(Ehdr) header;
    std::memset(&header, 0, sizeof header);
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof header));
    if (!read_at(file.descriptor.get(), &header, length, 0)) return ModuleFileFault::CutShort;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&header);
    if (length >= 2 && bytes[0] == '#' && bytes[1] == '!') return ModuleFileFault::None;
    if (std::memcmp(bytes, ELFMAG, std::min<std::size_t>(length, SELFMAG)) != 0) return ModuleFileFault::NotAProgram;
    if (length < sizeof header) return ModuleFileFault::CutShort;  // the start of an ELF header, and no more
    const unsigned char own_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    if (header.e_ident[EI_CLASS] != own_class || (header.e_type != ET_EXEC && header.e_type != ET_DYN) ||
        (OWN_MACHINE != -1 && header.e_machine != OWN_MACHINE)) {
        return ModuleFileFault::NotAProgram;
    }
    return file.fault;  // whether its segments lie within it
}

}  // namespace parlomo
