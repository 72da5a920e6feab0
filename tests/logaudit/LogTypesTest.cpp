// The log-type table, its lookups and how a source of the NCR journal type reads its files.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>


#include "fakes/TempDir.h"
#include "logaudit/Filter.h"
#include "logaudit/LogTypes.h"
#include "logaudit/watch/Watch.h"
#include "logaudit/directives/WatchDirective.h"
#include "logaudit/watch/WatchFiles.h"
#include "logaudit/records/WatchMatch.h"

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
            EXPECT_EQ(LogAudit::logTypeName(LogAudit::LogTypePair{row.id, ""}), row.name);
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

// A source of the NCR journal type, named as the log-source form names it, reads a journal file as
// records between the record tag's start and end, each cut at the largest record size, and drops
// whatever lies outside a record.
TEST(LogTypeTableTest, NcrJournalSourcesReadTaggedRecordsUpToTheLargestSize)
{
    OrvaneTest::TempDir dir;
    const std::string tag = LogAudit::NCR::recordTag;
    const std::string first = "<" + tag + " id=\"1\">\r\n<Amount>10</Amount>\r\n</" + tag + ">";
    const std::string large = "<" + tag + ">" + std::string(LogAudit::NCR::maxRecordSize, 'r') + "</" + tag + ">";
    const std::string last = "<" + tag + ">two</" + tag + ">";
    // The journal is there, empty, when the watch starts: what is written to it afterwards is read.
    std::ofstream(dir.file("atm.jrn"), std::ios::binary).close();

    const LogAudit::LogTypePair type = LogAudit::logTypeFromName(LogAudit::NCR::logTypeName);
    auto directive = std::make_shared<LogAudit::WatchDirective>();
    directive->set(0, LogAudit::makeLogType(type.id, type.value), LogAudit::makeWatchType(0, "1"),
                   LogAudit::makeLineType(0, "1"), dir.path().string(), "*.jrn");
    directive->setStateNumber(1);
    EXPECT_EQ(LogAudit::logTypeName(directive->getLogType()), LogAudit::NCR::logTypeName);

    std::vector<std::string> records;
    auto files = std::make_shared<LogAudit::WatchFiles>();
    files->setDirective(directive);
    // Lines of a generic source are at most this long; journal records are not bound by it.
    const std::uint32_t lineSize = 16384;
    auto watch = std::make_shared<LogAudit::Watch>(
        files,
        [&records](const std::shared_ptr<LogAudit::WatchMatch>& match) {
            while (const LogAudit::WatchMatch::Accepted* accepted = match->front()) {
                records.emplace_back(match->textOf(*accepted));
                match->popFront();
            }
            return Velto::PushResult::Taken;
        },
        lineSize, true);
    ASSERT_TRUE(watch->setup(directive));
    auto all = std::make_shared<LogAudit::Filter>();
    all->setStateNumber(1);
    watch->setFilters({all});
    {
        std::ofstream out(dir.file("atm.jrn"), std::ios::binary | std::ios::app);
        out << "header line\r\n" << first << "\r\n<Other>skipped</Other>\r\n" << large << last << "\r\n<" << tag;
    }

    // The file is read in blocks; each poll asks for the next one until the end is reached.
    int polls = 1;
    while (polls < 100 && watch->poll()) {
        ++polls;
    }
    watch->teardown();
    EXPECT_LT(polls, 100);

    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], first);
    EXPECT_EQ(records[1], large.substr(0, LogAudit::NCR::maxRecordSize));
    EXPECT_EQ(records[2], last);
}

}  // namespace
