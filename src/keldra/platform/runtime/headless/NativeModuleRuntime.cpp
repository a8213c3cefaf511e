/*
 * Turns the bytes of an ELF shared object into a Module whose methods can be invoked. LoadModule
 * has CheckImage vet the headers, writes the bytes to a memory file, opens that with dlopen, calls
 * the exported manifest function and lets ReadManifest copy its tables into ModuleType objects.
 * Handle and file then pass to a NativeModule, which m_Loaded keeps alive as long as the runtime.
 * A step that fails ends the load with an error text and gives up the handle and file obtained so
 * far.
 */
#include "keldra/platform/runtime/headless/NativeModuleRuntime.h"

#include "keldra/platform/runtime/ModuleManifest.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace Keldra::Platform
{
namespace
{

#if defined(__x86_64__)
constexpr std::uint16_t k_Machine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t k_Machine = EM_AARCH64;
#else
#error "unsupported machine for native modules"
#endif

std::string ImagePath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// The dynamic loader recognises an already loaded object by the name it was opened with, here
// "/proc/self/fd/N". The memory file therefore stays open while its module is resident, so that
// no other image is ever opened under the same name.
class ImageFile
{
public:
    explicit ImageFile(int fd) : m_Fd(fd) {}
    ~ImageFile() { Release(); }
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;
    int Get() const { return m_Fd; }

    /// Closes the file unless a module opened from it is still resident (a module holding
    /// unique symbols cannot be unloaded); then the descriptor is kept for the process's life.
    void Release() noexcept
    {
        // Negative means that creation failed or that Release already ran, so ~NativeModule and
        // then ~ImageFile can both call it.
        if (m_Fd < 0)
        {
            return;
        }
        // RTLD_NOLOAD loads nothing: it yields a handle only when the object is still resident.
        // That handle counts as a reference, which the dlclose below gives back.
        if (void* resident = dlopen(ImagePath(m_Fd).c_str(), RTLD_NOW | RTLD_NOLOAD))
        {
            dlclose(resident);
        }
        else
        {
            ::close(m_Fd);
        }
        m_Fd = -1;
    }

private:
    int m_Fd;
};

class NativeModule final : public Module
{
public:
    NativeModule(std::string name, std::vector<ModuleType> types, void* handle,
                 std::unique_ptr<ImageFile> file)
        : Module(std::move(name), std::move(types)), m_Handle(handle), m_File(std::move(file))
    {
    }
    ~NativeModule() override
    {
        // The handle must go first: while it is held, the probe in Release would find the module
        // resident and keep the descriptor open.
        dlclose(m_Handle);
        m_File->Release();
    }
    NativeModule(const NativeModule&) = delete;
    NativeModule& operator=(const NativeModule&) = delete;

private:
    void* m_Handle;
    std::unique_ptr<ImageFile> m_File;
};

std::string ErrnoText(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// A write may take fewer bytes than asked, so each round resumes at `done`, and an interrupted
// call is simply retried. On false, errno still holds the cause for ErrnoText.
bool WriteAll(int fd, std::span<const std::uint8_t> bytes)
{
    std::size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

ModuleLoadResult Failure(std::string error)
{
    return ModuleLoadResult{nullptr, std::move(error)};
}

// Returns an empty string on success. Names are copied into strings, but the function pointers
// still point into the image, so they need the module to stay mapped. After an error `name` and
// `types` may be partly filled and must be dropped.
std::string ReadManifest(const KeldraModuleManifest* manifest, std::string& name,
                         std::vector<ModuleType>& types)
{
    if (manifest == nullptr || manifest->magic != k_ModuleManifestMagic)
    {
        return "module manifest is missing its magic";
    }
    // Checked before the remaining fields, because another version may lay them out differently.
    if (manifest->version != k_ModuleManifestVersion)
    {
        return "unsupported module manifest version " + std::to_string(manifest->version);
    }
    // A null table is accepted when its count is zero; the method tables below follow the same
    // rule.
    if (manifest->assemblyName == nullptr || (manifest->typeCount > 0 && manifest->types == nullptr))
    {
        return "module manifest is incomplete";
    }
    name = manifest->assemblyName;
    types.reserve(manifest->typeCount);
    for (std::size_t t = 0; t < manifest->typeCount; ++t)
    {
        const KeldraModuleType& type = manifest->types[t];
        if (type.fullName == nullptr || (type.methodCount > 0 && type.methods == nullptr))
        {
            return "module manifest has an incomplete type entry";
        }
        std::vector<ModuleMethod> methods;
        methods.reserve(type.methodCount);
        for (std::size_t m = 0; m < type.methodCount; ++m)
        {
            const KeldraModuleMethod& method = type.methods[m];
            if (method.name == nullptr || method.function == nullptr)
            {
                return "module manifest has an incomplete method entry";
            }
            methods.emplace_back(method.name, method.function);
        }
        types.emplace_back(type.fullName, std::move(methods));
    }
    return {};
}

} // namespace

std::string NativeModuleRuntime::CheckImage(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < sizeof(Elf64_Ehdr))
    {
        return "not a module: too short";
    }
    Elf64_Ehdr header;
    // Copied out because the byte span has no guaranteed alignment for an ELF struct; the segment
    // headers below are copied for the same reason.
    std::memcpy(&header, bytes.data(), sizeof(header));
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
    {
        return "not a module: no ELF signature";
    }
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_machine != k_Machine)
    {
        return "not a module of this machine";
    }
    if (header.e_type != ET_DYN)
    {
        return "not a shared module";
    }
    // The offset is compared first so that the subtraction cannot wrap, and dividing avoids an
    // overflowing product. With 200 bytes and e_phoff 64, 136 / 56 leaves room for 2 whole
    // headers, so e_phnum 3 is refused.
    if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 || header.e_phoff > bytes.size() ||
        (bytes.size() - header.e_phoff) / sizeof(Elf64_Phdr) < header.e_phnum)
    {
        return "module program headers lie outside the image";
    }
    for (std::uint16_t i = 0; i < header.e_phnum; ++i)
    {
        Elf64_Phdr segment;
        std::memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof(Elf64_Phdr), sizeof(segment));
        if (segment.p_type != PT_LOAD && segment.p_type != PT_DYNAMIC)
        {
            continue;
        }
        // Same wrap-free order as above: in a 4150-byte image a segment at offset 4096 has 54
        // bytes left, so a p_filesz of 100 is refused.
        if (segment.p_offset > bytes.size() || bytes.size() - segment.p_offset < segment.p_filesz)
        {
            return "module segment lies outside the image";
        }
    }
    return {};
}

