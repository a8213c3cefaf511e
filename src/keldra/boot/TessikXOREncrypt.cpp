/*
 * XORs a buffer in place with a repeating key; as XOR undoes itself, the same pass scrambles and
 * unscrambles. Encrypt takes the key from KeyInEffect, which prefers the override slot to the
 * configured one, and passes it to EncryptInternal.
 */
#include "keldra/boot/TessikXOREncrypt.h"

#include "keldra/boot/detail/BootLog.h"
#include "keldra/boot/detail/KeySlot.h"

namespace Keldra::Core
{
namespace
{

Detail::KeySlot<Bytes>& ConfiguredKey()
{
    static Detail::KeySlot<Bytes> slot;
    return slot;
}

Detail::KeySlot<Bytes>& OverrideKey()
{
    static Detail::KeySlot<Bytes> slot;
    return slot;
}

// Stores an empty key as null, so that KeyInEffect can treat "cleared" and "never set" alike and
// fall through to the configured key.
std::shared_ptr<const Bytes> ToSlotValue(Bytes key)
{
    if (key.empty())
    {
        return nullptr;
    }
    return std::make_shared<const Bytes>(std::move(key));
}

} // namespace

std::optional<std::span<std::uint8_t>> TessikXOREncrypt::EncryptInternal(std::span<std::uint8_t> data,
                                                                         std::span<const std::uint8_t> key)
{
    if (data.empty())
    {
        Detail::BootLogError("[TessikXOREncrypt](EncryptInternal)Invalid data");
        return std::nullopt;
    }
    if (key.empty())
    {
        Detail::BootLogError("[TessikXOREncrypt](EncryptInternal)Invalid key");
        return data;
    }
    // Whole key-length blocks first: the inner loop has no modulo and vectorises.
    std::uint8_t* out = data.data();
    const std::uint8_t* k = key.data();
    const std::size_t keyLength = key.size();
    const std::size_t size = data.size();
    std::size_t offset = 0;
    // With 10 data bytes and a 4-byte key this handles offsets 0 and 4 and stops at 8. Data
    // shorter than the key skips the loop altogether.
    for (; offset + keyLength <= size; offset += keyLength)
    {
        std::uint8_t* block = out + offset;
        for (std::size_t j = 0; j < keyLength; ++j)
        {
            block[j] ^= k[j];
        }
    }
    // The remainder is shorter than the key, so j stays inside it; in the example, bytes 8 and 9
    // take k[0] and k[1].
    for (std::size_t j = 0; offset + j < size; ++j)
    {
        out[offset + j] ^= k[j];
    }
    return data;
}

std::optional<std::span<std::uint8_t>> TessikXOREncrypt::Encrypt(std::span<std::uint8_t> data)
{
    // Holding the shared_ptr keeps the key bytes alive for the whole pass, even if another thread
    // replaces the key meanwhile.
    const std::shared_ptr<const Bytes> key = KeyInEffect();
    return EncryptInternal(data, key ? std::span<const std::uint8_t>(*key) : std::span<const std::uint8_t>());
}

void TessikXOREncrypt::SetConfiguredKey(Bytes key)
{
    ConfiguredKey().Store(ToSlotValue(std::move(key)));
}

void TessikXOREncrypt::SetKey(Bytes key)
{
    OverrideKey().Store(ToSlotValue(std::move(key)));
}

std::shared_ptr<const Bytes> TessikXOREncrypt::KeyInEffect()
{
    if (auto key = OverrideKey().Load())
    {
        return key;
    }
    return ConfiguredKey().Load();
}

} // namespace Keldra::Core
