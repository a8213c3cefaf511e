/*
 * Vets a native module image in two ways: by walking its ELF structures in memory, and by loading
 * it in a separate process. CheckModuleElf runs the static walk, which goes from header to
 * segments, sections and dynamic section, each stage relying on the ones before it. TestLoadModule
 * puts the image in a memory file and starts this program again with the file's descriptor number;
 * RunTestLoad is the other end, which reads that descriptor and loads the module. Its stderr text
 * and exit code travel back, so that a refusal, a crash and a hang can be told apart.
 */
#include "ModuleCheck.h"

#include "keldra/boot/AssemblyLoader.h"
#include "keldra/platform/runtime/headless/NativeModuleRuntime.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace Keldra::Tools
{
namespace
{

// Reads a T at `offset`, or nothing if it would run past the end. The bytes are copied because an
// offset taken from the image need not be aligned for T.
template <class T> std::optional<T> At(std::span<const std::uint8_t> image, std::uint64_t offset)
{
    if (offset > image.size() || image.size() - offset < sizeof(T))
    {
        return std::nullopt;
    }
    T value;
    std::memcpy(&value, image.data() + offset, sizeof(T));
    return value;
}

// Subtracting after the first comparison avoids the overflow that offset + size could have. In a
// 100-byte image, offset 90 with size 10 fits and with size 11 does not.
bool Inside(std::span<const std::uint8_t> image, std::uint64_t offset, std::uint64_t size)
{
    return offset <= image.size() && image.size() - offset >= size;
}

// Holds one pass over an image. CheckSegments fills m_Loads and m_Dynamic, which the address
// helpers and CheckDynamic need. Use a new object for each image: a second Check would find
// m_Dynamic already set and report a duplicate segment.
class Image
{
public:
    explicit Image(std::span<const std::uint8_t> image) : m_Image(image) {}

    // Returns the first problem as text, or an empty string when none was found. The order
    // matters, since later stages dereference lookups that earlier ones have proved.
    std::string Check()
    {
        // The header is read below without testing the optional, so this call has to come first
        // and turn away an image too short to hold one.
        if (std::string problem = Platform::NativeModuleRuntime::CheckImage(m_Image); !problem.empty())
        {
            return problem;
        }
        m_Header = *At<Elf64_Ehdr>(m_Image, 0);
        if (m_Header.e_ident[EI_VERSION] != EV_CURRENT || m_Header.e_version != EV_CURRENT ||
            m_Header.e_ehsize != sizeof(Elf64_Ehdr))
        {
            return "ELF header: unknown version or header size";
        }
        if (m_Header.e_ident[EI_OSABI] != ELFOSABI_SYSV && m_Header.e_ident[EI_OSABI] != ELFOSABI_GNU)
        {
            return "ELF header: not a System V / GNU module";
        }
        if (std::string problem = CheckSegments(); !problem.empty())
        {
            return problem;
        }
        if (std::string problem = CheckSections(); !problem.empty())
        {
            return problem;
        }
        return CheckDynamic();
    }

private:
    std::string CheckSegments()
    {
        // End address of the last loadable segment so far, used to check that the segments ascend
        // without overlap.
        std::uint64_t lastEnd = 0;
        for (std::uint16_t i = 0; i < m_Header.e_phnum; ++i)
        {
            const Elf64_Phdr segment = *At<Elf64_Phdr>(m_Image, m_Header.e_phoff + i * sizeof(Elf64_Phdr));
            const std::string name = "program header " + std::to_string(i);
            // A segment without file bytes is let through whatever its offset, since nothing is
            // read from there.
            if (segment.p_filesz > 0 && !Inside(m_Image, segment.p_offset, segment.p_filesz))
            {
                return name + ": its bytes lie outside the image";
            }
            if (segment.p_type == PT_DYNAMIC)
            {
                if (m_Dynamic)
                {
                    return "more than one dynamic segment";
                }
                m_Dynamic = segment;
            }
            if (segment.p_type != PT_LOAD)
            {
                continue;
            }
            // The opposite case is normal: memory beyond the file bytes is filled with zeros, as
            // for uninitialised variables.
            if (segment.p_filesz > segment.p_memsz)
            {
                return name + ": loadable segment with more file bytes than memory";
            }
            // The alignment must be a power of two, and address and offset must leave the same
            // remainder, or the file could not be mapped page by page. With alignment 0x1000,
            // address 0x2e10 and offset 0x1e10 both leave 0xe10 and pass.
            if (segment.p_align > 1 &&
                ((segment.p_align & (segment.p_align - 1)) != 0 ||
                 segment.p_vaddr % segment.p_align != segment.p_offset % segment.p_align))
            {
                return name + ": loadable segment misaligned";
            }
            // The first test catches an end address that wraps past 64 bits, which would make the
            // overlap check below compare against a small number.
            if (segment.p_vaddr + segment.p_memsz < segment.p_vaddr || segment.p_memsz > (1ULL << 40))
            {
                return name + ": loadable segment of impossible size";
            }
            // Touching is allowed: a segment may start exactly where the previous one ended.
            if (!m_Loads.empty() && segment.p_vaddr < lastEnd)
            {
                return name + ": loadable segments overlap or are out of order";
            }
            lastEnd = segment.p_vaddr + segment.p_memsz;
            m_Loads.push_back(segment);
        }
        if (m_Loads.empty())
        {
            return "no loadable segment";
        }
        if (!m_Dynamic)
        {
            return "no dynamic segment";
        }
        // This waits until after the loop because Mapped searches m_Loads, and the dynamic header
        // may come before the loadable segment that contains it. Whole entries and a file-backed
        // range are what CheckDynamic counts on.
        if (m_Dynamic->p_filesz % sizeof(Elf64_Dyn) != 0 || m_Dynamic->p_filesz == 0 ||
            !Mapped(m_Dynamic->p_vaddr, m_Dynamic->p_filesz))
        {
            return "dynamic segment is malformed or not loaded";
        }
        return {};
    }

    std::string CheckSections()
    {
        // Section headers are optional in a loadable module, because the dynamic loader works from
        // the program headers.
        if (m_Header.e_shnum == 0)
        {
            return {};
        }
        if (m_Header.e_shentsize != sizeof(Elf64_Shdr) ||
            !Inside(m_Image, m_Header.e_shoff, std::uint64_t{m_Header.e_shnum} * sizeof(Elf64_Shdr)))
        {
            return "section headers lie outside the image";
        }
        // SHN_UNDEF means that there is no section name table, so it is not treated as an index.
        if (m_Header.e_shstrndx != SHN_UNDEF && m_Header.e_shstrndx >= m_Header.e_shnum)
        {
            return "section name table index out of range";
        }
        for (std::uint16_t i = 0; i < m_Header.e_shnum; ++i)
        {
            const Elf64_Shdr section = *At<Elf64_Shdr>(m_Image, m_Header.e_shoff + i * sizeof(Elf64_Shdr));
            // SHT_NOBITS sections take no space in the file, so their offset and size describe no
            // range of the image.
            if (section.sh_type != SHT_NOBITS && section.sh_type != SHT_NULL &&
                !Inside(m_Image, section.sh_offset, section.sh_size))
            {
                return "section " + std::to_string(i) + " lies outside the image";
            }
        }
        return {};
    }

    /// The file offset of `size` bytes at virtual address `address`, when a loadable segment's
    /// file bytes hold them.
    std::optional<std::uint64_t> FileOffset(std::uint64_t address, std::uint64_t size) const
    {
        for (const Elf64_Phdr& load : m_Loads)
        {
            // The whole range must lie in one segment. With p_vaddr 0x1000, p_filesz 0x200 and
            // p_offset 0x400, 0x100 bytes at 0x1100 are found at offset 0x500, while 0x101 bytes
            // there are not.
            if (address >= load.p_vaddr && address - load.p_vaddr <= load.p_filesz &&
                load.p_filesz - (address - load.p_vaddr) >= size)
            {
                return load.p_offset + (address - load.p_vaddr);
            }
        }
        return std::nullopt;
    }

    // True when the bytes can be read from the image itself. The zero-filled tail of a segment
    // does not count here, unlike in InMemory.
    bool Mapped(std::uint64_t address, std::uint64_t size) const
    {
        return FileOffset(address, size).has_value();
    }

    /// Whether `size` bytes at `address` lie in a loadable segment's memory (file or zero-filled).
    bool InMemory(std::uint64_t address, std::uint64_t size) const
    {
        return std::any_of(m_Loads.begin(), m_Loads.end(),
                           [&](const Elf64_Phdr& load)
                           {
                               return address >= load.p_vaddr && address - load.p_vaddr <= load.p_memsz &&
                                      load.p_memsz - (address - load.p_vaddr) >= size;
                           });
    }

    /// The number of dynamic symbols a GNU hash table covers: past the highest bucket's chain end.
    std::optional<std::uint64_t> GnuHashSymbolCount(std::uint64_t address) const
    {
        // The table starts with four 32-bit words: bucket count, index of the first hashed symbol,
        // number of 64-bit Bloom filter words, and a shift that is not needed here. Bloom words,
        // buckets and chains follow in that order.
        const auto header = FileOffset(address, 16);
        if (!header)
        {
            return std::nullopt;
        }
        const std::uint32_t buckets = *At<std::uint32_t>(m_Image, *header);
        const std::uint32_t first = *At<std::uint32_t>(m_Image, *header + 4);
        const std::uint32_t bloomWords = *At<std::uint32_t>(m_Image, *header + 8);
        // For a table at 0x300 with 2 Bloom words, the buckets start at 0x300 + 16 + 16 = 0x320;
        // with 3 buckets the chains then start at 0x32c.
        const std::uint64_t bucketsAt = address + 16 + std::uint64_t{bloomWords} * 8;
        const auto bucketOffset = FileOffset(bucketsAt, std::uint64_t{buckets} * 4);
        if (!bucketOffset)
        {
            return std::nullopt;
        }
        // A bucket holds the lowest symbol index of its chain. Chains are stored one after
        // another, so the highest bucket leads to the last symbol.
        std::uint32_t last = 0;
        for (std::uint32_t b = 0; b < buckets; ++b)
        {
            last = std::max(last, *At<std::uint32_t>(m_Image, *bucketOffset + std::uint64_t{b} * 4));
        }
        // Empty buckets hold 0. If all are empty, the table covers no symbol, and those below
        // `first` are the ones known.
        if (last < first)
        {
            return first;
        }
        const std::uint64_t chainsAt = bucketsAt + std::uint64_t{buckets} * 4;
        // The chain word of symbol i sits at position i - first, and its low bit marks the end of
        // a chain. With first 5 and last 9, an even word for 9 and an odd one for 10 give a count
        // of 11. A chain without an end mark stops at the edge of the file bytes or after about
        // 2^24 steps.
        for (std::uint64_t index = last;; ++index)
        {
            const auto at = FileOffset(chainsAt + (index - first) * 4, 4);
            if (!at || index - last > (1U << 24))
            {
                return std::nullopt;
            }
            if ((*At<std::uint32_t>(m_Image, *at) & 1U) != 0)
            {
                return index + 1;
            }
        }
    }

    std::string CheckDynamic()
    {
        std::vector<Elf64_Dyn> entries;
        bool terminated = false;
        // The lookup cannot come back empty, since CheckSegments passed the same address and size
        // through Mapped.
        const std::uint64_t offset = *FileOffset(m_Dynamic->p_vaddr, m_Dynamic->p_filesz);
        for (std::uint64_t at = 0; at < m_Dynamic->p_filesz; at += sizeof(Elf64_Dyn))
        {
            const Elf64_Dyn entry = *At<Elf64_Dyn>(m_Image, offset + at);
            // DT_NULL ends the list, so entries after it are neither checked nor collected.
            if (entry.d_tag == DT_NULL)
            {
                terminated = true;
                break;
            }
            // Generic tags and the GNU value, address and version ranges; anything else the loader
            // would read as something it is not.
            const auto tag = static_cast<std::uint64_t>(entry.d_tag);
            // As an unsigned value, a negative tag becomes a huge one and fails the upper bound.
            if (tag >= DT_NUM && (tag < DT_VALRNGLO || tag > 0x6fffffffULL))
            {
                char text[32];
                std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(tag));
                return "dynamic entry " + std::to_string(at / sizeof(Elf64_Dyn)) + " has an unknown tag " +
                       text;
            }
            entries.push_back(entry);
        }
        if (!terminated)
        {
            return "dynamic section has no end marker";
        }
        // Gives the value of the first entry with this tag. Tags that may repeat, such as
        // DT_NEEDED, need the loop over `entries` further down instead.
        auto value = [&](std::int64_t tag) -> std::optional<std::uint64_t>
        {
            for (const Elf64_Dyn& entry : entries)
            {
                if (entry.d_tag == tag)
                {
                    return entry.d_un.d_val;
                }
            }
            return std::nullopt;
        };
        const auto strtab = value(DT_STRTAB);
        const auto strsz = value(DT_STRSZ);
        const auto symtab = value(DT_SYMTAB);
        if (!strtab || !strsz || !symtab)
        {
            return "dynamic section lacks its string or symbol table";
        }
        const auto strOffset = FileOffset(*strtab, *strsz);
        // The size is tested before the index, where 0 - 1 would go wrong. The required final zero
        // byte means that a name starting at any offset below *strsz ends inside the table, which
        // is why the name checks below compare only the start.
        if (!strOffset || *strsz == 0 || m_Image[*strOffset + *strsz - 1] != 0)
        {
            return "dynamic string table lies outside the loaded bytes";
        }
        // An absent size entry is taken as the expected size; only a differing one is refused.
        if (value(DT_SYMENT).value_or(sizeof(Elf64_Sym)) != sizeof(Elf64_Sym))
        {
            return "dynamic symbol entries of an unknown size";
        }
        for (const Elf64_Dyn& entry : entries)
        {
            const bool names = entry.d_tag == DT_NEEDED || entry.d_tag == DT_SONAME ||
                               entry.d_tag == DT_RPATH || entry.d_tag == DT_RUNPATH;
            if (names && entry.d_un.d_val >= *strsz)
            {
                return "dynamic entry names a string outside the string table";
            }
        }
        // The symbol count: from the SysV hash table, else bounded by the string table (which
        // follows the symbols in every linker's layout).
        std::uint64_t symbols = 0;
        bool symbolCountKnown = true;
        if (const auto hash = value(DT_HASH))
        {
            const auto at = FileOffset(*hash, 8);
            if (!at)
            {
                return "symbol hash table lies outside the loaded bytes";
            }
            // The second word of a SysV hash table is its chain count, which equals the number of
            // dynamic symbols.
            symbols = *At<std::uint32_t>(m_Image, *at + 4);
        }
        else if (const auto gnuHash = value(DT_GNU_HASH))
        {
            const auto count = GnuHashSymbolCount(*gnuHash);
            if (!count)
            {
                return "symbol hash table lies outside the loaded bytes";
            }
            // The GNU table covers only the defined symbols; the undefined ones lie before them, up
            // to the string table in every linker's layout.
            symbols = std::max<std::uint64_t>(
                *count, *strtab > *symtab ? (*strtab - *symtab) / sizeof(Elf64_Sym) : 0);
            // With the symbol table at 0x400 and the string table at 0x490, the gap of 144 bytes
            // holds 6 symbols of 24 bytes. If the string table comes first there is no such gap to
            // measure, and the relocation check below skips its symbol test.
            symbolCountKnown = *strtab > *symtab;
        }
        else
        {
            return "no symbol hash table: symbols cannot be looked up";
        }
        // Proves the whole symbol array once, so the loop can dereference its lookups.
        if (symbols > 0 && !Mapped(*symtab, symbols * sizeof(Elf64_Sym)))
        {
            return "dynamic symbol table lies outside the loaded bytes";
        }
        for (std::uint64_t i = 0; i < symbols; ++i)
        {
            const Elf64_Sym symbol = *At<Elf64_Sym>(
                m_Image, *FileOffset(*symtab, symbols * sizeof(Elf64_Sym)) + i * sizeof(Elf64_Sym));
            if (symbol.st_name >= *strsz)
            {
                return "symbol " + std::to_string(i) + " has a name outside the string table";
            }
        }
        // Pairs the tag that gives a table's address with the tag that gives its size, so that one
        // loop can check both kinds.
        struct Table
        {
            std::int64_t address;
            std::int64_t size;
            const char* what;
        };
        for (const Table& table :
             {Table{DT_RELA, DT_RELASZ, "relocations"}, Table{DT_JMPREL, DT_PLTRELSZ, "PLT relocations"}})
        {
            const auto address = value(table.address);
            if (!address)
            {
                continue;
            }
            const std::uint64_t size = value(table.size).value_or(0);
            // DT_PLTREL names the entry format of the PLT relocations. The loop below reads them
            // as Elf64_Rela, so another format must be refused first.
            if (table.address == DT_JMPREL && value(DT_PLTREL).value_or(DT_RELA) != DT_RELA)
            {
                return std::string(table.what) + " of an unknown kind";
            }
            if (size % sizeof(Elf64_Rela) != 0 || !Mapped(*address, size) ||
                value(DT_RELAENT).value_or(sizeof(Elf64_Rela)) != sizeof(Elf64_Rela))
            {
                return std::string(table.what) + " lie outside the loaded bytes";
            }
            const std::uint64_t at = *FileOffset(*address, size);
            for (std::uint64_t i = 0; i < size / sizeof(Elf64_Rela); ++i)
            {
                const Elf64_Rela rela = *At<Elf64_Rela>(m_Image, at + i * sizeof(Elf64_Rela));
                // The target may lie in zero-filled memory, hence InMemory and not Mapped. Eight
                // bytes are required whatever the relocation type.
                if (!InMemory(rela.r_offset, 8))
                {
                    return std::string(table.what) + ": entry " + std::to_string(i) +
                           " writes outside the module";
                }
                // Symbol index 0 means "no symbol" and is valid even with an empty symbol table,
                // so the limit is never below 1.
                if (symbolCountKnown && ELF64_R_SYM(rela.r_info) >= std::max<std::uint64_t>(symbols, 1))
                {
                    return std::string(table.what) + ": entry " + std::to_string(i) + " names no symbol";
                }
            }
        }
        // For these lists just the range is checked, not the addresses in them. A list without a
        // size entry counts as empty.
        for (const Table& table : {Table{DT_INIT_ARRAY, DT_INIT_ARRAYSZ, "initialiser list"},
                                   Table{DT_FINI_ARRAY, DT_FINI_ARRAYSZ, "finaliser list"}})
        {
            if (const auto address = value(table.address);
                address && !InMemory(*address, value(table.size).value_or(0)))
            {
                return std::string(table.what) + " lies outside the module";
            }
        }
        for (const std::int64_t tag : {DT_INIT, DT_FINI})
        {
            if (const auto address = value(tag); address && !InMemory(*address, 1))
            {
                return "initialiser or finaliser outside the module";
            }
        }
        return {};
    }

    // A view of the caller's bytes, which must stay alive while this object is used.
    std::span<const std::uint8_t> m_Image;
    Elf64_Ehdr m_Header{};
    // The loadable segments in ascending address order without overlap.
    std::vector<Elf64_Phdr> m_Loads;
    std::optional<Elf64_Phdr> m_Dynamic;
};

// SIGSEGV reads "SIGSEGV (Segmentation fault)". Both lookups return null for a number they do not
// know, so an unknown 99 would read "SIG99 (signal)".
std::string SignalText(int signal)
{
    const char* name = ::sigabbrev_np(signal);
    const char* text = ::sigdescr_np(signal);
    return "SIG" + std::string(name ? name : std::to_string(signal).c_str()) + " (" +
           (text ? text : "signal") + ")";
}

} // namespace

