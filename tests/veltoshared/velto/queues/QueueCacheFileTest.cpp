// The steps of restoring a queue cache file, driven without a queue: parsing its lines into nodes,
// fitting them to the room there is, and keeping what does not fit in the file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "fakes/CryptoTestLog.h"
#include "fakes/TempDir.h"
#include "fakes/TestFiles.h"
#include "velto/base/Log.h"
#include "velto/events/HeartBeatEvent.h"
#include "velto/queues/QueueCacheFile.h"

namespace fs = boost::filesystem;
using OrvaneTest::CryptoTestLog;
using OrvaneTest::TempDir;
using Velto::EventNode;
using Velto::QueueCacheFile;

namespace {

using OrvaneTest::readFile;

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

// A stream that gives its text, then fails as a disk that cannot be read.
struct FailingStream {
    struct Buffer : std::streambuf {
        explicit Buffer(std::string text) : text(std::move(text))
        {
            setg(&this->text[0], &this->text[0], &this->text[0] + this->text.size());
        }
        int_type underflow() override { throw std::ios_base::failure("read error"); }
        std::string text;
    };
    explicit FailingStream(std::string text) : buffer(std::move(text)), in(&buffer) {}
    Buffer buffer;
    std::istream in;
};

// A queue of `capacity` nodes for restore().
struct FakeQueue {
    explicit FakeQueue(std::size_t capacity) : capacity(capacity) {}
    QueueCacheFile::Target target()
    {
        QueueCacheFile::Target t;
        t.room = [this] { return capacity - nodes.size(); };
        t.take = [this](const QueueCacheFile::Nodes& restored, QueueCacheFile::Nodes&) {
            nodes.insert(nodes.end(), restored.begin(), restored.end());
            return nodes.size();
        };
        t.drop = [this](const QueueCacheFile::Nodes&) { nodes.clear(); };
        return t;
    }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const auto& node : nodes) {
            out.push_back(node->event->toRawString());
        }
        return out;
    }
    std::size_t capacity;
    QueueCacheFile::Nodes nodes;
};

// A size in kilobytes from /proc/self/status ("VmRSS", "VmHWM", "VmSize").
long statusKb(const std::string& name)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, name.size() + 1, name + ":") == 0) {
            return std::stol(line.substr(name.size() + 1));
        }
    }
    return -1;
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
    EXPECT_EQ(reader.skipped(), 1u);
    reader.reportSkipped();
    EXPECT_TRUE(log.contains("Queue: Skipped 1 line(s) of cache file \"file.cache\" that are no cache record"));

    // Without a legacy map an empty text names nothing.
    std::istringstream again("9|0|\n1|0|a\n");
    QueueCacheFile::Reader plain(again, origin(), "file.cache");
    EXPECT_EQ(readAll(plain), (std::vector<std::string>{"1/0/a"}));
}

TEST_F(QueueCacheFileTest, AnOverLongLineIsSkippedAndReadingGoesOnAtTheNextLine)
{
    std::istringstream in("1|0|a\n2|0|" + std::string(QueueCacheFile::maxLine, 'x') + "\n3|0|c\n");
    QueueCacheFile::Reader reader(in, origin(), "file.cache");
    EXPECT_EQ(readAll(reader), (std::vector<std::string>{"1/0/a", "3/0/c"}));
    EXPECT_EQ(reader.skipped(), 1u);
}

