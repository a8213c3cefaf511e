#pragma once
/// @file JniTesting.h
/// @brief The desktop JVM of a test binary (made once: a process cannot create a second one) and
/// JNI bridges over it with the test jar's classes.

#include "keldra/platform/android/jni/JniJavaBridge.h"
#include "support/ScriptedJava.h"

#include <memory>

namespace Keldra::Testing
{

/// The process's JVM, created on first use with the test jar on its class path.
JavaVM* SharedJvm();

/// A JNI bridge over the shared JVM with the fake helper classes preloaded, their scripts and
/// records cleared; `withSdk`: its activity is a new fake publisher SDK.
std::shared_ptr<Platform::JniJavaBridge> MakeJniBridge(bool withSdk = false);

/// The fake publisher SDK of a JNI bridge made with `withSdk`, driven through the bridge itself.
class JniSdkControl
{
public:
    explicit JniSdkControl(std::shared_ptr<Platform::JniJavaBridge> bridge);
    ~JniSdkControl();

    struct Call
    {
        std::string method;
        std::vector<Platform::JavaCall::Arg> args;
        Platform::JavaReturn returns = Platform::JavaReturn::Void;
    };
    std::vector<Call> Calls();
    std::size_t CallCount(std::string_view method);
    void ClearRecords();
    /// outcome: "success", "fail" or "cancel".
    void Script(std::string_view method, std::string_view outcome, std::string_view code = "-1",
                std::string_view msg = "simulated failure");
    void Throws(std::string_view method, std::string_view message,
                std::string_view javaClass = "java.lang.RuntimeException");
    std::string GameObjectName();
    int PendingAnswers();

private:
    std::shared_ptr<Platform::JniJavaBridge> m_Bridge;
    Platform::JavaClass m_Class;
};

} // namespace Keldra::Testing
