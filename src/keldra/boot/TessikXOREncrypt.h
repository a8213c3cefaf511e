#pragma once
/// @file TessikXOREncrypt.h
/// @brief Repeating-key XOR scramble of hot-update assembly files, and its boot wrapper.
///
/// The key in effect is the override set by `SetKey` when present, otherwise the configured key
/// (`SetConfiguredKey`, filled from the boot configuration at start-up). No key is compiled in.
/// Threads: any thread; key changes are atomic with respect to concurrent transformations.

#include "keldra/boot/CryptoErrors.h"

#include <memory>
#include <optional>
#include <span>

namespace Keldra::Core
{

class TessikXOREncrypt
{
public:
    /// Size of the configured key, shared with the build tools.
    static constexpr std::size_t k_KeySize = 256;

    /// Scrambles/unscrambles `data` in place and returns the same span; nothing for empty data
    /// (logged). With no key in effect the error is logged and `data` is returned unchanged.
    static std::optional<std::span<std::uint8_t>> Encrypt(std::span<std::uint8_t> data);
    static std::optional<std::span<std::uint8_t>> Decrypt(std::span<std::uint8_t> data)
    {
        return Encrypt(data);
    }

    /// The transformation with an explicit key (same checks and messages).
    static std::optional<std::span<std::uint8_t>> EncryptInternal(std::span<std::uint8_t> data,
                                                                  std::span<const std::uint8_t> key);

    /// Sets the configured key (the role of the built-in key); empty clears it.
    static void SetConfiguredKey(Bytes key);
    /// Sets the override key; empty restores the configured one.
    static void SetKey(Bytes key);
    /// The key in effect (may be null).
    static std::shared_ptr<const Bytes> KeyInEffect();
};

class AssemblyEncrypt
{
public:
    static std::optional<std::span<std::uint8_t>> GetDecryptAssemblyBytes(std::span<std::uint8_t> data)
    {
        return TessikXOREncrypt::Decrypt(data);
    }
    static std::optional<std::span<std::uint8_t>> GetEncryptAssemblyBytes(std::span<std::uint8_t> data)
    {
        return TessikXOREncrypt::Encrypt(data);
    }
};

} // namespace Keldra::Core
