#pragma once
/// @file DesktopJavaBridge.h
/// @brief The Java bridge of a desktop build: every class is found, text calls answer "" and
/// integer calls answer 0.

#include "keldra/platform/android/JavaBridge.h"

#include <memory>

namespace Keldra::Platform
{

class DesktopJavaBridge final : public IJavaBridge
{
public:
    JavaClass FindClass(std::string_view className) override;
    std::string CallStaticString(const JavaClass& cls, std::string_view method,
                                 std::span<const JavaArg> args) override;
    std::int32_t CallStaticInt(const JavaClass& cls, std::string_view method,
                               std::span<const JavaArg> args) override;
    using IJavaBridge::CallStaticInt;
    using IJavaBridge::CallStaticString;

private:
    std::uint32_t m_NextId = 1;
};

/// Installs a `DesktopJavaBridge` as the host's Java bridge.
inline void InstallDesktopJavaBridge(Host& host)
{
    host.Set<IJavaBridge>(std::make_shared<DesktopJavaBridge>());
}

} // namespace Keldra::Platform
