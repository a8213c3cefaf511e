/*
 * Runs Java calls through JNI and turns their results, strings and exceptions into C++ values. A
 * call gets the thread's JNIEnv from Env, lets MakeArgs build the Java arguments together with the
 * signature text, resolves the method id through the cache in Method, and ends in ThrowPending
 * when Java raised an exception. m_Mutex guards the class table, the method cache and the
 * activity, and is released before Java code is entered. In the other direction NativeSendMessage
 * takes calls from Java and posts them to the bridge in s_MessageTarget, which has a mutex of its
 * own.
 */
#include "keldra/platform/android/jni/JniJavaBridge.h"

#include <array>
#include <cstring>
#include <optional>
#include <string>

namespace Keldra::Platform
{
namespace
{

constexpr jint k_JniVersion = JNI_VERSION_1_6;
// Sizes the fixed arrays in LocalArgs and in the call methods. CheckArgCount has to run before
// MakeArgs, because nothing further down checks the bound again.
constexpr std::size_t k_MaxArgs = 8;

/// The calling thread's attachment. A thread this bridge attached is detached when it ends.
struct ThreadAttachment
{
    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    // Stays false for a thread the VM already knew, such as a Java thread that called in.
    // Detaching such a thread would take the environment away from the Java frames still running
    // on it.
    bool attachedHere = false;

    ~ThreadAttachment()
    {
        if (attachedHere && vm != nullptr)
        {
            vm->DetachCurrentThread();
        }
    }
};

// One slot per thread, shared by the bridges of the process. That is why Env compares the VM
// before it trusts the cached environment.
thread_local ThreadAttachment t_Attachment;

/// Deletes a local reference when it leaves scope.
class Local
{
public:
    Local(JNIEnv* env, jobject ref) noexcept : m_Env(env), m_Ref(ref) {}
    // A native thread has no Java frame to return to, so its local references would pile up until
    // the thread detaches. Deleting them here keeps the reference table from filling in a long
    // loop of calls.
    ~Local()
    {
        if (m_Ref != nullptr)
        {
            m_Env->DeleteLocalRef(m_Ref);
        }
    }
    Local(const Local&) = delete;
    Local& operator=(const Local&) = delete;

    jobject Get() const noexcept { return m_Ref; }
    template <class T> T As() const noexcept { return static_cast<T>(m_Ref); }
    explicit operator bool() const noexcept { return m_Ref != nullptr; }

private:
    JNIEnv* m_Env;
    jobject m_Ref;
};

/// The local references of a call's arguments, deleted together.
class LocalArgs
{
public:
    explicit LocalArgs(JNIEnv* env) noexcept : m_Env(env) {}
    ~LocalArgs()
    {
        for (std::size_t i = 0; i < m_Count; ++i)
        {
            m_Env->DeleteLocalRef(m_Refs[i]);
        }
    }
    LocalArgs(const LocalArgs&) = delete;
    LocalArgs& operator=(const LocalArgs&) = delete;

