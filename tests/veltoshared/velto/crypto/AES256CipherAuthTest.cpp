/*
 * Checks the text form in which AES256CipherAuth keeps an encrypted value: a 32-digit hex IV, then
 * the cipher text with its tag. The third constructor argument picks the direction: false encrypts
 * the given text, true reads it as a stored form and decrypts it. The usual path is to encrypt,
 * take serialize(), pass it back in, perhaps altered, and compare. A failure shows as a cleared
 * object and log lines instead of an exception, so a test that reads the log creates its
 * CryptoTestLog before the constructor it examines.
 */
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/CryptoTestLog.h"
#include "velto/crypto/AES256Cipher.h"
#include "velto/crypto/AES256CipherAuth.h"

namespace {

using OrvaneTest::CryptoTestLog;

const std::string key = "8C1F0E7A2B3D4C5E6F708192A3B4C5D6E7F8091A2B3C4D5E6F708192A3B4C5D6";
// Well formed like the first key, so a failure with it comes from the tag check and not from the
// key checks.
const std::string otherKey = "0000000000000000000000000000000000000000000000000000000000000001";

std::string lower(std::string text)
{
    // The cast to unsigned char is needed because std::tolower is undefined for negative char
    // values.
    for (auto& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string flipDigit(std::string text, std::size_t i)
{
    // The result differs from the input and stays hex with the same length, so the shape checks
    // still pass and the decryption itself has to notice. The index must lie inside the text.
    text[i] = text[i] == '0' ? '1' : '0';
    return text;
}

// The state after a failed construction and after clear(): both the plain text and the stored text
// are gone, not just the valid flag.
void expectCleared(const AES256CipherAuth& value)
{
    EXPECT_FALSE(value.isValid());
    EXPECT_EQ(value.getPlainText(), "");
    EXPECT_EQ(value.serialize(), "");
}

}  // namespace

TEST(AES256CipherAuth, StoredFormSizes)
{
    const struct {
        std::size_t plainLength;
        // 32 IV digits, 64 digits for each started block of 32 plain bytes, and 32 tag digits. For
        // 33 bytes that is 32 + 128 + 32 = 192.
        std::size_t storedLength;
    } cases[] = {{1, 128}, {32, 128}, {33, 192}, {64, 192}, {65, 256}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plainLength);
        const std::string plain(c.plainLength, 'k');
        const AES256CipherAuth encrypted(plain, key, false);
        ASSERT_TRUE(encrypted.isValid());
        EXPECT_EQ(encrypted.getPlainText(), plain);
        const std::string stored = encrypted.serialize();
        EXPECT_EQ(stored.size(), c.storedLength);
        EXPECT_EQ(stored.find_first_not_of("0123456789ABCDEF"), std::string::npos);
        EXPECT_TRUE(AES256CipherAuth::isValidSerializedString(stored));

        const AES256CipherAuth decrypted(stored, key, true);
        ASSERT_TRUE(decrypted.isValid());
        EXPECT_EQ(decrypted.getPlainText(), plain);
        // Reading keeps the stored text as it is. Encrypting again would draw another IV and give
        // a different text.
        EXPECT_EQ(decrypted.serialize(), stored);
    }
}

TEST(AES256CipherAuth, EveryEncryptionDrawsAFreshIv)
{
    const AES256CipherAuth first("STOCK_LINK_WORD__MINE_BE_REVISED", key, false);
    const AES256CipherAuth second("STOCK_LINK_WORD__MINE_BE_REVISED", key, false);
    ASSERT_TRUE(first.isValid());
    ASSERT_TRUE(second.isValid());
    EXPECT_NE(first.serialize(), second.serialize());
    EXPECT_NE(first.serialize().substr(0, 32), second.serialize().substr(0, 32));
    EXPECT_NE(first.serialize().substr(0, 32), Velto::CipherDefaults::defaultIv);
    EXPECT_EQ(AES256CipherAuth(first.serialize(), key, true).getPlainText(), "STOCK_LINK_WORD__MINE_BE_REVISED");
    EXPECT_EQ(AES256CipherAuth(second.serialize(), key, true).getPlainText(), "STOCK_LINK_WORD__MINE_BE_REVISED");
}

TEST(AES256CipherAuth, StoredFormIsIvFollowedByHexCipherText)
{
    const AES256CipherAuth value("manager key", key, false);
    const std::string stored = value.serialize();
    // Splitting the text by hand and using the plain cipher function proves the layout
    // independently of the class's own reader.
    EXPECT_EQ(AES256DecryptCipher(stored.substr(32), key, stored.substr(0, 32)), "manager key");
}

TEST(AES256CipherAuth, LowerCaseStoredFormDecrypts)
{
    const std::string stored = AES256CipherAuth("value", key, false).serialize();
    const AES256CipherAuth value(lower(stored), lower(key), true);
    ASSERT_TRUE(value.isValid());
    EXPECT_EQ(value.getPlainText(), "value");
}

TEST(AES256CipherAuth, PlainTextWithZeroByteComesBackShortened)
{
    // The explicit length 5 keeps the zero byte; built from the literal alone, the string would
    // already end after "ab".
    const std::string stored = AES256CipherAuth(std::string("ab\0cd", 5), key, false).serialize();
    EXPECT_EQ(AES256CipherAuth(stored, key, true).getPlainText(), "ab");
}

TEST(AES256CipherAuth, WrongKeyOrChangedTagLogsEachStepOnTheWayOut)
{
    const std::string stored = AES256CipherAuth("tls key", key, false).serialize();
    const struct {
        const char* name;
        std::string text;
        std::string key;
    } cases[] = {
        {"wrong key", stored, otherKey},
        {"changed tag digit", flipDigit(stored, stored.size() - 1), key},
        {"changed IV digit", flipDigit(stored, 3), key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CryptoTestLog log;
        const AES256CipherAuth value(c.text, c.key, true);
        expectCleared(value);
        // The messages run from the innermost layer outwards: the cipher step, the text
        // decryption, then the class. The whole list is compared, so an extra, missing or
        // reordered line fails too.
        const std::vector<std::string> expected = {"AES256 decryption operation failed. ",
                                                   "AES256DecryptCipher: Cannot decrypt the cipher",
                                                   "AES256CipherAuth: Couldn't decrypt - Invalid encryption key."};
        EXPECT_EQ(log.messages(), expected);
    }
}

TEST(AES256CipherAuth, TextsThatAreNoStoredForm)
{
    const std::string stored = AES256CipherAuth("value", key, false).serialize();
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"127 digits", stored.substr(1)},
        {"non-hex among 128", "g" + stored.substr(1)},
        {"a plain key", "STOCK_PXN_LINK_WORD__MINE_BE_REVISED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CryptoTestLog log;
        EXPECT_FALSE(AES256CipherAuth::isValidSerializedString(c.text));
        // Drops what the direct check logged, so the comparison below covers the constructor
        // alone.
        log.clear();
        const AES256CipherAuth value(c.text, key, true);
        expectCleared(value);
        // Two messages, and the examined text (possibly a plain key) is not among them.
        const std::vector<std::string> expected = {
            "AES256CipherAuth::isValidSerializedString: Invalid IV or Cipher: <hidden>",
            "AES256CipherAuth: Invalid serialized string: <hidden>"};
        EXPECT_EQ(log.messages(), expected);
    }
}

TEST(AES256CipherAuth, LengthIsTestedOnlyWhenDecrypting)
{
    // All hex and longer than 128 digits, so the shape check admits it. Without the IV 118 digits
    // remain, and without the tag 86, which is no multiple of 64.
    const std::string text(150, 'A');
    EXPECT_TRUE(AES256CipherAuth::isValidSerializedString(text));
    CryptoTestLog log;
    const AES256CipherAuth value(text, key, true);
    expectCleared(value);
    EXPECT_TRUE(log.contains("Invalid ciphertext length."));
    EXPECT_TRUE(log.contains("AES256CipherAuth: Couldn't decrypt - Invalid encryption key."));
}

TEST(AES256CipherAuth, BadKeysFailWithoutThrowing)
{
    const std::string stored = AES256CipherAuth("value", key, false).serialize();
    // In turn 63 digits, 65 digits, 64 characters with a non-hex one, and no key at all.
    for (const std::string& badKey : {key.substr(1), key + "0", "X" + key.substr(1), std::string()}) {
        SCOPED_TRACE(badKey.size());
        {
            CryptoTestLog log;
            const AES256CipherAuth value("value", badKey, false);
            expectCleared(value);
            EXPECT_TRUE(log.contains("AES256CipherAuth: Couldn't encrypt - invalid encryption key"));
        }
        {
            const AES256CipherAuth value(stored, badKey, true);
            expectCleared(value);
        }
    }
}

TEST(AES256CipherAuth, EmptyPlainTextIsNotEncrypted)
{
    CryptoTestLog log;
    const AES256CipherAuth value("", key, false);
    expectCleared(value);
    EXPECT_TRUE(log.contains("Empty plaintext is given."));
}

TEST(AES256CipherAuth, ClearAndCopy)
{
    AES256CipherAuth value("copied", key, false);
    const AES256CipherAuth copy = value;
    // Clearing the source after the copy shows that the copy does not depend on it; the assignment
    // further down refills the cleared object.
    value.clear();
    expectCleared(value);
    EXPECT_TRUE(copy.isValid());
    EXPECT_EQ(copy.getPlainText(), "copied");
    value = copy;
    EXPECT_EQ(value.serialize(), copy.serialize());
}

TEST(AES256CipherAuth, NeverLogsKeysOrValues)
{
    CryptoTestLog log;
    const std::string plain = "TopSecretAuthKey";
    const std::string stored = AES256CipherAuth(plain, key, false).serialize();
    // Three different failures: a wrong key, a text that is no stored form, and a key one digit
    // short.
    AES256CipherAuth(stored, otherKey, true);
    AES256CipherAuth(plain, key, true);
    AES256CipherAuth(plain, key.substr(1), false);
    // Without any record the loop below would pass without checking anything.
    ASSERT_FALSE(log.records().empty());
    for (const auto& r : log.records()) {
        EXPECT_EQ(r.channel, "---");
        EXPECT_EQ(r.severity, 1);
        for (const std::string& secret : {plain, key, otherKey, stored, stored.substr(32), key.substr(1)}) {
            EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
        }
    }
}
