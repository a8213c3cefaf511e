#pragma once
/// @file Delegate.h
/// @brief Comparable callbacks: `Delegate<void(Args...)>` and its type-erased base `AnyDelegate`.
///
/// A delegate compares equal to another when both have the same callback shape,
/// the same target and the same function:
///   - a free function (or a captureless lambda turned into a function pointer with
///     unary `+`): target none, function = the function's address;
///   - a member function bound to an object, at run time (`Delegate(object, &C::M)`)
///     or at compile time (`Delegate::Bind<&C::M>(object)`, one indirect call less):
///     target = the object, function = the member function;
///   - any other callable, given with an explicit `DelegateKey`: target and function
///     are the key's. Two callables built with the same key are the same listener.
/// A default-constructed delegate (or one made from a null pointer) is absent.
///
/// Copying a delegate does not allocate; only a callable given with a key is
/// stored on the heap, once, when the delegate is made.

#include "keldra/core/Object.h"
#include "keldra/core/events/EventParam.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

namespace Keldra::Core::AOT
{

/// The callback shapes a listener may have.
enum class CallbackShape : std::uint8_t
{
    None,
    Action,            ///< void()
    ActionObject3,     ///< void(object, object, object)
    ActionEventParam,  ///< void(EventParam)
    ActionEventParam2, ///< void(EventParam, EventParam)
    ActionEventParam3, ///< void(EventParam, EventParam, EventParam)
};

/// The shape's name as it appears in log text, e.g. "Action<EventParam>".
std::string_view ToString(CallbackShape shape) noexcept;

template <class Signature> struct CallbackShapeOf
{
    static constexpr CallbackShape value = CallbackShape::None;
};
template <> struct CallbackShapeOf<void()>
{
    static constexpr CallbackShape value = CallbackShape::Action;
};
template <> struct CallbackShapeOf<void(const ObjectRef&, const ObjectRef&, const ObjectRef&)>
{
    static constexpr CallbackShape value = CallbackShape::ActionObject3;
};
template <> struct CallbackShapeOf<void(const EventParam&)>
{
    static constexpr CallbackShape value = CallbackShape::ActionEventParam;
};
template <> struct CallbackShapeOf<void(const EventParam&, const EventParam&)>
{
    static constexpr CallbackShape value = CallbackShape::ActionEventParam2;
};
template <> struct CallbackShapeOf<void(const EventParam&, const EventParam&, const EventParam&)>
{
    static constexpr CallbackShape value = CallbackShape::ActionEventParam3;
};

/// Identity of a callable that is neither a free function nor a bound member function:
/// typically its owner and a number the owner chooses.
struct DelegateKey
{
    const void* target = nullptr;
    std::uintptr_t id = 0;
};

/// A callback of any shape. Listener lists store these.
class AnyDelegate
{
public:
    AnyDelegate() noexcept = default;

    CallbackShape Shape() const noexcept { return m_Shape; }
    explicit operator bool() const noexcept { return m_Invoke != nullptr; }
    /// The target of the identity (the bound object or the key's target); null for free functions.
    const void* Target() const noexcept { return m_Target; }

    /// Same shape, same target, same function.
    friend bool operator==(const AnyDelegate& a, const AnyDelegate& b) noexcept
    {
        return a.m_Shape == b.m_Shape && a.m_Kind == b.m_Kind && a.m_Target == b.m_Target &&
               a.m_Function[0] == b.m_Function[0] && a.m_Function[1] == b.m_Function[1];
    }

    /// True for the shapes an object dispatch calls: `void()` and three objects.
    bool TakesObjects() const noexcept
    {
        return static_cast<unsigned>(m_Shape) - static_cast<unsigned>(CallbackShape::Action) <= 1U;
    }
    /// True for the shapes a value dispatch calls: one, two or three `EventParam`s.
    bool TakesValues() const noexcept
    {
        return static_cast<unsigned>(m_Shape) - static_cast<unsigned>(CallbackShape::ActionEventParam) <= 2U;
    }

