// The steps of restoring a queue cache file, driven without a queue: parsing its lines into nodes,
// fitting them to the room there is, and keeping what does not fit in the file.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "fakes/CryptoTestLog.h"
#include "fakes/TempDir.h"
#include "velto/base/Log.h"
#include "velto/events/HeartBeatEvent.h"
#include "velto/queues/QueueCacheFile.h"

namespace fs = boost::filesystem;
using OrvaneTest::CryptoTestLog;
using OrvaneTest::TempDir;
using Velto::EventNode;
using Velto::QueueCacheFile;

namespace {

std::string readFile(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

QueueCacheFile::Origin origin(const QueueCacheFile::LegacyMap* legacy = nullptr)
{
    return QueueCacheFile::Origin{"host1", "Orvane", "5.8.0", legacy};
}

// Every node the reader gives, as "id/secondId/text".
std::vector<std::string> readAll(QueueCacheFile::Reader& reader)
{
    std::vector<std::string> out;
    std::shared_ptr<EventNode> node;
    while (reader.next(node) == QueueCacheFile::Reader::Next::NODE) {
        out.push_back(std::to_string(node->id) + "/" + std::to_string(node->secondId) + "/" +
                      node->event->toRawString());
    }
    return out;
}

class QueueCacheFileTest : public ::testing::Test {
protected:
    void SetUp() override { Velto::log::setLogLevel("", Velto::TRACE); }

    TempDir dir;
    CryptoTestLog log;
};

TEST_F(QueueCacheFileTest, ALineReadsBackAsTheRecordItWasWrittenFrom)
{
    const std::vector<std::string> texts = {"plain", "first\nsecond|with bar", "back\\slash\nand \\n literal",
                                            "trailing\n", "plain\\n stays", ""};
    for (const auto& t : texts) {
        SCOPED_TRACE(t);
        EventNode node(std::make_shared<Velto::HeartBeatEvent>("h", "HeartBeat", "Orvane", "5.8.0", t), 42);
        node.secondId = 7;
        const std::string line = QueueCacheFile::formatLine(node);
        ASSERT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        EXPECT_EQ(line[0] == '+', t.find('\n') != std::string::npos);
        QueueCacheFile::Record record;
        ASSERT_TRUE(QueueCacheFile::parseLine(line.substr(0, line.size() - 1), record));
        EXPECT_EQ(record.id, 42u);
        EXPECT_EQ(record.secondId, 7u);
        EXPECT_EQ(record.text, node.event->toRawString());
    }
    QueueCacheFile::Record record;
    for (const std::string bad : {"", "no bar here", "7|", "x|0|text", "1|y|text"}) {
        EXPECT_FALSE(QueueCacheFile::parseLine(bad, record)) << bad;
    }
    ASSERT_TRUE(QueueCacheFile::parseLine("3|4", record));
    EXPECT_EQ(record.text, "");
}

TEST_F(QueueCacheFileTest, ParsingSkipsLinesThatAreNoRecordAndResolvesEmptyTextsAgainstTheLegacyMap)
{
    QueueCacheFile::LegacyMap legacy;
    auto event = std::make_shared<Velto::HeartBeatEvent>("h", "HeartBeat", "Orvane", "5.8.0", "from legacy");
    legacy[9] = std::make_shared<EventNode>(event, 9);
    legacy[9]->secondId = 3;
    std::istringstream in("1|0|a\nno bar here\n9|0|\n8|0|\n+2|5|x\\ny\n4|0|d");
    QueueCacheFile::Reader reader(in, origin(&legacy), "file.cache");
    EXPECT_EQ(readAll(reader), (std::vector<std::string>{"1/0/a", "9/3/from legacy", "2/5/x\ny", "4/0/d"}));
    EXPECT_TRUE(log.contains("Queue: Skipping line 2 of cache file \"file.cache\": not a cache record"));

    // Without a legacy map an empty text names nothing.
    std::istringstream again("9|0|\n1|0|a\n");
    QueueCacheFile::Reader plain(again, origin(), "file.cache");
    EXPECT_EQ(readAll(plain), (std::vector<std::string>{"1/0/a"}));
}

TEST_F(QueueCacheFileTest, ParsingFailsOnAnOverLongLine)
{
    std::istringstream in("1|0|a\n2|0|" + std::string(QueueCacheFile::maxLine, 'x') + "\n3|0|c\n");
    QueueCacheFile::Reader reader(in, origin(), "file.cache");
    std::shared_ptr<EventNode> node;
    EXPECT_EQ(reader.next(node), QueueCacheFile::Reader::Next::NODE);
    EXPECT_EQ(reader.next(node), QueueCacheFile::Reader::Next::FAILED);
}

TEST_F(QueueCacheFileTest, FitTakesTheOldestRecordsThatFitAndStopsAtTheFirstThatDoesNot)
{
    for (std::size_t room : {0u, 1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(room);
        std::istringstream in("1|0|a\n2|0|b\n3|0|c\n");
        QueueCacheFile::Reader reader(in, origin(), "file.cache");
        QueueCacheFile::Fit fit;
        ASSERT_TRUE(QueueCacheFile::fit(reader, room, fit));
        ASSERT_EQ(fit.restored.size(), std::min<std::size_t>(room, 3));
        for (std::size_t i = 0; i < fit.restored.size(); ++i) {
            EXPECT_EQ(fit.restored[i]->id, i + 1);
        }
        if (room < 3) {
            ASSERT_TRUE(fit.firstLeft);
            EXPECT_EQ(fit.firstLeft->id, room + 1);
        } else {
            EXPECT_FALSE(fit.firstLeft);
        }
    }

    std::istringstream corrupt("1|0|a\n2|0|" + std::string(QueueCacheFile::maxLine, 'x'));
    QueueCacheFile::Reader reader(corrupt, origin(), "file.cache");
    QueueCacheFile::Fit fit;
    EXPECT_FALSE(QueueCacheFile::fit(reader, 5, fit));
}

TEST_F(QueueCacheFileTest, KeepWritesTheOverflowTheFirstLeftAndTheRestOfTheFile)
{
    const QueueCacheFile file(dir.path() / "Orvane_x.cache", "target");
    std::istringstream in("1|0|a\n2|0|b\n+3|0|c\\nd\n\n4|0|e");
    QueueCacheFile::Reader reader(in, origin(), file.path());
    QueueCacheFile::Fit fit;
    ASSERT_TRUE(QueueCacheFile::fit(reader, 1, fit));
    ASSERT_EQ(fit.restored.size(), 1u);

    QueueCacheFile::Nodes overflow = fit.restored;  // as if a producer had taken the room meanwhile
    std::size_t left = 0;
    bool readFailed = true;
    int error = 0;
    EXPECT_EQ(file.keep(overflow, fit.firstLeft, reader, left, readFailed, error), QueueCacheFile::WriteResult::OK);
    EXPECT_FALSE(readFailed);
    EXPECT_EQ(left, 4u);
    EXPECT_EQ(readFile(file.path()), "1|0|a\n2|0|b\n+3|0|c\\nd\n4|0|e\n");
    EXPECT_EQ(fs::status(file.path()).permissions() & fs::all_all, fs::owner_read | fs::owner_write);
}

TEST_F(QueueCacheFileTest, AReadFailureWhileKeepingLeavesTheFileAsItWas)
{
    const QueueCacheFile file(dir.path() / "Orvane_x.cache", "target");
    {
        std::ofstream out(file.path().string(), std::ios::binary);
        out << "as it was\n";
    }
    std::istringstream in("1|0|a\n2|0|b\n3|0|" + std::string(QueueCacheFile::maxLine, 'x') + "\n");
    QueueCacheFile::Reader reader(in, origin(), file.path());
    QueueCacheFile::Fit fit;
    ASSERT_TRUE(QueueCacheFile::fit(reader, 1, fit));
    std::size_t left = 0;
    bool readFailed = false;
    int error = 0;
    EXPECT_NE(file.keep({}, fit.firstLeft, reader, left, readFailed, error), QueueCacheFile::WriteResult::OK);
    EXPECT_TRUE(readFailed);
    EXPECT_EQ(readFile(file.path()), "as it was\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(QueueCacheFileTest, AppendWritesOnlySavedNodesBehindTheFileLines)
{
    const QueueCacheFile file(dir.path() / "Orvane_x.cache", "target");
    {
        std::ofstream out(file.path().string(), std::ios::binary);
        out << "1|0|old";  // a last line without its line feed
    }
    auto sent = std::make_shared<EventNode>(
        std::make_shared<Velto::HeartBeatEvent>("h", "HeartBeat", "Orvane", "5.8.0", "new"), 2);
    auto neverWritten = std::make_shared<EventNode>(*sent);
    neverWritten->secondId = ~std::uint64_t(0);
    auto empty = std::make_shared<EventNode>(nullptr, 3);
    auto emptyWithSecondId = std::make_shared<EventNode>(nullptr, 4);
    emptyWithSecondId->secondId = 8;
    EXPECT_TRUE(QueueCacheFile::isSaved(*sent));
    EXPECT_FALSE(QueueCacheFile::isSaved(*neverWritten));
    EXPECT_FALSE(QueueCacheFile::isSaved(*empty));
    EXPECT_TRUE(QueueCacheFile::isSaved(*emptyWithSecondId));

    std::size_t written = 0;
    int error = 0;
    EXPECT_EQ(file.append({sent, neverWritten, nullptr, empty, emptyWithSecondId}, written, error),
              QueueCacheFile::WriteResult::OK);
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(readFile(file.path()), "1|0|old\n2|0|new\n4|8|\n");
}

}  // namespace
