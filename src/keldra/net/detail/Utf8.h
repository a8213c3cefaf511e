#pragma once
/// @file Utf8.h
/// @brief UTF-8 validation with replacement of invalid sequences.

#include <cstdint>
#include <span>
#include <string>

namespace Keldra::Net::Detail
{

/// The bytes as text; every invalid or truncated sequence becomes U+FFFD.
std::string DecodeUtf8(std::span<const std::uint8_t> bytes);

} // namespace Keldra::Net::Detail
