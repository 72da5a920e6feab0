// The log-type table, its lookups and the NCR journal constants.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "logaudit/LogTypes.h"

namespace {

struct Row {
    std::int32_t id;
    const char* name;
    const char* description;
};

// The order is the order of the log-source form's choices.
const Row expectedRows[] = {
    {0, "GenericLog", "Generic log format(default)"},
    {1, "ApacheLog", "Apache web logs"},
    {2, "ExchMTLog", "Exchange message tracking logs pre 2007"},
    {3, "Exch2008MTLog", "Exchange message tracking logs 2007"},
    {4, "Exch2013MTLog", "Exchange message tracking logs 2010/2013"},
    {5, "IISWebLog", "Microsoft IIS web server logs"},
    {6, "ISAFWSLog", "Microsoft ISA firewall logs"},
    {7, "ISAWebLog", "Microsoft ISA web logs"},
    {8, "MSProxySvr", "Microsoft proxy server logs"},
    {13, "MSDNSServer", "Microsoft DNS server logs"},
    {9, "SMTPSvcLog", "Microsoft SMTP logs"},
    {10, "SquidProxyLog", "Squid proxy logs"},
    {11, "VMSLog", "VMS Security Logs"},
    {14, "NCRATMLog", "NCR ATM Journal Logs"},
    {15, "DHCPLog", "DHCP Logs"},
    {12, "CustomLog", "Custom Event log"},
};

TEST(LogTypeTableTest, RowsInFormOrderThenTheEndRow)
{
    std::size_t index = 0;
    for (const LogAudit::LogTypeRow* row = LogAudit::logTypeTable; row->name; ++row, ++index) {
        ASSERT_LT(index, std::size(expectedRows));
        SCOPED_TRACE(index);
        EXPECT_EQ(row->id, expectedRows[index].id);
        EXPECT_STREQ(row->name, expectedRows[index].name);
        EXPECT_STREQ(row->description, expectedRows[index].description);
    }
    EXPECT_EQ(index, std::size(expectedRows));
    EXPECT_EQ(LogAudit::logTypeTable[index].description, nullptr);
}

TEST(LogTypeTableTest, OptionsListEveryRowAsIdTextAndDescription)
{
    const auto options = LogAudit::logTypeOptions();
    ASSERT_EQ(options.size(), 16u);
    for (std::size_t i = 0; i < options.size(); ++i) {
        EXPECT_EQ(options[i].first, std::to_string(expectedRows[i].id));
        EXPECT_EQ(options[i].second, expectedRows[i].description);
    }
    EXPECT_EQ(options[9].first, "13");
    EXPECT_EQ(options[9].second, "Microsoft DNS server logs");
    EXPECT_EQ(options.back().first, "12");
    EXPECT_EQ(options.back().second, "Custom Event log");
}

TEST(LogTypeTableTest, NameOfEveryRowAndOfCustomAndUnknownIds)
{
    struct Case {
        LogAudit::LogTypePair type;
        const char* expected;
    };
    const Case cases[] = {
        {{5, ""}, "IISWebLog"},
        {{13, ""}, "MSDNSServer"},
        {{14, ""}, "NCRATMLog"},
        {{0, "ignored"}, "GenericLog"},
        {{12, "MyAppLog"}, "MyAppLog"},
        {{12, ""}, ""},
        {{12, "GenericLog"}, "GenericLog"},
        {{99, ""}, "None"},
        {{-1, "x"}, "None"},
        {{16, ""}, "None"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type.id);
        EXPECT_EQ(LogAudit::logTypeName(c.type), c.expected);
    }
    for (const auto& row : expectedRows) {
        if (row.id != LogAudit::customLogTypeId) {
            EXPECT_EQ(LogAudit::logTypeName({row.id, ""}), row.name);
        }
    }
}

TEST(LogTypeTableTest, FromNameIsExactAndCaseSensitive)
{
    struct Case {
        const char* name;
        LogAudit::LogTypePair expected;
    };
    const Case cases[] = {
        {"ISAWebLog", {7, ""}},
        {"isaweblog", {12, "isaweblog"}},
        {"GenericLog", {0, ""}},
        {"NCRATMLog", {14, ""}},
        {"CustomLog", {12, ""}},
        {"MSDNSServer", {13, ""}},
        {"ApacheLog ", {12, "ApacheLog "}},
        {"Apache", {12, "Apache"}},
        {"", {12, ""}},
        {"My own log", {12, "My own log"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LogAudit::logTypeFromName(c.name), c.expected);
    }
    // Every name of the table comes back as its own row.
    for (const auto& row : expectedRows) {
        const LogAudit::LogTypePair type = LogAudit::logTypeFromName(row.name);
        EXPECT_EQ(type.id, row.id);
        EXPECT_EQ(type.value, "");
    }
}

TEST(LogTypeTableTest, NcrJournalConstants)
{
    EXPECT_STREQ(LogAudit::NCR::logTypeName, "NCRATMLog");
    EXPECT_STREQ(LogAudit::NCR::logTypeDescription, "NCR ATM Journal Logs");
    EXPECT_EQ(std::string(LogAudit::NCR::recordTag), "JournalRec");
    EXPECT_EQ(LogAudit::NCR::maxRecordSize, 0x100000u);
    EXPECT_EQ(LogAudit::NCR::logTypeId, 14);
}

}  // namespace
