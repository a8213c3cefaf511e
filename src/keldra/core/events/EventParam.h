#pragma once
/// @file EventParam.h
/// @brief `EventParam`, the typed value an event carries, and `EventParamExtensionsAOT`.
///
/// Each constructor sets exactly one field and leaves every other field zero; each
/// conversion back reads its own field only (an `EventParam` made from an integer
/// converts to float 0 and to a null string). Strings travel in `objectValue` as a
/// `StringObject`.

#include "keldra/core/Object.h"

#include <concepts>
#include <cstdint>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <string>
#include <string_view>
#include <type_traits>

namespace Keldra::Core::AOT
{

using Keldra::Core::ObjectRef;

struct EventParam
{
    std::int32_t intValue = 0;
    float floatValue = 0.0F;
    bool boolValue = false;
    std::int64_t longValue = 0;
    glm::vec2 vector2Value{0.0F, 0.0F};
    glm::vec3 vector3Value{0.0F, 0.0F, 0.0F};
    double doubleValue = 0.0;
    ObjectRef objectValue;

    /// All fields zero.
    EventParam() noexcept = default;

    /// Integers: up to 32 bits signed into `intValue`; wider (or unsigned 32-bit) into `longValue`.
    // clang-format off
    template <std::integral T>
        requires(!std::is_same_v<T, bool>)
    EventParam(T value) noexcept
    // clang-format on
    {
        if constexpr (sizeof(T) < sizeof(std::int32_t) ||
                      (sizeof(T) == sizeof(std::int32_t) && std::is_signed_v<T>))
        {
            intValue = static_cast<std::int32_t>(value);
        }
        else
        {
            longValue = static_cast<std::int64_t>(value);
        }
    }
    EventParam(bool value) noexcept : boolValue(value) {}
    EventParam(float value) noexcept : floatValue(value) {}
    EventParam(double value) noexcept : doubleValue(value) {}
    EventParam(glm::vec2 value) noexcept : vector2Value(value) {}
    EventParam(glm::vec3 value) noexcept : vector3Value(value) {}
    /// A string, into `objectValue`; a null C string leaves `objectValue` null.
    EventParam(const char* value) : objectValue(value != nullptr ? MakeString(value) : ObjectRef()) {}
    EventParam(std::string_view value) : objectValue(MakeString(value)) {}
    EventParam(const std::string& value) : objectValue(MakeString(value)) {}
    /// Any object, into `objectValue`.
    explicit EventParam(ObjectRef value) noexcept : objectValue(std::move(value)) {}
    /// An enumeration value, converted to a 32-bit integer, into `intValue`.
    // clang-format off
    template <class E>
        requires std::is_enum_v<E>
    EventParam(E value) noexcept : intValue(static_cast<std::int32_t>(value)) {}
    // clang-format on

    explicit operator std::int32_t() const noexcept { return intValue; }
    explicit operator std::int64_t() const noexcept { return longValue; }
    explicit operator bool() const noexcept { return boolValue; }
    explicit operator float() const noexcept { return floatValue; }
    explicit operator double() const noexcept { return doubleValue; }
    explicit operator glm::vec2() const noexcept { return vector2Value; }
    explicit operator glm::vec3() const noexcept { return vector3Value; }
    explicit operator ObjectRef() const noexcept { return objectValue; }
    /// The string in `objectValue`, or null when it holds no string.
    explicit operator const std::string*() const noexcept { return objectValue.AsString(); }
    const std::string* AsString() const noexcept { return objectValue.AsString(); }
    template <class E>
    requires std::is_enum_v<E>
    explicit operator E() const noexcept { return static_cast<E>(intValue); }
};

/// Conversions of plain values to `EventParam`, with the results of its constructors.
struct EventParamExtensionsAOT
{
    template <std::integral T> static EventParam ToEventParam(T value) noexcept { return EventParam(value); }
    static EventParam ToEventParam(float value) noexcept { return EventParam(value); }
    static EventParam ToEventParam(double value) noexcept { return EventParam(value); }
    static EventParam ToEventParam(glm::vec2 value) noexcept { return EventParam(value); }
    static EventParam ToEventParam(glm::vec3 value) noexcept { return EventParam(value); }
    static EventParam ToEventParam(const char* value) { return EventParam(value); }
    static EventParam ToEventParam(std::string_view value) { return EventParam(value); }
    static EventParam ToEventParam(const std::string& value) { return EventParam(value); }
    static EventParam ToEventParam(ObjectRef value) noexcept { return EventParam(std::move(value)); }
    template <class E>
    requires std::is_enum_v<E>
    static EventParam ToEventParam(E value) noexcept { return EventParam(value); }
};

} // namespace Keldra::Core::AOT
