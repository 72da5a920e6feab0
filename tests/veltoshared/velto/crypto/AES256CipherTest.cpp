/*
 * Exercises the AES-256-GCM functions beneath the stored-value classes, from raw bytes through hex
 * text to key derivation. The hex functions take a 64-digit key and a 32-digit IV, or an empty IV
 * for the default one, and return the cipher text followed by a 32-digit tag. The IV is not part
 * of that text, so both sides must agree on it. Failures are reported through an empty text or
 * false plus log lines, and the tests seed their outputs with marker values so that a wrongly
 * written or unwritten result is noticed.
 */
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/CryptoTestLog.h"
#include "velto/crypto/AES256Cipher.h"

namespace {

using OrvaneTest::CryptoTestLog;

const std::string key = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
// The bytes of the first key in reverse order: equally well formed, so it gets through the key
// checks and fails at the tag.
const std::string otherKey = "1F1E1D1C1B1A191817161514131211100F0E0D0C0B0A09080706050403020100";
const std::string iv = "000102030405060708090A0B0C0D0E0F";

std::string lower(std::string text)
{
    for (auto& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

bool isUpperHex(const std::string& text)
{
    // An empty text passes as well, so callers also check the size.
    return text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// Flips the hex digit at position i to another hex digit.
std::string flipDigit(std::string text, std::size_t i)
{
    text[i] = text[i] == '0' ? '1' : '0';
    return text;
}

}  // namespace

// Vectors computed with an independent AES-GCM implementation: zero fill to 32 bytes, "velto" as
// additional data. They also pin the default IV and the additional data, which peers rely on.
TEST(AES256Cipher, EncryptsKnownVectors)
{
    // Six plain bytes are filled up to 32, which gives 64 cipher digits; the second literal holds
    // the 32 tag digits.
    EXPECT_EQ(Velto::aes256EncryptHex("secret", key, iv),
              "1409C3045C904A289DFFDB2955A42CB354B36BA1678DD343443E4DD58EF9CCCA"
              "BF7946689DD89F525143518830D35EED");
    EXPECT_EQ(Velto::aes256EncryptHex("hello", key, ""),
              "462AFC632D0523FD16242A275034B23C2C3F79F1190873140968A2B7222913B2"
              "F2ED8401C1B47FC57F981BF77BC87647");
    // The empty IV is the default IV.
    EXPECT_EQ(Velto::aes256EncryptHex("hello", key, ""),
              Velto::aes256EncryptHex("hello", key, Velto::CipherDefaults::defaultIv));
}

TEST(AES256Cipher, CipherTextIsZeroFilledToMultiplesOf32Bytes)
{
    const struct {
        std::size_t plainLength;
        // Plain length rounded up to 32 bytes, two digits per byte, plus the tag. 200 bytes become
        // 224, or 7 blocks of 64 digits, plus 32. A length that is already a multiple of 32 gets
        // no extra block.
        std::size_t hexLength;
    } cases[] = {{1, 96}, {31, 96}, {32, 96}, {33, 160}, {64, 160}, {65, 224}, {200, 7 * 64 + 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plainLength);
        const std::string plain(c.plainLength, 'x');
        const std::string hex = Velto::aes256EncryptHex(plain, key, iv);
        EXPECT_EQ(hex.size(), c.hexLength);
        EXPECT_TRUE(isUpperHex(hex));

        std::vector<unsigned char> bytes;
        ASSERT_TRUE(Velto::aes256DecryptHex(hex, key, iv, bytes));
        // Leaves out the 32 tag digits and halves the rest: 160 digits give 64 bytes. This has to
        // be an ASSERT, since the range built on the next line would otherwise run past a short
        // vector.
        ASSERT_EQ(bytes.size(), (c.hexLength - 32) / 2);
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<long>(c.plainLength)), plain);
        for (std::size_t i = c.plainLength; i < bytes.size(); ++i) {
            EXPECT_EQ(bytes[i], 0) << i;
        }
        // The byte form returns the zero fill, the text form strips it. Nothing in the cipher text
        // records the original length.
        EXPECT_EQ(AES256DecryptCipher(hex, key, iv), plain);
    }
}

TEST(AES256Cipher, AcceptsLowerCaseHexAndDefaultIvOnBothSides)
{
    const std::string hex = Velto::aes256EncryptHex("token text", lower(key), lower(iv));
    // Equal output is possible because the same key, IV and text give the same result; letter case
    // of the inputs does not enter into it.
    EXPECT_EQ(hex, Velto::aes256EncryptHex("token text", key, iv));
    EXPECT_EQ(AES256DecryptCipher(lower(hex), lower(key), lower(iv)), "token text");

    const std::string withDefault = Velto::aes256EncryptHex("token text", key, "");
    EXPECT_EQ(withDefault.size(), 96u);  // no IV inside
    EXPECT_EQ(AES256DecryptCipher(withDefault, key, ""), "token text");
    EXPECT_EQ(AES256DecryptCipher(withDefault, key, Velto::CipherDefaults::defaultIv), "token text");
    // A text made with the default IV cannot be read with another one, and nothing in it says
    // which IV was used.
    EXPECT_EQ(AES256DecryptCipher(withDefault, key, iv), "");
}

TEST(AES256Cipher, TextDecryptionEndsAtFirstZeroByte)
{
    // Six letters, the zero byte and five letters make 12; the length must be given for the part
    // after the zero to exist.
    const std::string plain("before\0after", 12);
    const std::string hex = Velto::aes256EncryptHex(plain, key, iv);
    EXPECT_EQ(AES256DecryptCipher(hex, key, iv), "before");
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(Velto::aes256DecryptHex(hex, key, iv, bytes));
    // The bytes after the zero did survive encryption. They are lost just in the conversion to
    // text, so binary data needs the byte form.
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 12), plain);
}

