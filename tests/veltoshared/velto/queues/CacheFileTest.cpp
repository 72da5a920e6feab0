// Queue cache files: saving and restoring queues, the legacy shared file in both of its layouts,
// failures that stay with one queue, the pruning of stale files, and the safe replacement of a file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "QueueTestSupport.h"
#include "fakes/CryptoTestLog.h"
#include "fakes/TempDir.h"
#include "fakes/TestFiles.h"
#include "velto/base/Log.h"
#include "velto/queues/EventCache.h"
#include "velto/queues/QueueCacheFile.h"
#include "velto/queues/QueueGroup.h"

namespace fs = boost::filesystem;
using OrvaneTest::CryptoTestLog;
using OrvaneTest::TempDir;
using QueueTest::heartbeat;
using QueueTest::messages;
using QueueTest::networkOutput;
using Velto::PushResult;
using Velto::EventCache;
using Velto::EventNode;
using Velto::HeartBeatEvent;
using Velto::QueueGroup;
using CacheFile = Velto::QueueCacheFile;

namespace {

// Several tests spell out names such as Orvane_Event.cache, so a change of the prefix has to be
// repeated in those literals.
const std::string kPrefix = "Orvane_";

using OrvaneTest::readFile;
using OrvaneTest::writeFile;

// An empty message gives a node whose event is null, the form in which a record without text is
// tested. The second id is set after construction and stays 0 unless the test asks for another
// value.
std::shared_ptr<EventNode> node(const std::string& message, std::uint64_t id, std::uint64_t secondId = 0)
{
    auto n = std::make_shared<EventNode>(message.empty() ? nullptr : heartbeat(message), id);
    n->secondId = secondId;
    return n;
}

// The fatal assertion sits in a void helper, so a refused push ends only this helper and the
// calling test runs on. Results other than Refused pass, and the full flag is ignored.
void pushNode(Velto::Queue& queue, std::shared_ptr<EventNode> n)
{
    bool full = false;
    ASSERT_NE(queue.push(std::move(n), full), PushResult::Refused);
}

class CacheFileTest : public ::testing::Test {
protected:
    // Many tests assert on log messages, so the level is lowered to let through what a higher
    // level could hold back.
    void SetUp() override { Velto::log::setLogLevel("", Velto::TRACE); }

    // A registry with one group over the outputs.
    void sync(std::uint64_t capacity, const std::vector<Velto::OutputConfig>& outputs)
    {
        registry.syncQueues(group, capacity, outputs);
    }
    std::shared_ptr<Velto::Queue> queue(const Velto::OutputConfig& output) { return group.find(output.getId()); }
    // The file is named after the target id, while queue() looks a queue up by getId(). Keep the
    // two apart, because a cache file has to be found again after settings such as the rate limit
    // change.
    fs::path cacheFile(const Velto::OutputConfig& output)
    {
        return dir.path() / (kPrefix + output.getTargetId() + ".cache");
    }
    // The host, agent name and version given here end up in the restored heartbeats, since a
    // queue's own file stores ids and text only.
    bool load() { return registry.loadCaches(dir.path(), kPrefix, "host1", "Orvane", "5.8.0"); }

