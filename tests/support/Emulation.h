#pragma once
/// @file Emulation.h
/// @brief Detects user-mode emulation (qemu-user running an aarch64 build on another processor),
/// so that tests which cannot work there skip with their reason instead of failing or hiding.

#include <fstream>
#include <string>

namespace Keldra::Testing
{

/// Empty on native runs; under user-mode emulation, what gave it away. qemu-user passes the host's
/// /proc/cpuinfo and /proc/self/status through: an aarch64 program that sees x86 processor fields
/// there, or a process named qemu-*, is emulated.
inline const std::string& UserModeEmulation()
{
    static const std::string detected = []() -> std::string
    {
        {
            std::ifstream status("/proc/self/status");
            std::string line;
            while (std::getline(status, line))
            {
                if (line.rfind("Name:", 0) == 0 && line.find("qemu-") != std::string::npos)
                {
                    return "process runs as " + line.substr(line.find("qemu-"));
                }
            }
        }
#if defined(__aarch64__)
        std::ifstream cpuinfo("/proc/cpuinfo");
        std::string line;
        while (std::getline(cpuinfo, line))
        {
            if (line.rfind("vendor_id", 0) == 0)
            {
                return "aarch64 program on a processor reporting " + line;
            }
        }
#endif
        return {};
    }();
    return detected;
}

/// True when the kernel itself can start aarch64 programs of this build (a binfmt_misc handler
/// for qemu-aarch64 is registered, as Debian's qemu-user-binfmt does), so an emulated test may run
/// them as subprocesses.
inline bool EmulatedProgramsCanStart()
{
    std::ifstream handler("/proc/sys/fs/binfmt_misc/qemu-aarch64");
    std::string state;
    return std::getline(handler, state) && state == "enabled";
}

} // namespace Keldra::Testing

/// Skips the current test under user-mode emulation, naming `reason` and the detected emulation.
#define KELDRA_SKIP_UNDER_EMULATION(reason)                                                                  \
    do                                                                                                       \
    {                                                                                                        \
        if (const std::string& keldraEmulation = ::Keldra::Testing::UserModeEmulation();                     \
            !keldraEmulation.empty())                                                                        \
        {                                                                                                    \
            GTEST_SKIP() << "cannot run under user-mode emulation: " << (reason) << " (" << keldraEmulation  \
                         << ")";                                                                             \
        }                                                                                                    \
    } while (false)

/// Skips the current test when it would start programs of this build as subprocesses under
/// user-mode emulation without a binfmt_misc handler (the host kernel cannot execute them).
#define KELDRA_SKIP_SUBPROCESSES_UNDER_EMULATION()                                                           \
    do                                                                                                       \
    {                                                                                                        \
        if (!::Keldra::Testing::EmulatedProgramsCanStart())                                                  \
        {                                                                                                    \
            KELDRA_SKIP_UNDER_EMULATION("starts aarch64 programs as subprocesses and no binfmt_misc "        \
                                        "handler for qemu-aarch64 is registered");                           \
        }                                                                                                    \
    } while (false)
