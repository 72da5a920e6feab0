/*
 * Checks how PasswordAuth makes, stores and compares password hashes. The stored text is one type
 * digit, the salt, the derived key and the iteration count in hex without a fixed width; salt and
 * key take 128 digits each for type 0 and 64 each for type 1. A hash is either made from a
 * password or read with SetFromString, and matches() then derives again with the stored salt and
 * count. Text that is refused leaves the object empty. Where new hashes are made,
 * FewHashIterations lowers the count to keep the tests quick.
 */
#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "fakes/CryptoTestLog.h"
#include "fakes/FewHashIterations.h"
#include "velto/crypto/PasswordAuth.h"

namespace {

using OrvaneTest::CryptoTestLog;

// Keys computed with an independent PBKDF2 implementation over the salt text's characters.
const std::string salt512 = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF"
                            "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
const std::string key512 = "ABBE62A86B4C82F0195BBF69C6E845AE72780E3C124ACC5F8DE4C5C60D97FDBD"
                           "B2AE36AD1061E72955A96FE9A741E2F6A2687CA0D7F4115D6BF44E54641A56ED";
// Type 0, 16 iterations, password "correct horse".
const std::string known512 = "0" + salt512 + key512 + "10";
// The same password and count with the salt text in lower case.
const std::string keyLowerSalt512 = "4D246DEF6DE77FC4123EB21A4B6372945CF7ACEED9D5140FEE6F06C45C4CD131"
                                    "A21EBCE3BD5A6F16BAFE7C089D4568A87F9AA83E9ED217752567308CE9A8D208";
// Type 1, 10 iterations, password "correct horse".
const std::string known256 = "1" "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"
                             "CBA2F12B31C3661820342DD1812FB5BFF51441741CB7DA5442F653B6A03CB756" "A";

std::string lower(std::string text)
{
    for (auto& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

TEST(PasswordAuth, NewHashesUseTheDesignedIterationCount)
{
    // Every test starts with the designed count in force; the tests below lower it only to save time.
    EXPECT_EQ(PasswordAuth::newHashIterations(), 100500);
}

TEST(PasswordAuth, NewHashHasTheDesignedTextForm)
{
    OrvaneTest::FewHashIterations few;
    const PasswordAuth hash("s3cret!");
    ASSERT_TRUE(hash.isValid());
    EXPECT_EQ(hash.getType(), PasswordAuth::PBKDF2_SHA3_512);
    const std::string text = hash.serialize();
    // One type digit, 128 for the salt, 128 for the key and 3 for the count: 3E8 hex is 1000.
    EXPECT_EQ(text.size(), 260u);
    EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(text.front(), '0');
    EXPECT_EQ(text.substr(257), "3E8");  // the count in force when the hash was made

    PasswordAuth read;
    read.SetFromString(text);
    ASSERT_TRUE(read.isValid());
    EXPECT_EQ(read.serialize(), text);
    EXPECT_TRUE(read.matches("s3cret!"));
}

TEST(PasswordAuth, StoredHashKeepsItsOwnIterationCount)
{
    OrvaneTest::FewHashIterations few;
    PasswordAuth hash;
    // The text says 10 hex while new hashes use 1000 here. Matching with the current count instead
    // of the stored one would lock out existing passwords as soon as the default changes.
    hash.SetFromString(known512);  // 16 iterations
    EXPECT_TRUE(hash.matches("correct horse"));
    EXPECT_EQ(hash.serialize(), known512);
}

TEST(PasswordAuth, TwoHashesOfOnePasswordDiffer)
{
    OrvaneTest::FewHashIterations few;
    const std::string a = PasswordAuth("same").serialize();
    const std::string b = PasswordAuth("same").serialize();
    // The salt begins after the type digit and the key at 129. A fresh salt for each hash hides
    // that two users share a password.
    EXPECT_NE(a.substr(1, 128), b.substr(1, 128));    // salt
    EXPECT_NE(a.substr(129, 128), b.substr(129, 128));  // key
}

TEST(PasswordAuth, MatchesOnlyTheExactPassword)
{
    OrvaneTest::FewHashIterations few;
    const PasswordAuth hash("Console-Pass1");
    const struct {
        std::string password;
        bool matches;
    } cases[] = {
        {"Console-Pass1", true}, {"Console-Pass2", false}, {"console-pass1", false},
        {"Console-Pass1 ", false}, {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hash.matches(c.password), c.matches) << c.password;
    }
}

TEST(PasswordAuth, ReadsKnownHashesOfBothTypes)
{
    PasswordAuth hash;
    hash.SetFromString(known512);
    ASSERT_TRUE(hash.isValid());
    EXPECT_EQ(hash.getType(), 0);
    EXPECT_TRUE(hash.matches("correct horse"));
    EXPECT_FALSE(hash.matches("correct horsE"));
    EXPECT_EQ(hash.serialize(), known512);

    // Loads over a valid object of the other type, so type, salt, key and count must all be
    // replaced together.
    hash.SetFromString(known256);
    ASSERT_TRUE(hash.isValid());
    EXPECT_EQ(hash.getType(), PasswordAuth::PBKDF2_SHA3_256);
    EXPECT_TRUE(hash.matches("correct horse"));
    EXPECT_FALSE(hash.matches("correct horse!"));
    EXPECT_EQ(hash.serialize(), known256);
}

TEST(PasswordAuth, LetterCaseOfTheTextForm)
{
    // A key part in lower case, or in both cases, as other tools write it: the password matches it,
    // no other does, and the text form stays as it was read.
    std::string mixedKey = key512;
    for (std::size_t i = 0; i < mixedKey.size(); i += 2) {
        // Every second position is lowered and decimal digits stay as they are, which mixes both
        // cases in one key.
        mixedKey[i] = lower(mixedKey.substr(i, 1))[0];
    }
    for (const std::string& key : {lower(key512), mixedKey}) {
        SCOPED_TRACE(key);
        PasswordAuth read;
        read.SetFromString("0" + salt512 + key + "10");
        ASSERT_TRUE(read.isValid());
        EXPECT_TRUE(read.matches("correct horse"));
        EXPECT_FALSE(read.matches("correct horse!"));
        EXPECT_FALSE(read.matches("CORRECT HORSE"));
        EXPECT_EQ(read.serialize(), "0" + salt512 + key + "10");
    }
    // A key that differs from the derived one in one digit, in either case, does not match.
    std::string oneOff = lower(key512);
    // The key ends in d, so this makes it e: still lower-case hex, and wrong in value, not merely
    // in case.
    oneOff.back() = oneOff.back() == 'd' ? 'e' : 'd';
    PasswordAuth wrong;
    wrong.SetFromString("0" + salt512 + oneOff + "10");
    ASSERT_TRUE(wrong.isValid());
    EXPECT_FALSE(wrong.matches("correct horse"));

    // A salt part in lower case is used as that lower-case text.
    PasswordAuth lowerSalt;
    // The derivation takes the salt's characters, not the bytes they encode. Changing their case
    // therefore changes the key, and converting a stored salt to upper case would make its
    // password fail.
    lowerSalt.SetFromString("0" + lower(salt512) + keyLowerSalt512 + "10");
    ASSERT_TRUE(lowerSalt.isValid());
    EXPECT_TRUE(lowerSalt.matches("correct horse"));
    EXPECT_EQ(lowerSalt.serialize(), "0" + lower(salt512) + keyLowerSalt512 + "10");
}

TEST(PasswordAuth, ShapeCheck)
{
    const std::string body(300, 'A');
    const struct {
        const char* name;
        // The fixed part is 1 + 128 + 128 = 257 characters for type 0 and 1 + 64 + 64 = 129 for
        // type 1. The count adds one to eight digits, giving 258 to 265 and 130 to 137. The
        // wrong-type and wrong-character cases have 262 characters, a good length for type 0, so
        // length is not what refuses them.
        std::string text;
        const char* message;  // nullptr: admitted
    } cases[] = {
        {"type 0, 257 characters", "0" + body.substr(0, 256), "Invalid length"},
        {"type 0, 258 characters", "0" + body.substr(0, 257), nullptr},
        {"type 0, 265 characters", "0" + body.substr(0, 264), nullptr},
        {"type 0, 266 characters", "0" + body.substr(0, 265), "Invalid length"},
        {"type 1, 129 characters", "1" + body.substr(0, 128), "Invalid length"},
        {"type 1, 130 characters", "1" + body.substr(0, 129), nullptr},
        {"type 1, 137 characters", "1" + body.substr(0, 136), nullptr},
        {"type 1, 138 characters", "1" + body.substr(0, 137), "Invalid length"},
        {"type 2", "2" + body.substr(0, 261), "Invalid type"},
        {"type A", "A" + body.substr(0, 261), "Invalid type"},
        {"type f", "f" + body.substr(0, 261), "Invalid type"},
        {"a g inside", "0" + body.substr(0, 200) + "g" + body.substr(0, 60), "Empty or invalid string"},
        {"a blank inside", "0" + body.substr(0, 200) + " " + body.substr(0, 60), "Empty or invalid string"},
        {"empty", "", "Empty or invalid string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CryptoTestLog log;
        EXPECT_EQ(PasswordAuth::isValidSerializedString(c.text), c.message == nullptr);
        if (c.message) {
            // The examined text is a password hash: it stays out of the log.
            ASSERT_EQ(log.records().size(), 1u);
            EXPECT_EQ(log.records()[0].message,
                      std::string("PasswordAuth::isValidSerializedString: ") + c.message + "<hidden>");
            EXPECT_EQ(log.records()[0].severity, 1);
            EXPECT_EQ(log.records()[0].channel, "---");
        } else {
            EXPECT_TRUE(log.records().empty());
        }
    }
}

TEST(PasswordAuth, RefusedTextLeavesTheObjectCleared)
{
    PasswordAuth hash;
    // Starting from a valid hash shows that a refused text also wipes what was there before, so an
    // old password cannot go on matching.
    hash.SetFromString(known256);
    ASSERT_TRUE(hash.isValid());

    CryptoTestLog log;
    hash.SetFromString("2" + std::string(261, '0'));
    EXPECT_FALSE(hash.isValid());
    // 0 is also the number of PBKDF2_SHA3_512, so the type alone does not tell an empty object
    // from a type 0 hash; isValid() does.
    EXPECT_EQ(hash.getType(), 0);
    EXPECT_EQ(hash.serialize(), "");
    EXPECT_FALSE(hash.matches("correct horse"));
    // First the shape check's DEBUG line, then the ERROR line from SetFromString itself.
    ASSERT_EQ(log.records().size(), 2u);
    EXPECT_EQ(log.records()[1].message, "PasswordAuth::SetFromString: Serialized string not valid");
    EXPECT_EQ(log.records()[1].severity, 4);  // ERROR
}

TEST(PasswordAuth, IterationCountAboveSigned32BitsIsRefusedWithoutThrowing)
{
    PasswordAuth hash;
    CryptoTestLog log;
    // 80000000 hex is 2147483648, one more than a signed 32-bit integer holds. Its eight digits
    // still pass the length check, so the refusal has to come from reading the number.
    EXPECT_NO_THROW(hash.SetFromString("0" + salt512 + key512 + "80000000"));
    EXPECT_FALSE(hash.isValid());
    EXPECT_EQ(hash.serialize(), "");
    EXPECT_TRUE(log.contains("PasswordAuth::SetFromString: Serialized string not valid"));

}

TEST(PasswordAuth, IterationCountAboveTenMillionIsInvalidAndNeverRun)
{
    PasswordAuth hash;
    CryptoTestLog log;
    // 10,000,000 is 989680 in hex.
    hash.SetFromString("0" + salt512 + key512 + "989680");
    // The limit itself is still accepted. The test does not call matches() here, as that would run
    // all ten million rounds.
    EXPECT_TRUE(hash.isValid());
    EXPECT_EQ(hash.serialize(), "0" + salt512 + key512 + "989680");
    // One above the limit, the largest signed 32-bit value, the first beyond it, and the largest
    // count eight digits can hold.
    for (const std::string count : {"989681", "7FFFFFFF", "80000000", "FFFFFFFF"}) {
        hash.SetFromString("0" + salt512 + key512 + count);
        EXPECT_FALSE(hash.isValid()) << count;
        EXPECT_EQ(hash.serialize(), "") << count;
        // Not valid: no derivation runs (2^31 rounds would hold the test for minutes).
        EXPECT_FALSE(hash.matches("correct horse")) << count;
    }
    EXPECT_TRUE(log.contains("PasswordAuth::SetFromString: Serialized string not valid"));
}

TEST(PasswordAuth, EmptyObject)
{
    const PasswordAuth hash;
    EXPECT_FALSE(hash.isValid());
    EXPECT_EQ(hash.getType(), 0);
    EXPECT_EQ(hash.serialize(), "");
    // With nothing stored, even the empty password must not match; comparing two empty texts would
    // let it in.
    EXPECT_FALSE(hash.matches(""));
}

TEST(PasswordAuth, HashTypeTable)
{
    // The position in the table equals the type number. Length counts key bytes, so 64 bytes are
    // the 128 key digits of type 0.
    ASSERT_EQ(PasswordAuth::hashTypes.size(), 2u);
    EXPECT_EQ(PasswordAuth::hashTypes[0].type, 0);
    EXPECT_EQ(PasswordAuth::hashTypes[0].name, "PBKDF2_SHA3_512");
    EXPECT_EQ(PasswordAuth::hashTypes[0].length, 64u);
    EXPECT_EQ(PasswordAuth::hashTypes[1].type, 1);
    EXPECT_EQ(PasswordAuth::hashTypes[1].name, "PBKDF2_SHA3_256");
    EXPECT_EQ(PasswordAuth::hashTypes[1].length, 32u);
    // The arguments are count, salt text and password; the result is upper-case hex, as in the
    // stored form.
    EXPECT_EQ(PasswordAuth::hashTypes[0].derive(16, salt512, "correct horse"), key512);
    // A count the key derivation refuses gives the empty text.
    EXPECT_EQ(PasswordAuth::hashTypes[0].derive(0, salt512, "correct horse"), "");
}