ModuleLoadResult NativeModuleRuntime::LoadModule(std::span<const std::uint8_t> bytes)
{
    if (std::string problem = CheckImage(bytes); !problem.empty())
    {
        return Failure(std::move(problem));
    }
    auto file = std::make_unique<ImageFile>(::memfd_create("keldra-module", MFD_CLOEXEC));
    if (file->Get() < 0)
    {
        return Failure(ErrnoText("memfd_create"));
    }
    if (!WriteAll(file->Get(), bytes))
    {
        // The text is built before `file` is destroyed, so the calls in Release cannot overwrite
        // errno first.
        return Failure(ErrnoText("write module image"));
    }
    const std::string path = ImagePath(file->Get());
    // RTLD_NOW binds every symbol here, so an unresolved function fails the load instead of a
    // later call. RTLD_LOCAL keeps the module's exports out of the lookup for later modules, which
    // all export the same manifest symbol.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        const char* error = dlerror();
        return Failure(std::string("module load failed: ") + (error ? error : "unknown error"));
    }
    auto manifestFunction =
        reinterpret_cast<KeldraModuleManifestFunction>(dlsym(handle, k_ModuleManifestSymbol));
    if (manifestFunction == nullptr)
    {
        // Closed by hand because no NativeModule owns the handle yet; `file` is released
        // afterwards, on return.
        dlclose(handle);
        return Failure(std::string("module exports no ") + k_ModuleManifestSymbol);
    }
    std::string name;
    std::vector<ModuleType> types;
    if (std::string problem = ReadManifest(manifestFunction(), name, types); !problem.empty())
    {
        dlclose(handle);
        return Failure(std::move(problem));
    }
    auto module =
        std::make_shared<const NativeModule>(std::move(name), std::move(types), handle, std::move(file));
    {
        // Only the list needs the lock. The module's initialisers and manifest function have
        // already run without it, so they could call LoadedCount without deadlock.
        std::lock_guard lock(m_Mutex);
        m_Loaded.push_back(module);
    }
    return ModuleLoadResult{module, {}};
}

// Drops the runtime's references; a module whose shared pointer a caller still holds stays mapped
// until that one goes too.
NativeModuleRuntime::~NativeModuleRuntime() = default;

std::size_t NativeModuleRuntime::LoadedCount() const
{
    std::lock_guard lock(m_Mutex);
    return m_Loaded.size();
}

std::shared_ptr<IModuleRuntime> CreateNativeModuleRuntime()
{
    return std::make_shared<NativeModuleRuntime>();
}

} // namespace Keldra::Platform
