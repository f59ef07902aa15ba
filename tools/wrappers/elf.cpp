// Read by hand, as the helper runs on the device, where there is no ELF
// library: the file's own headers, each read whole where the file has it,
// every offset and count taken from the file bounded before use.
#include "elf.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

namespace wrappers {

namespace {

// Finds the libraries an ELF file asks for, and the interpreter a script names, using only
// positioned reads. For an ELF file, the identification bytes settle byte order and class, and the
// class picks the template that walks the program headers, then the dynamic section, then the
// string table. The byte order must be settled before that walk, since every header field is
// decoded through it. Failures yield an empty list or, for the interpreter, the path unchanged, so
// callers get no error detail.
class Elf {
public:
    explicit Elf(const std::string &path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
    ~Elf()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // The destructor closes the descriptor, so a copy would close it twice.
    Elf(const Elf &) = delete;
    Elf &operator=(const Elf &) = delete;

    std::vector<std::string> needed()
    {
        unsigned char ident[EI_NIDENT];
        if (!read(0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
            return {};
        swap_ = ident[EI_DATA] != (std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB);
        if (ident[EI_DATA] != ELFDATA2LSB && ident[EI_DATA] != ELFDATA2MSB)
            return {};
        if (ident[EI_CLASS] == ELFCLASS32)
            return needed<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>();
        if (ident[EI_CLASS] == ELFCLASS64)
            return needed<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>();
        return {};
    }

private:
    bool read(std::uint64_t at, void *to, std::size_t size) const
    {
        // A short read counts as failure, so callers never use a partly filled header. A failed
        // open also ends here, as fd_ is then negative.
        return fd_ >= 0 && ::pread(fd_, to, size, static_cast<off_t>(at)) == static_cast<ssize_t>(size);
    }

    template <class T>
    T fix(T v) const
    {
        // On a little-endian host, a big-endian file's count of 9 is loaded as 0x0900, and
        // swapping gives 9 again.
        if (!swap_)
            return v;
        if constexpr (sizeof(T) == 2)
            return static_cast<T>(__builtin_bswap16(static_cast<std::uint16_t>(v)));
        else if constexpr (sizeof(T) == 4)
            return static_cast<T>(__builtin_bswap32(static_cast<std::uint32_t>(v)));
        else
            return static_cast<T>(__builtin_bswap64(static_cast<std::uint64_t>(v)));
    }

    template <class Ehdr, class Phdr, class Dyn>
    std::vector<std::string> needed() const
    {
        Ehdr eh;
        // The loop below steps by sizeof(Phdr), so a file declaring another entry size is turned
        // away.
        if (!read(0, &eh, sizeof eh) || fix(eh.e_phentsize) != sizeof(Phdr))
            return {};
        std::vector<Phdr> loads;
        std::optional<Phdr> dynamic;
        for (unsigned i = 0; i < fix(eh.e_phnum); ++i) {
            Phdr ph;
            if (!read(fix(eh.e_phoff) + std::uint64_t{i} * sizeof ph, &ph, sizeof ph))
                return {};
            if (fix(ph.p_type) == PT_LOAD)
                loads.push_back(ph);
            else if (fix(ph.p_type) == PT_DYNAMIC)
                dynamic = ph;
        }
        if (!dynamic)
            return {};
        // The string table is named by its address: found in the file through the segment that loads it.
        std::vector<std::uint64_t> names;
        std::optional<std::uint64_t> strtab;
        // Rounds down to whole entries and caps the walk at 4096, whatever size the file claims.
        const std::uint64_t entries = std::min<std::uint64_t>(fix(dynamic->p_filesz) / sizeof(Dyn), 4096);
        for (std::uint64_t i = 0; i < entries; ++i) {
            Dyn d;
            // Unlike a failed program header read, a failure here only ends the walk; entries
            // already gathered are still used.
            if (!read(fix(dynamic->p_offset) + i * sizeof d, &d, sizeof d) || fix(d.d_tag) == DT_NULL)
                break;
            if (fix(d.d_tag) == DT_NEEDED)
                names.push_back(fix(d.d_un.d_val));
            else if (fix(d.d_tag) == DT_STRTAB)
                strtab = fix(d.d_un.d_ptr);
        }
        std::optional<std::uint64_t> strings;
        for (const Phdr &ph : loads)
            if (strtab && *strtab >= fix(ph.p_vaddr) && *strtab - fix(ph.p_vaddr) < fix(ph.p_filesz))
                strings = fix(ph.p_offset) + (*strtab - fix(ph.p_vaddr));
        std::vector<std::string> out;
        for (const std::uint64_t name : names) {
            char text[256];
            // A short read is fine here, as a name may lie near the end of the file; strnlen then
            // stops at the bytes actually read.
            const ssize_t n = strings ? ::pread(fd_, text, sizeof text, static_cast<off_t>(*strings + name)) : -1;
            if (n > 0 && text[0])
                out.emplace_back(text, ::strnlen(text, static_cast<std::size_t>(n)));
        }
        return out;
    }

    int fd_;
    bool swap_ = false;
};

} // namespace

std::string loaded(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return path;
    char head[256]; // the kernel reads no more of a "#!" line
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    if (n < 2 || head[0] != '#' || head[1] != '!')
        return path;
    std::string_view line(head + 2, static_cast<std::size_t>(n - 2));
    line = line.substr(0, line.find('\n'));
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return path;
    // "#! /bin/sh -e" gives "/bin/sh". With no blank after the name, the count is huge and substr
    // clamps it to the end of the line.
    return std::string(line.substr(first, line.find_first_of(" \t", first) - first));
}

std::vector<std::string> neededLibraries(const std::string &path)
{
    return Elf(path).needed();
}

} // namespace wrappers
