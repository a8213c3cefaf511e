#pragma once
/// @file JavaBridge.h
/// @brief The engine's Java bridge: Java classes by name and their static methods, the current
/// activity and its instance methods, and messages from Java to named scene objects.
///
/// Java errors raised by a call surface as `JavaException`. Implementations: the desktop bridge
/// (`android/desktop/DesktopJavaBridge.h`) and the scriptable test double (tests/support).

#include "keldra/platform/Host.h"
#include "keldra/platform/android/SceneMessages.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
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

/// Handle of a Java object held by the bridge (a global reference on a device). A default handle
/// is no object. Cheap to copy; valid for the life of the bridge.
class JavaObject
{
public:
    JavaObject() = default;
    JavaObject(std::string className, std::uint64_t id) : m_ClassName(std::move(className)), m_Id(id) {}

    const std::string& ClassName() const noexcept { return m_ClassName; }
    std::uint64_t Id() const noexcept { return m_Id; }
    explicit operator bool() const noexcept { return m_Id != 0; }

private:
    std::string m_ClassName;
    std::uint64_t m_Id = 0;
};

/// The Java return type of an instance call.
enum class JavaReturn : std::uint8_t
{
    Void,
    Int,
    Bool,
    String,
};

/// The answer of an instance call, by `JavaReturn`: nothing, an int, a bool, or text (empty
/// optional for a Java null).
using JavaResult = std::variant<std::monostate, std::int32_t, bool, std::optional<std::string>>;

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
/// Threads: main thread only (the engine attaches the main thread to the Java VM), except
/// `SceneMessages().Post`, which any thread may call.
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

    /// The activity the engine runs in; a null handle when there is none (a desktop build).
    virtual JavaObject CurrentActivity() { return {}; }

    /// Instance method `method` of `object` with `args`, declared to return `returns`; the
    /// result holds the alternative of `returns`. A null handle throws
    /// "java.lang.NullPointerException"; a method the object lacks throws
    /// "java.lang.NoSuchMethodError". The default bridge has no objects.
    virtual JavaResult CallObject(const JavaObject& object, std::string_view method,
                                  std::span<const JavaArg> args, JavaReturn returns)
    {
        (void)args;
        (void)returns;
        if (!object)
        {
            throw JavaException("java.lang.NullPointerException",
                                "call of " + std::string(method) + " on null");
        }
        throw JavaException("java.lang.NoSuchMethodError", std::string(method));
    }

    void CallVoid(const JavaObject& object, std::string_view method, std::initializer_list<JavaArg> args)
    {
        CallObject(object, method, std::span<const JavaArg>(args.begin(), args.size()), JavaReturn::Void);
    }
    std::int32_t CallInt(const JavaObject& object, std::string_view method,
                         std::initializer_list<JavaArg> args)
    {
        return std::get<std::int32_t>(
            CallObject(object, method, std::span<const JavaArg>(args.begin(), args.size()), JavaReturn::Int));
    }
    bool CallBool(const JavaObject& object, std::string_view method, std::initializer_list<JavaArg> args)
    {
        return std::get<bool>(CallObject(object, method, std::span<const JavaArg>(args.begin(), args.size()),
                                         JavaReturn::Bool));
    }
    std::optional<std::string> CallString(const JavaObject& object, std::string_view method,
                                          std::initializer_list<JavaArg> args)
    {
        return std::get<std::optional<std::string>>(CallObject(
            object, method, std::span<const JavaArg>(args.begin(), args.size()), JavaReturn::String));
    }

    /// Messages from Java to named scene objects, delivered on the main thread (`SceneMessages.h`).
    SceneMessageQueue& SceneMessages() noexcept { return m_SceneMessages; }

private:
    SceneMessageQueue m_SceneMessages;
};

} // namespace Keldra::Platform
