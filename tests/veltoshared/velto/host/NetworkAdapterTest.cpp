/*
 * Pins the two text forms of a network adapter record and the parser that reads one of them back.
 * The setting form has four fields separated by bars: name, description, DHCP flag and address.
 * When writing, the address is an argument; when reading, it goes into the record's address list.
 * Two helpers turn a ValidationException into its message so that tables of cases can compare
 * plain strings, and an empty result stands for no exception.
 */
#include <string>

#include <gtest/gtest.h>

#include "velto/host/NetworkAdapter.h"
#include "velto/validators/Validatable.h"

namespace {

using boost::logic::indeterminate;
using boost::logic::tribool;
using Velto::NetworkAdapter;

NetworkAdapter adapter(const std::string& name, const std::string& description, tribool dhcp)
{
    NetworkAdapter a;
    a.name = name;
    a.description = description;
    a.dhcp = dhcp;
    return a;
}

std::string failure(const NetworkAdapter& a, const std::string& address)
{
    try {
        a.toSettingString(address);
    } catch (const Velto::ValidationException& e) {
        return e.what();
    }
    return "";
}

// Takes the record by non-const reference because fromString fills it in, so a caller can still
// inspect what a failed parse left behind.
std::string parseFailure(NetworkAdapter& a, const std::string& text)
{
    try {
        a.fromString(text);
    } catch (const Velto::ValidationException& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(NetworkAdapter, NewRecordHasTheNullGuidAndUnknownDhcp)
{
    NetworkAdapter a;
    EXPECT_EQ("00000000-0000-0000-0000-000000000000", a.name);
    EXPECT_EQ(36u, a.name.size());
    EXPECT_TRUE(a.description.empty());
    EXPECT_TRUE(indeterminate(a.dhcp));
    EXPECT_TRUE(a.addresses.empty());
}

TEST(NetworkAdapter, SettingAndDisplayFormsForEachDhcpState)
{
    // The unknown state is written as 2 in the setting form. In the display form it becomes an
    // empty word, which leaves two spaces between description and address.
    struct Case {
        tribool dhcp;
        const char* setting;
        const char* display;
    } cases[] = {
        {true, "{A}|NIC|1|10.0.0.5", "NIC DHCP 10.0.0.5"},
        {false, "{A}|NIC|0|10.0.0.5", "NIC STATIC 10.0.0.5"},
        {indeterminate, "{A}|NIC|2|10.0.0.5", "NIC  10.0.0.5"},
    };
    for (const Case& c : cases) {
        const NetworkAdapter a = adapter("{A}", "NIC", c.dhcp);
        EXPECT_EQ(c.setting, a.toSettingString("10.0.0.5"));
        EXPECT_EQ(c.display, a.toDisplayString("10.0.0.5"));
        EXPECT_EQ(c.setting, a.format("10.0.0.5", false));
        EXPECT_EQ(c.display, a.format("10.0.0.5", true));
    }
}

TEST(NetworkAdapter, SettingFormRoundTrips)
{
    // Each element is made a tribool explicitly because a braced list in a range-for needs one
    // common type, and bare true and indeterminate do not share one.
    for (tribool dhcp : {tribool(true), tribool(false), tribool(indeterminate)}) {
        const NetworkAdapter original = adapter("{4D36E972-E325-11CE-BFC1-08002BE10318}", "eth0", dhcp);
        NetworkAdapter read;
        read.fromString(original.toSettingString("192.168.1.20"));
        EXPECT_EQ(original.name, read.name);
        EXPECT_EQ(original.description, read.description);
        // The flags are compared through the text. Comparing two unknown tribools with == gives
        // unknown again, which converts to false and would fail the third round.
        EXPECT_EQ(original.toSettingString("192.168.1.20"), read.toSettingString("192.168.1.20"));
        ASSERT_EQ(1u, read.addresses.size());
        EXPECT_EQ("192.168.1.20", read.addresses[0].to_string());
    }
}

TEST(NetworkAdapter, ValidateChecksAddressThenNameThenDescription)
{
    // Each call fills in one more value than the last, so the messages reveal the order of the
    // checks: with all three empty it is the address that is reported.
    EXPECT_EQ("NetworkAdapter : IP not given", failure(adapter("", "", true), ""));
    EXPECT_EQ("NetworkAdapter : Name not given", failure(adapter("", "", true), "10.0.0.1"));
    EXPECT_EQ("NetworkAdapter : Description not given", failure(adapter("{A}", "", true), "10.0.0.1"));
    EXPECT_EQ("", failure(adapter("{A}", "NIC", true), "10.0.0.1"));
    EXPECT_THROW(adapter("{A}", "", true).toDisplayString("10.0.0.1"), Velto::ValidationException);
    // format builds the text without validating.
    EXPECT_EQ("||2|", NetworkAdapter().format("", false).substr(36));
}

TEST(NetworkAdapter, FromStringReportsTheMissingPart)
{
    // A field counts as found only if it is not empty and, except for the last one, is closed by a
    // bar. So "a|b" fails on the description, although b is there, and "a|b|1" fails on the flag.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "Invalid NetworkAdapter : name not found"},
        {"abc", "Invalid NetworkAdapter : name not found"},
        {"|b|1|10.0.0.1", "Invalid NetworkAdapter : name not found"},
        {"a||1|10.0.0.1", "Invalid NetworkAdapter : description not found"},
        {"a|b", "Invalid NetworkAdapter : description not found"},
        {"a|b|", "Invalid NetworkAdapter : DHCP information not found"},
        {"a|b||10.0.0.1", "Invalid NetworkAdapter : DHCP information not found"},
        {"a|b|1", "Invalid NetworkAdapter : DHCP information not found"},
        {"a|b|1|", "Invalid NetworkAdapter : IP not found"},
    };
    for (const auto& c : cases) {
        NetworkAdapter a;
        EXPECT_EQ(c.message, parseFailure(a, c.text)) << c.text;
    }
}

TEST(NetworkAdapter, FromStringRejectsAnythingButADottedIPv4Address)
{
    // In the third text the bar after a good address is not ignored: the parse ends in an address
    // error.
    for (const char* text : {"a|b|1|10.0.0.256", "a|b|1|host.example.org", "a|b|1|10.0.0.1|x", "a|b|1|::1"}) {
        NetworkAdapter a;
        const std::string message = parseFailure(a, text);
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test.
        EXPECT_EQ(0u, message.rfind("Invalid IPv4 address: ", 0)) << text << " gave " << message;
        EXPECT_TRUE(a.addresses.empty());
    }
}

TEST(NetworkAdapter, FromStringReadsTheDhcpFlag)
{
    NetworkAdapter a;
    a.fromString("a|b|1|10.0.0.1");
    EXPECT_TRUE(a.dhcp == true);
    a.fromString("a|b|0|10.0.0.1");
    // EXPECT_FALSE on the flag would also pass for an unknown value; the comparison holds only for
    // a known false.
    EXPECT_TRUE(a.dhcp == false);
    // The record still holds false from the line before, so an unrecognised flag has to overwrite
    // it with unknown.
    a.fromString("a|b|x|10.0.0.1");
    EXPECT_TRUE(indeterminate(a.dhcp));
    a.fromString("a|b|2|10.0.0.1");
    EXPECT_TRUE(indeterminate(a.dhcp));
}

TEST(NetworkAdapter, FromStringMakesTheAddressTheOnlyOne)
{
    NetworkAdapter a;
    a.fromString("a|b|1|10.0.0.1");
    a.fromString("c|d|0|10.0.0.2");
    ASSERT_EQ(1u, a.addresses.size());
    EXPECT_EQ("10.0.0.2", a.addresses[0].to_string());
    EXPECT_EQ("c", a.name);
    EXPECT_EQ("d", a.description);
}

TEST(NetworkAdapter, FieldsReadBeforeAFailureKeepTheirValues)
{
    NetworkAdapter a;
    a.fromString("old|desc|0|10.0.0.1");
    // The empty address is found only after the other three fields have been stored. The record is
    // then a mix of new name, description and flag with the old address, so a caller that catches
    // the exception cannot count on an unchanged record.
    EXPECT_THROW(a.fromString("new|nic|1|"), Velto::ValidationException);
    EXPECT_EQ("new", a.name);
    EXPECT_EQ("nic", a.description);
    EXPECT_TRUE(a.dhcp == true);
    ASSERT_EQ(1u, a.addresses.size());
    EXPECT_EQ("10.0.0.1", a.addresses[0].to_string());
}

TEST(NetworkAdapter, BlanksAroundAnAcceptedAddressDoNotFailTheConversion)
{
    NetworkAdapter a;
    a.fromString("a|b|1| 10.0.0.7 ");
    ASSERT_EQ(1u, a.addresses.size());
    EXPECT_EQ("10.0.0.7", a.addresses[0].to_string());
}