    /// Calls a callback for which `TakesObjects()` holds with as many of the values as its shape takes.
    void CallObjects(const ObjectRef& a, const ObjectRef& b, const ObjectRef& c) const
    {
        reinterpret_cast<ObjectThunk>(m_Invoke)(*this, a, b, c);
    }
    /// Calls a callback for which `TakesValues()` holds with as many of the values as its shape takes.
    void CallValues(const EventParam& a, const EventParam& b, const EventParam& c) const
    {
        reinterpret_cast<ValueThunk>(m_Invoke)(*this, a, b, c);
    }

protected:
    enum class Kind : std::uint8_t
    {
        None,
        Function,
        Member,
        Keyed,
    };
    using ErasedThunk = void (*)();

    // Every thunk of a family takes three values and passes on the ones its shape takes, so a
    // dispatch is one indirect call whatever the shape.
    using ObjectThunk = void (*)(const AnyDelegate&, const ObjectRef&, const ObjectRef&, const ObjectRef&);
    using ValueThunk = void (*)(const AnyDelegate&, const EventParam&, const EventParam&, const EventParam&);

    static inline const ObjectRef s_NoObject{};

    template <class T> void StoreFunction(const T& function) noexcept
    {
        static_assert(sizeof(T) <= sizeof(m_Function), "function identity does not fit");
        static_assert(std::is_trivially_copyable_v<T>);
        std::memcpy(m_Function, &function, sizeof(T));
    }
    // Thunks read the stored parts through these (a stored delegate is an AnyDelegate).
    template <class T> static T FunctionOf(const AnyDelegate& self) noexcept
    {
        T function;
        std::memcpy(&function, self.m_Function, sizeof(T));
        return function;
    }
    static void* ObjectOf(const AnyDelegate& self) noexcept { return self.m_Object; }

