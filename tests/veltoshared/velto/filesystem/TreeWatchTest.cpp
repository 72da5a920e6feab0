// The watch of observed trees over real directories and the system's notifications: what a tree lists
// is watched and what it lets go of is not, a change costs a look at the directory that changed, and
// what cannot be watched is said once with how many.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "RecordingListener.h"
#include "fakes/CryptoTestLog.h"
#include "fakes/TempDir.h"
#include "velto/base/common.h"
#include "velto/filesystem/FileSystemObserver.h"
#include "velto/filesystem/RegularFileSystemFilter.h"
#include "velto/filesystem/TreeWatch.h"
#include "velto/platform/files/DirectoryWatch.h"

namespace {

namespace fs = boost::filesystem;
using Velto::FileSystemFilter;
using Velto::FileSystemObserver;
using Velto::TreeWatch;
using Velto::Platform::DirectoryWatch;

// An observer of base/* (every directory below base entered) over directories d0 .. d<count-1>.
std::shared_ptr<FileSystemObserver> observeTree(const fs::path& base, int count)
{
    for (int n = 0; n < count; ++n) {
        fs::create_directories(base / ("d" + std::to_string(n)));
        std::ofstream((base / ("d" + std::to_string(n)) / "app.log").string()) << "x\n";
    }
    auto filter = std::make_shared<Velto::RegularFileSystemFilter>(base.string(), base.string() + "*", "*.log",
                                                                    FileSystemFilter::LINEAR);
    filter->setWildcardDirectories(true);
    auto observer = std::make_shared<FileSystemObserver>(Velto::utf8ToUtf16(base.string()), filter, true);
    EXPECT_TRUE(observer->scan(true, nullptr));
    return observer;
}

// How many of the directories of observeTree(base, count), base among them, the watch watches.
std::size_t watchedOf(const DirectoryWatch& watch, const fs::path& base, int count)
{
    std::size_t watched = watch.watches(base.string()) ? 1 : 0;
    for (int n = 0; n < count; ++n) {
        watched += watch.watches((base / ("d" + std::to_string(n))).string()) ? 1 : 0;
    }
    return watched;
}

TEST(TreeWatchTest, WhatATreeListsIsWatchedAndANewDirectoryIsLookedAtOnItsOwn)
{
    OrvaneTest::TempDir dir;
    const fs::path base = dir.path() / "tree";
    const auto observer = observeTree(base, 20);
    DirectoryWatch watch;
    TreeWatch trees(watch);
    auto now = std::chrono::steady_clock::now();
    trees.follow({observer}, now);
    EXPECT_EQ(watchedOf(watch, base, 20), 21u);
    EXPECT_TRUE(trees.lists(observer, (base / "d3").string()));

    // A directory that came: the observer's look at its notice lists it, the follow watches it and
    // looks at it once more, finding the file made before its watch.
    fs::create_directory(base / "new");
    observer->lookAtDirectories({Velto::utf8ToUtf16((base / "new").string())});
    std::ofstream((base / "new" / "app.log").string()) << "x\n";
    const std::uint64_t listed = observer->listings();
    const auto followed = trees.follow({observer}, now);
    EXPECT_TRUE(watch.watches((base / "new").string()));
    EXPECT_EQ(followed.found, (std::vector<std::u16string>{Velto::utf8ToUtf16((base / "new" / "app.log").string())}));
    EXPECT_EQ(observer->listings() - listed, 1u);
    EXPECT_FALSE(followed.treesChanged);

    // One that went is let go; a tree no longer followed lets go of all of its own.
    fs::remove_all(base / "d3");
    observer->lookAtDirectories({Velto::utf8ToUtf16((base / "d3").string())});
    trees.follow({observer}, now);
    EXPECT_FALSE(watch.watches((base / "d3").string()));
    EXPECT_EQ(watchedOf(watch, base, 20), 20u);
    EXPECT_TRUE(watch.watches((base / "new").string()));
    EXPECT_TRUE(trees.follow({}, now).treesChanged);
    EXPECT_EQ(watchedOf(watch, base, 20), 0u);
    EXPECT_FALSE(watch.watches((base / "new").string()));
}

// A source's own directory inside another source's tree is removed and made again. It is scanned
// for its own observer alone; the tree above looks at that directory on its own, never listing its
// other directories again, and each observer hears of the files it takes there.
TEST(TreeWatchTest, AnOwnDirectoryThatCameBackIsScannedForItsObserverAloneAndLookedAtOnItsOwnByTheTreeAbove)
{
    struct Case {
        const char* what;
        // Whether a follow meets the directory gone before it is made again.
        bool followedWhileGone;
        // Whether its files are written after the tree above looked at it made again (before its
        // watch): only the follow's look finds them.
        bool writtenAfterTheLook;
    };
    const Case cases[] = {
        {"made again before the follow", false, false},
        {"made again after a follow found it gone", true, false},
        {"its files written after the look of the tree above", false, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        OrvaneTest::TempDir dir;
        const fs::path base = dir.path() / "tree";
        const fs::path own = base / "d0";
        const auto outer = observeTree(base, 300);
        std::ofstream((own / "a.txt").string()) << "x\n";
        auto filter = std::make_shared<Velto::RegularFileSystemFilter>(own.string(), own.string(), "*.txt",
                                                                        FileSystemFilter::LINEAR);
        const auto inner = std::make_shared<FileSystemObserver>(Velto::utf8ToUtf16(own.string()), filter, true);
        ASSERT_TRUE(inner->scan(true, nullptr));
        const auto outerHeard = std::make_shared<OrvaneTest::RecordingListener>(base.string());
        const auto innerHeard = std::make_shared<OrvaneTest::RecordingListener>(base.string());
        outer->addListener(outerHeard);
        inner->addListener(innerHeard);
        DirectoryWatch watch;
        TreeWatch trees(watch);
        const auto now = std::chrono::steady_clock::now();
        trees.follow({outer, inner}, now);
        ASSERT_TRUE(watch.watches(own.string()));

        // The removal's notices, taken as the driver takes them: the directory went, and the tree above
        // looks at it on its own (it came and went in its parent).
        fs::remove_all(own);
        std::set<std::string> went;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (went.count(own.string()) == 0 && std::chrono::steady_clock::now() < deadline) {
            const auto changes = watch.wait(std::chrono::milliseconds(200));
            went.insert(changes.whole.begin(), changes.whole.end());
        }
        ASSERT_EQ(went.count(own.string()), 1u);
        trees.went(went, now);
        if (test.followedWhileGone) {
            outer->lookAtDirectories({Velto::utf8ToUtf16(own.string())});
            trees.follow({outer, inner}, now);
            EXPECT_TRUE(trees.missingLately(now));
        }
        fs::create_directory(own);
        const auto write = [&own] {
            std::ofstream((own / "new.log").string()) << "x\n";
            std::ofstream((own / "b.txt").string()) << "x\n";
        };
        if (!test.writtenAfterTheLook) {
            write();
        }
        outer->lookAtDirectories({Velto::utf8ToUtf16(own.string())});
        if (test.writtenAfterTheLook) {
            write();
        }

        const std::uint64_t outerListed = outer->listings();
        const std::uint64_t innerListed = inner->listings();
        const auto followed = trees.follow({outer, inner}, now);
        EXPECT_TRUE(watch.watches(own.string()));
        EXPECT_FALSE(trees.missingLately(now));
        EXPECT_TRUE(followed.scanned);
        EXPECT_EQ(inner->listings() - innerListed, 1u);
        EXPECT_LE(outer->listings() - outerListed, 1u);

        // Nothing lost: each observer heard of what went and came in the directory, the tree above
        // through its looks alone.
        std::vector<std::string> outerLines = outerHeard->take();
        std::sort(outerLines.begin(), outerLines.end());
        EXPECT_EQ(outerLines, (std::vector<std::string>{"added d0/new.log", "removed d0/app.log"}));
        EXPECT_EQ(innerHeard->take(), (std::vector<std::string>{"added d0/b.txt", "removed d0/a.txt", "end"}));
    }
}

TEST(TreeWatchTest, DirectoriesThatCannotBeWatchedAreSaidOnceWithHowManyAndOnceWhenWatchedAgain)
{
    OrvaneTest::TempDir dir;
    const fs::path base = dir.path() / "tree";
    const auto observer = observeTree(base, 3);
    bool refuse = true;
    DirectoryWatch watch([&refuse] {
        if (refuse) {
            errno = EMFILE;
            return -1;
        }
        return DirectoryWatch::systemQueue();
    });
    TreeWatch trees(watch);
    OrvaneTest::CryptoTestLog log;
    const auto start = std::chrono::steady_clock::now();
    trees.follow({observer}, start);
    trees.follow({observer}, start + TreeWatch::RETRY_EVERY);
    const std::vector<std::string> said{
        "Changes in 4 log directories cannot be followed as they happen (Too many open files; the system's limit "
        "of notification instances, fs.inotify.max_user_instances, is reached), the first of them " +
        base.string() +
        ": their files are looked at every second and their new files found by the scan every few seconds"};
    EXPECT_EQ(log.warnings(), said);

    // The system has instances again: tried every RETRY_EVERY, the directories are watched.
    refuse = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto now = start + TreeWatch::RETRY_EVERY;
    while (watchedOf(watch, base, 3) < 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        now += TreeWatch::RETRY_EVERY;
        trees.follow({observer}, now);
    }
    EXPECT_EQ(watchedOf(watch, base, 3), 4u);
    trees.follow({observer}, now + TreeWatch::RETRY_EVERY);
    const auto warnings = log.warnings();
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings.back(), "Changes in every log directory are followed as they happen again");
}

}  // namespace

