#pragma once
/// @file Base64.h
/// @brief Standard Base64 (RFC 4648 alphabet, padded, no line breaks). Any thread.

#include "keldra/boot/CryptoErrors.h"

#include <span>
#include <string>
#include <string_view>

namespace Keldra::Core::Base64
{

std::string Encode(std::span<const std::uint8_t> data);

/// Strict decoding: the length must be a multiple of four, padding only at the end, no
/// whitespace. Throws `FormatError` otherwise.
Bytes Decode(std::string_view text);

} // namespace Keldra::Core::Base64
