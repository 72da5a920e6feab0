/*
 * Checks the length and alphabet of genRandHexString, that two results differ, and that a count
 * too large for an int gives empty text and one logged error instead of an exception.
 */
#include <climits>
#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "fakes/CryptoTestLog.h"
#include "velto/crypto/RandomHex.h"

TEST(RandomHex, GivesTwoUpperCaseDigitsPerByte)
{
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{32}, std::size_t{64}}) {
        SCOPED_TRACE(n);
        const std::string text = genRandHexString(n);
        EXPECT_EQ(text.size(), 2 * n);
        EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    }
}

TEST(RandomHex, TwoCallsDiffer)
{
    // Sixteen bytes are 128 random bits, so two equal results by chance are not a practical
    // concern.
    EXPECT_NE(genRandHexString(16), genRandHexString(16));
}

TEST(RandomHex, CountAboveSigned32BitsGivesEmptyText)
{
    OrvaneTest::CryptoTestLog log;
    std::string text = "unset";
    EXPECT_NO_THROW(text = genRandHexString(static_cast<std::size_t>(INT_MAX) + 1));
    EXPECT_EQ(text, "");
    ASSERT_EQ(log.records().size(), 1u);
    // rfind from position 0 can match only at the front, so this is a prefix test.
    EXPECT_EQ(log.records()[0].message.rfind("Positive overflow: Casting size_t to int. ", 0), 0u);
    EXPECT_EQ(log.records()[0].severity, 4);  // ERROR
    EXPECT_EQ(log.records()[0].channel, "---");
}
