/*
 * Checks that a stored password hash is accepted when it parses and is of type 0, and that
 * anything else gets one fixed message without the hash in it. Real hashes are made with
 * PasswordAuth and then altered, so each refused value differs from a good one in a known way.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/CryptoTestLog.h"
#include "fakes/FewHashIterations.h"
#include "fakes/ValidationResult.h"
#include "velto/crypto/PasswordAuth.h"
#include "velto/validators/PasswordAuthStringValidator.h"

namespace {

using OrvaneTest::kAccepted;
using OrvaneTest::validationResult;

const std::string kInvalid = "PasswordAuthStringValidator::validate: Invalid password auth string: <hidden>";

TEST(PasswordAuthStringValidatorTest, AcceptsOnlyValidHashesOfTypeZero)
{
    OrvaneTest::FewHashIterations few;
    Velto::PasswordAuthStringValidator validator;
    const std::string hash = PasswordAuth("correct horse").serialize();
    ASSERT_FALSE(hash.empty());
    EXPECT_EQ(validationResult(validator, hash), kAccepted);

    // Type 1: a valid text form, but not the required hash type.
    const std::string typeOne = "1" + std::string(64, 'A') + std::string(64, 'B') + "186D4";
    PasswordAuth parsed;
    parsed.SetFromString(typeOne);
    // Proves that the text parses as a hash, so its refusal below is due to the type and not to a
    // malformed text.
    ASSERT_TRUE(parsed.isValid());
    ASSERT_EQ(parsed.getType(), 1);

    // Besides the wrong type: nothing at all, a hash cut short, one with its leading type
    // character changed, plain garbage, and one with extra digits at the end.
    const std::vector<std::string> refused = {std::string(), typeOne, hash.substr(0, 257), "2" + hash.substr(1),
                                              "0zz", hash + "123456789"};
    for (const std::string& value : refused) {
        EXPECT_EQ(validationResult(validator, value), kInvalid) << value.substr(0, 20);
    }
}

TEST(PasswordAuthStringValidatorTest, MessageDoesNotEchoTheHash)
{
    OrvaneTest::FewHashIterations few;
    Velto::PasswordAuthStringValidator validator;
    const std::string broken = PasswordAuth("pw").serialize().substr(0, 200);
    const std::string message = validationResult(validator, broken);
    EXPECT_EQ(message, kInvalid);
    // Looks for 20 characters from inside the hash, which also catches a message that quotes just
    // part of it.
    EXPECT_EQ(message.find(broken.substr(1, 20)), std::string::npos);
}

}  // namespace
