/*
 * Helpers for arithmetic, host-name tests, time of day and bounds-checked writes into byte
 * buffers; they share no state. IsDomainName judges text by its shape alone, through IsNumber,
 * while IsIPOrDomainName asks the system resolver and can block. The WriteTo overloads run
 * CheckRange before touching the buffer, the signed one by way of the unsigned one.
 */
#include "keldra/net/NetUtility.h"

#include "keldra/core/Bytes.h"
#include "keldra/platform/clock/Clock.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cmath>
#include <limits>
#include <netdb.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>

namespace Keldra::Net
{

float NetUtility::Repeat(float t, float length) noexcept
{
    // Floor rounds down, so negative input wraps upward: Repeat(-1, 4) is -1 + 4 = 3. The clamp
    // absorbs float rounding at the ends.
    return Clamp(t - std::floor(t / length) * length, 0.0f, length);
}

std::int32_t NetUtility::CeilToInt(float f) noexcept
{
    // NaN fails both range tests below and would reach the cast, which is undefined for it.
    if (std::isnan(f))
    {
        return 0;
    }
    const float c = std::ceil(f);
    // 2^31 is exact as a float, while the int32 maximum is not.
    if (c >= 2147483648.0f)
    {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (c <= -2147483648.0f)
    {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(c);
}

bool NetUtility::IsNumber(std::string_view s) noexcept
{
    if (s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos)
    {
        return false;
    }
    for (char c : s)
    {
        if (c < '0' || c > '9')
        {
            return false;
        }
    }
    return true;
}

bool NetUtility::IsDomainName(std::string_view name)
{
    // Parts are dots plus one, so an empty name has one part and counts as a domain name.
    std::size_t parts = 1;
    for (char c : name)
    {
        parts += c == '.' ? 1 : 0;
    }
    if (parts != 4 && parts != 6)
    {
        return true;
    }
    std::size_t start = 0;
    while (true)
    {
        const std::size_t dot = name.find('.', start);
        const std::string_view part =
            name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!IsNumber(part))
        {
            return true;
        }
        if (dot == std::string_view::npos)
        {
            return false;
        }
        start = dot + 1;
    }
}

bool NetUtility::IsIPOrDomainName(std::string_view name)
{
    // getaddrinfo needs a terminated string, which a string_view does not promise.
    const std::string host(name);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0)
    {
        return false;
    }
    const bool found = result != nullptr;
    ::freeaddrinfo(result);
    return found;
}

std::int64_t NetUtility::Trick()
{
    const Platform::CalendarTime local = Platform::CurrentClock().LocalTime();
    // 01:02:03.004 gives 3723 seconds, hence 3723004.
    return ((std::int64_t{local.hour} * 60 + local.minute) * 60 + local.second) * 1000 + local.millisecond;
}

namespace
{
void CheckRange(std::span<std::uint8_t> bytes, std::int32_t offset, std::size_t width)
{
    // The sign is tested first because a negative offset would turn into a huge size_t.
    if (offset < 0 || static_cast<std::size_t>(offset) + width > bytes.size())
    {
        throw std::out_of_range("[ByteArrayExtension](WriteTo)offset out of range");
    }
}
} // namespace

void ByteArrayExtension::WriteTo(std::span<std::uint8_t> bytes, std::int32_t offset, std::uint8_t value)
{
    CheckRange(bytes, offset, 1);
    bytes[static_cast<std::size_t>(offset)] = value;
}

void ByteArrayExtension::WriteTo(std::span<std::uint8_t> bytes, std::int32_t offset, std::uint32_t value)
{
    CheckRange(bytes, offset, 4);
    Core::StoreLE(bytes.data() + offset, value);
}

void ByteArrayExtension::WriteTo(std::span<std::uint8_t> bytes, std::int32_t offset, std::int32_t value)
{
    WriteTo(bytes, offset, static_cast<std::uint32_t>(value));
}

} // namespace Keldra::Net