// Whatever a damaged file holds, the records in it are restored around the damage, and the damage is
// reported once with its count; records that do not fit stay in the file.
TEST_F(QueueCacheFileTest, TheRecordsOfADamagedFileAreRestoredAroundTheDamage)
{
    std::string tenRecords;
    std::vector<std::string> ten;
    for (int i = 1; i <= 10; ++i) {
        tenRecords += std::to_string(i) + "|0|r" + std::to_string(i) + "\n";
        ten.push_back("r" + std::to_string(i));
    }
    const std::string huge(QueueCacheFile::maxLine + 4096, 'x');
    std::string junkLines;
    for (int i = 0; i < 1000; ++i) {
        junkLines += "junk\n";
    }
    const char binary[] = "1|0|a\n\0\xff\xfe\0\n\x80|\x81|\x82\n\0|0|z\n2|0|b";
    struct Case {
        const char* name;
        std::string content;
        std::size_t capacity;
        std::vector<std::string> restored;
        std::size_t skipped;
        std::string left;  // the file afterwards; empty when it is deleted
    };
    const std::vector<Case> cases = {
        {"junk before, between and after", "junk\n1|0|a\n" + junkLines + "2|0|b\n\n|\n7|\nx|0|t\n3|0|c\ntail", 10,
         {"a", "b", "c"}, 1006, ""},
        {"a huge last line without a line feed", tenRecords + huge, 100, ten, 1, ""},
        {"a huge line between records", "1|0|a\n" + huge + "\n2|0|b\n", 10, {"a", "b"}, 1, ""},
        {"binary bytes", std::string(binary, sizeof binary - 1), 10,
         {"a", "b"}, 3, ""},
        {"records that do not fit stay", tenRecords + junkLines + huge + "\n11|0|r11\n", 4,
         {"r1", "r2", "r3", "r4"}, 1001,
         "5|0|r5\n6|0|r6\n7|0|r7\n8|0|r8\n9|0|r9\n10|0|r10\n11|0|r11\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        const QueueCacheFile file(dir.path() / "Orvane_x.cache", "target");
        {
            std::ofstream out(file.path().string(), std::ios::binary);
            out << c.content;
        }
        FakeQueue queue(c.capacity);
        bool kept = false;
        EXPECT_TRUE(file.restore(origin(), queue.target(), &kept));
        EXPECT_EQ(queue.texts(), c.restored);
        EXPECT_EQ(kept, !c.left.empty());
        if (c.left.empty()) {
            EXPECT_FALSE(fs::exists(file.path()));
        } else {
            EXPECT_EQ(readFile(file.path()), c.left);
        }
        std::size_t warnings = 0;
        for (const auto& r : log.records()) {
            warnings += r.severity >= Velto::WARNING ? 1 : 0;
        }
        EXPECT_EQ(warnings, 1u);
        EXPECT_TRUE(log.contains("Queue: Skipped " + std::to_string(c.skipped) + " line(s) of cache file " +
                                 QueueCacheFile::quotedPath(file.path()) + " that are no cache record"));
        fs::remove(file.path());
    }
}

// A large file of junk is restored in memory bounded by the longest line, whatever its size: the
// restore runs in a child process whose address space is limited and whose peak memory is measured.
TEST_F(QueueCacheFileTest, ALargeJunkFileIsRestoredInBoundedMemory)
{
    const QueueCacheFile file(dir.path() / "Orvane_x.cache", "target");
    {
        std::ofstream out(file.path().string(), std::ios::binary);
        for (int i = 1; i <= 10; ++i) {
            out << i << "|0|before" << i << "\n";
        }
        const std::string junk(1u << 20, '\n');  // a megabyte of empty lines, each no record
        for (int i = 0; i < 2; ++i) {
            out << junk;
        }
        const std::string shortLines = [] {
            std::string s;
            while (s.size() < (1u << 20)) {
                s += "junk\n";
            }
            return s;
        }();
        for (int i = 0; i < 2; ++i) {
            out << shortLines;
        }
        for (int i = 11; i <= 20; ++i) {
            out << i << "|0|after" << i << "\n";
        }
        const std::string x(1u << 20, 'x');  // one line much longer than any record, without a line feed
        for (int i = 0; i < 48; ++i) {
            out << x;
        }
    }
    constexpr long kBoundKb = 128 * 1024;

    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        const long size = statusKb("VmSize");
        const struct rlimit limit = {static_cast<rlim_t>(size + 1024 * 1024) * 1024,
                                     static_cast<rlim_t>(size + 1024 * 1024) * 1024};
        ::setrlimit(RLIMIT_AS, &limit);
        {
            std::ofstream reset("/proc/self/clear_refs");
            reset << "5";  // the peak starts again at what is resident now
        }
        const long before = std::max(statusKb("VmRSS"), 0L);
        FakeQueue queue(100);
        const bool restored = file.restore(origin(), queue.target(), nullptr);
        const long grown = statusKb("VmHWM") - before;
        const bool ok = restored && queue.nodes.size() == 20 && grown < kBoundKb;
        if (!ok) {
            std::fprintf(stderr, "restored %d, %zu records, grown by %ld kB\n", restored ? 1 : 0,
                         queue.nodes.size(), grown);
        }
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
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

    FailingStream failing("1|0|a\n2|0|b\n");
    QueueCacheFile::Reader reader(failing.in, origin(), "file.cache");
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
    FailingStream failing("1|0|a\n2|0|b\n3|0|c\n");
    QueueCacheFile::Reader reader(failing.in, origin(), file.path());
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
