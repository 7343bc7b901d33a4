#include "core/module_file.h"

#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <string>
#include <string_view>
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

namespace {

// What an ELF object's header says, read from an opened file: `length` bytes of it were there.
struct HeaderLook {
    ModuleFile file;
    ElfW(Ehdr) header{};
    std::size_t length = 0;
    std::uint64_t size = 0;
};

HeaderLook look_at_header(const std::filesystem::path& path) {
    HeaderLook look;
    look.file = open_module_file(path);
    if (look.file.fault == ModuleFileFault::NotRegularFile) return look;
    struct stat st {};
    if (::fstat(look.file.descriptor.get(), &st) != 0) throw_errno(path.string());
    look.size = static_cast<std::uint64_t>(st.st_size);
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(look.size, sizeof look.header));
    if (read_at(look.file.descriptor.get(), &look.header, wanted, 0)) look.length = wanted;
    return look;
}

bool starts_with_elf_magic(const HeaderLook& look) {
    return look.length >= SELFMAG && std::memcmp(look.header.e_ident, ELFMAG, SELFMAG) == 0;
}

// Whether a whole header is of this machine's class and architecture, and of one of `types`.
bool is_own_object(const ElfW(Ehdr)& header, std::initializer_list<int> types) {
    const unsigned char own_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    return header.e_ident[EI_CLASS] == own_class &&
           std::find(types.begin(), types.end(), header.e_type) != types.end() &&
           (OWN_MACHINE == -1 || header.e_machine == OWN_MACHINE);
}

}  // namespace

ModuleFileFault program_file_fault(const std::filesystem::path& path) {
    const HeaderLook look = look_at_header(path);
    if (look.file.fault == ModuleFileFault::NotRegularFile) return look.file.fault;
    if (look.length == 0) return ModuleFileFault::CutShort;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&look.header);
    if (look.length >= 2 && bytes[0] == '#' && bytes[1] == '!') return ModuleFileFault::None;
    if (std::memcmp(bytes, ELFMAG, std::min<std::size_t>(look.length, SELFMAG)) != 0) return ModuleFileFault::NotAProgram;
    if (look.length < sizeof look.header) return ModuleFileFault::CutShort;  // the start of an ELF header, and no more
    if (!is_own_object(look.header, {ET_EXEC, ET_DYN})) return ModuleFileFault::NotAProgram;
    return look.file.fault;  // whether its segments lie within it
}

ModuleFileFault installable_module_fault(const std::filesystem::path& path) {
    const HeaderLook look = look_at_header(path);
    if (look.file.fault != ModuleFileFault::None) return look.file.fault;
    // open_module_file has found the file no shorter than an ELF header.
    if (!starts_with_elf_magic(look) || !is_own_object(look.header, {ET_DYN}) ||
        look.header.e_phentsize != sizeof(ElfW(Phdr))) {
        return ModuleFileFault::NotAModule;
    }
    return ModuleFileFault::None;
}

std::optional<std::filesystem::path> program_interpreter(const std::filesystem::path& path) {
    const HeaderLook look = look_at_header(path);
    if (look.file.fault == ModuleFileFault::NotRegularFile) return std::nullopt;
    const int fd = look.file.descriptor.get();
    // The system reads no more of a "#!" line than this.
    char line[256];
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(look.size, sizeof line));
    if (length >= 2 && read_at(fd, line, length, 0) && line[0] == '#' && line[1] == '!') {
        std::string_view rest(line + 2, length - 2);
        rest = rest.substr(0, rest.find('\n'));
        const std::size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) return std::filesystem::path();  // a line that names none
        rest = rest.substr(start);
        return std::filesystem::path(std::string(rest.substr(0, rest.find_first_of(" \t"))));
    }
    if (!starts_with_elf_magic(look) || look.length < sizeof look.header ||
        look.header.e_phentsize != sizeof(ElfW(Phdr)) || look.header.e_phnum > 4096) {
        return std::nullopt;
    }
    for (std::uint64_t i = 0; i < look.header.e_phnum; ++i) {
        ElfW(Phdr) segment;
        if (!read_at(fd, &segment, sizeof segment, look.header.e_phoff + i * sizeof segment)) return std::nullopt;
        if (segment.p_type != PT_INTERP) continue;
        // A path, bounded as the system bounds one.
        if (segment.p_filesz == 0 || segment.p_filesz > PATH_MAX || segment.p_offset > look.size) return std::nullopt;
        std::string name(static_cast<std::size_t>(segment.p_filesz), '\0');
        if (!read_at(fd, name.data(), name.size(), segment.p_offset)) return std::nullopt;
        name.resize(std::strlen(name.c_str()));
        return name.empty() ? std::nullopt : std::optional<std::filesystem::path>(name);
    }
    return std::nullopt;
}

}  // namespace parlomo
