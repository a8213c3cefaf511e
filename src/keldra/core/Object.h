#pragma once
/// @file Object.h
/// @brief Reference-counted object values: `Object`, `StringObject`, `BoxedObject<T>` and `ObjectRef`.
///
/// An `ObjectRef` is the framework's "any object" value: a shared reference to a
/// heap object derived from `Object`. Copying a reference adds a count (no
/// allocation); the object is deleted when its last reference goes. Strings travel
/// as `StringObject`, other values as `BoxedObject<T>`.
///
/// Threads: the count is atomic, so references may be copied and dropped on any
/// thread; the object itself is as thread-safe as its type.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace Keldra::Core
{

class ObjectRef;

/// Base of every object an `ObjectRef` can hold. Create objects with `MakeObject`.
class Object
{
public:
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual ~Object() = default;

protected:
    Object() noexcept = default;

private:
    friend class ObjectRef;
    mutable std::atomic<std::uint32_t> m_RefCount{0};
};

/// A string held as an object.
class StringObject final : public Object
{
public:
    explicit StringObject(std::string value) : m_Value(std::move(value)) {}
    const std::string& Value() const noexcept { return m_Value; }

private:
    std::string m_Value;
};

/// Any copyable value held as an object.
template <class T> class BoxedObject final : public Object
{
public:
    explicit BoxedObject(T value) : m_Value(std::move(value)) {}
    const T& Value() const noexcept { return m_Value; }
    T& Value() noexcept { return m_Value; }

private:
    T m_Value;
};

/// A shared reference to an `Object`, or null.
class ObjectRef
{
public:
    constexpr ObjectRef() noexcept = default;
    constexpr ObjectRef(std::nullptr_t) noexcept {}
    /// Takes part in the ownership of `object`, which must have been created with `new` (or
    /// `MakeObject`) and be owned only by references.
    explicit ObjectRef(Object* object) noexcept : m_Object(object) { AddRef(); }
    ObjectRef(const ObjectRef& other) noexcept : m_Object(other.m_Object) { AddRef(); }
    ObjectRef(ObjectRef&& other) noexcept : m_Object(std::exchange(other.m_Object, nullptr)) {}
    ObjectRef& operator=(const ObjectRef& other) noexcept
    {
        ObjectRef copy(other);
        swap(copy);
        return *this;
    }
    ObjectRef& operator=(ObjectRef&& other) noexcept
    {
        ObjectRef moved(std::move(other));
        swap(moved);
        return *this;
    }
    ~ObjectRef() { Release(); }

    void swap(ObjectRef& other) noexcept { std::swap(m_Object, other.m_Object); }
    void Reset() noexcept
    {
        ObjectRef empty;
        swap(empty);
    }

    Object* Get() const noexcept { return m_Object; }
    explicit operator bool() const noexcept { return m_Object != nullptr; }

    /// The object as `T`, or null when it is absent or of another type.
    template <class T> T* As() const noexcept { return dynamic_cast<T*>(m_Object); }

    /// The held string, or null when the object is absent or not a string.
    const std::string* AsString() const noexcept
    {
        const auto* text = As<StringObject>();
        return text != nullptr ? &text->Value() : nullptr;
    }

    /// Identity: two references are equal when they refer to the same object.
    friend bool operator==(const ObjectRef& a, const ObjectRef& b) noexcept
    {
        return a.m_Object == b.m_Object;
    }

private:
    void AddRef() const noexcept
    {
        if (m_Object != nullptr)
        {
            m_Object->m_RefCount.fetch_add(1, std::memory_order_relaxed);
        }
    }
    void Release() noexcept
    {
        Object* object = std::exchange(m_Object, nullptr);
        if (object != nullptr && object->m_RefCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        {
            delete object;
        }
    }

    Object* m_Object = nullptr;
};

/// Creates a `T` (derived from `Object`) and returns the first reference to it.
template <class T, class... Args> ObjectRef MakeObject(Args&&... args)
{
    static_assert(std::is_base_of_v<Object, T>, "MakeObject creates Object types");
    return ObjectRef(new T(std::forward<Args>(args)...));
}

/// A string object holding `text`.
inline ObjectRef MakeString(std::string_view text)
{
    return MakeObject<StringObject>(std::string(text));
}

/// `value` boxed as an object.
template <class T> ObjectRef Box(T value)
{
    return MakeObject<BoxedObject<T>>(std::move(value));
}

} // namespace Keldra::Core