    TempDir dir;
    // Declared before the registry and the group, so it is constructed before them and destroyed
    // after them.
    CryptoTestLog log;
    EventCache registry{1};
    QueueGroup group;
    const Velto::OutputConfig out1 = networkOutput("192.0.2.1", 514);
    const Velto::OutputConfig out2 = networkOutput("192.0.2.2", 514);
    const Velto::OutputConfig out3 = networkOutput("192.0.2.3", 514);
};

// Five nodes go in and three lines come out. A second registry over the same output then plays the
// restarted process, so nothing can survive except through the file.
TEST_F(CacheFileTest, SaveWritesTheRecordsAndLoadRestoresThemAsHeartbeats)
{
    sync(10, {out1});
    auto q = queue(out1);
    pushNode(*q, node("Mark", 17));
    pushNode(*q, node("", 18));                   // secondId 0 without event: not written
    pushNode(*q, node("a|b", 19, 5));             // bars stay in the text
    pushNode(*q, node("never", 20, ~0ull));       // all ones: never written
    pushNode(*q, node("", 21, 9));                // no event but a second id: written without text

    // Saving hands the nodes over to the file: the queue is empty afterwards, including the two
    // nodes that were not written.
    registry.saveCaches(dir.path(), kPrefix);
    EXPECT_TRUE(q->isEmpty());
    // A record is id, second id and text, parted by the first two bars. Later bars belong to the
    // text, so 19|5|a|b reads back as id 19, second id 5 and text a|b.
    EXPECT_EQ(readFile(cacheFile(out1)), "17|0|Mark\n19|5|a|b\n21|9|\n");
    // The count is that of the lines written, not of the five nodes that were queued.
    EXPECT_TRUE(log.contains("Queue: 3 unsent event(s) saved"));
    EXPECT_TRUE(log.contains("Queue: Saving Cache for queue: \"" + out1.describeTarget() + "\", to file: " +
                             CacheFile::quotedPath(cacheFile(out1))));
    // The mask leaves only the permission bits for user, group and others, so the check demands
    // read and write for the owner and nothing for anybody else.
    EXPECT_EQ(fs::status(cacheFile(out1)).permissions() & fs::all_all, fs::owner_read | fs::owner_write);

    // The next start: a new registry over the same output.
    EventCache next(1);
    QueueGroup nextGroup;
    next.syncQueues(nextGroup, 10, {out1});
    ASSERT_TRUE(next.loadCaches(dir.path(), kPrefix, "host9", "Orvane", "5.8.0"));
    auto restored = nextGroup.find(out1.getId());
    ASSERT_EQ(restored->size(), 2u);  // the line without text names a legacy event that is not there
    // With no line left over for later, loading removes the file, so the same events are not
    // restored a second time.
    EXPECT_FALSE(fs::exists(cacheFile(out1)));

    std::vector<std::shared_ptr<Velto::Event>> events;
    // frontRun() copies out the first two events and leaves the nodes queued, which is why the two
    // removals below still find them.
    restored->frontRun(2, events);
    auto first = std::dynamic_pointer_cast<HeartBeatEvent>(events[0]);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->title(), "HeartBeat");
    EXPECT_EQ(first->message(), "Mark");
    // The host is the one passed to this load; the file has no field for it.
    EXPECT_EQ(first->host(), "host9");
    EXPECT_EQ(first->agentName(), "Orvane");
    EXPECT_EQ(first->agentVersion(), "5.8.0");
    EXPECT_EQ(std::dynamic_pointer_cast<HeartBeatEvent>(events[1])->message(), "a|b");

    // Ids and second ids come back; a removed node with a second id keeps its event.
    bool flag = true;
    // The flag starts as true, so the check after the first removal proves that remove() wrote to
    // it.
    restored->remove(nullptr, flag);
    EXPECT_FALSE(flag);
    restored->remove(nullptr, flag);
    EXPECT_TRUE(restored->isEmpty());
}

// A node with neither event nor second id carries nothing that could be restored. The save drops
// it, reports success and still empties the queue, so node 2 is gone while 1 and 3 are written.
TEST_F(CacheFileTest, ANodeWithoutItsEventIsNotSaved)
{
    sync(10, {out1});
    auto q = queue(out1);
    pushNode(*q, node("one", 1));
    pushNode(*q, node("", 2));
    pushNode(*q, node("three", 3));
    EXPECT_TRUE(q->saveCache(dir.path(), kPrefix));
    EXPECT_EQ(readFile(cacheFile(out1)), "1|0|one\n3|0|three\n");
    EXPECT_TRUE(log.contains("Queue: 2 unsent event(s) saved"));
    EXPECT_TRUE(q->isEmpty());
    // An empty queue has nothing to save and leaves the file alone.
    EXPECT_TRUE(q->saveCache(dir.path(), kPrefix));
    EXPECT_TRUE(log.contains("Queue: buffer empty no cache to save"));
    EXPECT_EQ(readFile(cacheFile(out1)), "1|0|one\n3|0|three\n");
}

TEST_F(CacheFileTest, RestoredNodesKeepTheirIdsAndSecondIds)
{
    // Signs are accepted when ids are read: +3 becomes 3, and -1 wraps around to
    // 18446744073709551615, the largest 64-bit value. An id of all ones is still saved; it is a
    // second id of all ones that keeps a node out of the file.
    writeFile(cacheFile(out1), "17|0|Mark\n-1|+3|neg\n");
    sync(10, {out1});
    load();
    auto q = queue(out1);
    // Read the nodes back through a save of the restored queue.
    q->saveCache(dir.path(), "check_");
    EXPECT_EQ(readFile(dir.path() / ("check_" + out1.getTargetId() + ".cache")),
              "17|0|Mark\n18446744073709551615|3|neg\n");
}

