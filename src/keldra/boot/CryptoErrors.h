#pragma once
/// @file CryptoErrors.h
/// @brief Errors of the cipher primitives; they propagate to the caller.

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace Keldra::Core
{

using Bytes = std::vector<std::uint8_t>;

/// The cipher rejected its input: a key or vector length AES does not accept, a ciphertext of a
/// wrong length or with bad padding, or an OpenSSL failure.
class CryptoError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// Text that is not valid padded standard Base64.
class FormatError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

} // namespace Keldra::Core
