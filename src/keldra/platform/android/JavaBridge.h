#pragma once
/// @file JavaBridge.h
/// @brief The engine's Java bridge: Java classes by name and their static methods.
///
/// Java errors raised by a call surface as `JavaException`. Implementations: the desktop bridge
/// (`android/desktop/DesktopJavaBridge.h`) and the scriptable test double (tests/support).

#include "keldra/platform/Host.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace Keldra::Platform
{

/// One argument of a Java call: text (a Java string) or bytes (a Java byte array). Views only:
/// the bridge copies what it keeps.
using JavaArg = std::variant<std::string_view, std::span<const std::uint8_t>>;

/// Handle of a Java class found by name. Cheap to copy; valid for the life of the bridge.
class JavaClass
{
public:
    JavaClass() = default;
    JavaClass(std::string name, std::uint32_t id) : m_Name(std::move(name)), m_Id(id) {}

    const std::string& Name() const noexcept { return m_Name; }
    std::uint32_t Id() const noexcept { return m_Id; }
    explicit operator bool() const noexcept { return m_Id != 0; }

private:
    std::string m_Name;
    std::uint32_t m_Id = 0;
};

/// A Java error thrown across the bridge. `what()` is the Java message.
class JavaException : public std::runtime_error
{
public:
    JavaException(std::string javaClass, const std::string& message)
        : std::runtime_error(message), m_JavaClass(std::move(javaClass))
    {
    }
    /// The Java exception's class, such as "java.lang.ClassNotFoundException".
    const std::string& JavaClassName() const noexcept { return m_JavaClass; }

private:
    std::string m_JavaClass;
};

/// The Java bridge facility.
///
/// Threads: main thread only (the engine attaches the main thread to the Java VM).
/// Errors: every call may throw `JavaException`.
class IJavaBridge
{
public:
    static constexpr Facility k_Facility = Facility::JavaBridge;
    virtual ~IJavaBridge() = default;

    /// The class of that fully qualified name ("com.example.Helper").
    virtual JavaClass FindClass(std::string_view className) = 0;

    /// Static method returning a Java string ("" for a null answer).
    virtual std::string CallStaticString(const JavaClass& cls, std::string_view method,
                                         std::span<const JavaArg> args) = 0;
    /// Static method returning a Java int.
    virtual std::int32_t CallStaticInt(const JavaClass& cls, std::string_view method,
                                       std::span<const JavaArg> args) = 0;

    std::string CallStaticString(const JavaClass& cls, std::string_view method,
                                 std::initializer_list<JavaArg> args)
    {
        return CallStaticString(cls, method, std::span<const JavaArg>(args.begin(), args.size()));
    }
    std::int32_t CallStaticInt(const JavaClass& cls, std::string_view method,
                               std::initializer_list<JavaArg> args)
    {
        return CallStaticInt(cls, method, std::span<const JavaArg>(args.begin(), args.size()));
    }
};

} // namespace Keldra::Platform
