#pragma once
/// @file LogValue.h
/// @brief A non-owning view of one value for log text, and the composite formatter.
///
/// `LogValue` renders a value the way the framework writes values into text:
/// integers in decimal, floats with "." as the decimal point (shortest text that
/// reads back to the same value), bool as "True"/"False", a `char` as itself,
/// strings as they are. An absent value (`nullptr`, a null `const char*`, an
/// empty `std::optional`) is "null" when values are joined and the empty string
/// inside a "{n}" item.
///
/// Other types take part by declaring, next to the type, a function found by
/// argument-dependent lookup:
///     void AppendLogText(std::string& out, const MyType& value);
/// Enumerations without such a function render as their underlying number.
///
/// A `LogValue` refers to its argument: it must not outlive the value it was made
/// from (it is meant to live for one call).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace Keldra::Core::AOT
{

class LogValue;

namespace Detail
{
template <class T>
concept HasAppendLogText = requires(std::string& out, const T& value)
{
    AppendLogText(out, value);
};

template <class T>
concept LogStringLike =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

template <class T> struct IsOptional : std::false_type
{
};
template <class T> struct IsOptional<std::optional<T>> : std::true_type
{
};
} // namespace Detail

/// Types a `LogValue` can be made from.
// clang-format off
template <class T>
concept LogFormattable =
    std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::nullptr_t> ||
    std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*> ||
    Detail::LogStringLike<T> || std::is_same_v<T, LogValue> || Detail::HasAppendLogText<T> ||
    Detail::IsOptional<T>::value;
// clang-format on

class LogValue
{
public:
    enum class Kind : std::uint8_t
    {
        Null,
        Bool,
        Signed,
        Unsigned,
        Float,
        Double,
        Char,
        String,
        Custom,
    };
    using AppendFunction = void (*)(std::string& out, const void* object);

    /// The absent value.
    constexpr LogValue() noexcept : m_Signed(0), m_Kind(Kind::Null) {}
    constexpr LogValue(std::nullptr_t) noexcept : LogValue() {}
    constexpr LogValue(bool v) noexcept : m_Bool(v), m_Kind(Kind::Bool) {}
    constexpr LogValue(char v) noexcept : m_Char(v), m_Kind(Kind::Char) {}
    constexpr LogValue(float v) noexcept : m_Float(v), m_Kind(Kind::Float) {}
    constexpr LogValue(double v) noexcept : m_Double(v), m_Kind(Kind::Double) {}
    constexpr LogValue(long double v) noexcept : m_Double(static_cast<double>(v)), m_Kind(Kind::Double) {}

    /// Every other integer type (signed char and unsigned char render as numbers).
    // clang-format off
    template <std::integral T>
        requires(!std::is_same_v<T, bool> && !std::is_same_v<T, char>)
    constexpr LogValue(T v) noexcept
    // clang-format on
    {
        m_Bytes = static_cast<std::uint8_t>(sizeof(T));
        if constexpr (std::is_signed_v<T>)
        {
            m_Signed = v;
            m_Kind = Kind::Signed;
        }
        else
        {
            m_Unsigned = v;
            m_Kind = Kind::Unsigned;
        }
    }

    /// A C string; null renders as the absent value.
    constexpr LogValue(const char* v) noexcept
    {
        if (v == nullptr)
        {
            m_Signed = 0;
            m_Kind = Kind::Null;
        }
        else
        {
            m_String = {v, std::char_traits<char>::length(v)};
            m_Kind = Kind::String;
        }
    }
    constexpr LogValue(std::string_view v) noexcept : m_String{v.data(), v.size()}, m_Kind(Kind::String) {}
    LogValue(const std::string& v) noexcept : m_String{v.data(), v.size()}, m_Kind(Kind::String) {}

    /// An empty optional is the absent value; the contained value must be formattable itself.
    template <class T> LogValue(const std::optional<T>& v) noexcept : LogValue()
    {
        if (v.has_value())
        {
            *this = LogValue(*v);
        }
    }

    /// Enumerations render as their underlying number unless they provide `AppendLogText`.
    // clang-format off
    template <class T>
        requires std::is_enum_v<T> && (!Detail::HasAppendLogText<T>)
    constexpr LogValue(T v) noexcept : LogValue(static_cast<std::underlying_type_t<T>>(v))
    {
    }
    // clang-format on

    /// Any type with an `AppendLogText(std::string&, const T&)` found by argument-dependent lookup.
    // clang-format off
    template <class T>
        requires Detail::HasAppendLogText<T> && (!std::is_arithmetic_v<T>) && (!Detail::LogStringLike<T>)
    LogValue(const T& v) noexcept
        : m_Custom{&v, [](std::string& out, const void* object)
                   { AppendLogText(out, *static_cast<const T*>(object)); }},
          m_Kind(Kind::Custom)
    {
    }
    // clang-format on

    /// Other types convertible to a string view (string-like classes).
    // clang-format off
    template <class T>
        requires Detail::LogStringLike<T> && (!std::is_same_v<T, std::string>) &&
                 (!std::is_same_v<T, std::string_view>) && (!std::is_pointer_v<std::decay_t<T>>) &&
                 (!std::is_array_v<T>) && (!Detail::HasAppendLogText<T>)
    LogValue(const T& v) noexcept : LogValue(static_cast<std::string_view>(v))
    {
    }
    // clang-format on

    constexpr Kind GetKind() const noexcept { return m_Kind; }
    constexpr bool IsNull() const noexcept { return m_Kind == Kind::Null; }

    /// Appends the value's text; the absent value appends `nullText`.
    void AppendTo(std::string& out, std::string_view nullText = {}) const;
    /// Appends the value's text under a format specifier ("D4", "X8", "F2", ...); an unknown or
    /// unsuitable specifier appends the plain text.
    void AppendFormatted(std::string& out, std::string_view spec) const;

private:
    struct StringRef
    {
        const char* data;
        std::size_t size;
    };
    struct CustomRef
    {
        const void* object;
        AppendFunction append;
    };
    union
    {
        bool m_Bool;
        char m_Char;
        float m_Float;
        double m_Double;
        long long m_Signed;
        unsigned long long m_Unsigned;
        StringRef m_String;
        CustomRef m_Custom;
    };
    Kind m_Kind;
    std::uint8_t m_Bytes = 8; // width of the original integer type, for hexadecimal text
};

/// An array of values, or the absent array (default-constructed).
///
/// A non-owning view: the values must outlive the call it is passed to.
class LogValueArray
{
public:
    /// The absent ("null") array.
    constexpr LogValueArray() noexcept = default;
    constexpr LogValueArray(const LogValue* values, std::size_t count) noexcept
        : m_Values(values), m_Count(count), m_Present(true)
    {
    }
    constexpr LogValueArray(std::span<const LogValue> values) noexcept
        : LogValueArray(values.data(), values.size())
    {
    }
    LogValueArray(const std::vector<LogValue>& values) noexcept : LogValueArray(values.data(), values.size())
    {
    }
    constexpr LogValueArray(std::initializer_list<LogValue> values) noexcept
        : LogValueArray(values.begin(), values.size())
    {
    }

    constexpr bool IsNull() const noexcept { return !m_Present; }
    constexpr std::size_t Size() const noexcept { return m_Count; }
    constexpr bool Empty() const noexcept { return m_Count == 0; }
    constexpr const LogValue& operator[](std::size_t i) const noexcept { return m_Values[i]; }
    constexpr const LogValue* begin() const noexcept { return m_Values; }
    constexpr const LogValue* end() const noexcept { return m_Values + m_Count; }

private:
    const LogValue* m_Values = nullptr;
    std::size_t m_Count = 0;
    bool m_Present = false;
};

/// Appends `format` with its composite items replaced to `out`. Never throws a format error.
///
/// Items: "{n}", "{n,width}" (negative width aligns left) and "{n:spec}" / "{n,width:spec}";
/// "{{" and "}}" write single braces. Specs: "D"/"d"[digits] for integers, "X"/"x"[digits]
/// (hexadecimal) for integers, "F"/"f"/"N"/"n"[digits] (fixed point) for numbers; other specs
/// render the plain value. An item whose index is not below the number of values, or that is
/// malformed, is written exactly as it stands. An absent value writes nothing.
void AppendComposite(std::string& out, std::string_view format, LogValueArray values);

/// Appends every value's text separated by `separator`; absent values write "null".
void AppendJoined(std::string& out, LogValueArray values, std::string_view separator);

} // namespace Keldra::Core::AOT
