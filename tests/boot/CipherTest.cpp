/*
 * Pins down what the XOR and AES ciphers and the Base64 codec return, log and throw. Both ciphers
 * hold static keys in two layers, a configured key and an override that wins while it is set, and
 * calls without key arguments use whichever is in effect. AES results are compared with ciphertext
 * made by another tool, so an error made alike in encryption and decryption still shows. Because
 * the keys outlive a test, the tests that install them also have to clear them, either in the
 * fixture's TearDown or at their own end.
 */
#include "BootTestSupport.h"
#include "keldra/boot/Base64.h"
#include "keldra/boot/TessikAESEncrypt.h"
#include "keldra/boot/TessikXOREncrypt.h"
#include "support/HostFixture.h"

#include <numeric>

namespace Keldra::Testing
{
namespace
{

using Core::Bytes;
using Core::TessikAESEncrypt;
using Core::TessikXOREncrypt;
using Platform::LogType;

// 64 hex digits give 32 bytes, the AES-256 key length. The vector below is 16 bytes, one AES
// block.
const Bytes k_FixtureKey = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const Bytes k_FixtureIV = FromHex("f0e1d2c3b4a5968778695a4b3c2d1e0f");

std::string ReadText(std::string_view name)
{
    // The file is taken byte for byte, so a trailing line break in a text fixture would count as a
    // difference.
    const Bytes bytes = ReadBytes(BootFixture(name));
    return std::string(bytes.begin(), bytes.end());
}

class CipherTest : public HostTest
{
protected:
    void TearDown() override
    {
        // Both layers are cleared for both ciphers. An empty key removes the XOR override, while
        // AES takes nullopt, because its key and vector can be overridden separately.
        TessikXOREncrypt::SetKey({});
        TessikXOREncrypt::SetConfiguredKey({});
        TessikAESEncrypt::SetKey(std::nullopt, std::nullopt);
        TessikAESEncrypt::SetConfiguredKey({}, {});
        HostTest::TearDown();
    }
};

TEST_F(CipherTest, XorWrapsTheKeyAndWorksInPlace)
{
    TessikXOREncrypt::SetConfiguredKey(TestXorKey());
    // 300 bytes outrun the 256-byte key, so the key has to repeat. The filler wraps as well: bytes
    // 0 to 255 count up and byte 256 is 0 again.
    Bytes data(300);
    std::iota(data.begin(), data.end(), std::uint8_t{0});
    const Bytes original = data;

    const auto result = TessikXOREncrypt::Encrypt(data);
    ASSERT_TRUE(result.has_value());
    // The work is done in the caller's buffer, so anyone who still needs the input must copy it
    // first, as is done with original above.
    EXPECT_EQ(result->data(), data.data()) << "the very buffer is returned";
    const Bytes key = TestXorKey();
    for (std::size_t i = 0; i < data.size(); ++i)
    {
        ASSERT_EQ(data[i], original[i] ^ key[i % 256]) << "index " << i;
    }
    // Index 256 uses key byte 0 again: 0 ^ 3 = 3. Index 299 uses key byte 299 - 256 = 43, which is
    // (43 * 7 + 3) mod 256 = 48, and 43 ^ 48 = 27.
    EXPECT_EQ(data[256], original[256] ^ key[0]);
    EXPECT_EQ(data[299], original[299] ^ key[43]);

    // XOR is its own inverse, so a second pass with the same key restores the data, again in
    // place.
    ASSERT_TRUE(Core::AssemblyEncrypt::GetDecryptAssemblyBytes(data).has_value());
    EXPECT_EQ(data, original);
}

TEST_F(CipherTest, XorInvalidInputs)
{
    Bytes empty;
    EXPECT_FALSE(TessikXOREncrypt::Decrypt(empty).has_value());
    EXPECT_TRUE(Log().Contains(LogType::Error, "[TessikXOREncrypt](EncryptInternal)Invalid data"));

    // No key configured: logged, data unchanged.
    Bytes data{1, 2, 3};
    // A returned value does not prove that a key was applied: without a key the call still
    // succeeds and only the log tells.
    const auto result = TessikXOREncrypt::Decrypt(data);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(data, (Bytes{1, 2, 3}));
    EXPECT_TRUE(Log().Contains(LogType::Error, "[TessikXOREncrypt](EncryptInternal)Invalid key"));
}

TEST_F(CipherTest, XorOverrideWinsAndEmptyOverrideRestoresConfigured)
{
    // The two keys share no bits, so each result shows which was used: 00 ^ F0 = F0 with the
    // override, then F0 ^ 0F = FF once it is cleared. The one-byte override also repeats over both
    // data bytes.
    TessikXOREncrypt::SetConfiguredKey(Bytes(256, 0x0F));
    TessikXOREncrypt::SetKey(Bytes{0xF0});
    Bytes data{0x00, 0x00};
    TessikXOREncrypt::Encrypt(data);
    EXPECT_EQ(data, (Bytes{0xF0, 0xF0}));
    TessikXOREncrypt::SetKey({});
    TessikXOREncrypt::Encrypt(data);
    EXPECT_EQ(data, (Bytes{0xFF, 0xFF}));
}

TEST_F(CipherTest, AesMatchesOpensslCommandLineFixtures)
{
    const Bytes plain = ReadBytes(BootFixture("aes-plain.txt"));
    const Bytes cipher = ReadBytes(BootFixture("aes-256-cbc.bin"));

    EXPECT_EQ(TessikAESEncrypt::Encrypt(plain, k_FixtureKey, k_FixtureIV), cipher);
    EXPECT_EQ(TessikAESEncrypt::Decrypt(cipher, k_FixtureKey, k_FixtureIV), plain);

    // The string form is the Base64 text of the same ciphertext.
    const std::string text(plain.begin(), plain.end());
    EXPECT_EQ(TessikAESEncrypt::Encrypt(std::string_view(text), k_FixtureKey, k_FixtureIV),
              ReadText("aes-256-cbc.b64"));
    // The view points into a temporary string, which lives until the whole comparison is finished.
    EXPECT_EQ(
        TessikAESEncrypt::Decrypt(std::string_view(ReadText("aes-256-cbc.b64")), k_FixtureKey, k_FixtureIV),
        text);

    // A 16-byte input takes a full block of padding (AES-128 key from its length).
    const Bytes block = ReadBytes(BootFixture("aes-block.txt"));
    const Bytes key128 = FromHex("00112233445566778899aabbccddeeff");
    const auto sealed = TessikAESEncrypt::Encrypt(block, key128, k_FixtureIV);
    ASSERT_TRUE(sealed.has_value());
    // 16 bytes fill one block exactly, and padding is still added, so a second block follows: 16 +
    // 16 = 32.
    EXPECT_EQ(sealed->size(), 32u);
    EXPECT_EQ(*sealed, ReadBytes(BootFixture("aes-128-cbc-block.bin")));
    EXPECT_EQ(TessikAESEncrypt::Decrypt(*sealed, key128, k_FixtureIV), block);
}

// Worked out with the openssl command line, for example (one line):
//   printf 'Keldra known answer: 0123456789abcdef!' | openssl enc -aes-192-cbc
//     -K 000102030405060708090a0b0c0d0e0f1011121314151617 -iv f0e1d2c3b4a5968778695a4b3c2d1e0f | xxd -p
// The shorter keys are prefixes of the longer ones: a key length read as another cipher shows.
TEST_F(CipherTest, AesKeyLengthPicksTheCipher)
{
    const std::string text = "Keldra known answer: 0123456789abcdef!";
    const Bytes plain(text.begin(), text.end());
    // The keys hold 32, 48 and 64 hex digits, which is 16, 24 and 32 bytes for AES-128, AES-192
    // and AES-256. The 38-byte text pads to 48 bytes, hence 96 hex digits in each ciphertext.
    const struct
    {
        const char* key;
        const char* cipher;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f",
         "99f7251b63a12e2145760af5851cbd8932da527294a1a1b76268fe7da4ed3ca07ae8e412eca10e55ab9b37121dfadd47"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617",
         "b99bf58ace77371002afac56f963fb08f029d6a7204790a87659d8544dee7458c1d6c7c3172ea0ad56a5056872f9fc37"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "6bc9ef68c4ecc23416bfb29eb6c11ae90ea222aecde5b2aedf7b55bc00d89bf3ab633b84a92716a3af0883d679fdfa1d"},
    };
    for (const auto& c : cases)
    {
        // The checks sit on the same lines for all cases, so the trace is what tells which key
        // failed.
        SCOPED_TRACE(c.key);
        const Bytes key = FromHex(c.key);
        const Bytes cipher = FromHex(c.cipher);
        EXPECT_EQ(TessikAESEncrypt::Encrypt(plain, key, k_FixtureIV), cipher);
        EXPECT_EQ(TessikAESEncrypt::Decrypt(cipher, key, k_FixtureIV), plain);
    }
}

TEST_F(CipherTest, AesStringRoundTripWithConfiguredAndOverrideKeys)
{
    TessikAESEncrypt::SetConfiguredKey(k_FixtureKey, k_FixtureIV);
    // One byte leaves most of a block to padding, sixteen bytes fill a block and force an extra
    // one, and the last text has multi-byte UTF-8 characters that must come back unchanged.
    for (std::string_view text : {"a", "0123456789abcdef", "\xe4\xbd\xa0\xe5\xa5\xbd, \xf0\x9f\x8e\xae game"})
    {
        const auto sealed = TessikAESEncrypt::Encrypt(text);
        ASSERT_TRUE(sealed.has_value());
        EXPECT_EQ(TessikAESEncrypt::Decrypt(std::string_view(*sealed)), text);
    }

    // Override only the vector: the key stays the configured one.
    const Bytes otherIV(16, 0x42);
    // nullopt means "no override for this part", so the key and the vector fall back to their
    // configured values independently.
    TessikAESEncrypt::SetKey(std::nullopt, otherIV);
    EXPECT_EQ(TessikAESEncrypt::KeyInEffect(), k_FixtureKey);
    EXPECT_EQ(TessikAESEncrypt::IVInEffect(), otherIV);
    const Bytes plain{1, 2, 3};
    // The call without key arguments must match the one given the configured key and the
    // overriding vector explicitly.
    EXPECT_EQ(TessikAESEncrypt::Encrypt(plain), TessikAESEncrypt::Encrypt(plain, k_FixtureKey, otherIV));
    TessikAESEncrypt::SetKey(std::nullopt, std::nullopt);
    EXPECT_EQ(TessikAESEncrypt::IVInEffect(), k_FixtureIV);
}

TEST_F(CipherTest, AesDecryptDropsLeadingByteOrderMark)
{
    const std::string withBom = "\xEF\xBB\xBFhello";
    const auto sealed = TessikAESEncrypt::Encrypt(std::string_view(withBom), k_FixtureKey, k_FixtureIV);
    ASSERT_TRUE(sealed.has_value());
    // The mark is encrypted with the text and removed only by the string form of Decrypt, so such
    // text does not survive a round trip exactly: 8 bytes go in and 5 come out.
    EXPECT_EQ(TessikAESEncrypt::Decrypt(std::string_view(*sealed), k_FixtureKey, k_FixtureIV), "hello");
}

TEST_F(CipherTest, AesValidationFailuresLogAndNeverLeakPlaintext)
{
    const Bytes data{1, 2, 3};
    const Bytes none;
    struct Case
    {
        const char* message;
        Bytes key;
        Bytes iv;
    };
    const Case cases[] = {
        {"Invalid key", none, k_FixtureIV},
        {"Invalid iv", k_FixtureKey, none},
    };
    for (const Case& c : cases)
    {
        // Cleared before each half, so the count of two below belongs to the byte and string forms
        // of Encrypt alone.
        Log().Clear();
        // Encrypt returns no value instead of handing back its input, which a caller could
        // otherwise store or send as if it were encrypted.
        EXPECT_FALSE(TessikAESEncrypt::Encrypt(data, c.key, c.iv).has_value()) << c.message;
        EXPECT_FALSE(TessikAESEncrypt::Encrypt(std::string_view("secret"), c.key, c.iv).has_value())
            << c.message;
        EXPECT_EQ(Log().Count(LogType::Error), 2u);
        EXPECT_TRUE(
            Log().Contains(LogType::Error, std::string("[TessikAESEncrypt](EncryptInternal)") + c.message));

        Log().Clear();
        // Decrypt behaves differently: with an empty key or vector it returns the input as it
        // came, so only the log shows that nothing was decrypted.
        EXPECT_EQ(TessikAESEncrypt::Decrypt(data, c.key, c.iv), data) << c.message;
        EXPECT_EQ(TessikAESEncrypt::Decrypt(std::string_view("AAAA"), c.key, c.iv), "AAAA") << c.message;
        EXPECT_TRUE(
            Log().Contains(LogType::Error, std::string("[TessikAESEncrypt](DecryptInternal)") + c.message));
    }

    // Data is checked first.
    Log().Clear();
    // Every argument is invalid here, and only the message about the data may appear. Empty
    // content also gives no value from Decrypt, unlike the empty key above.
    EXPECT_FALSE(TessikAESEncrypt::Encrypt(none, none, none).has_value());
    EXPECT_FALSE(TessikAESEncrypt::Decrypt(std::string_view(), none, none).has_value());
    EXPECT_TRUE(Log().Contains(LogType::Error, "[TessikAESEncrypt](EncryptInternal)Invalid data"));
    EXPECT_TRUE(Log().Contains(LogType::Error, "[TessikAESEncrypt](DecryptInternal)Invalid content"));
    EXPECT_FALSE(Log().Contains(LogType::Error, "Invalid key"));

    // Nothing configured: the configured-key entry points refuse to encrypt.
    EXPECT_FALSE(TessikAESEncrypt::Encrypt(data).has_value());
}

TEST_F(CipherTest, CipherErrorsPropagate)
{
    const Bytes data(16, 7);
    // An empty key or vector is logged, but one of the wrong length throws. 20 bytes match no AES
    // key size, 8 bytes are half a vector, and 17 bytes of ciphertext are not a whole number of
    // 16-byte blocks.
    EXPECT_THROW(TessikAESEncrypt::Encrypt(data, Bytes(20, 1), k_FixtureIV), Core::CryptoError);
    EXPECT_THROW(TessikAESEncrypt::Encrypt(data, k_FixtureKey, Bytes(8, 1)), Core::CryptoError);
    EXPECT_THROW(TessikAESEncrypt::Decrypt(Bytes(17, 1), k_FixtureKey, k_FixtureIV), Core::CryptoError);

    // In CBC mode a change to the last ciphertext byte garbles the whole last decrypted block,
    // where the padding sits. The fixture is fixed, so the outcome is the same on each run.
    Bytes corrupted = ReadBytes(BootFixture("aes-256-cbc.bin"));
    corrupted.back() ^= 0x5A; // breaks the padding block
    EXPECT_THROW(TessikAESEncrypt::Decrypt(corrupted, k_FixtureKey, k_FixtureIV), Core::CryptoError);

    // In order: a length that is not a multiple of four, padding in the middle, too much padding,
    // characters outside the alphabet, an embedded space, and unused bits that are not zero. In
    // "QR==" R is 17, binary 010001, and its low four bits belong to no byte; "QQ==" would be the
    // accepted spelling.
    for (std::string_view bad : {"abc", "ab=c", "a===", "@@@@", "AAA AAA=", "QR=="})
    {
        EXPECT_THROW(TessikAESEncrypt::Decrypt(bad, k_FixtureKey, k_FixtureIV), Core::FormatError) << bad;
    }
}

TEST(Base64Test, RoundTripsAndMatchesKnownVectors)
{
    // The lengths cover all three remainders modulo 3, and so two, one and no padding characters.
    // For "f", 01100110 splits into 011001 (25, Z) and 100000 (32, g), giving "Zg==".
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}};
    for (const auto& [plain, encoded] : vectors)
    {
        const Core::Bytes bytes(plain.begin(), plain.end());
        EXPECT_EQ(Core::Base64::Encode(bytes), encoded);
        EXPECT_EQ(Core::Base64::Decode(encoded), bytes);
    }
}

