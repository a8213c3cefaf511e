/*
 * Starts the Java VM for the tests and wraps the Java helper classes Script and FakePublisherSdk
 * in C++ control objects. Scripts and recorded calls live in Java static state, so the control
 * objects set them and read them back through ordinary static bridge calls, with numbers passed as
 * text. Code under test uses a bridge that forwards to the JNI bridge while counting class
 * lookups. There is one VM per process, and making a bridge resets the script state, so scripts
 * must be registered after the bridge is made.
 */
#include "platform/android/jni/support/JniTesting.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

namespace Keldra::Testing
{
namespace
{

using Platform::JavaArg;
using Platform::JavaCall;
using Platform::JavaClass;
using Platform::JniJavaBridge;

constexpr const char* k_Script = "com.keldra.testing.Script";
constexpr const char* k_Sdk = "com.keldra.testing.FakePublisherSdk";

// Two digits make one byte: "01ff" gives {1, 255}. An odd last digit is dropped, and std::stoi
// throws when a pair does not start with a number.
std::vector<std::uint8_t> FromHex(std::string_view hex)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

// A field starts with a two-character tag. "b:010203" becomes the bytes {1, 2, 3}; with any other
// tag the rest is returned as text. A field shorter than two characters makes substr throw.
JavaCall::Arg DecodeArg(const std::string& field)
{
    if (field.starts_with("b:"))
    {
        return FromHex(std::string_view(field).substr(2));
    }
    return field.substr(2);
}

/// Counts lookups per class; a removed class is asked for under a name no class has.
class CountingBridge final : public Platform::IJavaBridge
{
public:
    explicit CountingBridge(std::shared_ptr<JniJavaBridge> inner) : m_Inner(std::move(inner)) {}

    JavaClass FindClass(std::string_view className) override
    {
        std::string name(className);
        {
            std::lock_guard lock(m_Mutex);
            // Counted before the lookup, so failed lookups count as well.
            ++m_Found[name];
            if (m_Removed.contains(name))
            {
                // The changed name makes the VM itself raise the ClassNotFoundException, so a
                // removed class takes the same error path as a truly absent one. The exception
                // message then carries the prefixed name.
                name = "com.keldra.testing.missing." + name;
            }
        }
        // Runs outside the lock, which guards only the two containers and need not be held during
        // a call into the VM.
        const JavaClass found = m_Inner->FindClass(name);
        // The handle keeps the name the caller asked for together with the id the inner bridge
        // assigned.
        return JavaClass(std::string(className), found.Id());
    }
    std::string CallStaticString(const JavaClass& cls, std::string_view method,
                                 std::span<const JavaArg> args) override
    {
        return m_Inner->CallStaticString(cls, method, args);
    }
    std::int32_t CallStaticInt(const JavaClass& cls, std::string_view method,
                               std::span<const JavaArg> args) override
    {
        return m_Inner->CallStaticInt(cls, method, args);
    }
    using IJavaBridge::CallStaticInt;
    using IJavaBridge::CallStaticString;

    void Remove(std::string cls)
    {
        std::lock_guard lock(m_Mutex);
        m_Removed.insert(std::move(cls));
    }
    std::size_t Found(std::string_view cls)
    {
        std::lock_guard lock(m_Mutex);
        const auto it = m_Found.find(std::string(cls));
        // A class nobody asked for has no entry and counts as zero.
        return it == m_Found.end() ? 0 : it->second;
    }

private:
    std::shared_ptr<JniJavaBridge> m_Inner;
    std::mutex m_Mutex;
    std::map<std::string, std::size_t> m_Found;
    std::set<std::string> m_Removed;
};

class JniScriptedJava final : public ScriptedJava
{
public:
    JniScriptedJava() : m_Jni(MakeJniBridge()), m_Counting(std::make_shared<CountingBridge>(m_Jni))
    {
        // Looked up through the JNI bridge directly, as are the control calls below, so the
        // harness does not show up in the lookup counts.
        m_Script = m_Jni->FindClass(k_Script);
    }

    std::shared_ptr<Platform::IJavaBridge> Bridge() override { return m_Counting; }