// Saving adds to an existing file and first completes an unfinished last line. Without that line
// break the old text and the new id would run together into one record.
TEST_F(CacheFileTest, ASecondSaveAppendsBehindTheLinesAlreadyInTheFile)
{
    writeFile(cacheFile(out1), "1|0|older");  // a last line without its line break
    sync(10, {out1});
    group.push(heartbeat("newer"));
    registry.saveCaches(dir.path(), kPrefix);
    const std::string text = readFile(cacheFile(out1));
    // The old record is nine characters long, and the tenth is the line break added by the save.
    EXPECT_EQ(text.substr(0, 10), "1|0|older\n");
    // The search begins at the first bar because the id of an event pushed through the group is
    // not fixed by this test.
    EXPECT_NE(text.find("|0|newer\n"), std::string::npos);
}

TEST_F(CacheFileTest, ATextWithLineBreaksReadsBackWhole)
{
    // Records are separated by line breaks, so a break inside a text has to be escaped, and so
    // does the backslash itself. Otherwise a literal backslash followed by n would come back as a
    // line break; the second and fourth texts check that.
    const std::vector<std::string> texts = {"first\nsecond|with bar", "back\\slash\nand \\n literal", "trailing\n",
                                            "plain\\n stays"};
    sync(10, {out1});
    for (const auto& t : texts) {
        group.push(heartbeat(t));
    }
    registry.saveCaches(dir.path(), kPrefix);
    EventCache next(1);
    QueueGroup nextGroup;
    next.syncQueues(nextGroup, 10, {out1});
    next.loadCaches(dir.path(), kPrefix, "h", "Orvane", "5.8.0");
    EXPECT_EQ(messages(*nextGroup.find(out1.getId())), texts);
}

// Twelve lines meet a queue with room for ten. The first ten are restored in file order, and the
// file is rewritten with the remaining two instead of being removed.
TEST_F(CacheFileTest, LinesThatDoNotFitStayInTheFileForLater)
{
    std::string content;
    for (int i = 1; i <= 12; ++i) {
        content += std::to_string(i) + "|0|line" + std::to_string(i) + "\n";
    }
    writeFile(cacheFile(out1), content);
    sync(10, {out1});
    load();
    auto q = queue(out1);
    ASSERT_EQ(q->size(), 10u);
    EXPECT_EQ(messages(*q).front(), "line1");
    EXPECT_EQ(messages(*q).back(), "line10");
    EXPECT_EQ(readFile(cacheFile(out1)), "11|0|line11\n12|0|line12\n");

    // Once the queue has room, the next start restores the rest.
    q->removeFront(10);
    load();
    EXPECT_EQ(messages(*q), (std::vector<std::string>{"line11", "line12"}));
    EXPECT_FALSE(fs::exists(cacheFile(out1)));
}

TEST_F(CacheFileTest, AnOverLongLineAmongTheRecordsThatDoNotFitLeavesTheFile)
{
    // The text alone is maxCacheLine characters long, so with the 4|0| in front the whole line is
    // four characters over the limit.
    writeFile(cacheFile(out1), "1|0|a\n2|0|b\n3|0|c\n4|0|" + std::string(Velto::Queue::maxCacheLine, 'x') + "\n");
    sync(2, {out1});
    load();
    EXPECT_EQ(messages(*queue(out1)), (std::vector<std::string>{"a", "b"}));
    // Records a and b fill the queue of two and c waits in the file. The over-long line is not
    // kept with c but counted as skipped, so later loads do not meet it again.
    EXPECT_EQ(readFile(cacheFile(out1)), "3|0|c\n");
    EXPECT_TRUE(log.contains("Queue: Skipped 1 line(s) of cache file"));
}