TEST(AES256Cipher, TamperedTextOrWrongKeyOrIvIsRejected)
{
    const std::string hex = Velto::aes256EncryptHex("a secret value", key, iv);
    const struct {
        const char* name;
        std::string text;
        std::string key;
        std::string iv;
    } cases[] = {
        {"tag digit changed", flipDigit(hex, hex.size() - 1), key, iv},
        {"first tag digit changed", flipDigit(hex, hex.size() - 32), key, iv},
        {"cipher digit changed", flipDigit(hex, 5), key, iv},
        {"wrong key", hex, otherKey, iv},
        {"wrong IV", hex, key, flipDigit(iv, 0)},
        {"default IV instead", hex, key, ""},
        {"tag moved away", hex.substr(0, hex.size() - 32) + std::string(32, '0'), key, iv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CryptoTestLog log;
        // Marker content: the output may be written only once the tag has been verified, so a
        // caller never receives unauthenticated bytes.
        std::vector<unsigned char> bytes = {1, 2, 3};
        EXPECT_FALSE(Velto::aes256DecryptHex(c.text, c.key, c.iv, bytes));
        EXPECT_EQ(bytes, (std::vector<unsigned char>{1, 2, 3}));  // untouched
        EXPECT_FALSE(Velto::aes256CanDecryptHex(c.text, c.key, c.iv));
        EXPECT_EQ(AES256DecryptCipher(c.text, c.key, c.iv), "");
        EXPECT_TRUE(log.contains("AES256 decryption operation failed. "));
        EXPECT_TRUE(log.contains("AES256DecryptCipher: Cannot decrypt the cipher"));
    }
    // The control case: the unaltered text is accepted, so the refusals above come from the
    // changes.
    EXPECT_TRUE(Velto::aes256CanDecryptHex(hex, key, iv));
}

TEST(AES256Cipher, EncryptionFailuresGiveEmptyTextAndALogLine)
{
    const struct {
        const char* name;
        std::string plain;
        std::string key;
        std::string iv;
        // Keys and IVs of wrong length stay hex, and non-hex ones keep the right length, so each
        // case meets just one check.
        std::string message;
    } cases[] = {
        {"empty plain text", "", key, iv, "Empty plaintext is given."},
        {"key of 63", "value", key.substr(0, 63), iv, "Key length is different from 64 bytes."},
        {"key of 65", "value", key + "0", iv, "Key length is different from 64 bytes."},
        {"empty key", "value", "", iv, "Key length is different from 64 bytes."},
        {"non-hex key", "value", "G" + key.substr(1), iv, "Error decoding hex: "},
        {"IV of 31", "value", key, iv.substr(1), "IV length is different from 32 bytes."},
        {"IV of 33", "value", key, iv + "0", "IV length is different from 32 bytes."},
        {"non-hex IV", "value", key, iv.substr(1) + "x", "Error decoding hex: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CryptoTestLog log;
        // A marker that tells a returned empty text from an assignment that did not happen.
        std::string hex = "unset";
        EXPECT_NO_THROW(hex = Velto::aes256EncryptHex(c.plain, c.key, c.iv));
        EXPECT_EQ(hex, "");
        EXPECT_TRUE(log.contains(c.message));
    }
}

TEST(AES256Cipher, DecryptionFailuresLeaveOutputAlone)
{
    const std::string hex = Velto::aes256EncryptHex("value", key, iv);
    const struct {
        const char* name;
        std::string text;
        std::string key;
        std::string iv;
        // The length cases fail before any decoding. The tag alone, 32 digits without cipher text,
        // gets through the format checks and is refused by the decryption step.
        std::string message;
    } cases[] = {
        {"empty text", "", key, iv, "Empty ciphertext length."},
        {"150 characters", std::string(150, 'A'), key, iv, "Invalid ciphertext length."},
        {"one character short", hex.substr(1), key, iv, "Invalid ciphertext length."},
        {"key of 63", hex, key.substr(0, 63), iv, "Key length is different from 64 bytes."},
        {"key of 65", hex, key + "A", iv, "Key length is different from 64 bytes."},
        {"non-hex key", hex, key.substr(1) + "z", iv, "Error decoding hex: "},
        {"IV of 31", hex, key, iv.substr(1), "iv is different from 32 bytes."},
        {"non-hex IV", hex, key, "-" + iv.substr(1), "Error decoding hex: "},
        {"non-hex cipher text", "Q" + hex.substr(1), key, iv, "Error decoding hex: "},
        {"non-hex tag", hex.substr(0, hex.size() - 1) + "Q", key, iv, "Error decoding hex: "},
        {"tag alone", hex.substr(hex.size() - 32), key, iv, "AES256 decryption operation failed. "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CryptoTestLog log;
        std::vector<unsigned char> bytes = {9};
        // Starts as true so that the false below must come from the call.
        bool ok = true;
        EXPECT_NO_THROW(ok = Velto::aes256DecryptHex(c.text, c.key, c.iv, bytes));
        EXPECT_FALSE(ok);
        EXPECT_EQ(bytes, std::vector<unsigned char>{9});
        EXPECT_TRUE(log.contains(c.message));
        EXPECT_EQ(AES256DecryptCipher(c.text, c.key, c.iv), "");
    }
}

TEST(AES256Cipher, LogsNeitherKeysNorTexts)
{
    CryptoTestLog log;
    const std::string plain = "PlainSecretWord";
    const std::string hex = Velto::aes256EncryptHex(plain, key, iv);
    // The key has 64 characters again but ends in a non-hex one, which leads into the hex decoding
    // error, where the text being decoded could easily slip into the message.
    Velto::aes256EncryptHex(plain, key.substr(1) + "G", iv);
    std::vector<unsigned char> bytes;
    Velto::aes256DecryptHex(hex, otherKey, iv, bytes);
    AES256DecryptCipher(flipDigit(hex, 0), key, iv);
    // The mask begins with non-hex characters and carries the key behind them, so a message
    // quoting the mask would show the key.
    Velto::deriveKey(plain, 8, "ZZ" + key);
    ASSERT_FALSE(log.records().empty());
    for (const auto& r : log.records()) {
        EXPECT_EQ(r.channel, "---");
        EXPECT_EQ(r.severity, 1);  // DEBUG
        // The key without its first digit is listed because a message quoting the altered key
        // would contain that part and not the whole key.
        for (const std::string& secret : {plain, key, otherKey, hex, key.substr(1)}) {
            EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
        }
    }
}

// The byte level neither fills nor converts: 20 bytes in give 20 bytes out, and the tag goes to
// its own buffer. The return value is the byte count, with 0 for a failed tag check.
TEST(AES256Cipher, ByteLevelRoundTripAndTagCheck)
{
    const unsigned char keyBytes[32] = {1, 2, 3};
    const unsigned char ivBytes[16] = {4, 5, 6};
    const unsigned char aad[3] = {'a', 'a', 'd'};
    const unsigned char plain[20] = {'p', 'l', 'a', 'i', 'n'};
    unsigned char cipher[20] = {};
    unsigned char tag[16] = {};
    ASSERT_EQ(Velto::aes256GcmEncrypt(plain, 20, aad, 3, keyBytes, ivBytes, cipher, tag), 20);

    unsigned char back[20] = {};
    ASSERT_EQ(Velto::aes256GcmDecrypt(cipher, 20, aad, 3, tag, keyBytes, ivBytes, back), 20);
    EXPECT_EQ(std::string(back, back + 20), std::string(plain, plain + 20));

    tag[0] ^= 1;
    EXPECT_EQ(Velto::aes256GcmDecrypt(cipher, 20, aad, 3, tag, keyBytes, ivBytes, back), 0);
    // Restores the tag, so the next failure is due to the additional data alone.
    tag[0] ^= 1;
    const unsigned char otherAad[3] = {'a', 'a', 'e'};
    EXPECT_EQ(Velto::aes256GcmDecrypt(cipher, 20, otherAad, 3, tag, keyBytes, ivBytes, back), 0);
}

TEST(DeriveKey, AddsMaskBytesToTextBytes)
{
    const struct {
        const char* name;
        std::string text;
        std::size_t n;
        std::string mask;
        // Each of the first n text bytes, or 0 past the end of the text, is added to the mask byte
        // at the same place. "ABC" is 41 42 43, filled to 41 42 43 00; adding 01 02 03 04 gives 42
        // 44 46 04. Sums keep their low byte: FF + 02 gives 01.
        std::string expected;
    } cases[] = {
        {"short text padded with zeros", "ABC", 4, "01020304", "42444604"},
        {"only the first n characters count", "ABCDEF", 2, "0000", "4142"},
        {"sums wrap modulo 256", "\xff\x80", 2, "0280", "0100"},
        {"lower-case mask", "A", 1, "ff", "40"},
        {"mask beyond 2n digits is ignored", "A", 1, "01zz", "42"},
        {"n = 0", "A", 0, "00", ""},
        {"n = 33", "A", 33, std::string(66, '0'), ""},
        {"empty text", "", 4, "01020304", ""},
        {"mask shorter than 2n", "ABCD", 4, "0102030", ""},
        {"non-hex mask", "A", 1, "zz", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string derived = "unset";
        EXPECT_NO_THROW(derived = Velto::deriveKey(c.text, c.n, c.mask));
        EXPECT_EQ(derived, c.expected);
    }
}

TEST(DeriveKey, ValueKeyUsesTheFirst32CharactersOfTheAgentKey)
{
    // The characters themselves are the input, not the bytes their hex digits stand for: '0'
    // counts as 30 hex. So 32 characters give 32 key bytes, and the second half of the agent key
    // has no influence.
    const std::string agentKey = "0123456789ABCDEF0123456789ABCDEF" "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
    const std::string otherTail = "0123456789ABCDEF0123456789ABCDEF" "00000000000000000000000000000000";
    const std::string valueKey = Velto::deriveKey(agentKey, 32, Velto::CipherDefaults::valueKeyMask);
    EXPECT_EQ(valueKey.size(), 64u);
    EXPECT_TRUE(isUpperHex(valueKey));
    EXPECT_EQ(valueKey, Velto::deriveKey(otherTail, 32, Velto::CipherDefaults::valueKeyMask));
    EXPECT_NE(valueKey, Velto::deriveKey(agentKey, 32, Velto::CipherDefaults::infExportMask));
    // The derived key is usable as a cipher key.
    EXPECT_EQ(AES256DecryptCipher(Velto::aes256EncryptHex("v", valueKey, iv), valueKey, iv), "v");
}

TEST(DeriveKey, NonHexMaskIsLogged)
{
    CryptoTestLog log;
    // With n = 2 all four mask digits are decoded, so the g is reached; behind the first 2n digits
    // it would be ignored.
    EXPECT_EQ(Velto::deriveKey("text", 2, "0g00"), "");
    EXPECT_TRUE(log.contains("Error decoding hex: "));
}

TEST(CipherDefaults, HaveTheirDesignedShapes)
{
    namespace d = Velto::CipherDefaults;
    EXPECT_EQ(std::string(d::defaultIv).size(), 32u);
    EXPECT_TRUE(isUpperHex(d::defaultIv));
    EXPECT_EQ(d::aadLength, 5u);
    // 64 digits are what a mask for n = 32 needs and also what the cipher requires of a key.
    for (const char* mask : {d::valueKeyMask, d::legacyManagerAuthKey, d::legacyTLSAuthKey, d::infExportMask,
                             d::authExchangeMask}) {
        EXPECT_EQ(std::string(mask).size(), 64u) << mask;
        EXPECT_TRUE(isUpperHex(mask));
    }
    EXPECT_EQ(std::string(d::legacyIv), "");
    EXPECT_EQ(std::string(d::installationKeyBase).size(), 22u);
}
