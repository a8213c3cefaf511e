/*
 * Folds a name into 32 bits one byte at a time, in unsigned arithmetic because its overflow wraps
 * by definition.
 */
#include "keldra/anim/AnimationNameHash.h"

namespace Keldra::ObjectSystem
{

std::int32_t AnimationNameHash(std::string_view name) noexcept
{
    std::uint32_t hash = 2166136261u;
    for (const char c : name)
    {
        // Without the cast to an unsigned byte, a signed `char` of 0x80 or above would sign-extend
        // and disturb the upper 24 bits.
        hash ^= static_cast<std::uint8_t>(c);
        hash *= 16777619u;
    }
    return static_cast<std::int32_t>(hash);
}

} // namespace Keldra::ObjectSystem