TEST_F(CacheFileTest, ALineThatIsNoRecordIsSkippedAndTheRestRestored)
{
    // The four bad lines are the one without a bar, the empty one, the one that ends after its
    // first bar and the one whose id is not a number. The last record has no line break and is
    // still read.
    writeFile(cacheFile(out1), "1|0|a\n2|0|b\nno bar here\n\n7|\nx|0|text\n4|0|d");
    sync(10, {out1});
    load();
    EXPECT_EQ(messages(*queue(out1)), (std::vector<std::string>{"a", "b", "d"}));
    // Skipped lines do not hold the file back: it goes once no valid record is left waiting.
    EXPECT_FALSE(fs::exists(cacheFile(out1)));
    EXPECT_TRUE(log.contains("Queue: Skipped 4 line(s) of cache file"));
}

TEST_F(CacheFileTest, EmptyTextsAreResolvedAgainstTheLegacyFileInBothLayouts)
{
    // When nothing is expected back, type and host stay empty and are not compared.
    struct Case {
        const char* name;
        std::string legacy;
        std::string queueFile;
        std::vector<std::string> restored;
        std::string type;
        std::string host;
        std::uint16_t queued;
    };
    // A queue line without text refers by id to an event in the shared legacy file. The earlier
    // layout there is id, second id, a queued number and text; the 5.6 layout puts type and host
    // in front. Without those two fields, the type is AgentHeartBeat and the host comes from the
    // load call. Ids may be written in other bases: 0x2A is 42, and 052 is octal, 5 times 8 plus
    // 2, also 42. A bad number costs one line, whereas a line with too few fields ends the
    // reading.
    const std::vector<Case> cases = {
        {"no legacy event 5", "", "5|0|\n", {}, "", "", 0},
        {"legacy event 5", "5|0|1|five\n", "5|0|\n", {"five"}, "AgentHeartBeat", "host1", 1},
        {"earlier layout", "42|0|1|hello\n", "42|0|\n", {"hello"}, "AgentHeartBeat", "host1", 1},
        {"5.6 layout", "AgentHeartBeat|hostX|42|0|1|hello\n", "42|0|\n", {"hello"}, "AgentHeartBeat", "hostX", 1},
        {"5.6 layout with its own type", "Custom|hostY|42|0|3|a|b\n", "42|0|\n", {"a|b"}, "Custom", "hostY", 3},
        {"hexadecimal id", "0x2A|0|0x10001|hex\n", "42|0|\n", {"hex"}, "AgentHeartBeat", "host1", 1},
        {"octal id", "052|0|1|oct\n", "42|0|\n", {"oct"}, "AgentHeartBeat", "host1", 1},
        {"a later line replaces", "42|0|1|one\n42|0|1|two\n", "42|0|\n", {"two"}, "AgentHeartBeat", "host1", 1},
        {"named twice", "42|0|1|one\n", "42|0|\n42|0|\n", {"one", "one"}, "AgentHeartBeat", "host1", 1},
        {"bad numbers are skipped", "42|zz|1|bad\n43|0|1|good\n", "42|0|\n43|0|\n", {"good"}, "AgentHeartBeat",
         "host1", 1},
        {"an incomplete line ends the file", "42|0\n43|0|1|late\n", "42|0|\n43|0|\n", {}, "", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory, registry and group, so no file or node of one case can
        // satisfy the next.
        TempDir local;
        EventCache reg(1);
        QueueGroup g;
        reg.syncQueues(g, 10, {out1});
        // The case without legacy text writes no legacy file at all, which also covers loading
        // when that file is absent.
        if (!c.legacy.empty()) {
            writeFile(local.path() / "Orvane_Event.cache", c.legacy);
        }
        writeFile(local.path() / (kPrefix + out1.getTargetId() + ".cache"), c.queueFile);
        reg.loadCaches(local.path(), kPrefix, "host1", "Orvane", "5.8.0");
        auto q = g.find(out1.getId());
        EXPECT_EQ(messages(*q), c.restored);
        if (!c.restored.empty()) {
            EXPECT_EQ(q->front()->type(), c.type);
            EXPECT_EQ(q->front()->host(), c.host);
            EXPECT_EQ(q->front()->toRawString(), c.restored.front());
        }
        if (c.restored.size() == 2) {
            // Each line got a node of its own: the first one leaving does not empty the second.
            bool flag = true;
            q->remove(nullptr, flag);
            EXPECT_NE(q->front(), nullptr);
        }
        // The legacy file is removed as a stale file once every queue read it.
        EXPECT_FALSE(fs::exists(local.path() / "Orvane_Event.cache"));
    }
}

TEST_F(CacheFileTest, LegacyReaderFillsTheMapAndLogsTheLayout)
{
    // The four lines are an earlier layout, a 5.6 layout, a first field too large for 64 bits and
    // a second id that is no number. The third is logged as out of range but then read as a 5.6
    // line with that field as its type, so event 44 is loaded. The fourth is dropped, and entry 42
    // from the first line stays as it was.
    writeFile(dir.path() / "Orvane_Event.cache",
              "42|7|65537|hello\nAgentHeartBeat|host1|43|0|1|hi\n99999999999999999999|h|44|0|1|big\n42|x|1|no\n");
    Velto::Queue::LegacyMap map;
    EXPECT_TRUE(EventCache::loadLegacyCache(dir.path(), kPrefix, "me", "Orvane", "5.8.0", map));
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map[42]->secondId, 7u);
    EXPECT_EQ(map[42]->queued, 1);  // the low 16 bits of 65537
    // The first line names no host, so the one passed to the reader is used; the third line brings
    // its own host h.
    EXPECT_EQ(map[42]->event->host(), "me");
    EXPECT_EQ(map[43]->event->toRawString(), "hi");
    EXPECT_EQ(map[44]->event->host(), "h");
    EXPECT_TRUE(log.contains("EventCache: Found cache from v5.6+"));
    EXPECT_TRUE(log.contains("EventCache: Failed to read event, out of range exception.99999999999999999999|h|"));
    EXPECT_TRUE(log.contains("EventCache: Failed to load event from "));
    EXPECT_TRUE(log.contains("EventCache: Loaded 3 event(s) from file:"));
    // The reader leaves the file in place. Its removal belongs to loadCaches(), which prunes it
    // after the queues have been read.
    EXPECT_TRUE(fs::exists(dir.path() / "Orvane_Event.cache"));
}

