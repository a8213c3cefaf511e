#pragma once
/// @file ModuleCheck.h
/// @brief What keldra-pack checks before it signs a module: the whole ELF image (headers,
/// segments, the dynamic section and the relocations the loader will apply), then a test load in
/// a child process, so that a module that would crash or stop the boot is refused with the
/// loader's own message instead of signed.

#include <cstdint>
#include <span>
#include <string>

namespace Keldra::Tools
{

/// Why the image is not a well-formed shared module of this machine; empty when it is.
std::string CheckModuleElf(std::span<const std::uint8_t> image);

/// Loads the image in a child process (this program again, run with `k_TestLoadCommand`) through
/// the module runtime the player uses and looks up the entry type and method. Empty when that
/// worked; otherwise what the loader said, or how the child ended (a signal, an exit code, a
/// time-out after `timeoutSeconds`).
std::string TestLoadModule(std::span<const std::uint8_t> image, double timeoutSeconds = 20.0);

/// False in ThreadSanitizer builds, whose runtime cannot load the framework libraries into a
/// fresh process; there only the ELF check runs.
bool TestLoadAvailable() noexcept;

/// The internal command line of the test load's child: `keldra-pack <k_TestLoadCommand> <fd>`.
inline constexpr const char* k_TestLoadCommand = "--internal-test-load-fd";
/// The child's exit code when the runtime refused the module (its message on stderr).
inline constexpr int k_TestLoadRefused = 10;
/// The child's work: loads the image in memory file `fd`; 0 when it loads and has its entry.
int RunTestLoad(int fd);

} // namespace Keldra::Tools
