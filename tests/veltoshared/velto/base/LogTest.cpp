#include <atomic>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "velto/base/Log.h"
#include "velto/settings/SettingsVocabulary.h"

namespace {

const std::string kConversionError = "bad lexical cast: source type value could not be interpreted as target";

// Captures what the console sink writes to the standard error stream.
class CerrCapture {
public:
    CerrCapture() : _previous(std::cerr.rdbuf(_buffer.rdbuf())) {}
    ~CerrCapture() { std::cerr.rdbuf(_previous); }
    std::string text() const { return _buffer.str(); }

private:
    std::ostringstream _buffer;
    std::streambuf* _previous;
};

// Each test starts with the log of a fresh process; the console sink is set up as program main does.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override { Velto::log::setUpConsoleLog("P", "V"); }

    // Logs one record with a unique text and tells whether the console wrote it.
    bool written(const std::string& channel, Velto::severity_level level)
    {
        const std::string marker = "marker-" + std::to_string(++_counter);
        Velto::log::Logger lg(channel);
        Velto::log::Record record(lg, level);
        if (record) {
            record.stream() << marker;
            record.push();
        }
        return _capture.text().find(marker) != std::string::npos;
    }

    // The console's output since the test started.
    std::string output() const { return _capture.text(); }

    CerrCapture _capture;
    int _counter = 0;
};

TEST_F(LogTest, WithNoLevelAppliedEveryRecordIsWritten)
{
    EXPECT_TRUE(written("---", Velto::TRACE));
    EXPECT_TRUE(written("Settings", Velto::DEBUG));
    EXPECT_TRUE(written("Anything", Velto::FATAL));
}

TEST_F(LogTest, ConsoleLineLayout)
{
    Velto::log::Logger lg("Settings");
    VELTO_LOG(lg, INFO) << "hello " << 1;
    VELTO_LOG_CH(lg, "Cert", WARNING) << "other channel";
    VELTO_LOG(lg, INFO) << "back";

    const std::string out = output();
    // The fraction appears only when it is not zero.
    const std::regex line(R"(\[P V\]\[(\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2})(\.(\d{6}))?\]\[Settings\]\[info\] hello 1\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, line)) << out;
    if (m[2].matched) {
        EXPECT_NE(m[3].str(), "000000");
    }
    EXPECT_NE(out.find("][Cert][warning] other channel\n"), std::string::npos) << out;
    // The logger keeps its own channel after a record on another one.
    EXPECT_NE(out.find("][Settings][info] back\n"), std::string::npos) << out;
}

struct NumberCase {
    const char* text;
    Velto::severity_level threshold;
};

TEST_F(LogTest, NumberSetsTheGlobalThreshold)
{
    const NumberCase cases[] = {
        {"3", Velto::INFO},   {"+2", Velto::WARNING}, {"0", Velto::FATAL},  {"1", Velto::ERROR},
        {"4", Velto::DEBUG},  {"8", Velto::DEBUG},    {"9", Velto::TRACE},  {"12", Velto::TRACE},
        {"-1", Velto::TRACE}, {"-0", Velto::FATAL},   {"003", Velto::INFO},
        {"4294967295", Velto::TRACE},  // fits 32 bits unsigned; as a signed number it is -1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(Velto::log::applyLogLevel(c.text));
        EXPECT_TRUE(written("---", c.threshold));
        EXPECT_TRUE(written("Whatever", c.threshold));
        EXPECT_TRUE(written("---", Velto::FATAL));
        if (c.threshold > Velto::TRACE) {
            EXPECT_FALSE(written("---", static_cast<Velto::severity_level>(c.threshold - 1)));
            EXPECT_FALSE(written("Whatever", static_cast<Velto::severity_level>(c.threshold - 1)));
        }
    }
}

TEST_F(LogTest, LevelChangeIsLoggedBeforeTheNewFilter)
{
    ASSERT_TRUE(Velto::log::applyLogLevel("3"));
    EXPECT_NE(output().find("][Logging][info] Setting logging level to info\n"), std::string::npos) << output();

    // Announced while info is still in force: written.
    ASSERT_TRUE(Velto::log::applyLogLevel("0"));
    EXPECT_NE(output().find("][Logging][info] Setting logging level to fatal\n"), std::string::npos);

    // Under "fatal" the record announcing the next change is dropped.
    ASSERT_TRUE(Velto::log::applyLogLevel("debug"));
    EXPECT_EQ(output().find("Setting logging level to debug"), std::string::npos);

    Velto::log::setLogLevel("Cert", Velto::ERROR);
    EXPECT_NE(output().find("][Logging][info] Setting logging level to Cert:error\n"), std::string::npos);
}

TEST_F(LogTest, TextsThatAreNoNumberNorNameAreRejected)
{
    ASSERT_TRUE(Velto::log::applyLogLevel("3"));
    const char* const texts[] = {" 3", "3 ", "4294967296", "-4294967296", "+", "-", "3.0", "0x3",
                                 "DEBUG", "Debug", "verbose", ""};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Velto::log::applyLogLevel(text));
        EXPECT_NE(output().find(std::string("][Logging][fatal] Invalid logging level given:") + text +
                                kConversionError + "\n"),
                  std::string::npos)
            << output();
        // The threshold in force stays.
        EXPECT_TRUE(written("---", Velto::INFO));
        EXPECT_FALSE(written("---", Velto::DEBUG));
    }
}