// Each kind of failure is placed in the first, middle and last queue in turn, nine runs in all.
// That shows that queues before and after the failing one are restored.
TEST_F(CacheFileTest, AFailedRestoreEmptiesOnlyItsOwnQueue)
{
    const std::vector<Velto::OutputConfig> outputs = {out1, out2, out3};
    for (std::size_t bad = 0; bad < outputs.size(); ++bad) {
        for (const std::string kind : {"symbolic link", "directory", "another owner"}) {
            SCOPED_TRACE(kind + " in queue " + std::to_string(bad));
            TempDir local;
            EventCache reg(1);
            QueueGroup g;
            reg.syncQueues(g, 10, outputs);
            for (std::size_t i = 0; i < outputs.size(); ++i) {
                const fs::path path = local.path() / (kPrefix + outputs[i].getTargetId() + ".cache");
                if (i != bad) {
                    writeFile(path, "1|0|kept" + std::to_string(i) + "\n");
                } else if (kind == "symbolic link") {
                    // The link leads to a valid record, so an empty queue shows that the link was
                    // refused and not that its content was unreadable.
                    writeFile(local.path() / "elsewhere", "1|0|foreign\n");
                    fs::create_symlink(local.path() / "elsewhere", path);
                } else if (kind == "another owner") {
                    writeFile(path, "1|0|planted\n");
                    // Giving a file to another user needs root rights on Linux; without them the
                    // assertion ends the whole test here. The content is a valid record, so only
                    // the owner can be the reason for refusing it.
                    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
                } else {
                    fs::create_directory(path);
                }
            }
            reg.loadCaches(local.path(), kPrefix, "h", "Orvane", "5.8.0");
            for (std::size_t i = 0; i < outputs.size(); ++i) {
                const auto q = g.find(outputs[i].getId());
                if (i == bad) {
                    EXPECT_TRUE(q->isEmpty());
                } else {
                    EXPECT_EQ(messages(*q), std::vector<std::string>{"kept" + std::to_string(i)});
                }
            }
            // The message has no space between the target's description and the word from, and the
            // expected text has to match that.
            EXPECT_TRUE(log.contains("Queue: Failed to load cache for: " + outputs[bad].describeTarget() + "from "));
            if (kind == "symbolic link") {
                EXPECT_EQ(readFile(local.path() / "elsewhere"), "1|0|foreign\n");
            }
            // The log belongs to the fixture and outlives each run, so without clearing it an
            // earlier message could satisfy a later check.
            log.clear();
        }
    }
}

