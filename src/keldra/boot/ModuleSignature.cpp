/*
 * Converts raw Ed25519 keys to OpenSSL key objects for the length of one call, and with them
 * generates, signs, verifies and reads or writes PEM. PrivateKey and PublicKey lead from raw bytes
 * into OpenSSL; RawPrivate and RawPublic lead back out. No state is kept between calls, and
 * unique_ptr owns the OpenSSL objects, so an exception part way still releases them. Failures
 * throw CryptoError, except in Verify, which answers false.
 */
#include "keldra/boot/ModuleSignature.h"

#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace Keldra::Core
{
namespace
{

// OpenSSL objects must go back through their own free function, never through delete, hence one
// deleter type for each kind.
struct PkeyDeleter
{
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct PkeyCtxDeleter
{
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxDeleter
{
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
struct BioDeleter
{
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

Pkey PrivateKey(std::span<const std::uint8_t> raw)
{
    if (raw.size() != ModuleSignature::k_PrivateKeySize)
    {
        throw CryptoError("Ed25519 private key must be 32 bytes");
    }
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
    if (!key)
    {
        throw CryptoError("Ed25519 private key rejected");
    }
    return key;
}

// Reports a bad key as null where PrivateKey throws: Verify is noexcept, so an exception from here
// would end the process. PublicKeyToPem turns the null into a CryptoError itself.
Pkey PublicKey(std::span<const std::uint8_t> raw)
{
    if (raw.size() != ModuleSignature::k_PublicKeySize)
    {
        return nullptr;
    }
    return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
}

Bytes RawPrivate(EVP_PKEY* key)
{
    Bytes out(ModuleSignature::k_PrivateKeySize);
    // In and out: OpenSSL reads the buffer's capacity from length and writes back the number of
    // bytes stored, so the test below also rejects a short result.
    std::size_t length = out.size();
    if (EVP_PKEY_get_raw_private_key(key, out.data(), &length) != 1 || length != out.size())
    {
        throw CryptoError("cannot read the Ed25519 private key");
    }
    return out;
}

Bytes RawPublic(EVP_PKEY* key)
{
    Bytes out(ModuleSignature::k_PublicKeySize);
    std::size_t length = out.size();
    if (EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1 || length != out.size())
    {
        throw CryptoError("cannot read the Ed25519 public key");
    }
    return out;
}

// Copies the text out, because the memory behind data belongs to the BIO and goes when the
// caller's BIO is freed. The size is passed along since the buffer has no terminating zero to rely
// on.
std::string BioText(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

} // namespace

ModuleSignature::KeyPair ModuleSignature::GenerateKeyPair()
{
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    // Must start as null: keygen then allocates the key itself. Ownership passes to the Pkey below
    // before anything else can throw.
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    {
        throw CryptoError("Ed25519 key generation failed");
    }
    Pkey key(raw);
    return KeyPair{RawPrivate(key.get()), RawPublic(key.get())};
}

Bytes ModuleSignature::PublicKeyOf(std::span<const std::uint8_t> privateKey)
{
    // The temporary key object lives until the end of this statement, long enough for RawPublic to
    // copy the public half out.
    return RawPublic(PrivateKey(privateKey).get());
}

Bytes ModuleSignature::Sign(std::span<const std::uint8_t> privateKey, std::span<const std::uint8_t> data)
{
    Pkey key = PrivateKey(privateKey);
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    Bytes signature(k_SignatureSize);
    std::size_t length = signature.size();
    // Ed25519 hashes internally, so the digest argument has to stay null, and the data goes
    // through the one-shot EVP_DigestSign; OpenSSL offers no piecewise update for this key type.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length, data.data(), data.size()) != 1 ||
        length != k_SignatureSize)
    {
        throw CryptoError("Ed25519 signing failed");
    }
    return signature;
}

bool ModuleSignature::Verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> data,
                             std::span<const std::uint8_t> signature) noexcept
{
    if (signature.size() != k_SignatureSize)
    {
        return false;
    }
    Pkey key = PublicKey(publicKey);
    if (!key)
    {
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    // Compares with 1 because OpenSSL answers 0 for a mismatch and may answer a negative number
    // for other errors; a plain truth test would take the latter for success.
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

std::string ModuleSignature::PrivateKeyToPem(std::span<const std::uint8_t> privateKey)
{
    Pkey key = PrivateKey(privateKey);
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    {
        throw CryptoError("cannot write the private key");
    }
    return BioText(bio.get());
}

std::string ModuleSignature::PublicKeyToPem(std::span<const std::uint8_t> publicKey)
{
    Pkey key = PublicKey(publicKey);
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    // Joins three failures in one exception: a public key of the wrong length or refused by
    // OpenSSL, no BIO, and a failed write.
    if (!key || !bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1)
    {
        throw CryptoError("cannot write the public key");
    }
    return BioText(bio.get());
}

Bytes ModuleSignature::PrivateKeyFromPem(std::string_view pem)
{
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // The PEM reader accepts other key types too, such as RSA, so the type is checked before the
    // raw bytes are read.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    {
        throw CryptoError("not an Ed25519 private key in PEM form");
    }
    return RawPrivate(key.get());
}

} // namespace Keldra::Core