TEST_F(LogTest, NameSetsTheGlobalThreshold)
{
    const NumberCase cases[] = {{"trace", Velto::TRACE}, {"debug", Velto::DEBUG},     {"info", Velto::INFO},
                                {"warning", Velto::WARNING}, {"error", Velto::ERROR}, {"fatal", Velto::FATAL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(Velto::log::applyLogLevel(c.text));
        EXPECT_TRUE(written("---", c.threshold));
        if (c.threshold > Velto::TRACE) {
            EXPECT_FALSE(written("---", static_cast<Velto::severity_level>(c.threshold - 1)));
        }
    }
}

TEST_F(LogTest, ChannelListLetsOnlyTheListedChannelsThrough)
{
    ASSERT_TRUE(Velto::log::applyLogLevel("Settings:debug,TCP:info"));
    EXPECT_NE(output().find("Setting logging level to Settings:debug\n"), std::string::npos);
    EXPECT_NE(output().find("Setting logging level to TCP:info\n"), std::string::npos);

    EXPECT_TRUE(written("Settings", Velto::DEBUG));
    EXPECT_FALSE(written("Settings", Velto::TRACE));
    EXPECT_TRUE(written("TCP", Velto::INFO));
    EXPECT_FALSE(written("TCP", Velto::DEBUG));
    EXPECT_TRUE(written("Logging", Velto::INFO));
    EXPECT_FALSE(written("Logging", Velto::DEBUG));
    // Every other channel, the general one included, is dropped.
    EXPECT_FALSE(written("---", Velto::FATAL));
    EXPECT_FALSE(written("Unlisted", Velto::FATAL));
    EXPECT_FALSE(written("settings", Velto::FATAL));
}

TEST_F(LogTest, AnyTextSeparatesChannelPairs)
{
    // Each form names channels of its own: the channel map of the process only grows.
    const char* const texts[] = {"Aaa:debug,Bbb:info", "Ccc:debug;Ddd:info", "Eee:debug Fff:info",
                                 "Ggg:debug, Hhh:info"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(Velto::log::applyLogLevel(text));
        const std::string s(text);
        const std::string first = s.substr(0, 3);
        const std::string second = s.substr(s.size() - 8, 3);
        EXPECT_TRUE(written(first, Velto::DEBUG));
        EXPECT_FALSE(written(first, Velto::TRACE));
        EXPECT_TRUE(written(second, Velto::INFO));
        EXPECT_FALSE(written(second, Velto::DEBUG));
        EXPECT_FALSE(written("---", Velto::FATAL));
    }
}

TEST_F(LogTest, UnknownNameInChannelListStopsThere)
{
    EXPECT_FALSE(Velto::log::applyLogLevel("Settings:verbose"));
    EXPECT_NE(output().find("][Logging][fatal] Invalid logging level given:verbose" + kConversionError + "\n"),
              std::string::npos)
        << output();
    EXPECT_TRUE(written("Logging", Velto::INFO));
    EXPECT_FALSE(written("Logging", Velto::DEBUG));
    EXPECT_FALSE(written("Unlisted", Velto::FATAL));
    EXPECT_FALSE(written("---", Velto::FATAL));

    // Pairs before the bad one stay in force; those after it are not applied.
    EXPECT_FALSE(Velto::log::applyLogLevel("Abc:debug,Def:Info,Xyz:info"));
    EXPECT_NE(output().find("Invalid logging level given:Info" + kConversionError), std::string::npos);
    EXPECT_TRUE(written("Abc", Velto::DEBUG));
    EXPECT_FALSE(written("Xyz", Velto::FATAL));
    EXPECT_FALSE(written("Def", Velto::FATAL));
}

TEST_F(LogTest, ColonAloneLeavesOnlyLoggingRecords)
{
    EXPECT_TRUE(Velto::log::applyLogLevel(":"));
    EXPECT_TRUE(written("Logging", Velto::INFO));
    EXPECT_FALSE(written("---", Velto::FATAL));
    EXPECT_FALSE(written("Unlisted", Velto::FATAL));

    // Neither is the general channel namable: "---" holds no letters.
    EXPECT_TRUE(Velto::log::applyLogLevel("---:debug"));
    EXPECT_FALSE(written("---", Velto::FATAL));
}

TEST_F(LogTest, ChannelEntriesSurviveAGlobalThreshold)
{
    ASSERT_TRUE(Velto::log::applyLogLevel("Settings:debug"));
    EXPECT_FALSE(written("---", Velto::INFO));

    // A number replaces the channel filter.
    ASSERT_TRUE(Velto::log::applyLogLevel("3"));
    EXPECT_TRUE(written("---", Velto::INFO));
    EXPECT_TRUE(written("TCP", Velto::INFO));
    EXPECT_FALSE(written("Settings", Velto::DEBUG));

    // The next channel list brings the earlier entries back with the new one.
    ASSERT_TRUE(Velto::log::applyLogLevel("TCP:warning"));
    EXPECT_TRUE(written("Settings", Velto::DEBUG));
    EXPECT_TRUE(written("TCP", Velto::WARNING));
    EXPECT_FALSE(written("TCP", Velto::INFO));
    EXPECT_FALSE(written("---", Velto::FATAL));

    // An entry is overwritten, never removed.
    ASSERT_TRUE(Velto::log::applyLogLevel("Settings:error"));
    EXPECT_FALSE(written("Settings", Velto::WARNING));
    EXPECT_TRUE(written("Settings", Velto::ERROR));
    EXPECT_TRUE(written("TCP", Velto::WARNING));
}

TEST_F(LogTest, SeverityNames)
{
    const char* const upper[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "FATAL"};
    const char* const lower[] = {"trace", "debug", "info", "warning", "error", "fatal"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(Velto::log::severityName(i), upper[i]);
        EXPECT_EQ(Velto::log::librarySeverityName(i), lower[i]);
    }
    EXPECT_EQ(Velto::log::severityName(-1), "TRACE");
    EXPECT_EQ(Velto::log::severityName(6), "TRACE");
    EXPECT_EQ(Velto::log::librarySeverityName(-1), "-1");
    EXPECT_EQ(Velto::log::librarySeverityName(6), "6");
}

TEST_F(LogTest, LevelNamesAreTheVocabularysTable)
{
    // One table, whose entries the vocabulary's tests check.
    EXPECT_EQ(&Velto::log::levelNames(), &Velto::agentLogLevelTable());
}

TEST_F(LogTest, OverlappingLevelChangesWhileLogging)
{
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t) {
        writers.emplace_back([&done] {
            Velto::log::Logger lg("Settings");
            while (!done) {
                VELTO_LOG(lg, DEBUG) << "busy";
            }
        });
    }
    std::vector<std::thread> changers;
    for (int t = 0; t < 3; ++t) {
        changers.emplace_back([t] {
            const char* const texts[] = {"3", "Settings:debug,TCP:info", "trace", "Cert:error", "0"};
            for (int i = 0; i < 100; ++i) {
                Velto::log::applyLogLevel(texts[(i + t) % 5]);
            }
        });
    }
    for (auto& c : changers) {
        c.join();
    }
    done = true;
    for (auto& w : writers) {
        w.join();
    }
    // All channel entries made by the overlapping changes are in the map.
    ASSERT_TRUE(Velto::log::applyLogLevel("Other:fatal"));
    EXPECT_TRUE(written("Settings", Velto::DEBUG));
    EXPECT_TRUE(written("TCP", Velto::INFO));
    EXPECT_TRUE(written("Cert", Velto::ERROR));
}

// The test seam that starts each test with the log of a fresh process: no sink, every record let
// through, and a channel map without the entries of earlier tests.
TEST_F(LogTest, ResetForTestsForgetsSinksLevelsAndChannels)
{
    ASSERT_TRUE(Velto::log::applyLogLevel("Settings:debug"));
    ASSERT_TRUE(Velto::log::applyLogLevel("3"));
    Velto::log::resetLogForTests();
    EXPECT_FALSE(written("---", Velto::FATAL));  // no console sink any more

    Velto::log::setUpConsoleLog("P", "V");
    EXPECT_TRUE(written("---", Velto::TRACE));
    ASSERT_TRUE(Velto::log::applyLogLevel("TCP:info"));
    EXPECT_TRUE(written("TCP", Velto::INFO));
    EXPECT_FALSE(written("Settings", Velto::FATAL));  // the entry made before the reset is gone
}

}  // namespace