TEST_F(CacheFileTest, ACorruptLegacyFileDoesNotCostTheQueuesTheirOwnFiles)
{
    writeFile(dir.path() / "elsewhere", "5|0|1|five\n");
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / "Orvane_Event.cache");
    writeFile(cacheFile(out1), "1|0|own\n5|0|\n");
    sync(10, {out1});
    load();
    EXPECT_EQ(messages(*queue(out1)), std::vector<std::string>{"own"});
    EXPECT_TRUE(log.contains("EventCache: Failed to load cache from "));
    EXPECT_EQ(readFile(dir.path() / "elsewhere"), "5|0|1|five\n");
}

TEST_F(CacheFileTest, StaleCachesArePrunedByTheirNameAndNothingElse)
{
    // The flag says whether the file is to be removed. The prefix may stand anywhere in the name,
    // as xOrvane_y.cache shows, but the extension must be exactly .cache in lower case.
    // Orvane.cache stays because it lacks the underscore of the prefix.
    const std::vector<std::pair<std::string, bool>> files = {
        {"Orvane_0123.cache", true},     {"Orvane_Event.cache", true},  {"xOrvane_y.cache", true},
        {"Orvane_0123.CACHE", false},    {"other.cache", false},        {"Orvane_0123.cache.bak", false},
        {"Orvane_0123.txt", false},      {"Orvane.cache", false},       {"cache", false},
    };
    for (const auto& f : files) {
        writeFile(dir.path() / f.first, "1|0|x\n");
    }
    // Pruning does not descend into subdirectories, and a directory is kept even when its own name
    // matches.
    fs::create_directory(dir.path() / "sub");
    writeFile(dir.path() / "sub" / "Orvane_sub.cache", "1|0|x\n");
    fs::create_directory(dir.path() / "Orvane_dir.cache");

    registry.removeStaleCaches(dir.path(), kPrefix);
    for (const auto& f : files) {
        EXPECT_EQ(fs::exists(dir.path() / f.first), !f.second) << f.first;
    }
    EXPECT_TRUE(fs::exists(dir.path() / "sub" / "Orvane_sub.cache"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "Orvane_dir.cache"));
    EXPECT_TRUE(log.contains("EventCache: Non referenced cache file found, removing: " +
                             CacheFile::quotedPath(dir.path() / "Orvane_0123.cache")));

    // Loading prunes the files of outputs that are no longer configured.
    writeFile(dir.path() / "Orvane_gone.cache", "1|0|x\n");
    sync(10, {out1});
    load();
    EXPECT_FALSE(fs::exists(dir.path() / "Orvane_gone.cache"));

    // A directory that cannot be read is only logged; the call returns normally.
    registry.removeStaleCaches(dir.path() / "missing", kPrefix);
    EXPECT_TRUE(log.contains("Failed deleting the existing disk cache: "));
}

// Only files that carry the prefix and belong to none of the registry's queues are removed. The
// kept file is not read or changed, unlike in a load.
TEST_F(CacheFileTest, PruningUnusedCachesKeepsTheFilesOfTheRegistrysQueues)
{
    sync(10, {out1, out2});
    writeFile(cacheFile(out1), "1|0|kept\n");
    writeFile(cacheFile(out3), "1|0|gone\n");
    writeFile(dir.path() / "Other_0123.cache", "1|0|other product\n");

    registry.removeUnusedCaches(dir.path(), kPrefix);
    EXPECT_EQ(readFile(cacheFile(out1)), "1|0|kept\n");
    EXPECT_FALSE(fs::exists(cacheFile(out3)));
    EXPECT_TRUE(fs::exists(dir.path() / "Other_0123.cache"));
}

TEST_F(CacheFileTest, AChangedRateLimitStillFindsItsCacheFile)
{
    sync(10, {out1});
    group.push(heartbeat("waiting"));
    registry.saveCaches(dir.path(), kPrefix);

    // A copy of the output with only the rate limit changed leads to the same cache file, because
    // its name depends on the target and not on the limit.
    auto limited = out1;
    limited.rateLimits.enabled = true;
    limited.rateLimits.limit = 50;
    EventCache next(1);
    QueueGroup nextGroup;
    next.syncQueues(nextGroup, 10, {limited});
    next.loadCaches(dir.path(), kPrefix, "h", "Orvane", "5.8.0");
    EXPECT_EQ(messages(*nextGroup.find(limited.getId())), std::vector<std::string>{"waiting"});
}

