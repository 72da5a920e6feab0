// The watch of observed trees over real directories and the system's notifications: what a tree lists
// is watched and what it lets go of is not, a change costs a look at the directory that changed, and
// what cannot be watched is said once with how many.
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

TEST(TreeWatchTest, WhatATreeListsIsWatchedAndANewDirectoryIsLookedAtOnItsOwn)
{
    OrvaneTest::TempDir dir;
    const fs::path base = dir.path() / "tree";
    const auto observer = observeTree(base, 20);
    DirectoryWatch watch;
    TreeWatch trees(watch);
    auto now = std::chrono::steady_clock::now();
    trees.follow({observer}, now);
    EXPECT_EQ(watch.watched().size(), 21u);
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
    EXPECT_EQ(watch.watched().size(), 21u);
    EXPECT_TRUE(trees.follow({}, now).treesChanged);
    EXPECT_TRUE(watch.watched().empty());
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
    while (watch.watched().size() < 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        now += TreeWatch::RETRY_EVERY;
        trees.follow({observer}, now);
    }
    EXPECT_EQ(watch.watched().size(), 4u);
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
    EXPECT_EQ(watch.watched(), watched);
    for (int pass = 0; pass < 3; ++pass) {
        const auto followed = trees.follow({observer}, now);
        EXPECT_FALSE(followed.treesChanged);
        EXPECT_FALSE(followed.scanned);
        EXPECT_TRUE(followed.found.empty());
        EXPECT_TRUE(followed.watched.empty());
        EXPECT_EQ(watch.watched(), watched);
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
    EXPECT_EQ(watch.watched(), watched);
    EXPECT_FALSE(trees.missingLately(now));
    EXPECT_FALSE(trees.follow({observer}, now).scanned);
}
