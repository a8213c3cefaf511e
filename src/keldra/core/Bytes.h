/*
 * Moves integers between memory and a chosen byte order: the value is copied in the machine's own
 * order and its bytes are swapped only when the two orders differ. The order is tested at compile
 * time, so no branch remains at run time. Callers must provide sizeof(T) readable or writable
 * bytes, as nothing here checks a length.
 */
#pragma once
/// @file Bytes.h
/// @brief Big- and little-endian loads and stores on raw bytes (no alignment needed). Header only:
/// plain libraries (the KCP engine) use it without linking keldra_core.

#include <bit>
#include <cstdint>
#include <cstring>

namespace Keldra::Core
{

template <class T> inline T LoadNative(const std::uint8_t* p) noexcept
{
    T v;
    // Copying through memcpy avoids the alignment and aliasing rules that a cast pointer would
    // break.
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template <class T> inline void StoreNative(std::uint8_t* p, T v) noexcept
{
    std::memcpy(p, &v, sizeof(T));
}

inline std::uint16_t ByteSwap(std::uint16_t v) noexcept
{
    return __builtin_bswap16(v);
}
inline std::uint32_t ByteSwap(std::uint32_t v) noexcept
{
    return __builtin_bswap32(v);
}
inline std::uint64_t ByteSwap(std::uint64_t v) noexcept
{
    return __builtin_bswap64(v);
}

template <class U> inline U LoadBE(const std::uint8_t* p) noexcept
{
    // Example: the bytes 12 34 (hex) load as 0x3412 on a little-endian machine, and the swap gives
    // 0x1234.
    U v = LoadNative<U>(p);
    if constexpr (std::endian::native == std::endian::little)
    {
        v = ByteSwap(v);
    }
    return v;
}

template <class U> inline void StoreBE(std::uint8_t* p, U v) noexcept
{
    if constexpr (std::endian::native == std::endian::little)
    {
        v = ByteSwap(v);
    }
    StoreNative(p, v);
}

template <class U> inline U LoadLE(const std::uint8_t* p) noexcept
{
    U v = LoadNative<U>(p);
    if constexpr (std::endian::native == std::endian::big)
    {
        v = ByteSwap(v);
    }
    return v;
}

template <class U> inline void StoreLE(std::uint8_t* p, U v) noexcept
{
    if constexpr (std::endian::native == std::endian::big)
    {
        v = ByteSwap(v);
    }
    StoreNative(p, v);
}

} // namespace Keldra::Core