    // Takes over the reference. There is no bounds check: the caller must have limited the
    // argument count to k_MaxArgs.
    void Add(jobject ref) noexcept { m_Refs[m_Count++] = ref; }

private:
    JNIEnv* m_Env;
    std::array<jobject, k_MaxArgs> m_Refs{};
    std::size_t m_Count = 0;
};

// Appends one code point in one to four bytes. U+20AC takes the three-byte branch: 0xE0 | 0x2,
// 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC. The caller must pass a valid scalar value, since
// surrogates are not filtered here.
void AppendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80)
    {
        out.push_back(static_cast<char>(c));
    }
    else if (c < 0x800)
    {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    else if (c < 0x10000)
    {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    else
    {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

/// UTF-8 to UTF-16; a malformed sequence (overlong, surrogate, beyond U+10FFFF, cut short) is U+FFFD.
void Utf8ToUtf16(std::string_view in, std::u16string& out)
{
    out.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    std::size_t i = 0;
    while (i < n)
    {
        const unsigned char b = p[i];
        if (b < 0x80)
        {
            out.push_back(static_cast<char16_t>(b));
            ++i;
            continue;
        }
        std::size_t len = 0;
        char32_t c = 0;
        // The smallest value that needs this length. C0 80 decodes to 0, which is below 0x80, so
        // the overlong form is rejected in the check after the loop.
        char32_t min = 0;
        if ((b & 0xE0) == 0xC0)
        {
            len = 2;
            c = b & 0x1F;
            min = 0x80;
        }
        else if ((b & 0xF0) == 0xE0)
        {
            len = 3;
            c = b & 0x0F;
            min = 0x800;
        }
        else if ((b & 0xF8) == 0xF0)
        {
            len = 4;
            c = b & 0x07;
            min = 0x10000;
        }
        std::size_t used = 1;
        // A stray continuation byte or a lead byte from F8 upwards matches no pattern and leaves
        // len at 0. It is then replaced on its own, with used still 1.
        bool ok = len != 0;
        while (ok && used < len)
        {
            // The bounds test comes first so that a sequence cut off at the end of the input never
            // reads past it.
            if (i + used >= n || (p[i + used] & 0xC0) != 0x80)
            {
                ok = false;
                break;
            }
            c = (c << 6) | (p[i + used] & 0x3F);
            ++used;
        }
        if (!ok || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        {
            out.push_back(u'\uFFFD');
            // Skips just the bytes that were accepted, so the byte that broke the sequence is
            // decoded afresh. E2 82 41 stops with used at 2 and gives U+FFFD followed by 'A'.
            i += used;
            continue;
        }
        if (c >= 0x10000)
        {
            // Splits a code point beyond the BMP into a surrogate pair. U+1F600 becomes 0xF600
            // after the subtraction; its upper bits 0x3D give D83D and its lower ten bits 0x200
            // give DE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        }
        else
        {
            out.push_back(static_cast<char16_t>(c));
        }
        i += len;
    }
}

/// UTF-16 to UTF-8; a lone surrogate is U+FFFD.
void Utf16ToUtf8(const char16_t* in, std::size_t n, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < n; ++i)
    {
        char32_t c = in[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF)
        {
            // Joins a surrogate pair, the reverse of Utf8ToUtf16: D83D DE00 gives 0x10000 + 0xF400
            // + 0x200 = 0x1F600. The extra step of i consumes the second half.
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        }
        else if (c >= 0xD800 && c <= 0xDFFF)
        {
            c = 0xFFFD;
        }
        AppendUtf8(out, c);
    }
}

/// A Java string as UTF-8 into `out` (through a per-thread UTF-16 buffer).
void ReadString(JNIEnv* env, jstring text, std::string& out)
{
    // Keeps its capacity between calls, so repeated reads on a thread seldom allocate. The content
    // is overwritten by each call.
    thread_local std::u16string utf16;
    const jsize length = env->GetStringLength(text);
    utf16.resize(static_cast<std::size_t>(length));
    // Copies the characters into our buffer, so there is no pinned Java memory that would have to
    // be released afterwards.
    env->GetStringRegion(text, 0, length, reinterpret_cast<jchar*>(utf16.data()));
    Utf16ToUtf8(utf16.data(), utf16.size(), out);
}

/// A new local Java string (null with a pending exception when the VM is out of memory).
jstring NewString(JNIEnv* env, std::string_view text)
{
    thread_local std::u16string utf16;
    Utf8ToUtf16(text, utf16);
    return env->NewString(reinterpret_cast<const jchar*>(utf16.data()), static_cast<jsize>(utf16.size()));
}

// JNI's FindClass expects slashes where Java source names have dots: "com.example.Helper" becomes
// "com/example/Helper".
std::string JniName(std::string_view className)
{
    std::string name(className);
    for (char& c : name)
    {
        if (c == '.')
        {
            c = '/';
        }
    }
    return name;
}

/// The bridge Java's `sendMessage` posts to.
std::mutex s_MessageTargetMutex;
// Not owned; null when there is no target. It is read and written under s_MessageTargetMutex, and
// the bridge that set it clears it in its destructor.
JniJavaBridge* s_MessageTarget = nullptr;

// Entry point for Java, on whatever thread Java calls from. The strings are converted before the
// lock is taken, so the mutex covers just the use of the target.
void JNICALL NativeSendMessage(JNIEnv* env, jclass, jstring object, jstring method, jstring text)
{
    // A message without a receiver or a method name cannot be routed and is dropped without an
    // exception in Java.
    if (object == nullptr || method == nullptr)
    {
        return;
    }
    try
    {
        thread_local std::string objectText;
        thread_local std::string methodText;
        thread_local std::string messageText;
        ReadString(env, object, objectText);
        ReadString(env, method, methodText);
        // Keeps a null Java text apart from an empty one: null stays nullopt, "" becomes an
        // engaged empty view.
        std::optional<std::string_view> message;
        if (text != nullptr)
        {
            ReadString(env, text, messageText);
            message = messageText;
        }
        // Held across Post so that the bridge cannot finish its destructor while a message is
        // being handed to it.
        std::lock_guard lock(s_MessageTargetMutex);
        if (s_MessageTarget != nullptr)
        {
            s_MessageTarget->SceneMessages().Post(objectText, methodText, message);
        }
    }
    catch (...)
    {
        // Nothing may unwind into the VM; a message that cannot be queued (out of memory) is lost.
    }
}

// The return part of a JNI signature. It must agree with the Call...MethodA variant that
// CallObject picks for the same JavaReturn.
std::string_view ReturnSignature(JavaReturn returns)
{
    switch (returns)
    {
    case JavaReturn::Void:
        return "V";
    case JavaReturn::Int:
        return "I";
    case JavaReturn::Bool:
        return "Z";
    case JavaReturn::String:
        return "Ljava/lang/String;";
    }
    return "V";
}

/// Converts `args` into `values` (local references recorded in `locals`) and writes the signature.
bool MakeArgs(JNIEnv* env, std::span<const JavaArg> args, std::string_view returns, LocalArgs& locals,
              std::array<jvalue, k_MaxArgs>& values, std::string& signature)
{
    // Arguments and signature grow in step. A text and a byte array with return type "V" give
    // "(Ljava/lang/String;[B)V", the exact form the method id lookup compares.
    signature.assign("(");
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        jobject ref = nullptr;
        if (const auto* text = std::get_if<std::string_view>(&args[i]))
        {
            ref = NewString(env, *text);
            signature.append("Ljava/lang/String;");
        }
        else
        {
            const auto bytes = std::get<std::span<const std::uint8_t>>(args[i]);
            jbyteArray array = env->NewByteArray(static_cast<jsize>(bytes.size()));
            // An empty span still yields a zero-length Java array, not null; there is just nothing
            // to copy.
            if (array != nullptr && !bytes.empty())
            {
                env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                                        reinterpret_cast<const jbyte*>(bytes.data()));
            }
            ref = array;
            signature.append("[B");
        }
        if (ref == nullptr)
        {
            return false; // out of memory: the exception is pending
        }
        // Recorded at once, so that a failure on a later argument still releases the ones already
        // made.
        locals.Add(ref);
        values[i].l = ref;
    }
    signature.append(")").append(returns);
    return true;
}

void CheckArgCount(std::span<const JavaArg> args)
{
    if (args.size() > k_MaxArgs)
    {
        throw JavaException("java.lang.IllegalArgumentException",
                            "at most " + std::to_string(k_MaxArgs) + " arguments per call");
    }
}

} // namespace

JniJavaBridge::JniJavaBridge(JavaVM* vm, JniBridgeOptions options) : m_Vm(vm)
{
    JNIEnv* env = Env();
    {
        Local classClass(env, env->FindClass("java/lang/Class"));
        Local throwable(env, env->FindClass("java/lang/Throwable"));
        Local stringClass(env, env->FindClass("java/lang/String"));
        if (!classClass || !throwable || !stringClass)
        {
            ThrowPending(env);
        }
        m_ClassGetName = env->GetMethodID(classClass.As<jclass>(), "getName", "()Ljava/lang/String;");
        m_ThrowableGetMessage =
            env->GetMethodID(throwable.As<jclass>(), "getMessage", "()Ljava/lang/String;");
        if (m_ClassGetName == nullptr || m_ThrowableGetMessage == nullptr)
        {
            ThrowPending(env);
        }
        m_StringClass = static_cast<jclass>(env->NewGlobalRef(stringClass.Get()));
    }
    try
    {
        for (const std::string& name : options.classes)
        {
            // The returned handle is dropped on purpose: the call is made for its side effect of
            // filling the class table from the constructing thread, whose class loader can see the
            // application's classes.
            FindClass(name);
        }
        if (options.registerMessages)
        {
            const JavaClass messages = FindClass(k_MessageClass);
            // Ids start at 1, hence the subtraction. The entry's global reference is borrowed here
            // and remains owned by m_Classes.
            m_MessageClass = m_Classes[messages.Id() - 1].global;
            const JNINativeMethod method{
                const_cast<char*>("sendMessage"),
                const_cast<char*>("(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V"),
                reinterpret_cast<void*>(&NativeSendMessage)};
            if (env->RegisterNatives(m_MessageClass, &method, 1) != JNI_OK)
            {
                ThrowPending(env);
            }
            std::lock_guard lock(s_MessageTargetMutex);
            // The bridge registered last receives the messages. Setting the target after
            // RegisterNatives succeeded means a failed registration leaves the previous target in
            // place.
            s_MessageTarget = this;
        }
        SetActivity(options.activity);
    }
    catch (...)
    {
        // A constructor that throws gets no destructor call, so the class references collected so
        // far are released here before the exception goes on.
        for (ClassEntry& entry : m_Classes)
        {
            env->DeleteGlobalRef(entry.global);
        }
        env->DeleteGlobalRef(m_StringClass);
        throw;
    }
}

JniJavaBridge::~JniJavaBridge()
{
    {
        std::lock_guard lock(s_MessageTargetMutex);
        // An older bridge that is destroyed after a newer one took over must not clear the newer
        // one's registration. Taking the mutex also waits for a Post that is under way.
        if (s_MessageTarget == this)
        {
            s_MessageTarget = nullptr;
        }
    }
    JNIEnv* env = nullptr;
    try
    {
        env = Env();
    }
    catch (...)
    {
        return; // the VM is gone: nothing to release
    }
    // Releases the activity's two global references through the normal replacement path, leaving
    // the class references for the loop below.
    SetActivity(nullptr);
    for (ClassEntry& entry : m_Classes)
    {
        env->DeleteGlobalRef(entry.global);
    }
    env->DeleteGlobalRef(m_StringClass);
}

// Returns the cached environment when it belongs to this VM, otherwise asks the VM and attaches
// the thread if it is detached. A JNIEnv is valid only on its own thread, so the result must not
// be handed to another one.
JNIEnv* JniJavaBridge::Env()
{
    ThreadAttachment& attachment = t_Attachment;
    if (attachment.vm == m_Vm && attachment.env != nullptr)
    {
        return attachment.env;
    }
    JNIEnv* env = nullptr;
    const jint rc = m_Vm->GetEnv(reinterpret_cast<void**>(&env), k_JniVersion);
    if (rc == JNI_EDETACHED)
    {
        JavaVMAttachArgs args{k_JniVersion, const_cast<char*>("keldra-native"), nullptr};
#ifdef __ANDROID__
        // Android's jni.h declares the first parameter as JNIEnv**, the desktop JDK's as void**,
        // so the same call needs two spellings.
        const jint attached = m_Vm->AttachCurrentThread(&env, &args);
#else
        const jint attached = m_Vm->AttachCurrentThread(reinterpret_cast<void**>(&env), &args);
#endif
        if (attached != JNI_OK)
        {
            throw JavaException("java.lang.IllegalStateException", "the thread cannot attach to the Java VM");
        }
        if (attachment.attachedHere && attachment.vm != nullptr && attachment.vm != m_Vm)
        {
            attachment.vm->DetachCurrentThread();
        }
        attachment.attachedHere = true;
    }
    else if (rc != JNI_OK)
    {
        throw JavaException("java.lang.IllegalStateException", "the Java VM does not offer JNI 1.6");
    }
    attachment.vm = m_Vm;
    attachment.env = env;
    return env;
}

void JniJavaBridge::ThrowPending(JNIEnv* env)
{
    // The exception must be fetched before it is cleared, and cleared before the calls below: JNI
    // allows very few functions while an exception is pending.
    Local error(env, env->ExceptionOccurred());
    env->ExceptionClear();
    if (!error)
    {
        throw JavaException("java.lang.Error", "JNI call failed without a Java exception");
    }
    std::string className = "java.lang.Throwable";
    std::string message;
    {
        Local cls(env, env->GetObjectClass(error.Get()));
        Local name(env, env->CallObjectMethod(cls.Get(), m_ClassGetName));
        // getName or getMessage can raise an exception of its own. It is discarded and the default
        // text kept, so the caller still gets a JavaException for the original error.
        if (env->ExceptionCheck())
        {
            env->ExceptionClear();
        }
        else if (name)
        {
            ReadString(env, name.As<jstring>(), className);
        }
    }
    Local text(env, env->CallObjectMethod(error.Get(), m_ThrowableGetMessage));
    if (env->ExceptionCheck())
    {
        env->ExceptionClear();
    }
    else if (text)
    {
        ReadString(env, text.As<jstring>(), message);
    }
    throw JavaException(std::move(className), message);
}

// Returns a global reference that the caller must store or delete. Whatever made the lookup fail
// is reported as ClassNotFoundException with the name as it was asked for.
jclass JniJavaBridge::LoadClass(JNIEnv* env, std::string_view className)
{
    Local local(env, env->FindClass(JniName(className).c_str()));
    if (!local)
    {
        env->ExceptionClear();
        throw JavaException("java.lang.ClassNotFoundException", std::string(className));
    }
    return static_cast<jclass>(env->NewGlobalRef(local.Get()));
}

// Checks the table, looks the class up without the lock, then checks again before inserting.
// Without the second check two threads asking for the same new class would give it two ids.
JavaClass JniJavaBridge::FindClass(std::string_view className)
{
    {
        std::lock_guard lock(m_Mutex);
        if (const auto it = m_ClassIds.find(className); it != m_ClassIds.end())
        {
            return JavaClass(std::string(className), it->second);
        }
    }
    JNIEnv* env = Env();
    jclass global = LoadClass(env, className);
    std::lock_guard lock(m_Mutex);
    if (const auto it = m_ClassIds.find(className); it != m_ClassIds.end())
    {
        env->DeleteGlobalRef(global); // another thread was first
        return JavaClass(std::string(className), it->second);
    }
    m_Classes.push_back({std::string(className), global});
    // Taken after the insertion, so the first class has id 1 and 0 is left to mean no class.
    const auto id = static_cast<std::uint32_t>(m_Classes.size());
    m_ClassIds.emplace(std::string(className), id);
    return JavaClass(std::string(className), id);
}

// Looks up a method id, from the cache or from the VM. A miss that the VM cannot resolve throws
// and is not cached, so the next call asks again.
jmethodID JniJavaBridge::Method(JNIEnv* env, jclass cls, std::uint64_t owner, bool isStatic,
                                std::string_view method, std::string_view signature)
{
    thread_local std::string key;
    // The key is the raw bytes of the owner id, 's' or 'i', the name, a zero byte and the
    // signature. The fixed-size prefix and the separator keep two different methods from producing
    // the same key.
    key.assign(reinterpret_cast<const char*>(&owner), sizeof owner);
    key.push_back(isStatic ? 's' : 'i');
    key.append(method).push_back('\0');
    key.append(signature);
    {
        std::lock_guard lock(m_Mutex);
        if (const auto it = m_Methods.find(std::string_view(key)); it != m_Methods.end())
        {
            return it->second;
        }
    }
    thread_local std::string name;
    // JNI wants zero-terminated strings and a string_view does not promise one, hence the copies.
    name.assign(method);
    thread_local std::string sig;
    sig.assign(signature);
    jmethodID id = isStatic ? env->GetStaticMethodID(cls, name.c_str(), sig.c_str())
                            : env->GetMethodID(cls, name.c_str(), sig.c_str());
    if (id == nullptr)
    {
        ThrowPending(env); // NoSuchMethodError
    }
    std::lock_guard lock(m_Mutex);
    m_Methods.emplace(key, id);
    return id;
}

// Shared path of both static calls: 'I' calls an int method, other values a method returning
// String. For a String the result holds a local reference that the caller must delete.
jvalue JniJavaBridge::CallStatic(const JavaClass& cls, std::string_view method, std::span<const JavaArg> args,
                                 char returns)
{
    CheckArgCount(args);
    jclass target = nullptr;
    {
        // The reference is copied out under the lock because FindClass on another thread may
        // reallocate the vector. The reference itself lives as long as the bridge.
        std::lock_guard lock(m_Mutex);
        if (cls.Id() != 0 && cls.Id() <= m_Classes.size())
        {
            target = m_Classes[cls.Id() - 1].global;
        }
    }
    if (target == nullptr)
    {
        throw JavaException("java.lang.NullPointerException",
                            "static call of " + std::string(method) + " without a class");
    }
    JNIEnv* env = Env();
    LocalArgs locals(env);
    std::array<jvalue, k_MaxArgs> values{};
    thread_local std::string signature;
    if (!MakeArgs(env, args, returns == 'I' ? "I" : "Ljava/lang/String;", locals, values, signature))
    {
        ThrowPending(env);
    }
    const jmethodID id = Method(env, target, cls.Id(), true, method, signature);
    jvalue result{};
    if (returns == 'I')
    {
        result.i = env->CallStaticIntMethodA(target, id, values.data());
    }
    else
    {
        result.l = env->CallStaticObjectMethodA(target, id, values.data());
    }
    // The result of a JNI call has no meaning while an exception is pending, so this check comes
    // before it is returned.
    if (env->ExceptionCheck())
    {
        ThrowPending(env);
    }
    return result;
}

// A null Java string becomes "", so the caller cannot tell the two apart.
std::string JniJavaBridge::CallStaticString(const JavaClass& cls, std::string_view method,
                                            std::span<const JavaArg> args)
{
    const jvalue value = CallStatic(cls, method, args, 'S');
    JNIEnv* env = Env();
    Local result(env, value.l);
    std::string text;
    if (result)
    {
        ReadString(env, result.As<jstring>(), text);
    }
    return text;
}

std::int32_t JniJavaBridge::CallStaticInt(const JavaClass& cls, std::string_view method,
                                          std::span<const JavaArg> args)
{
    return CallStatic(cls, method, args, 'I').i;
}

void JniJavaBridge::SetActivity(jobject activity)
{
    JNIEnv* env = Env();
    jobject global = nullptr;
    jclass globalClass = nullptr;
    std::string className;
    if (activity != nullptr)
    {
        // The new references and the class name are prepared before the lock, because getName
        // calls into Java. Global references are needed since the caller's reference may be a
        // local one that ends with its frame.
        global = env->NewGlobalRef(activity);
        Local cls(env, env->GetObjectClass(activity));
        globalClass = static_cast<jclass>(env->NewGlobalRef(cls.Get()));
        Local name(env, env->CallObjectMethod(cls.Get(), m_ClassGetName));
        if (env->ExceptionCheck())
        {
            env->ExceptionClear();
        }
        else if (name)
        {
            ReadString(env, name.As<jstring>(), className);
        }
    }
    // Old references are deleted and new ones stored in a single locked step. CallObject takes its
    // own local references under the same lock, so a call already started keeps its activity
    // alive.
    std::lock_guard lock(m_Mutex);
    if (m_Activity != nullptr)
    {
        env->DeleteGlobalRef(m_Activity);
        env->DeleteGlobalRef(m_ActivityClass);
    }
    m_Activity = global;
    m_ActivityClass = globalClass;
    m_ActivityClassName = std::move(className);
    // Every activity gets a new id, so handles of an earlier one stay stale.
    m_ActivityId = global == nullptr ? 0 : ++m_LastActivityId;
}

// Hands out a name and an id, not a Java reference, so a handle may be kept for long and is
// checked when it is used.
JavaObject JniJavaBridge::CurrentActivity()
{
    std::lock_guard lock(m_Mutex);
    if (m_Activity == nullptr)
    {
        return {};
    }
    return JavaObject(m_ActivityClassName, m_ActivityId);
}

JavaResult JniJavaBridge::CallObject(const JavaObject& object, std::string_view method,
                                     std::span<const JavaArg> args, JavaReturn returns)
{
    CheckArgCount(args);
    JNIEnv* env = Env();
    // Local references taken under the lock: a concurrent SetActivity cannot free them mid-call.
    jobject targetRef = nullptr;
    jobject classRef = nullptr;
    {
        std::lock_guard lock(m_Mutex);
        // Ids are not reused, so a handle of a replaced activity matches nothing, leaves both
        // references null and is reported like a call on null.
        if (object && object.Id() == m_ActivityId)
        {
            targetRef = env->NewLocalRef(m_Activity);
            classRef = env->NewLocalRef(m_ActivityClass);
        }
    }
    Local targetLocal(env, targetRef);
    Local classLocal(env, classRef);
    if (!targetLocal || !classLocal)
    {
        throw JavaException("java.lang.NullPointerException", "call of " + std::string(method) + " on null");
    }
    jobject target = targetLocal.Get();
    const auto cls = classLocal.As<jclass>();
    LocalArgs locals(env);
    std::array<jvalue, k_MaxArgs> values{};
    thread_local std::string signature;
    if (!MakeArgs(env, args, ReturnSignature(returns), locals, values, signature))
    {
        ThrowPending(env);
    }
    // Instance methods are cached under the object's id with the top bit set (class ids stay below).
    const jmethodID id = Method(env, cls, object.Id() | (std::uint64_t{1} << 63), false, method, signature);
    JavaResult result;
    switch (returns)
    {
    case JavaReturn::Void:
        env->CallVoidMethodA(target, id, values.data());
        break;
    case JavaReturn::Int:
        result = static_cast<std::int32_t>(env->CallIntMethodA(target, id, values.data()));
        break;
    case JavaReturn::Bool:
        result = env->CallBooleanMethodA(target, id, values.data()) == JNI_TRUE;
        break;
    case JavaReturn::String:
    {
        Local text(env, env->CallObjectMethodA(target, id, values.data()));
        std::optional<std::string> value;
        // Reading the string is itself a JNI call and must not happen with an exception pending. A
        // null result stays nullopt, unlike an empty string.
        if (text && !env->ExceptionCheck())
        {
            value.emplace();
            ReadString(env, text.As<jstring>(), *value);
        }
        result = std::move(value);
        break;
    }
    }
    if (env->ExceptionCheck())
    {
        ThrowPending(env);
    }
    return result;
}

} // namespace Keldra::Platform
