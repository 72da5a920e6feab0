// The queue cache files as the service uses them: the prune option removes only this product's
// ".cache" files that no queue uses, and the shutdown's save writes only non-empty queues and empties
// every group.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/filesystem.hpp>

#include "fakes/FakeHostFacts.h"
#include "fakes/MemorySettingsSource.h"
#include "fakes/TempDir.h"
#include "fakes/TestAgentSettings.h"
#include "veltoshared/velto/queues/QueueTestSupport.h"
#include "velto/queues/EventCache.h"
#include "velto/queues/QueueGroup.h"
#include "velto/service/QueueCacheFiles.h"

using Velto::QueueCacheFiles;

namespace fs = boost::filesystem;

namespace {

void touch(const fs::path& path)
{
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file, so it exists with its content before the caller goes on.
    std::ofstream(path.string()) << "1|0|kept text\n";
}

// Agent settings whose Config/CachePath is a fresh directory; the product name is "TestAgent".
struct Fixture {
    // Members are built in declaration order, whatever this body does: the host facts come first,
    // and the directory and the local source exist before the settings that are given the source's
    // address. Moving settings above local would leave it holding a pointer to a source that is
    // destroyed first.
    Fixture()
    {
        local.set("Config", "CachePath", dir.path().string());
        settings.addSource(4, &local, "LR", 5000);
        EXPECT_TRUE(settings.load(Velto::SettingsSource::ReadAll));
        // The tests below create, prune and count files in dir, so a cache path that did not
        // arrive in the settings shows here and not as a puzzling file count later.
        EXPECT_EQ(settings.lockedGetString("Config", "CachePath"), dir.path().string());
    }

    // Takes the registry's lock exclusively around the lookup. The lock ends with the call, while
    // the returned pointer keeps the queue alive for the test.
    std::shared_ptr<Velto::Queue> queue(std::uint64_t capacity, const Velto::OutputConfig& output)
    {
        std::unique_lock<std::shared_mutex> lock(registry.lock());
        return registry.getQueue(capacity, output);
    }

    OrvaneTest::ScopedHostFacts scoped{std::make_shared<OrvaneTest::FakeHostFacts>()};
    OrvaneTest::TempDir dir;
    OrvaneTest::MemorySettingsSource local{true, "local"};
    OrvaneTest::TestAgentSettings settings;
    Velto::EventCache registry{1};
};

TEST(QueueCacheFilesTest, ThePrefixIsTheProductNameAndAnUnderscore)
{
    Fixture f;
    EXPECT_EQ(QueueCacheFiles::cacheFilePrefix(f.settings), "TestAgent_");
}

TEST(QueueCacheFilesTest, PruneRemovesOnlyThisProductsCacheFilesThatNoQueueUses)
{
    Fixture f;
    OrvaneTest::TempDir outside;
    // The name has both the prefix and the ".cache" ending, so it would qualify for pruning if it
    // lay in the cache directory.
    const fs::path target = outside.path() / "TestAgent_target.cache";
    touch(target);

    const auto used = f.queue(10, QueueTest::networkOutput("192.0.2.7", 514));
    // The path comes from the queue itself, so the test does not repeat how an output is turned
    // into a file name.
    const fs::path usedFile = used->cacheFilePath(f.dir.path(), "TestAgent_");
    touch(usedFile);
    struct Entry {
        const char* name;
        bool removed;
    };
    const std::vector<Entry> entries = {
        {"TestAgent_192.0.2.1_514.cache", true},
        {"TestAgent_Event.cache", true},
        {"OldTestAgent_x.cache", true},     // the name contains the prefix
        {"Other_192.0.2.1.cache", false},   // another product's
        {"TestAgent_x.cache.bak", false},
        {"TestAgent_x.log", false},
        {"TestAgent_x.CACHE", false},
        {"notes.txt", false},
    };
    for (const auto& e : entries) {
        touch(f.dir.path() / e.name);
    }
    fs::create_directory(f.dir.path() / "TestAgent_dir.cache");
    // Without this check a link that was never created would look like a removed one at the end of
    // the test.
    ASSERT_EQ(::symlink(target.c_str(), (f.dir.path() / "TestAgent_link.cache").c_str()), 0);

    QueueCacheFiles::pruneCacheFiles(f.registry, f.settings);

    for (const auto& e : entries) {
        EXPECT_EQ(fs::exists(f.dir.path() / e.name), !e.removed) << e.name;
    }
    EXPECT_TRUE(fs::exists(usedFile)) << usedFile;
    EXPECT_TRUE(fs::is_directory(f.dir.path() / "TestAgent_dir.cache"));
    // A link is removed as a link; what it pointed to stays.
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.dir.path() / "TestAgent_link.cache")));
    EXPECT_TRUE(fs::exists(target));
}

TEST(QueueCacheFilesTest, SaveWritesNonEmptyQueuesAndEmptiesEveryGroup)
{
    struct Case {
        const char* name;
        bool withEvent;
    };
    for (const Case c : {Case{"all queues empty", false}, Case{"one queue holds an event", true}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // A fresh fixture for each case means a new directory and registry, so the file count
        // starts at zero. Each queue goes into two groups, yet one queued event must give a single
        // cache file.
        const auto network = f.queue(10, QueueTest::networkOutput("192.0.2.8", 514));
        const auto file = f.queue(10, QueueTest::fileOutput((f.dir.path() / "out.log").string()));
        Velto::QueueGroup networkEvents, fileEvents, networkHeartbeats, fileHeartbeats;
        networkEvents.add(network);
        networkHeartbeats.add(network);
        fileEvents.add(file);
        fileHeartbeats.add(file);
        if (c.withEvent) {
            ASSERT_NE(networkEvents.push(QueueTest::heartbeat("queued at shutdown")), Velto::PushResult::Refused);
        }

        QueueCacheFiles::saveQueueCaches(f.registry, f.settings,
                                         {&networkEvents, &fileEvents, &networkHeartbeats, &fileHeartbeats});

        for (const auto* group : {&networkEvents, &fileEvents, &networkHeartbeats, &fileHeartbeats}) {
            EXPECT_TRUE(group->isEmpty());
        }
        EXPECT_EQ(fs::exists(network->cacheFilePath(f.dir.path(), "TestAgent_")), c.withEvent);
        EXPECT_FALSE(fs::exists(file->cacheFilePath(f.dir.path(), "TestAgent_")));
        // Counts whatever lies in the directory, which is also where out.log would be. A file
        // under an unexpected name therefore fails the test: one entry with the event, none
        // without.
        std::size_t files = 0;
        for (fs::directory_iterator it(f.dir.path()); it != fs::directory_iterator(); ++it) {
            ++files;
        }
        EXPECT_EQ(files, c.withEvent ? 1u : 0u);
    }
}

}  // namespace
