/*
 * Encrypts and decrypts bytes or text with AES-CBC through OpenSSL, using either keys passed in or
 * the pair in effect. Two shared slots hold the configured pair and the overrides; InEffect merges
 * them, half by half, into a private copy for one call. The overloads without keys fetch that copy
 * and pass it to the explicit ones, which check their input and hand over to RunCipher. Text is
 * Base64 on the encrypted side, so it is encoded after encryption and decoded before decryption.
 */
#include "keldra/boot/TessikAESEncrypt.h"

#include "keldra/boot/Base64.h"
#include "keldra/boot/detail/BootLog.h"
#include "keldra/boot/detail/KeySlot.h"

#include <memory>
#include <string>
#include <openssl/evp.h>

namespace Keldra::Core
{
namespace
{

struct KeyPair
{
    Bytes key;
    Bytes iv;
};

// An absent half falls back to the configured one. A half that is present but empty still counts
// as an override: it hides the configured value and is then reported as missing.
struct Overrides
{
    std::optional<Bytes> key;
    std::optional<Bytes> iv;
};

Detail::KeySlot<KeyPair>& Configured()
{
    // Built on first use, with initialisation that C++ makes thread-safe, so a setter may run
    // during another file's static initialisation.
    static Detail::KeySlot<KeyPair> slot;
    return slot;
}

Detail::KeySlot<Overrides>& Override()
{
    static Detail::KeySlot<Overrides> slot;
    return slot;
}

KeyPair InEffect()
{
    // Each slot is loaded once and both halves are read from that snapshot, so a SetKey or
    // SetConfiguredKey running meanwhile cannot mix its new values into a pair half read.
    const auto configured = Configured().Load();
    const auto overrides = Override().Load();
    KeyPair pair;
    if (overrides && overrides->key)
    {
        pair.key = *overrides->key;
    }
    else if (configured)
    {
        pair.key = configured->key;
    }
    if (overrides && overrides->iv)
    {
        pair.iv = *overrides->iv;
    }
    else if (configured)
    {
        pair.iv = configured->iv;
    }
    return pair;
}

struct CtxDeleter
{
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};

// The key length alone selects AES-128, AES-192 or AES-256. RunCipher calls this first, so a bad
// key length is reported ahead of a bad vector.
const EVP_CIPHER* CipherFor(std::size_t keyLength)
{
    switch (keyLength)
    {
    case 16:
        return EVP_aes_128_cbc();
    case 24:
        return EVP_aes_192_cbc();
    case 32:
        return EVP_aes_256_cbc();
    default:
        throw CryptoError("AES key must be 16, 24 or 32 bytes");
    }
}

Bytes RunCipher(bool encrypt, std::span<const std::uint8_t> data, std::span<const std::uint8_t> key,
                std::span<const std::uint8_t> iv)
{
    const EVP_CIPHER* cipher = CipherFor(key.size());
    // OpenSSL receives just a pointer to the vector and reads 16 bytes from it, so a shorter one
    // would be read past its end.
    if (iv.size() != TessikAESEncrypt::k_IVSize)
    {
        throw CryptoError("AES-CBC initialisation vector must be 16 bytes");
    }
    // Checked up front so that a truncated ciphertext gets its own message instead of the padding
    // error from the final step.
    if (!encrypt && data.size() % 16 != 0)
    {
        throw CryptoError("AES-CBC ciphertext length is not a multiple of 16");
    }
    std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
    {
        throw CryptoError("AES cipher initialisation failed");
    }
    // Padding adds 1 to 16 bytes, so one spare block is enough. Encrypting 20 bytes allocates 36:
    // the update writes 16, the final step 16 more, and the resize leaves 32. An input of exactly
    // 16 bytes also grows to 32, since a full block of padding is added.
    Bytes out(data.size() + 16);
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) != 1)
    {
        throw CryptoError("AES cipher update failed");
    }
    int tail = 0;
    // Continues right behind the bytes already written. When decrypting, the update holds back the
    // last block so that this step can check and strip its padding; a wrong key usually shows up
    // here.
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &tail) != 1)
    {
        throw CryptoError(encrypt ? "AES encryption failed" : "AES-CBC padding is invalid");
    }
    out.resize(static_cast<std::size_t>(written + tail));
    return out;
}

std::span<const std::uint8_t> AsBytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// False (and one error logged under `routine`) when the key or the IV is empty.
bool KeyAndIVPresent(std::string_view routine, std::span<const std::uint8_t> key,
                     std::span<const std::uint8_t> iv)
{
    // The key is tested first, so when both are empty a single error naming "key" is logged.
    const char* missing = key.empty() ? "key" : iv.empty() ? "iv" : nullptr;
    if (missing == nullptr)
    {
        return true;
    }
    Detail::BootLogError("[TessikAESEncrypt](" + std::string(routine) + ")Invalid " + missing);
    return false;
}

} // namespace

