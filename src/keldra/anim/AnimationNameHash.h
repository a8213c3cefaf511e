#pragma once
/// @file AnimationNameHash.h
/// @brief The one name hash of the crowd-animation code (clip names, prototype and renderer names).

#include <cstdint>
#include <string_view>

namespace Keldra::ObjectSystem
{

/// FNV-1a over the UTF-8 bytes of `name`, as a signed 32-bit value. Deterministic across runs and
/// platforms; never stored in files, so it may change with the code.
std::int32_t AnimationNameHash(std::string_view name) noexcept;

} // namespace Keldra::ObjectSystem