TEST(CipherThreadsTest, KeySwapsDuringTransformationsAreSafe)
{
    Core::TessikXOREncrypt::SetConfiguredKey(Bytes(256, 0x11));
    Core::TessikAESEncrypt::SetConfiguredKey(k_FixtureKey, k_FixtureIV);
    std::atomic<bool> stop{false};
    std::thread writer(
        [&]
        {
            for (int i = 0; i < 2000; ++i)
            {
                // The override changes constantly but keeps a valid length, so encryption has to
                // succeed whichever key it meets. The cast makes the key byte run through 0 to 255
                // repeatedly.
                Core::TessikXOREncrypt::SetKey(Bytes(256, static_cast<std::uint8_t>(i)));
                Core::TessikAESEncrypt::SetKey(Bytes(32, static_cast<std::uint8_t>(i)), Bytes(16, 1));
            }
            stop = true;
        });
    Bytes data(1024, 0);
    const Bytes plain(64, 3);
    // The body runs at least once even if the writer has already finished.
    do
    {
        Core::TessikXOREncrypt::Encrypt(data);
        const auto sealed = Core::TessikAESEncrypt::Encrypt(plain);
        ASSERT_TRUE(sealed.has_value());
        // The ciphertext depends on the key of that moment, so only its size can be checked: 64
        // bytes plus a full padding block make 80.
        ASSERT_EQ(sealed->size(), 80u);
    } while (!stop);
    writer.join();
    // This test has no fixture to clean up after it, so it clears both key layers itself, once the
    // writer has been joined and can no longer set them.
    Core::TessikXOREncrypt::SetKey({});
    Core::TessikXOREncrypt::SetConfiguredKey({});
    Core::TessikAESEncrypt::SetKey(std::nullopt, std::nullopt);
    Core::TessikAESEncrypt::SetConfiguredKey({}, {});
}

} // namespace
} // namespace Keldra::Testing