void TessikAESEncrypt::SetConfiguredKey(Bytes key, Bytes iv)
{
    // Builds the complete pair before storing it, so readers get the old pair or the new one,
    // never half of each.
    Configured().Store(std::make_shared<const KeyPair>(KeyPair{std::move(key), std::move(iv)}));
}

void TessikAESEncrypt::SetKey(std::optional<Bytes> key, std::optional<Bytes> iv)
{
    // Replaces both halves at once: passing a key without a vector also drops an earlier vector
    // override, and two absent values bring back the configured pair.
    Override().Store(std::make_shared<const Overrides>(Overrides{std::move(key), std::move(iv)}));
}

Bytes TessikAESEncrypt::KeyInEffect()
{
    return InEffect().key;
}
Bytes TessikAESEncrypt::IVInEffect()
{
    return InEffect().iv;
}

std::optional<Bytes> TessikAESEncrypt::Encrypt(std::span<const std::uint8_t> data,
                                               std::span<const std::uint8_t> key,
                                               std::span<const std::uint8_t> iv)
{
    if (data.empty())
    {
        Detail::BootLogError("[TessikAESEncrypt](EncryptInternal)Invalid data");
        return std::nullopt;
    }
    if (!KeyAndIVPresent("EncryptInternal", key, iv))
    {
        return std::nullopt;
    }
    return RunCipher(true, data, key, iv);
}

std::optional<Bytes> TessikAESEncrypt::Decrypt(std::span<const std::uint8_t> data,
                                               std::span<const std::uint8_t> key,
                                               std::span<const std::uint8_t> iv)
{
    if (data.empty())
    {
        Detail::BootLogError("[TessikAESEncrypt](DecryptInternal)Invalid data");
        return std::nullopt;
    }
    if (!KeyAndIVPresent("DecryptInternal", key, iv))
    {
        // Returns a copy of the input as a filled optional, whereas Encrypt returns nullopt for
        // the same missing key or vector.
        return Bytes(data.begin(), data.end());
    }
    return RunCipher(false, data, key, iv);
}

std::optional<std::string> TessikAESEncrypt::Encrypt(std::string_view content,
                                                     std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> iv)
{
    if (content.empty())
    {
        Detail::BootLogError("[TessikAESEncrypt](EncryptInternal)Invalid content");
        return std::nullopt;
    }
    if (!KeyAndIVPresent("EncryptInternal", key, iv))
    {
        return std::nullopt;
    }
    return Base64::Encode(RunCipher(true, AsBytes(content), key, iv));
}

std::optional<std::string> TessikAESEncrypt::Decrypt(std::string_view content,
                                                     std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> iv)
{
    if (content.empty())
    {
        Detail::BootLogError("[TessikAESEncrypt](DecryptInternal)Invalid content");
        return std::nullopt;
    }
    if (!KeyAndIVPresent("DecryptInternal", key, iv))
    {
        // The text goes back as it came, without Base64 decoding or removal of a byte order mark.
        return std::string(content);
    }
    const Bytes cipherText = Base64::Decode(content);
    const Bytes plain = RunCipher(false, cipherText, key, iv);
    std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
    // Drops one leading UTF-8 byte order mark, so EF BB BF 68 69 comes back as "hi". The view
    // points into plain, which is why the result is copied into a string before returning.
    if (text.starts_with("\xEF\xBB\xBF"))
    {
        text.remove_prefix(3);
    }
    return std::string(text);
}

std::optional<Bytes> TessikAESEncrypt::Encrypt(std::span<const std::uint8_t> data)
{
    // Both halves come from one InEffect call; calling KeyInEffect and IVInEffect separately could
    // straddle a key change.
    const KeyPair pair = InEffect();
    return Encrypt(data, pair.key, pair.iv);
}

std::optional<Bytes> TessikAESEncrypt::Decrypt(std::span<const std::uint8_t> data)
{
    const KeyPair pair = InEffect();
    return Decrypt(data, pair.key, pair.iv);
}

std::optional<std::string> TessikAESEncrypt::Encrypt(std::string_view content)
{
    const KeyPair pair = InEffect();
    return Encrypt(content, pair.key, pair.iv);
}

std::optional<std::string> TessikAESEncrypt::Decrypt(std::string_view content)
{
    const KeyPair pair = InEffect();
    return Decrypt(content, pair.key, pair.iv);
}

} // namespace Keldra::Core
