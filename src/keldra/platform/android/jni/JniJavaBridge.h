#pragma once
/// @file JniJavaBridge.h
/// @brief The Java bridge of an Android build: JNI against a running Java VM.
///
/// Classes are looked up once, when the bridge is made (on Android `FindClass` from a native thread
/// sees only system classes), and kept as global references; a class asked for later is looked up on
/// first use from the calling thread and kept as well. Method ids are cached per class, method and
/// signature. Every local reference a call makes is released before it returns, on every path, so
/// any number of calls fits the local reference table. A Java exception raised by a call is cleared
/// and thrown as `JavaException` with the exception's class and message; a missing class is
/// "java.lang.ClassNotFoundException", a missing method "java.lang.NoSuchMethodError". Text crosses
/// as UTF-16 (`NewString`), so characters outside the BMP arrive intact (JNI's "UTF" calls use
/// modified UTF-8); malformed UTF-8 becomes U+FFFD.
///
/// Threads: a thread is attached to the VM on its first call and detached when it ends (threads
/// the VM already knew stay as they were). Calls are safe from any thread; the host calls from the
/// main thread. Messages: the bridge registers the native method
/// `static native void sendMessage(String object, String method, String text)` of
/// `k_MessageClass`; Java calls it from any thread and the message goes to `SceneMessages().Post`
/// of the newest bridge alive.

#include "keldra/platform/android/JavaBridge.h"

#include <cstdint>
#include <jni.h>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Keldra::Platform
{

struct JniBridgeOptions
{
    /// Classes to look up now, fully qualified ("com.example.Helper").
    std::vector<std::string> classes;
    /// The engine's activity (any reference; the bridge keeps a global one). Null: no activity.
    jobject activity = nullptr;
    /// Register the message method of `k_MessageClass` (the class must be loadable now).
    bool registerMessages = true;
};

class JniJavaBridge final : public IJavaBridge
{
public:
    /// The Java class whose native `sendMessage` posts to scene objects.
    static constexpr std::string_view k_MessageClass = "com.tessik.android.NativeMessages";

    /// Throws `JavaException` when a listed class or the message class cannot be found.
    JniJavaBridge(JavaVM* vm, JniBridgeOptions options);
    ~JniJavaBridge() override;
    JniJavaBridge(const JniJavaBridge&) = delete;
    JniJavaBridge& operator=(const JniJavaBridge&) = delete;

    JavaClass FindClass(std::string_view className) override;
    std::string CallStaticString(const JavaClass& cls, std::string_view method,
                                 std::span<const JavaArg> args) override;
    std::int32_t CallStaticInt(const JavaClass& cls, std::string_view method,
                               std::span<const JavaArg> args) override;
    JavaObject CurrentActivity() override;
    JavaResult CallObject(const JavaObject& object, std::string_view method, std::span<const JavaArg> args,
                          JavaReturn returns) override;
    using IJavaBridge::CallStaticInt;
    using IJavaBridge::CallStaticString;

    /// Replaces the activity (null: none). Handles of the previous one become stale.
    void SetActivity(jobject activity);

    /// The calling thread's environment, attaching the thread on first use.
    JNIEnv* Env();
    JavaVM* Vm() const noexcept { return m_Vm; }

private:
    struct ClassEntry
    {
        std::string name;
        jclass global = nullptr;
    };
    struct MethodKeyHash
    {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const noexcept
        {
            return std::hash<std::string_view>{}(key);
        }
    };

    jclass LoadClass(JNIEnv* env, std::string_view className);
    jmethodID Method(JNIEnv* env, jclass cls, std::uint64_t owner, bool isStatic, std::string_view method,
                     std::string_view signature);
    /// Clears a pending Java exception and throws it as `JavaException`.
    void ThrowPending(JNIEnv* env);
    jvalue CallStatic(const JavaClass& cls, std::string_view method, std::span<const JavaArg> args,
                      char returns);

    JavaVM* m_Vm;
    jmethodID m_ClassGetName = nullptr;
    jmethodID m_ThrowableGetMessage = nullptr;
    jclass m_StringClass = nullptr;

    mutable std::mutex m_Mutex;
    std::vector<ClassEntry> m_Classes; // id = index + 1
    std::unordered_map<std::string, std::uint32_t, MethodKeyHash, std::equal_to<>> m_ClassIds;
    std::unordered_map<std::string, jmethodID, MethodKeyHash, std::equal_to<>> m_Methods;
    jobject m_Activity = nullptr;
    jclass m_ActivityClass = nullptr;
    std::string m_ActivityClassName;
    std::uint64_t m_ActivityId = 0;
    std::uint64_t m_LastActivityId = 0;
    jclass m_MessageClass = nullptr;
};

} // namespace Keldra::Platform