TEST_F(CacheFileTest, AMissingDirectoryIsReportedAndTheQueuesKeepTheirEvents)
{
    sync(10, {out1, out2});
    // One push to the group reaches both queues, so each of them has one event to lose.
    group.push(heartbeat("e"));
    const fs::path missing = dir.path() / "missing";
    registry.saveCaches(missing, kPrefix);
    EXPECT_EQ(queue(out1)->size(), 1u);
    EXPECT_EQ(queue(out2)->size(), 1u);
    // Taken before the load below logs more, so the last entry is still the final message of the
    // save.
    const auto texts = log.messages();
    // One ERROR per queue, naming its file and the events it loses.
    std::size_t unable = 0;
    for (const auto& r : log.records()) {
        for (const auto& output : {out1, out2}) {
            // The whole message is compared, including the system's text for a missing file or
            // directory, and each match adds one to the sum. Two queues therefore give exactly
            // two.
            unable += r.severity == Velto::ERROR &&
                      r.message == "Queue: Failed to write cache file " +
                                       CacheFile::quotedPath(missing / (kPrefix + output.getTargetId() + ".cache")) +
                                       ": 1 unsent event(s) of " + output.describeTarget() +
                                       " are not saved: " + std::strerror(ENOENT);
        }
    }
    EXPECT_EQ(unable, 2u);
    EXPECT_EQ(texts.back(), "EventCache: Cache directory ( " + CacheFile::quotedPath(missing) +
                                ") doesn't exist, unable to save cache");

    // A missing directory counts as having no cache, so loading logs it and still returns true.
    EXPECT_TRUE(registry.loadCaches(missing, kPrefix, "h", "Orvane", "5.8.0"));
    EXPECT_TRUE(log.contains("EventCache: cache directory " + CacheFile::quotedPath(missing) +
                             " doesn't exist, unable to load cache if exists"));

    // Every queue empty: nothing to save.
    queue(out1)->clear();
    queue(out2)->clear();
    // The directory exists this time, so the message can only come from the queues being empty.
    registry.saveCaches(dir.path(), kPrefix);
    EXPECT_EQ(log.messages().back(), "EventCache: All queues are empty. Nothing to save.");
}

TEST_F(CacheFileTest, AFailedWriteKeepsTheNodesWithTheirEvents)
{
    sync(10, {out1});
    group.push(heartbeat("e1"));
    group.push(heartbeat("e2"));
    // A directory where the file belongs: the rename into place fails.
    fs::create_directory(cacheFile(out1));
    // A file cannot be renamed over a directory, so the save fails at its last step. The nodes
    // have to be in the queue afterwards, with their events and in their old order.
    EXPECT_FALSE(queue(out1)->saveCache(dir.path(), kPrefix));
    EXPECT_EQ(messages(*queue(out1)), (std::vector<std::string>{"e1", "e2"}));
    EXPECT_TRUE(log.contains("Queue: Failed to write cache file " + CacheFile::quotedPath(cacheFile(out1)) +
                             ": 2 unsent event(s) of " + out1.describeTarget() + " are not saved: "));
    bool error = false;
    // The search by text above does not look at the severity, so the records are walked to make
    // sure the loss is reported as an ERROR.
    for (const auto& r : log.records()) {
        error = error || (r.severity == Velto::ERROR && r.message.find("unsent event(s)") != std::string::npos);
    }
    EXPECT_TRUE(error);
    // Nothing but the directory is left behind.
    std::size_t entries = 0;
    for (fs::directory_iterator it(dir.path()); it != fs::directory_iterator(); ++it) {
        ++entries;
    }
    // A count of one also proves that the temporary file was cleaned up after the failed rename.
    EXPECT_EQ(entries, 1u);
}

