#pragma once
/// @file ModuleSignature.h
/// @brief Detached Ed25519 signatures of hot-update modules (OpenSSL).
///
/// A signature file holds the 64 raw signature bytes over the unscrambled module. Keys are raw
/// 32-byte Ed25519 keys; the public key appears in the boot configuration as Base64.
/// Threads: any thread.

#include "keldra/boot/CryptoErrors.h"

#include <span>
#include <string>
#include <string_view>

namespace Keldra::Core
{

class ModuleSignature
{
public:
    static constexpr std::size_t k_PublicKeySize = 32;
    static constexpr std::size_t k_PrivateKeySize = 32;
    static constexpr std::size_t k_SignatureSize = 64;
    /// Suffix of the signature file beside a signed file.
    static constexpr std::string_view k_SignatureFileSuffix = ".sig";

    struct KeyPair
    {
        Bytes privateKey;
        Bytes publicKey;
    };

    /// A fresh key pair from the system's random source. Throws `CryptoError`.
    static KeyPair GenerateKeyPair();
    /// The public half of a raw private key. Throws `CryptoError`.
    static Bytes PublicKeyOf(std::span<const std::uint8_t> privateKey);
    /// Signs `data`. Throws `CryptoError` for a malformed key.
    static Bytes Sign(std::span<const std::uint8_t> privateKey, std::span<const std::uint8_t> data);
    /// True when `signature` is a valid signature of `data` under `publicKey`; false for any
    /// malformed key or signature. Never throws.
    static bool Verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> data,
                       std::span<const std::uint8_t> signature) noexcept;

    /// PEM text of a raw key (PKCS#8 private, SubjectPublicKeyInfo public), as the `openssl`
    /// command line reads it. Throws `CryptoError`.
    static std::string PrivateKeyToPem(std::span<const std::uint8_t> privateKey);
    static std::string PublicKeyToPem(std::span<const std::uint8_t> publicKey);
    /// The raw private key of a PEM text. Throws `CryptoError`.
    static Bytes PrivateKeyFromPem(std::string_view pem);
};

} // namespace Keldra::Core
