#pragma once
/// @file TessikAESEncrypt.h
/// @brief AES-CBC with PKCS#7 padding on bytes and on Base64 text, for hot-update code.
///
/// Key and vector in effect: the override pair set by `SetKey` when present (each half on its
/// own), otherwise the configured pair (`SetConfiguredKey`, from the boot configuration). No key
/// is compiled in.
///
/// Checks run in the order data, key, vector. Empty data yields nothing. An empty key or vector
/// is logged; `Encrypt` then yields nothing (it never hands back the plaintext as if it were
/// ciphertext), `Decrypt` yields its input unchanged. Errors of the cipher itself propagate:
/// `CryptoError` (key not 16/24/32 bytes, vector not 16 bytes, bad length or padding) and
/// `FormatError` (invalid Base64).
///
/// Threads: any thread; key changes are atomic with respect to concurrent calls.

#include "keldra/boot/CryptoErrors.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Keldra::Core
{

class TessikAESEncrypt
{
public:
    static constexpr std::size_t k_KeySize = 32;
    static constexpr std::size_t k_IVSize = 16;

    /// Sets the configured pair (the role of the built-in key and vector).
    static void SetConfiguredKey(Bytes key, Bytes iv);
    /// Sets the override pair; an absent value restores its configured counterpart.
    static void SetKey(std::optional<Bytes> key, std::optional<Bytes> iv);

    static Bytes KeyInEffect();
    static Bytes IVInEffect();

    static std::optional<Bytes> Encrypt(std::span<const std::uint8_t> data);
    static std::optional<Bytes> Decrypt(std::span<const std::uint8_t> data);
    static std::optional<std::string> Encrypt(std::string_view content);
    static std::optional<std::string> Decrypt(std::string_view content);

    static std::optional<Bytes> Encrypt(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key,
                                        std::span<const std::uint8_t> iv);
    static std::optional<Bytes> Decrypt(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key,
                                        std::span<const std::uint8_t> iv);
    static std::optional<std::string> Encrypt(std::string_view content, std::span<const std::uint8_t> key,
                                              std::span<const std::uint8_t> iv);
    static std::optional<std::string> Decrypt(std::string_view content, std::span<const std::uint8_t> key,
                                              std::span<const std::uint8_t> iv);
};

} // namespace Keldra::Core