TEST(CacheFileHelpersTest, AFileIsReplacedWholeOrNotAtAll)
{
    TempDir dir;
    const fs::path path = dir.path() / "file.cache";
    writeFile(path, "old\n");
    int error = 0;

    // A writer that fails half-way leaves the old file and no temporary file.
    auto result = CacheFile::writePrivateFile(
        path, [](const CacheFile::Sink& sink) { return sink(std::string(200000, 'x')) && false; }, error);
    // The writer passes 200000 characters to the sink and then returns false, so the failure comes
    // after data has been handed over. The result of the writer decides whether the old file is
    // replaced.
    EXPECT_EQ(result, CacheFile::WriteResult::WRITE_FAILED);
    EXPECT_EQ(readFile(path), "old\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // A symbolic link in the file's place is replaced, its target untouched.
    writeFile(dir.path() / "target", "target\n");
    // The old file has to go first, since a link cannot be created under a name that is taken.
    fs::remove(path);
    fs::create_symlink(dir.path() / "target", path);
    result = CacheFile::writePrivateFile(path, [](const CacheFile::Sink& sink) { return sink("new\n"); }, error);
    EXPECT_EQ(result, CacheFile::WriteResult::OK);
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(readFile(path), "new\n");
    EXPECT_EQ(readFile(dir.path() / "target"), "target\n");
    EXPECT_EQ(fs::status(path).permissions() & fs::all_all, fs::owner_read | fs::owner_write);

    // The parent directory does not exist, so the call fails on opening, and the writer's success
    // cannot change the result.
    result = CacheFile::writePrivateFile(dir.path() / "no" / "file", [](const CacheFile::Sink&) { return true; },
                                         error);
    EXPECT_EQ(result, CacheFile::WriteResult::OPEN_FAILED);
    EXPECT_NE(error, 0);
}

TEST(CacheFileHelpersTest, NumberReadings)
{
    using NumberRead = CacheFile::NumberRead;
    struct Case {
        std::string text;
        NumberRead decimal;
        std::uint64_t decimalValue;
        NumberRead autoBase;
        std::uint64_t autoValue;
    };
    const std::uint64_t ones = ~0ull;
    // The two readers differ in how they treat a leading zero. 052 is 52 in decimal but 42 with
    // automatic base, and 09 is a decimal 9 but no valid octal number. Hexadecimal is accepted by
    // the automatic reader alone, and 0x without digits by neither. The last number that fits is
    // 18446744073709551615; one more is out of range, not wrapped.
    const std::vector<Case> cases = {
        {"42", NumberRead::OK, 42, NumberRead::OK, 42},
        {"+42", NumberRead::OK, 42, NumberRead::OK, 42},
        {"-1", NumberRead::OK, ones, NumberRead::OK, ones},
        {"0x2A", NumberRead::NOT_A_NUMBER, 0, NumberRead::OK, 42},
        {"0X2a", NumberRead::NOT_A_NUMBER, 0, NumberRead::OK, 42},
        {"052", NumberRead::OK, 52, NumberRead::OK, 42},
        {"0", NumberRead::OK, 0, NumberRead::OK, 0},
        {"18446744073709551615", NumberRead::OK, ones, NumberRead::OK, ones},
        {"18446744073709551616", NumberRead::OUT_OF_RANGE, 0, NumberRead::OUT_OF_RANGE, 0},
        {"", NumberRead::NOT_A_NUMBER, 0, NumberRead::NOT_A_NUMBER, 0},
        {"-", NumberRead::NOT_A_NUMBER, 0, NumberRead::NOT_A_NUMBER, 0},
        {"0x", NumberRead::NOT_A_NUMBER, 0, NumberRead::NOT_A_NUMBER, 0},
        {"12a", NumberRead::NOT_A_NUMBER, 0, NumberRead::NOT_A_NUMBER, 0},
        {"09", NumberRead::OK, 9, NumberRead::NOT_A_NUMBER, 0},
        {"AgentHeartBeat", NumberRead::NOT_A_NUMBER, 0, NumberRead::NOT_A_NUMBER, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint64_t value = 0;
        EXPECT_EQ(CacheFile::readDecimal(c.text, value), c.decimal);
        // The value is compared only after a successful reading; what a failed one leaves in it is
        // not fixed here.
        if (c.decimal == NumberRead::OK) {
            EXPECT_EQ(value, c.decimalValue);
        }
        // Reset between the readers, because a value left by the first could otherwise pass as the
        // result of the second.
        value = 0;
        EXPECT_EQ(CacheFile::readAutoBase(c.text, value), c.autoBase);
        if (c.autoBase == NumberRead::OK) {
            EXPECT_EQ(value, c.autoValue);
        }
    }
    // The path is put in quotes, and each quote or backslash inside it gets a backslash in front,
    // so the end of a path in a log message stays unambiguous.
    EXPECT_EQ(CacheFile::quotedPath("/a\"b\\c"), "\"/a\\\"b\\\\c\"");
}

}  // namespace
