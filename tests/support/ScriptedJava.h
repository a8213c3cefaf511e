#pragma once
/// @file ScriptedJava.h
/// @brief Java helper classes with scripted answers and recorded calls, over either bridge: the
/// simulated `FakeJavaBridge` or (see `support/JniTesting.h`) real Java classes in a desktop JVM.

#include "support/FakeJavaBridge.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Keldra::Testing
{

class ScriptedJava
{
public:
    virtual ~ScriptedJava() = default;
    /// The bridge to install as the host's Java bridge.
    virtual std::shared_ptr<Platform::IJavaBridge> Bridge() = 0;
    virtual void Returns(std::string cls, std::string method, Platform::JavaValue value,
                         std::optional<std::string> firstArg = std::nullopt) = 0;
    virtual void Throws(std::string cls, std::string method, std::string message,
                        std::optional<std::string> firstArg = std::nullopt,
                        std::string javaClass = "java.lang.RuntimeException") = 0;
    /// Looking up this class fails from now on.
    virtual void RemoveClass(std::string cls) = 0;
    virtual std::vector<Platform::JavaCall> Calls() = 0;
    virtual std::size_t CallCount(std::string_view method,
                                  std::optional<std::string_view> firstArg = std::nullopt) = 0;
    virtual std::size_t FindClassCount(std::string_view cls) = 0;
};

class FakeScriptedJava final : public ScriptedJava
{
public:
    std::shared_ptr<Platform::IJavaBridge> Bridge() override { return m_Fake; }
    void Returns(std::string cls, std::string method, Platform::JavaValue value,
                 std::optional<std::string> firstArg) override
    {
        m_Fake->Returns(std::move(cls), std::move(method), std::move(value), std::move(firstArg));
    }
    void Throws(std::string cls, std::string method, std::string message, std::optional<std::string> firstArg,
                std::string javaClass) override
    {
        m_Fake->Throws(std::move(cls), std::move(method), std::move(message), std::move(firstArg),
                       std::move(javaClass));
    }
    void RemoveClass(std::string cls) override { m_Fake->RemoveClass(std::move(cls)); }
    std::vector<Platform::JavaCall> Calls() override { return m_Fake->Calls(); }
    std::size_t CallCount(std::string_view method, std::optional<std::string_view> firstArg) override
    {
        return m_Fake->CallCount(method, firstArg);
    }
    std::size_t FindClassCount(std::string_view cls) override { return m_Fake->FindClassCount(cls); }

private:
    std::shared_ptr<Platform::FakeJavaBridge> m_Fake = std::make_shared<Platform::FakeJavaBridge>();
};

/// The bridges a parameterised test runs over: "simulated", and "jni" when the JDK is part of the build.
inline std::vector<std::string> JavaBridgeKinds()
{
#ifdef KELDRA_HAS_JNI
    return {"simulated", "jni"};
#else
    return {"simulated"};
#endif
}

#ifdef KELDRA_HAS_JNI
/// The JNI bridge over the shared desktop JVM, with the test jar's helper classes (keldra_test_jni).
std::unique_ptr<ScriptedJava> MakeJniScriptedJava();
#endif

/// "simulated": a `FakeScriptedJava`; "jni": the JNI bridge over the shared desktop JVM.
inline std::unique_ptr<ScriptedJava> MakeScriptedJava(const std::string& kind)
{
#ifdef KELDRA_HAS_JNI
    if (kind == "jni")
    {
        return MakeJniScriptedJava();
    }
#endif
    (void)kind;
    return std::make_unique<FakeScriptedJava>();
}

} // namespace Keldra::Testing
