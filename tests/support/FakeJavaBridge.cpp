/*
 * Answers Java static calls from scripts and keeps a record of calls and class lookups for tests
 * to inspect. `Returns` and `Throws` wrap their values in handlers and store them through `On`;
 * both typed call methods go through `Call`, which records the call, picks a handler, runs it and
 * checks the kind of its result. One mutex guards the scripts, missing classes, records and id
 * counter, and it is released before a handler runs.
 */
#include "support/FakeJavaBridge.h"

#include <algorithm>

namespace Keldra::Platform
{
namespace
{

// The '=' keeps an empty first argument apart from none: class "A", method "pay" gives "A\npay\n"
// without an argument, "A\npay\n=" with an empty one and "A\npay\n=x" with "x".
std::string ScriptKey(std::string_view className, std::string_view method,
                      std::optional<std::string_view> firstArg)
{
    std::string key;
    key.append(className).append(1, '\n').append(method).append(1, '\n');
    if (firstArg)
    {
        key.append(1, '=').append(*firstArg);
    }
    return key;
}

} // namespace

void FakeJavaBridge::On(std::string className, std::string method, Handler handler,
                        std::optional<std::string> firstArg)
{
    std::lock_guard lock(m_Mutex);
    // A later script with the same key replaces the earlier one.
    m_Scripts[ScriptKey(className, method, firstArg)] = std::move(handler);
}

void FakeJavaBridge::Returns(std::string className, std::string method, JavaValue value,
                             std::optional<std::string> firstArg)
{
    // The handler returns a copy of its captured value, so one script answers any number of calls.
    On(
        std::move(className), std::move(method),
        [value = std::move(value)](const JavaCall&) { return value; }, std::move(firstArg));
}

void FakeJavaBridge::Throws(std::string className, std::string method, std::string message,
                            std::optional<std::string> firstArg, std::string javaClass)
{
    On(
        std::move(className), std::move(method),
        [message = std::move(message), javaClass = std::move(javaClass)](const JavaCall&) -> JavaValue
        { throw JavaException(javaClass, message); },
        std::move(firstArg));
}

// Affects later `FindClass` lookups only; `Call` does not consult this set, so a `JavaClass`
// obtained earlier still works.
void FakeJavaBridge::RemoveClass(std::string className)
{
    std::lock_guard lock(m_Mutex);
    m_Missing.insert(std::move(className));
}

std::vector<JavaCall> FakeJavaBridge::Calls() const
{
    std::lock_guard lock(m_Mutex);
    return m_Calls;
}

std::size_t FakeJavaBridge::CallCount(std::string_view method, std::optional<std::string_view> firstArg) const
{
    std::lock_guard lock(m_Mutex);
    return static_cast<std::size_t>(std::count_if(m_Calls.begin(), m_Calls.end(),
                                                  [&](const JavaCall& call) {
                                                      // The class is not compared, so calls of the same
                                                      // method on different classes are counted together.
                                                      return call.method == method &&
                                                             (!firstArg || call.Text(0) == *firstArg);
                                                  }));
}

std::size_t FakeJavaBridge::FindClassCount(std::string_view className) const
{
    std::lock_guard lock(m_Mutex);
    return static_cast<std::size_t>(std::count(m_Found.begin(), m_Found.end(), className));
}

// Drops the records only; scripts, missing classes and the id counter stay.
void FakeJavaBridge::ClearCalls()
{
    std::lock_guard lock(m_Mutex);
    m_Calls.clear();
    m_Found.clear();
}

JavaClass FakeJavaBridge::FindClass(std::string_view className)
{
    std::lock_guard lock(m_Mutex);
    // Recorded before the check, so failed lookups count in `FindClassCount` too.
    m_Found.emplace_back(className);
    if (m_Missing.contains(className))
    {
        throw JavaException("java.lang.ClassNotFoundException", std::string(className));
    }
    // Each successful lookup takes a new id, even for a name found before.
    return JavaClass(std::string(className), m_NextId++);
}

JavaValue FakeJavaBridge::Call(const JavaClass& cls, std::string_view method, std::span<const JavaArg> args,
                               JavaCall::Returns kind)
{
    JavaCall call;
    call.className = cls.Name();
    call.method = std::string(method);
    call.returns = kind;
    call.CopyArgs(args);

    Handler handler;
    {
        std::lock_guard lock(m_Mutex);
        // Recorded before any handler runs, so calls that throw or have no script are counted, and
        // a handler that asks for the count sees its own call.
        m_Calls.push_back(call);
        auto it = m_Scripts.end();
        // Only a text first argument can select a specific script. Without a match, the lookup
        // below falls back to the script stored without an argument.
        if (!call.args.empty() && std::holds_alternative<std::string>(call.args[0]))
        {
            it = m_Scripts.find(ScriptKey(call.className, method, call.Text(0)));
        }
        if (it == m_Scripts.end())
        {
            it = m_Scripts.find(ScriptKey(call.className, method, std::nullopt));
        }
        if (it != m_Scripts.end())
        {
            // Copied so that it can run after the lock is released, even if another thread
            // replaces the script meanwhile.
            handler = it->second;
        }
    }
    if (!handler)
    {
        return kind == JavaCall::Returns::Text ? JavaValue(std::string()) : JavaValue(std::int32_t{0});
    }
    JavaValue value = handler(call); // outside the lock: a handler may call the bridge
    // A script may hold either kind, so an integer scripted for a text call is rejected here
    // instead of reaching `std::get` in the callers.
    const bool fits = kind == JavaCall::Returns::Text ? std::holds_alternative<std::string>(value)
                                                      : std::holds_alternative<std::int32_t>(value);
    if (!fits)
    {
        throw JavaException("java.lang.NoSuchMethodError",
                            "no static method " + call.method + " of that return type");
    }
    return value;
}

std::string FakeJavaBridge::CallStaticString(const JavaClass& cls, std::string_view method,
                                             std::span<const JavaArg> args)
{
    // `Call` has already checked the kind, so this `std::get` finds the text it asks for.
    return std::get<std::string>(Call(cls, method, args, JavaCall::Returns::Text));
}

std::int32_t FakeJavaBridge::CallStaticInt(const JavaClass& cls, std::string_view method,
                                           std::span<const JavaArg> args)
{
    return std::get<std::int32_t>(Call(cls, method, args, JavaCall::Returns::Int));
}

} // namespace Keldra::Platform
