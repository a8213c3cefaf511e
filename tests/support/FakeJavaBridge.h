#pragma once
/// @file FakeJavaBridge.h
/// @brief A scriptable Java bridge for tests: records every call and answers, throws or runs a
/// handler by script.

#include "keldra/platform/android/JavaBridge.h"
#include "keldra/platform/android/JavaCallArgs.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace Keldra::Platform
{

/// One recorded static call, with owning copies of its arguments.
struct JavaCall : JavaCallArgs
{
    enum class Returns : std::uint8_t
    {
        Text,
        Int,
    };

    std::string className;
    std::string method;
    Returns returns = Returns::Text;
};

/// What a scripted call answers: text, an integer, or (by throwing `JavaException`) an error.
using JavaValue = std::variant<std::string, std::int32_t>;

/// Scripts match (class, method) and, optionally, the first text argument; a script with a first
/// argument wins over one without. Unscripted calls answer like the desktop bridge ("" or 0).
/// A script whose value kind does not fit the call throws "java.lang.NoSuchMethodError".
///
/// Threads: every call is safe from any thread.
class FakeJavaBridge final : public IJavaBridge
{
public:
    using Handler = std::function<JavaValue(const JavaCall&)>;

    void On(std::string className, std::string method, Handler handler,
            std::optional<std::string> firstArg = std::nullopt);
    void Returns(std::string className, std::string method, JavaValue value,
                 std::optional<std::string> firstArg = std::nullopt);
    void Throws(std::string className, std::string method, std::string message,
                std::optional<std::string> firstArg = std::nullopt,
                std::string javaClass = "java.lang.RuntimeException");
    /// `FindClass` of this name throws "java.lang.ClassNotFoundException" from now on.
    void RemoveClass(std::string className);

    std::vector<JavaCall> Calls() const;
    /// Calls of `method` (and, when given, with that first text argument).
    std::size_t CallCount(std::string_view method,
                          std::optional<std::string_view> firstArg = std::nullopt) const;
    std::size_t FindClassCount(std::string_view className) const;
    void ClearCalls();

    JavaClass FindClass(std::string_view className) override;
    std::string CallStaticString(const JavaClass& cls, std::string_view method,
                                 std::span<const JavaArg> args) override;
    std::int32_t CallStaticInt(const JavaClass& cls, std::string_view method,
                               std::span<const JavaArg> args) override;
    using IJavaBridge::CallStaticInt;
    using IJavaBridge::CallStaticString;

private:
    JavaValue Call(const JavaClass& cls, std::string_view method, std::span<const JavaArg> args,
                   JavaCall::Returns kind);

    mutable std::mutex m_Mutex;
    std::map<std::string, Handler, std::less<>> m_Scripts; // key: class '\n' method '\n' [first arg]
    std::set<std::string, std::less<>> m_Missing;
    std::vector<JavaCall> m_Calls;
    std::vector<std::string> m_Found;
    std::uint32_t m_NextId = 1;
};

} // namespace Keldra::Platform