std::string CheckModuleElf(std::span<const std::uint8_t> image)
{
    return Image(image).Check();
}

// Child side of TestLoadModule. It reports through the exit code: 0 for a module that loaded and
// has the entry method, k_TestLoadRefused with the reason on stderr otherwise. The module's code
// runs in this process, so a crash here ends only the child.
int RunTestLoad(int fd)
{
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0 || info.st_size <= 0)
    {
        std::fprintf(stderr, "the test load found no module image");
        return k_TestLoadRefused;
    }
    std::vector<std::uint8_t> image(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < image.size())
    {
        // pread names its position because the descriptor shares its file offset with the parent,
        // which left it at the end after writing. One call may return fewer bytes than asked,
        // hence the loop.
        const ssize_t n = ::pread(fd, image.data() + done, image.size() - done, static_cast<off_t>(done));
        if (n <= 0)
        {
            std::fprintf(stderr, "the test load could not read the module image: %s", std::strerror(errno));
            return k_TestLoadRefused;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Kept loaded until the process ends: the module's finalisers run at exit, as in the player.
    static Platform::NativeModuleRuntime s_Runtime;
    const Platform::ModuleLoadResult loaded = s_Runtime.LoadModule(image);
    std::string problem = loaded.error;
    if (loaded.module)
    {
        const Platform::ModuleType* type =
            loaded.module->FindType(Core::AssemblyLoader::k_GameLoaderEntryTypeName);
        // Loading alone is not enough: the type is looked up first, and its method only if the
        // type was found.
        if (type == nullptr || type->FindMethod(Core::AssemblyLoader::k_GameLoaderEntryMethod) == nullptr)
        {
            problem = "the module has no public static " +
                      std::string(Core::AssemblyLoader::k_GameLoaderEntryTypeName) + "." +
                      std::string(Core::AssemblyLoader::k_GameLoaderEntryMethod);
        }
    }
    if (!problem.empty())
    {
        std::fputs(problem.c_str(), stderr);
        return k_TestLoadRefused;
    }
    return 0;
}

bool TestLoadAvailable() noexcept
{
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's runtime here faults in dlopen of libraries that start worker pools; a
    // player of that build has them linked at start, a fresh test process would not.
    return false;
#else
    return true;
#endif
}

std::string TestLoadModule(std::span<const std::uint8_t> image, double timeoutSeconds)
{
    // The image goes to a fresh process (this program again, through exec) on an inherited memory
    // file: the load happens in a clean address space, as in the player.
    const int imageFd = ::memfd_create("keldra-pack-test-load", 0);
    if (imageFd < 0)
    {
        return std::string("cannot start the test load: ") + std::strerror(errno);
    }
    std::size_t written = 0;
    // write may take only part of the data, so the loop goes on from the bytes already stored.
    while (written < image.size())
    {
        const ssize_t n = ::write(imageFd, image.data() + written, image.size() - written);
        if (n <= 0)
        {
            ::close(imageFd);
            return std::string("cannot start the test load: ") + std::strerror(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    int fds[2];
    // Close-on-exec drops both pipe ends from the new program, while the dup2 copies on stdout and
    // stderr lack that flag and stay open. The pipe then reports its end once those copies are
    // closed.
    if (::pipe2(fds, O_CLOEXEC) != 0)
    {
        ::close(imageFd);
        return std::string("cannot start the test load: ") + std::strerror(errno);
    }
    // The memory file was created without close-on-exec, so this number still refers to it in the
    // new program. The text is built before the fork, which spares the child an allocation.
    const std::string fdText = std::to_string(imageFd);
    // Text still waiting in stdio buffers would be copied by fork and could be printed twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
    {
        ::close(imageFd);
        ::close(fds[0]);
        ::close(fds[1]);
        return std::string("cannot start the test load: ") + std::strerror(errno);
    }
    if (pid == 0)
    {
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::execl("/proc/self/exe", "keldra-pack", k_TestLoadCommand, fdText.c_str(),
                static_cast<char*>(nullptr));
        // Reached only if execl failed. stderr already leads into the pipe, so the parent gets
        // this text, and _exit skips the exit handlers copied from the parent.
        std::fprintf(stderr, "cannot run the test load: %s", std::strerror(errno));
        ::_exit(k_TestLoadRefused);
    }
    ::close(imageFd);
    ::close(fds[1]);
    std::string output;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    bool timedOut = false;
    // Reads until the pipe ends, the deadline passes, or poll or read fails. The remaining time is
    // computed anew each round, so output or signals do not extend the limit.
    for (;;)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
        {
            continue;
        }
        if (ready <= 0)
        {
            timedOut = ready == 0;
            break;
        }
        char chunk[4096];
        const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        if (n <= 0)
        {
            break;
        }
        // Output beyond the cap is still read but dropped, because a child facing a full pipe
        // would block and look like a hang. With chunks of up to 4096 bytes the kept text stays
        // below 20480.
        if (output.size() < 16384)
        {
            output.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fds[0]);
    if (timedOut)
    {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    // Collects the child after a kill too, so that no zombie process stays behind, and repeats the
    // wait if a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
    {
        output.pop_back();
    }
    const std::string said = output.empty() ? std::string() : ": " + output;
    // The timeout comes first: the child was killed with SIGKILL in that case, and the signal
    // branch would call it a crash.
    if (timedOut)
    {
        return "the test load did not finish within " + std::to_string(static_cast<int>(timeoutSeconds)) +
               " s (a module initialiser that never returns?)" + said;
    }
    if (WIFSIGNALED(status))
    {
        return "the test load crashed with " + SignalText(WTERMSIG(status)) + said;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    {
        return {};
    }
    // The child has already written the reason, so its text is passed on without a prefix.
    if (WIFEXITED(status) && WEXITSTATUS(status) == k_TestLoadRefused)
    {
        return output;
    }
    return "the test load ended with exit code " +
           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
           " (the dynamic loader stopped the process)" + said;
}

} // namespace Keldra::Tools
