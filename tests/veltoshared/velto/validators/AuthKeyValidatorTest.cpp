/*
 * Checks the rules for two kinds of authentication key: 8 to 4096 characters from a limited set,
 * with messages and log records that leave the key out. AuthKeyValidator first tries to decrypt
 * the value with the keys it was built with and judges the plain text, falling back to the value
 * as given. KOVAuthKeyValidator takes no keys and judges the text as typed. Both are run against
 * the same accepted and refused samples, and a capturing log created before the validator lets the
 * tests inspect what was recorded.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/CryptoTestLog.h"
#include "fakes/ValidationResult.h"
#include "velto/crypto/AES256Cipher.h"
#include "velto/crypto/AES256CipherAuth.h"
#include "velto/validators/AuthKeyValidator.h"

namespace {

using OrvaneTest::kAccepted;
using OrvaneTest::validationResult;

// Two different keys of 64 hex digits each, so that a text encrypted under one is distinguishable
// from a text encrypted under the other.
const std::string kValueKey = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
const std::string kLegacyKey = "F0E1D2C3B4A5968778695A4B3C2D1E0FF0E1D2C3B4A5968778695A4B3C2D1E0F";
// The expected messages are compared whole. The character messages end in the literal "<hidden>"
// where the offending value would otherwise stand.
const std::string kLength = "AuthKeyValidator: Invalid key : Authkey must be 8-4096 characters long";
const std::string kCharacters =
    "AuthKeyValidator: Invalid authkey : [ ] { } # | , . ? : ' <SPACE> \" /; not permitted : <hidden>";
const std::string kKovLength = "KOVAuthKeyValidator: Invalid key : Apikey must be 8-4096 characters long";
const std::string kKovCharacters =
    "KOVAuthKeyValidator: Invalid key : [ ] { } # | , . ? : ' <SPACE> \" /; not permitted : <hidden>";

// Keys built from the character set, and texts that each hold one character outside it.
const std::string kAllAllowed = "AZaz09~!@$%\\^*()_+=`-";
// Each entry is at least 8 characters long, so it passes the length rule and can fail on its
// characters alone. The last four hold "&", "<", a tab and a non-ASCII letter, which are refused
// although the message does not list them.
const std::vector<std::string> kRefused = {"with space", "comma,key", "hash#key1", "brack[et1", "brack]et1",
                                           "brace{key", "brace}key", "pipe|key1", "dot.key12", "quest?key",
                                           "colon:key", "apos'key1", "quote\"key", "slash/key", "semi;key1",
                                           "amp&key12", "less<key1", "tab\tkey12", "caf\xc3\xa9key1"};

// The limits are tested from both sides: 8 characters pass and 7 fail, 4096 pass and 4097 fail. An
// empty key is simply too short and gets the length message.
TEST(AuthKeyValidatorTest, PlainKeys)
{
    Velto::AuthKeyValidator validator(kValueKey, kLegacyKey, "");
    EXPECT_EQ(validationResult(validator, "Abcdef12"), kAccepted);
    EXPECT_EQ(validationResult(validator, kAllAllowed), kAccepted);
    EXPECT_EQ(validationResult(validator, "back\\slash"), kAccepted);
    EXPECT_EQ(validationResult(validator, std::string(4096, 'k')), kAccepted);
    EXPECT_EQ(validationResult(validator, "Abcdef1"), kLength);
    EXPECT_EQ(validationResult(validator, ""), kLength);
    EXPECT_EQ(validationResult(validator, std::string(4097, 'k')), kLength);
    for (const std::string& key : kRefused) {
        EXPECT_EQ(validationResult(validator, key), kCharacters) << key;
    }
}

TEST(AuthKeyValidatorTest, EncryptedKeysAreJudgedByTheirPlainText)
{
    Velto::AuthKeyValidator validator(kValueKey, kLegacyKey, "");

    const std::string good = AES256CipherAuth("Valid_Key-123", kValueKey, false).serialize();
    // The stored form is far longer than the 8-character minimum, so the raw text would pass the
    // length rule whatever key it holds.
    ASSERT_GE(good.size(), 128u);
    EXPECT_EQ(validationResult(validator, good), kAccepted);

    // The stored texts below are long hex, fine as keys themselves; their plain texts are not.
    const std::string spaced = AES256CipherAuth("has a space", kValueKey, false).serialize();
    // The plain text has 11 characters, so its length is fine and the spaces are what gets it
    // refused.
    EXPECT_EQ(validationResult(validator, spaced), kCharacters);
    const std::string shortKey = AES256CipherAuth("short", kValueKey, false).serialize();
    // The plain text has 5 characters. A length error for a stored text of over a hundred
    // characters shows that the decrypted key is what was measured.
    EXPECT_EQ(validationResult(validator, shortKey), kLength);

    // The older stored form: cipher text without an IV, under the legacy key and IV.
    const std::string legacyGood = Velto::aes256EncryptHex("Legacy_Key_1", kLegacyKey, "");
    // Stops here if encryption gave nothing; otherwise an empty text would be refused for its
    // length and hide the real cause.
    ASSERT_FALSE(legacyGood.empty());
    EXPECT_EQ(validationResult(validator, legacyGood), kAccepted);
    const std::string legacyBad = Velto::aes256EncryptHex("legacy bad", kLegacyKey, "");
    EXPECT_EQ(validationResult(validator, legacyBad), kCharacters);

    // Under another value key the stored text is taken as it is: a long hex key, which passes.
    Velto::AuthKeyValidator otherKey(std::string(64, 'A'), kLegacyKey, "");
    // This very text was refused above for its spaces. With a key that does not open it, the
    // failed decryption is not an error in itself.
    EXPECT_EQ(validationResult(otherKey, spaced), kAccepted);
}

TEST(AuthKeyValidatorTest, NeverShowsOrLogsTheKey)
{
    // Created before the validator so that anything logged while it is built or used is captured.
    OrvaneTest::CryptoTestLog log;
    Velto::AuthKeyValidator validator(kValueKey, kLegacyKey, "");
    const std::string secret = "secret key!";
    const std::string stored = AES256CipherAuth(secret, kValueKey, false).serialize();
    // Three ways to fail: the plain secret has a space, the stored text decrypts to that same
    // secret, and "sec" is too short. For the stored text neither the cipher text nor the
    // decrypted key may appear in the message.
    for (const std::string& value : {secret, stored, std::string("sec")}) {
        const std::string message = validationResult(validator, value);
        EXPECT_NE(message, kAccepted);
        EXPECT_EQ(message.find(value), std::string::npos);
        EXPECT_EQ(message.find(secret), std::string::npos);
    }
    EXPECT_FALSE(log.contains(secret));
    EXPECT_FALSE(log.contains(stored));

    // The loop's checks run just for matching records, so without this flag a log with no length
    // error at all would pass unnoticed.
    bool loggedLength = false;
    for (const auto& record : log.records()) {
        if (record.message == kLength) {
            loggedLength = true;
            EXPECT_EQ(record.channel, "---");
            EXPECT_EQ(record.severity, 4);
        }
    }
    EXPECT_TRUE(loggedLength);
}

// Same limits and same samples as for the other validator, with its own message prefix. The length
// message here speaks of an "Apikey".
TEST(KOVAuthKeyValidatorTest, LengthAndCharacters)
{
    Velto::KOVAuthKeyValidator validator;
    EXPECT_EQ(validationResult(validator, ""), kKovLength);
    EXPECT_EQ(validationResult(validator, "1234567"), kKovLength);
    EXPECT_EQ(validationResult(validator, std::string(4097, 'k')), kKovLength);
    EXPECT_EQ(validationResult(validator, "12345678"), kAccepted);
    EXPECT_EQ(validationResult(validator, std::string(4096, 'k')), kAccepted);
    EXPECT_EQ(validationResult(validator, kAllAllowed), kAccepted);
    for (const std::string& key : kRefused) {
        EXPECT_EQ(validationResult(validator, key), kKovCharacters) << key;
    }
    // No decryption: an encrypted text is judged as typed (long hex passes).
    EXPECT_EQ(validationResult(validator, AES256CipherAuth("has a space", kValueKey, false).serialize()), kAccepted);
}

TEST(KOVAuthKeyValidatorTest, LogsFailuresWithoutTheKey)
{
    OrvaneTest::CryptoTestLog log;
    Velto::KOVAuthKeyValidator validator;
    EXPECT_EQ(validationResult(validator, "api key with space"), kKovCharacters);
    EXPECT_EQ(validationResult(validator, "short"), kKovLength);
    EXPECT_FALSE(log.contains("api key with space"));
    EXPECT_FALSE(log.contains("short"));
    // Collecting the errors and comparing the full list fixes their order and number: one record
    // per refused key, with the same text the caller receives.
    std::vector<std::string> errors;
    for (const auto& record : log.records()) {
        if (record.severity == 4 && record.channel == "---") {
            errors.push_back(record.message);
        }
    }
    EXPECT_EQ(errors, (std::vector<std::string>{kKovCharacters, kKovLength}));
}

}  // namespace