    ErasedThunk m_Invoke = nullptr;
    void* m_Object = nullptr;       // what the thunk calls on: the bound object or the stored callable
    const void* m_Target = nullptr; // identity target
    std::uintptr_t m_Function[2] = {0, 0};
    std::shared_ptr<void> m_Callable; // owns a callable given with a key
    CallbackShape m_Shape = CallbackShape::None;
    Kind m_Kind = Kind::None;
};

template <class Signature> class Delegate;

/// A callback of one shape (`Signature` is one of the shapes of `CallbackShape`).
template <class... Args> class Delegate<void(Args...)> : public AnyDelegate
{
    using Signature = void(Args...);
    static constexpr CallbackShape k_Shape = CallbackShapeOf<Signature>::value;
    static_assert(k_Shape != CallbackShape::None, "not a listener shape");
    static constexpr bool k_TakesObjects =
        k_Shape == CallbackShape::Action || k_Shape == CallbackShape::ActionObject3;
    using Param = std::conditional_t<k_TakesObjects, ObjectRef, EventParam>;
    using Thunk = std::conditional_t<k_TakesObjects, ObjectThunk, ValueThunk>;

    // Calls `f` with the first `sizeof...(Args)` of the three values.
    template <class F> static void Apply(F&& f, const Param& a, const Param& b, const Param& c)
    {
        if constexpr (sizeof...(Args) == 0)
        {
            std::forward<F>(f)();
        }
        else if constexpr (sizeof...(Args) == 1)
        {
            std::forward<F>(f)(a);
        }
        else if constexpr (sizeof...(Args) == 2)
        {
            std::forward<F>(f)(a, b);
        }
        else
        {
            std::forward<F>(f)(a, b, c);
        }
    }

public:
    Delegate() noexcept = default;
    Delegate(std::nullptr_t) noexcept {}

    /// A free function callable with the shape's arguments; a null pointer makes an absent delegate.
    // clang-format off
    template <class R, class... Params>
        requires std::is_invocable_v<R (*)(Params...), Args...>
    Delegate(R (*function)(Params...)) noexcept
    // clang-format on
    {
        if (function == nullptr)
        {
            return;
        }
        using Function = R (*)(Params...);
        Init(Kind::Function, nullptr, nullptr);
        StoreFunction(function);
        SetThunk(+[](const AnyDelegate& self, const Param& a, const Param& b, const Param& c)
                 { Apply(FunctionOf<Function>(self), a, b, c); });
    }

    /// `method` called on `object`; a null object or method makes an absent delegate.
    // clang-format off
    template <class C, class Method>
        requires std::is_member_function_pointer_v<Method C::*> && std::is_invocable_v<Method C::*, C*, Args...>
    Delegate(C* object, Method C::*method) noexcept
    // clang-format on
    {
        if (object == nullptr || method == nullptr)
        {
            return;
        }
        using Pointer = Method C::*;
        Init(Kind::Member, const_cast<std::remove_const_t<C>*>(object), object);
        StoreFunction(method);
        SetThunk(+[](const AnyDelegate& self, const Param& a, const Param& b, const Param& c)
                 {
                     C* target = static_cast<C*>(ObjectOf(self));
                     const Pointer method = FunctionOf<Pointer>(self);
                     Apply([target, method](const auto&... args) { (target->*method)(args...); }, a, b, c);
                 });
    }

    /// `Method` called on `object`, the call bound at compile time. Equal to
    /// `Delegate(object, Method)`.
    // clang-format off
    template <auto Method, class C>
        requires std::is_member_function_pointer_v<decltype(Method)> &&
                 std::is_invocable_v<decltype(Method), C*, Args...>
    static Delegate Bind(C* object) noexcept
    // clang-format on
    {
        Delegate delegate;
        if (object == nullptr)
        {
            return delegate;
        }
        delegate.Init(Kind::Member, const_cast<std::remove_const_t<C>*>(object), object);
        delegate.StoreFunction(Method);
        delegate.SetThunk(+[](const AnyDelegate& self, const Param& a, const Param& b, const Param& c)
                          {
                              C* target = static_cast<C*>(ObjectOf(self));
                              Apply([target](const auto&... args) { (target->*Method)(args...); }, a, b, c);
                          });
        return delegate;
    }

    /// Any callable, identified by `key`.
    // clang-format off
    template <class F>
        requires std::is_invocable_v<std::decay_t<F>&, Args...>
    Delegate(DelegateKey key, F&& callable)
    // clang-format on
    {
        using Stored = std::decay_t<F>;
        auto stored = std::make_shared<Stored>(std::forward<F>(callable));
        Init(Kind::Keyed, stored.get(), key.target);
        m_Function[0] = key.id;
        m_Callable = std::move(stored);
        SetThunk(+[](const AnyDelegate& self, const Param& a, const Param& b, const Param& c)
                 { Apply(*static_cast<Stored*>(ObjectOf(self)), a, b, c); });
    }

    void operator()(Args... args) const
    {
        if constexpr (sizeof...(Args) == 0)
        {
            CallObjects(s_NoObject, s_NoObject, s_NoObject);
        }
        else
        {
            // Slots the shape does not take get any value: the thunk ignores them.
            constexpr std::size_t n = sizeof...(Args);
            const Param* values[] = {&args...};
            Call(*values[0], *values[n > 1 ? 1 : 0], *values[n > 2 ? 2 : n - 1]);
        }
    }

private:
    void Init(Kind kind, void* object, const void* target) noexcept
    {
        m_Kind = kind;
        m_Shape = k_Shape;
        m_Object = object;
        m_Target = target;
    }
    void Call(const Param& a, const Param& b, const Param& c) const
    {
        if constexpr (k_TakesObjects)
        {
            CallObjects(a, b, c);
        }
        else
        {
            CallValues(a, b, c);
        }
    }
    void SetThunk(Thunk thunk) noexcept { m_Invoke = reinterpret_cast<ErasedThunk>(thunk); }
};

} // namespace Keldra::Core::AOT
