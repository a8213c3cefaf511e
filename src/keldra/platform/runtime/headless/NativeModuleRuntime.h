#pragma once
/// @file NativeModuleRuntime.h
/// @brief Loads native shared modules from memory (an anonymous memory file opened by the
/// dynamic loader); reads their exported manifest.
///
/// Before the loader sees the bytes they are checked to be a shared object of this machine whose
/// loadable segments lie inside the bytes, so truncated or foreign data is an error, not a fault.
/// A module's own initialisers run when it loads: verify downloaded bytes before loading them.

#include "keldra/platform/runtime/ModuleRuntime.h"

#include <memory>
#include <mutex>

namespace Keldra::Platform
{

class NativeModuleRuntime final : public IModuleRuntime
{
public:
    NativeModuleRuntime() = default;
    ~NativeModuleRuntime() override;

    ModuleLoadResult LoadModule(std::span<const std::uint8_t> bytes) override;

    /// Modules loaded so far (kept loaded for the life of the runtime).
    std::size_t LoadedCount() const;

    /// Why `bytes` cannot be a loadable module of this machine; empty when they can.
    static std::string CheckImage(std::span<const std::uint8_t> bytes);

private:
    mutable std::mutex m_Mutex;
    std::vector<std::shared_ptr<const Module>> m_Loaded;
};

std::shared_ptr<IModuleRuntime> CreateNativeModuleRuntime();

} // namespace Keldra::Platform
