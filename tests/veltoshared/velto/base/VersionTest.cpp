#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>

#include "velto/base/Version.h"

using Velto::Version;

TEST(Version, ParseAndPrint)
{
    struct Case {
        std::string text;
        std::uint64_t major, minor, patch;
        std::string suffix;
        std::string printed;
    };
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::vector<Case> cases = {
        {"3.2.1", 3, 2, 1, "", "3.2.1"},
        {"3.2", 3, 2, 0, "", "3.2"},
        {"3.2.0", 3, 2, 0, "", "3.2.0"},
        {"0.0", 0, 0, 0, "", "0.0"},
        {"3.2.1-rc_2", 3, 2, 1, "-rc_2", "3.2.1-rc_2"},
        {"3.2-beta", 3, 2, 0, "-beta", "3.2-beta"},
        {"5.8.0-RC-1_x", 5, 8, 0, "-RC-1_x", "5.8.0-RC-1_x"},
        {"1.2--", 1, 2, 0, "--", "1.2--"},
        {"1.2.3-_", 1, 2, 3, "-_", "1.2.3-_"},
        {"999.999.999", 999, 999, 999, "", "999.999.999"},
        {"007.08.09", 7, 8, 9, "", "7.8.9"},  // leading zeros are not kept
        {"18446744073709551615.18446744073709551615.18446744073709551615", max, max, max, "",
         "18446744073709551615.18446744073709551615.18446744073709551615"},
    };
    for (const auto& c : cases) {
        const Version v(c.text);
        EXPECT_EQ(v.getMajor(), c.major) << c.text;
        EXPECT_EQ(v.getMinor(), c.minor) << c.text;
        EXPECT_EQ(v.getPatch(), c.patch) << c.text;
        EXPECT_EQ(v.getSuffix(), c.suffix) << c.text;
        EXPECT_EQ(v.toString(), c.printed) << c.text;
        // What is printed parses back to an equal version.
        EXPECT_EQ(Version(v.toString()), v) << c.text;
    }
}

TEST(Version, FromNumbers)
{
    EXPECT_EQ(Version(1, 0, 0, "").toString(), "1.0.0");
    EXPECT_EQ(Version(5, 8, 0).toString(), "5.8.0");
    EXPECT_EQ(Version(0, 0, 0).toString(), "0.0.0");  // the patch is always printed
    const Version v(3, 2, 1, "-rc_2");
    EXPECT_EQ(v.toString(), "3.2.1-rc_2");
    EXPECT_EQ(v.getMajor(), 3u);
    EXPECT_EQ(v.getMinor(), 2u);
    EXPECT_EQ(v.getPatch(), 1u);
    EXPECT_EQ(v.getSuffix(), "-rc_2");
}

TEST(Version, Equality)
{
    struct Case {
        Version a;
        Version b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {Version("3.2"), Version(3, 2, 0, ""), true},  // the patch flag does not count
        {Version("3.2"), Version("3.2.0"), true},
        {Version("3.2.1"), Version(3, 2, 1), true},
        {Version("3.2.1-rc_2"), Version("3.2.1-rc_2"), true},
        {Version("3.2-rc"), Version("3.2.0-rc"), true},
        {Version("03.2"), Version("3.2"), true},
        {Version("3.2.1-rc_2"), Version("3.2.1"), false},
        {Version("3.2.1-rc"), Version("3.2.1-RC"), false},  // suffixes compare byte for byte
        {Version("3.2.1"), Version("3.2.2"), false},
        {Version("3.2.1"), Version("3.3.1"), false},
        {Version("3.2.1"), Version("4.2.1"), false},
        {Version("3.2"), Version("3.2.1"), false},
        {Version("1.0"), Version("0.1"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a.toString() << " vs " << c.b.toString();
        EXPECT_EQ(c.b == c.a, c.equal) << c.b.toString() << " vs " << c.a.toString();
        EXPECT_EQ(c.a != c.b, !c.equal) << c.a.toString() << " vs " << c.b.toString();
    }
}

TEST(Version, MalformedTextsThrowWithTheText)
{
    const std::vector<std::string> bad = {
        "3.2.1.4", "r3.2", "3.2 ", " 3.2", "3.2-", "", "3", "3.", ".3", "3.2.", "3..2",
        "3.2.1-rc.1", "3.2.1-rc+1", "3.2.1-r c", "3.2\n", "3.2\r", "\n3.2", "-1.2", "+1.2",
        "3,2", "v3.2", "3.2.1-", "3.2-rc\n", "a.b", "0x1.2", "3.2.1rc", "١.٢",
        std::string("3.2\0", 4), std::string("3.2\0-rc", 7),
    };
    for (const auto& text : bad) {
        try {
            Version v(text);
            ADD_FAILURE() << "no exception for '" << text << "', got " << v.toString();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid Version:" + text.substr(0, text.find('\0')));
        }
    }
}

TEST(Version, NumbersBeyond64BitsThrowTheConversionError)
{
    const std::vector<std::string> texts = {
        "18446744073709551616.0",
        "0.18446744073709551616",
        "1.2.18446744073709551616",
        "99999999999999999999999999.1-rc",
    };
    for (const auto& text : texts) {
        EXPECT_THROW(Version{text}, boost::bad_lexical_cast) << text;
    }
}

TEST(Version, SupportedVersions)
{
    const auto& ranges = Velto::supportedVersions();
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].first.toString(), "5.8.0");
    EXPECT_EQ(ranges[0].second.toString(), "999.999.999");
    EXPECT_EQ(ranges[0].first, Version(5, 8, 0, ""));
    EXPECT_EQ(ranges[0].second, Version(999, 999, 999, ""));
    EXPECT_EQ(&ranges, &Velto::supportedVersions());
}