    void Returns(std::string cls, std::string method, Platform::JavaValue value,
                 std::optional<std::string> firstArg) override
    {
        const std::string first = firstArg.value_or("");
        // Java gets two strings in place of an optional. No first argument sends "" with "any"; an
        // explicit empty one sends "" with "", so a script for an empty first argument stays
        // distinct from one that matches everything.
        const std::string_view any = firstArg ? "" : "any";
        if (const auto* text = std::get_if<std::string>(&value))
        {
            m_Jni->CallStaticInt(m_Script, "returnsText", {cls, method, first, any, *text});
        }
        else
        {
            const std::string number = std::to_string(std::get<std::int32_t>(value));
            m_Jni->CallStaticInt(m_Script, "returnsInt", {cls, method, first, any, number});
        }
    }
    void Throws(std::string cls, std::string method, std::string message, std::optional<std::string> firstArg,
                std::string javaClass) override
    {
        const std::string first = firstArg.value_or("");
        const std::string_view any = firstArg ? "" : "any";
        m_Jni->CallStaticInt(m_Script, "throwsError", {cls, method, first, any, javaClass, message});
    }
    void RemoveClass(std::string cls) override { m_Counting->Remove(std::move(cls)); }

    // Rebuilds the records field by field, with a separate VM call for each one. Field 0 is the
    // class, 1 the method, 2 the return kind, and the arguments follow: a call with two arguments
    // has 5 fields, and the loop reads 3 and 4.
    std::vector<JavaCall> Calls() override
    {
        std::vector<JavaCall> calls;
        const std::int32_t count = m_Jni->CallStaticInt(m_Script, "callCount", {});
        for (std::int32_t i = 0; i < count; ++i)
        {
            const std::string index = std::to_string(i);
            auto field = [&](int f) {
                return m_Jni->CallStaticString(m_Script, "callFieldText", {index, std::to_string(f)});
            };
            const int fields = m_Jni->CallStaticInt(m_Script, "callFieldCountText", {index});
            JavaCall call;
            call.className = field(0);
            call.method = field(1);
            call.returns = field(2) == "Int" ? JavaCall::Returns::Int : JavaCall::Returns::Text;
            for (int f = 3; f < fields; ++f)
            {
                call.args.push_back(DecodeArg(field(f)));
            }
            calls.push_back(std::move(call));
        }
        return calls;
    }
    std::size_t CallCount(std::string_view method, std::optional<std::string_view> firstArg) override
    {
        std::size_t n = 0;
        for (const JavaCall& call : Calls())
        {
            // Without a first argument the method name alone decides.
            if (call.method == method && (!firstArg || call.Text(0) == *firstArg))
            {
                ++n;
            }
        }
        return n;
    }
    std::size_t FindClassCount(std::string_view cls) override { return m_Counting->Found(cls); }

private:
    // Must stay declared before m_Counting: members are initialised in declaration order, and
    // m_Counting is built from this pointer.
    std::shared_ptr<JniJavaBridge> m_Jni;
    std::shared_ptr<CountingBridge> m_Counting;
    JavaClass m_Script;
};

} // namespace

JavaVM* SharedJvm()
{
    // A static local is initialised once, even with several threads calling. This matters because
    // HotSpot allows a single VM per process. If the initialiser throws, the next call tries
    // again.
    static JavaVM* vm = []
    {
        // A named variable, since the options hold a raw pointer into it until the VM has been
        // created.
        std::string classPath = std::string("-Djava.class.path=") + KELDRA_TEST_JAR;
        // -Xrs: the VM leaves SIGINT/SIGTERM/SIGQUIT to the process; serial GC and a small heap keep
        // its threads few and its start fast.
        JavaVMOption options[] = {
            {const_cast<char*>(classPath.c_str()), nullptr},
            {const_cast<char*>("-Xrs"), nullptr},
            {const_cast<char*>("-XX:+UseSerialGC"), nullptr},
            {const_cast<char*>("-Xmx256m"), nullptr},
            {const_cast<char*>("-XX:-UsePerfData"), nullptr},
            {const_cast<char*>("-XX:TieredStopAtLevel=1"), nullptr},
        };
        JavaVMInitArgs args{};
        args.version = JNI_VERSION_1_6;
        args.nOptions = static_cast<jint>(std::size(options));
        args.options = options;
        // An option the VM does not know makes creation fail instead of being ignored.
        args.ignoreUnrecognized = JNI_FALSE;
        JavaVM* created = nullptr;
        JNIEnv* env = nullptr;
        if (JNI_CreateJavaVM(&created, reinterpret_cast<void**>(&env), &args) != JNI_OK)
        {
            throw std::runtime_error("JNI_CreateJavaVM failed");
        }
        // Only the VM pointer is kept; env is valid just for the creating thread.
        return created;
    }();
    return vm;
}

std::shared_ptr<JniJavaBridge> MakeJniBridge(bool withSdk)
{
    JavaVM* vm = SharedJvm();
    Platform::JniBridgeOptions options;
    options.classes = {"com.tessik.android.NativeUtility", "com.tessik.tessiklibrary.SafeAreaUtility",
                       k_Script, "com.keldra.testing.Probe", k_Sdk};
    auto bridge = std::make_shared<JniJavaBridge>(vm, options);
    // Static Java state outlives any single bridge, so scripts of an earlier test are cleared
    // here. This also clears those set through another bridge still in use.
    bridge->CallStaticInt(bridge->FindClass(k_Script), "reset", {});
    if (withSdk)
    {
        JNIEnv* env = bridge->Env();
        // JNI's own FindClass wants slashes, unlike the bridge, which takes dots.
        jclass sdk = env->FindClass("com/keldra/testing/FakePublisherSdk");
        jmethodID make = env->GetMethodID(sdk, "<init>", "()V");
        jobject activity = env->NewObject(sdk, make);
        bridge->SetActivity(activity);
        // This thread does not return into Java, so local references would pile up until it
        // detaches unless they are deleted here.
        env->DeleteLocalRef(activity);
        env->DeleteLocalRef(sdk);
    }
    return bridge;
}

std::unique_ptr<ScriptedJava> MakeJniScriptedJava()
{
    return std::make_unique<JniScriptedJava>();
}

// The class lookup goes through m_Bridge because the parameter has already been moved from.
JniSdkControl::JniSdkControl(std::shared_ptr<JniJavaBridge> bridge)
    : m_Bridge(std::move(bridge)), m_Class(m_Bridge->FindClass(k_Sdk))
{
}

// Errors are swallowed because an exception leaving a destructor ends the process.
JniSdkControl::~JniSdkControl()
{
    try
    {
        m_Bridge->CallStaticInt(m_Class, "stop", {});
    }
    catch (...)
    {
    }
}

// The layout has no class name: field 0 is the method, 1 the return kind, and arguments start at
// 2.
std::vector<JniSdkControl::Call> JniSdkControl::Calls()
{
    std::vector<Call> calls;
    const std::int32_t count = m_Bridge->CallStaticInt(m_Class, "callCount", {});
    for (std::int32_t i = 0; i < count; ++i)
    {
        const std::string index = std::to_string(i);
        const int fields = m_Bridge->CallStaticInt(m_Class, "callFieldCountText", {index});
        auto field = [&](int f) {
            return m_Bridge->CallStaticString(m_Class, "callFieldText", {index, std::to_string(f)});
        };
        Call call;
        call.method = field(0);
        const std::string returns = field(1);
        // Any kind other than these three is read as Void.
        call.returns = returns == "Int"      ? Platform::JavaReturn::Int
                       : returns == "Bool"   ? Platform::JavaReturn::Bool
                       : returns == "String" ? Platform::JavaReturn::String
                                             : Platform::JavaReturn::Void;
        for (int f = 2; f < fields; ++f)
        {
            call.args.push_back(DecodeArg(field(f)));
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

std::size_t JniSdkControl::CallCount(std::string_view method)
{
    std::size_t n = 0;
    for (const Call& call : Calls())
    {
        n += call.method == method ? 1 : 0;
    }
    return n;
}

void JniSdkControl::ClearRecords()
{
    m_Bridge->CallStaticInt(m_Class, "clearRecords", {});
}

void JniSdkControl::Script(std::string_view method, std::string_view outcome, std::string_view code,
                           std::string_view msg)
{
    m_Bridge->CallStaticInt(m_Class, "scriptOutcome", {method, outcome, code, msg});
}

void JniSdkControl::Throws(std::string_view method, std::string_view message, std::string_view javaClass)
{
    // The Java side takes the exception class before the message, the reverse of this method's
    // parameters.
    m_Bridge->CallStaticInt(m_Class, "scriptThrows", {method, javaClass, message});
}

std::string JniSdkControl::GameObjectName()
{
    return m_Bridge->CallStaticString(m_Class, "gameObjectName", {});
}

int JniSdkControl::PendingAnswers()
{
    return m_Bridge->CallStaticInt(m_Class, "pendingAnswers", {});
}

} // namespace Keldra::Testing
