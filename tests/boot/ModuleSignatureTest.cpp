/*
 * Checks Ed25519 signing from two sides: a fresh key pair must accept its own signature and refuse
 * altered input, and stored fixture files must give the same keys and signature bytes as the
 * class. Keys, messages and signatures travel as byte vectors, and PEM text appears only at the
 * conversion calls. Each refusal changes one input and leaves the others valid, so a false answer
 * can be traced to that input.
 */
#include "keldra/boot/ModuleSignature.h"

#include "BootTestSupport.h"

namespace Keldra::Testing
{
namespace
{

using Core::Bytes;
using Core::ModuleSignature;

std::string Text(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

TEST(ModuleSignatureTest, SignsAndVerifiesAndRejectsEveryAlteration)
{
    const auto keys = ModuleSignature::GenerateKeyPair();
    EXPECT_EQ(keys.publicKey.size(), 32u);
    EXPECT_EQ(ModuleSignature::PublicKeyOf(keys.privateKey), keys.publicKey);
    const Bytes data(4096, 0xAB);
    const Bytes signature = ModuleSignature::Sign(keys.privateKey, data);
    ASSERT_EQ(signature.size(), 64u);
    EXPECT_TRUE(ModuleSignature::Verify(keys.publicKey, data, signature));

    Bytes alteredData = data;
    alteredData[100] ^= 1;
    Bytes alteredSignature = signature;
    alteredSignature[0] ^= 1;
    const Bytes otherKey = ModuleSignature::GenerateKeyPair().publicKey;
    // 63 bytes instead of 64: a wrong length must come back as false, not as an exception.
    const Bytes truncated(signature.begin(), signature.end() - 1);
    EXPECT_FALSE(ModuleSignature::Verify(keys.publicKey, alteredData, signature));
    EXPECT_FALSE(ModuleSignature::Verify(keys.publicKey, data, alteredSignature));
    EXPECT_FALSE(ModuleSignature::Verify(otherKey, data, signature));
    EXPECT_FALSE(ModuleSignature::Verify(keys.publicKey, data, truncated));
    // Malformed public keys, 31 bytes long or empty, also answer false, while the 5-byte private
    // key below makes Sign throw.
    EXPECT_FALSE(ModuleSignature::Verify(Bytes(31, 1), data, signature));
    EXPECT_FALSE(ModuleSignature::Verify({}, data, signature));
    EXPECT_THROW(ModuleSignature::Sign(Bytes(5, 1), data), Core::CryptoError);
}

TEST(ModuleSignatureTest, InteroperatesWithOpensslCommandLine)
{
    const Bytes privateKey =
        ModuleSignature::PrivateKeyFromPem(Text(ReadBytes(BootFixture("ed25519-test.key"))));
    const Bytes publicKey = ModuleSignature::PublicKeyOf(privateKey);
    EXPECT_EQ(ModuleSignature::PublicKeyToPem(publicKey), Text(ReadBytes(BootFixture("ed25519-test.pub"))));
    EXPECT_EQ(ModuleSignature::PrivateKeyFromPem(ModuleSignature::PrivateKeyToPem(privateKey)), privateKey);

    const Bytes message = ReadBytes(BootFixture("ed25519-message.txt"));
    const Bytes signature = ReadBytes(BootFixture("ed25519-message.sig"));
    EXPECT_TRUE(ModuleSignature::Verify(publicKey, message, signature));
    EXPECT_EQ(ModuleSignature::Sign(privateKey, message), signature)
        << "Ed25519 signatures are deterministic";

    EXPECT_THROW(ModuleSignature::PrivateKeyFromPem("not a key"), Core::CryptoError);
    // This is well-formed PEM text but holds a public key, so the kind of key has to be checked as
    // well.
    EXPECT_THROW(ModuleSignature::PrivateKeyFromPem(Text(ReadBytes(BootFixture("ed25519-test.pub")))),
                 Core::CryptoError);
}

} // namespace
} // namespace Keldra::Testing
