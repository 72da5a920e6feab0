/*
 * Feeds accepted and refused inputs to the three validators and compares the result with kAccepted
 * or the exact message, so a change of wording in a validator must be repeated here.
 */
#include <string>

#include <gtest/gtest.h>

#include "fakes/ValidationResult.h"
#include "velto/web/WebValidators.h"

namespace {

using OrvaneTest::kAccepted;
using OrvaneTest::validationResult;

const std::string kDirMessage = "Input cannot contain any of '?<>|\"='";
const std::string kFileMessage =
    "The file format you entered is not acceptable. None of <>:\"\\/|= characters are allowed. Also there should "
    "not be two or more consecutive * characters. There can be only a maximum of one % character in format "
    "string.";
const std::string kNameMessage = "Only alphanumeric characters, underscores, hyphens and periods are allowed";

TEST(WebValidatorsTest, DirFilter)
{
    Velto::DirFilterValidator validator;
    // Drive colons, both kinds of slash and "*" are fine in a directory, although the file filter
    // refuses the first three.
    for (const std::string accepted : {"C:\\Program Files\\App\\logs", "/var/log/*", ""}) {
        EXPECT_EQ(validationResult(validator, accepted), kAccepted) << accepted;
    }
    for (const std::string refused : {"a?b", "a<b", "a>b", "a|b", "a\"b", "a=b"}) {
        EXPECT_EQ(validationResult(validator, refused), kDirMessage) << refused;
    }
}

TEST(WebValidatorsTest, FileFilter)
{
    Velto::FileFilterValidator validator;
    // Several "*" are accepted as long as no two are adjacent, and one "%" is accepted.
    for (const std::string accepted : {"*.log", "access_%Y.log", "", "a*b*c.log"}) {
        EXPECT_EQ(validationResult(validator, accepted), kAccepted) << accepted;
    }
    // The first two inputs have adjacent "*", the third has two "%", and the others hold one
    // forbidden character each.
    for (const std::string refused :
         {"a**b.log", "a**b*.log", "%d%m.log", "a:b.log", "a/b.log", "a=b.log", "a\\b", "a<b", "a>b", "a|b", "a\"b"}) {
        EXPECT_EQ(validationResult(validator, refused), kFileMessage) << refused;
    }
    // Long texts cost linear time.
    EXPECT_EQ(validationResult(validator, std::string(1000000, 'a') + "%"), kAccepted);
    EXPECT_EQ(validationResult(validator, std::string(1000000, '*')), kFileMessage);
}

TEST(WebValidatorsTest, SimpleFileName)
{
    Velto::SimpleFileNameValidator validator;
    for (const std::string accepted : {"My_Log-1.0", ""}) {
        EXPECT_EQ(validationResult(validator, accepted), kAccepted) << accepted;
    }
    // The last input ends in the two UTF-8 bytes of an accented letter: only ASCII letters count
    // as alphanumeric.
    for (const std::string refused : {"my log", "a/b", "caf\xc3\xa9"}) {
        EXPECT_EQ(validationResult(validator, refused), kNameMessage) << refused;
    }
}

}  // namespace