TEST(TreeWatchTest, AFollowWithNothingNewLeavesAllAsItIsAndTheOneAfterASourcesDirectoryWentTakesItUp)
{
    OrvaneTest::TempDir dir;
    const fs::path base = dir.path() / "plain";
    fs::create_directories(base);
    std::ofstream((base / "app.log").string()) << "x\n";
    auto filter = std::make_shared<Velto::RegularFileSystemFilter>(base.string(), base.string(), "*.log",
                                                                    FileSystemFilter::LINEAR);
    const auto observer = std::make_shared<FileSystemObserver>(Velto::utf8ToUtf16(base.string()), filter, true);
    ASSERT_TRUE(observer->scan(true, nullptr));
    DirectoryWatch watch;
    TreeWatch trees(watch);
    const auto now = std::chrono::steady_clock::now();
    EXPECT_TRUE(trees.follow({observer}, now).treesChanged);
    const std::set<std::string> watched{base.string()};
    EXPECT_TRUE(watch.watches(base.string()));
    for (int pass = 0; pass < 3; ++pass) {
        const auto followed = trees.follow({observer}, now);
        EXPECT_FALSE(followed.treesChanged);
        EXPECT_FALSE(followed.scanned);
        EXPECT_TRUE(followed.found.empty());
        EXPECT_TRUE(followed.watched.empty());
        EXPECT_TRUE(watch.watches(base.string()));
    }

    // The source's own directory goes: once the watch told, it is looked for at each follow and
    // scanned whole when it is back.
    fs::remove_all(base);
    std::set<std::string> whole;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (whole.empty() && std::chrono::steady_clock::now() < deadline) {
        whole = watch.wait(std::chrono::milliseconds(500)).whole;
    }
    ASSERT_EQ(whole, watched);
    trees.went(whole, now);
    EXPECT_TRUE(trees.missingLately(now));
    EXPECT_FALSE(trees.follow({observer}, now).scanned);
    EXPECT_FALSE(watch.watches(base.string()));
    fs::create_directories(base);
    const auto back = trees.follow({observer}, now);
    EXPECT_TRUE(back.scanned);
    EXPECT_TRUE(back.treesChanged);
    EXPECT_TRUE(watch.watches(base.string()));
    EXPECT_FALSE(trees.missingLately(now));
    EXPECT_FALSE(trees.follow({observer}, now).scanned);
}
