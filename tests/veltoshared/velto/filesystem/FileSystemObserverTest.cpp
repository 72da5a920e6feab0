#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "RecordingListener.h"
#include "fakes/CryptoTestLog.h"
#include "fakes/TempDir.h"
#include "velto/base/Log.h"
#include "velto/base/common.h"
#include "velto/filesystem/FileSystemObserver.h"
#include "velto/filesystem/PathRecorder.h"
#include "velto/filesystem/RegularFileSystemFilter.h"

namespace {

namespace fs = boost::filesystem;
using Lines = std::vector<std::string>;
using Velto::FileSystemFilter;
using Velto::FileSystemObserver;
using Velto::RegularFileSystemFilter;

void write(const fs::path& path, const std::string& text, std::time_t writeTime)
{
    std::ofstream(path.string(), std::ios::binary | std::ios::trunc) << text;
    fs::last_write_time(path, writeTime);
}

// One observed temporary directory with a recording listener.
struct Observed {
    // The directory expression is the base path followed by dirTail.
    explicit Observed(bool checkPast = true, FileSystemFilter::Mode mode = FileSystemFilter::LINEAR,
                      const std::string& dirTail = std::string(), bool wildcard = false)
        : base(dir.path().string()), listener(std::make_shared<OrvaneTest::RecordingListener>(base))
    {
        auto filter = std::make_shared<RegularFileSystemFilter>(base, base + dirTail, "*.log", mode);
        filter->setWildcardDirectories(wildcard);
        observer = std::make_shared<FileSystemObserver>(Velto::utf8ToUtf16(base), filter, checkPast);
        observer->addListener(listener);
    }
    Lines scan()
    {
        EXPECT_TRUE(observer->scan(true, nullptr));
        return listener->take();
    }

    OrvaneTest::TempDir dir;
    std::string base;
    std::shared_ptr<OrvaneTest::RecordingListener> listener;
    std::shared_ptr<FileSystemObserver> observer;
};

class ListRecorder : public Velto::PathRecorder {
public:
    explicit ListRecorder(std::size_t limit = 1000) : _limit(limit) {}
    bool record(const Velto::FileStatus& status) override
    {
        paths.push_back(Velto::utf16ToUtf8(status.path));
        return paths.size() < _limit;
    }
    std::vector<std::string> paths;

private:
    std::size_t _limit;
};

TEST(FileSystemObserverTest, AddedRemovedAndModifiedFilesInNameOrder)
{
    Observed o;
    write(o.dir.path() / "b.log", "1", 1000);
    write(o.dir.path() / "a.log", "1", 1000);
    write(o.dir.path() / "skip.txt", "1", 1000);
    EXPECT_EQ(o.scan(), (Lines{"added a.log", "added b.log", "end"}));
    EXPECT_EQ(o.scan(), (Lines{"end"}));

    write(o.dir.path() / "a.log", "12", 1001);
    fs::remove(o.dir.path() / "b.log");
    write(o.dir.path() / "c.log", "", 1000);
    EXPECT_EQ(o.scan(), (Lines{"modified a.log", "added c.log", "removed b.log", "end"}));
}

TEST(FileSystemObserverTest, ModificationTestFollowsCheckPast)
{
    struct Case {
        bool checkPast;
        std::string text;
        std::time_t writeTime;
        bool modified;
    };
    const std::vector<Case> cases = {
        {true, "ab", 1000, false},    // nothing changed
        {true, "xy", 1005, true},     // same size, new time
        {false, "xy", 1005, false},   // rewritten with the same size: not while checkPast is clear
        {true, "abc", 1000, true},    // grew, time unchanged
        {false, "abc", 1000, false},  // grew but the time did not move forward
        {false, "abc", 999, false},   // grew with an older time
        {false, "abc", 1001, true},   // grew and newer
        {false, "a", 1001, true},     // shrank and newer: the size differs
    };
    for (const auto& c : cases) {
        Observed o(c.checkPast);
        write(o.dir.path() / "a.log", "ab", 1000);
        o.scan();
        write(o.dir.path() / "a.log", c.text, c.writeTime);
        const Lines expected = c.modified ? Lines{"modified a.log", "end"} : Lines{"end"};
        EXPECT_EQ(o.scan(), expected) << "checkPast " << c.checkPast << " text " << c.text << " time " << c.writeTime;
    }
}

TEST(FileSystemObserverTest, BaseDirectoryRenamedAwayAndBack)
{
    Observed o;
    write(o.dir.path() / "a.log", "1", 1000);
    o.scan();
    fs::rename(o.dir.path(), o.dir.path().string() + ".away");
    EXPECT_EQ(o.scan(), (Lines{"error .", "removed a.log", "end"}));
    EXPECT_EQ(o.scan(), (Lines{"error .", "end"}));
    fs::rename(o.dir.path().string() + ".away", o.dir.path());
    EXPECT_EQ(o.scan(), (Lines{"added a.log", "end"}));
}

TEST(FileSystemObserverTest, DirectoryThatCannotBeListedRemovesNothing)
{
    Observed o(true, FileSystemFilter::LINEAR, "*", true);
    fs::create_directories(o.dir.path() / "sub");
    write(o.dir.path() / "a.log", "1", 1000);
    write(o.dir.path() / "sub" / "b.log", "1", 1000);
    write(o.dir.path() / "sub.log", "1", 1000);
    EXPECT_EQ(o.scan(), (Lines{"added a.log", "added sub/b.log", "added sub.log", "end"}));

    // The sub-directory exists but its listing fails (as a directory of another account would).
    const std::string unreadable = o.dir.file("sub");
    bool failBase = false;
    o.observer->setLister([&](const std::string& path, std::vector<Velto::Platform::DirectoryEntry>& entries,
                              std::error_code& error) {
        if (path == unreadable || (failBase && path == o.base)) {
            entries.clear();
            error = std::make_error_code(std::errc::permission_denied);
            return false;
        }
        return Velto::Platform::listDirectory(path, entries, error);
    });
    OrvaneTest::CryptoTestLog log;
    Velto::log::setLogLevel("", Velto::TRACE);
    fs::remove(o.dir.path() / "sub.log");
    EXPECT_EQ(o.scan(), (Lines{"removed sub.log", "end"}));
    EXPECT_TRUE(log.contains("Failed to monitor the directory: Permission denied"));

    // Nor does a base directory that cannot be listed.
    failBase = true;
    EXPECT_EQ(o.scan(), (Lines{"end"}));
    failBase = false;
    o.observer->setLister(nullptr);
    write(o.dir.path() / "sub" / "c.log", "1", 1000);
    EXPECT_EQ(o.scan(), (Lines{"added sub/c.log", "end"}));
}

// Directories that cannot be listed, scan after scan: each is named in one ERROR, once; past the
// observer's bound the rest go unnamed, said once.
TEST(FileSystemObserverTest, APathThatCannotBeExaminedIsNamedOnce)
{
    Observed o(true, FileSystemFilter::LINEAR, "*", true);
    const std::size_t count = FileSystemObserver::NAMED_FAILURES + 5;
    std::vector<std::string> unreadable;
    for (std::size_t i = 0; i < count; ++i) {
        fs::create_directories(o.dir.path() / ("sub" + std::to_string(i)));
        unreadable.push_back(o.dir.file("sub" + std::to_string(i)));
    }
    o.observer->setLister([&](const std::string& path, std::vector<Velto::Platform::DirectoryEntry>& entries,
                              std::error_code& error) {
        if (std::find(unreadable.begin(), unreadable.end(), path) != unreadable.end()) {
            entries.clear();
            error = std::make_error_code(std::errc::permission_denied);
            return false;
        }
        return Velto::Platform::listDirectory(path, entries, error);
    });
    OrvaneTest::CryptoTestLog log;
    for (int scan = 0; scan < 3; ++scan) {
        o.scan();
    }
    std::size_t errors = 0;
    std::size_t named = 0;
    for (const auto& message : log.messages()) {
        if (message.find("Failed to monitor the directory") == std::string::npos) {
            continue;
        }
        ++errors;
        for (const auto& path : unreadable) {
            named += message == "Failed to monitor the directory: Permission denied: " + path ? 1 : 0;
        }
    }
    EXPECT_EQ(named, FileSystemObserver::NAMED_FAILURES);
    EXPECT_EQ(errors, FileSystemObserver::NAMED_FAILURES + 1);
}

TEST(FileSystemObserverTest, WhichEntriesAreSeenByMode)
{
    struct Case {
        FileSystemFilter::Mode mode;
        bool wildcard;
        std::string dirPatternTail;  // after the base path
        Lines seen;
    };
    const std::vector<Case> cases = {
        {FileSystemFilter::LINEAR, false, "", {"added a.log", "end"}},
        {FileSystemFilter::LINEAR, true, "*", {"added a.log", "added d1/b.log", "added d1/d2/c.log", "end"}},
        // Matching directories are reported like files and entered.
        {FileSystemFilter::RECURSIVE, false, "/*",
         {"added a.log", "added d1", "added d1/b.log", "added d1/d2", "added d1/d2/c.log", "end"}},
        // A directory that does not match is not entered unless wildcard directories are on.
        {FileSystemFilter::RECURSIVE, false, "/d1", {"added a.log", "added d1", "added d1/b.log", "end"}},
        // With wildcard directories a file counts only where its directory matches.
        {FileSystemFilter::RECURSIVE, true, "/d1/d2*", {"added d1/d2", "added d1/d2/c.log", "end"}},
    };
    for (const auto& c : cases) {
        Observed o(true, c.mode, c.dirPatternTail, c.wildcard);
        fs::create_directories(o.dir.path() / "d1" / "d2");
        write(o.dir.path() / "a.log", "1", 1000);
        write(o.dir.path() / "d1" / "b.log", "1", 1000);
        write(o.dir.path() / "d1" / "d2" / "c.log", "1", 1000);
        EXPECT_EQ(o.scan(), c.seen) << "mode " << c.mode << " wildcard " << c.wildcard << " " << c.dirPatternTail;
    }
}

TEST(FileSystemObserverTest, LinkBackUpTheTreeIsNotEntered)
{
    Observed o(true, FileSystemFilter::LINEAR, "*", true);
    fs::create_directories(o.dir.path() / "d");
    write(o.dir.path() / "d" / "a.log", "1", 1000);
    fs::create_directory_symlink(o.dir.path(), o.dir.path() / "d" / "up");
    EXPECT_EQ(o.scan(), (Lines{"added d/a.log", "end"}));
}

TEST(FileSystemObserverTest, WalkHandsEntriesToTheRecorder)
{
    Observed o;
    write(o.dir.path() / "b.log", "1", 1000);
    write(o.dir.path() / "a.log", "1", 1000);
    o.scan();

    ListRecorder recorder;
    EXPECT_TRUE(o.observer->walk(recorder));
    EXPECT_EQ(recorder.paths, (std::vector<std::string>{o.base, o.dir.file("a.log"), o.dir.file("b.log")}));
    EXPECT_EQ(o.listener->take(), (Lines{"end"}));
    // The walk emptied the previous listing: the next scan reports every file as added.
    EXPECT_EQ(o.scan(), (Lines{"added a.log", "added b.log", "end"}));

    // A recorder that answers false ends the walk.
    ListRecorder stopping(2);
    EXPECT_FALSE(o.observer->walk(stopping));
    EXPECT_EQ(stopping.paths.size(), 2u);
    EXPECT_EQ(o.listener->take(), (Lines{}));
}

// A look at directories that came or went lists them alone: it reports what came with them and what
// went (removals last, as a scan does), a link is not entered, and a directory below another named
// one is looked at with it. The observer ends where a scan of the whole tree would: the scan after
// it reports nothing, and the follower of the tree is handed just what changed.
TEST(FileSystemObserverTest, ALookAtDirectoriesListsThemAloneAndLeavesWhatAScanWould)
{
    Observed o(true, FileSystemFilter::LINEAR, "*", true);
    const fs::path base = o.dir.path();
    for (int n = 0; n < 50; ++n) {
        fs::create_directories(base / ("d" + std::to_string(n)));
        write(base / ("d" + std::to_string(n)) / "a.log", "1", 1000);
    }
    o.scan();
    bool whole = false;
    EXPECT_EQ(o.observer->takeDirectoryChanges(whole).size(), 51u);
    EXPECT_TRUE(whole);

    fs::create_directories(base / "new" / "sub");
    write(base / "new" / "x.log", "1", 1000);
    write(base / "new" / "sub" / "y.log", "1", 1000);
    fs::remove_all(base / "d1");
    fs::rename(base / "d2", base / "r2");
    fs::create_directory_symlink(base / "d3", base / "link");
    const std::uint64_t listed = o.observer->listings();
    std::vector<std::u16string> named;
    for (const char* name : {"new", "new/sub", "d1", "d2", "r2", "link", "elsewhere/deeper"}) {
        named.push_back(Velto::utf8ToUtf16((base / name).string()));
    }
    std::vector<std::u16string> reported;
    o.observer->lookAtDirectories(named, &reported);
    const Lines expected{"added new/sub/y.log", "added new/x.log", "added r2/a.log", "removed d1/a.log",
                         "removed d2/a.log"};
    EXPECT_EQ(o.listener->take(), expected);
    EXPECT_EQ(reported.size(), expected.size());
    EXPECT_EQ(o.observer->listings() - listed, 3u);

    const auto changes = o.observer->takeDirectoryChanges(whole);
    EXPECT_FALSE(whole);
    std::set<std::string> changed;
    for (const auto& change : changes) {
        changed.insert((change.listed ? "+" : "-") +
                       fs::relative(Velto::utf16ToUtf8(change.path), base).generic_string());
    }
    EXPECT_EQ(changed, (std::set<std::string>{"+new", "+new/sub", "+r2", "-d1", "-d2"}));
    EXPECT_EQ(o.scan(), (Lines{"end"}));
    EXPECT_TRUE(o.observer->takeDirectoryChanges(whole).empty());
}

// A look, at files or at directories, takes a path only when its parent is listed: the observed
// directory or one a scan listed below it. Each case's parent holds a file and a directory with a file.
TEST(FileSystemObserverTest, ALookTakesAPathOnlyWhenItsParentIsListed)
{
    struct Case {
        const char* parent;
        bool listed;
    };
    const Case cases[] = {
        {"", true},            // the observed directory
        {"d0", true},          // listed by the scan
        {"d0/sub", true},      // listed by the scan, deeper
        {"d0/sub/", true},     // the same, a separator doubled before the name
        {"new", false},        // made after the scan
        {"d0/subx", false},    // made after the scan, its name starting as a listed one's
    };
    Observed o(true, FileSystemFilter::LINEAR, "*", true);
    const fs::path base = o.dir.path();
    fs::create_directories(base / "d0" / "sub");
    EXPECT_EQ(o.scan(), (Lines{"end"}));
    for (const Case& test : cases) {
        SCOPED_TRACE(test.parent);
        const std::string prefix = test.parent[0] == '\0' ? "" : std::string(test.parent) + "/";
        const std::string separated = base.string() + "/" + prefix;
        fs::create_directories(separated + "lookdir");
        write(separated + "look.log", "1", 1000);
        write(separated + "lookdir/in.log", "1", 1000);
        o.observer->lookAt({Velto::utf8ToUtf16(separated + "look.log")});
        o.observer->lookAtDirectories({Velto::utf8ToUtf16(separated + "lookdir")});
        const Lines heard = o.listener->take();
        EXPECT_EQ(heard, test.listed ? (Lines{"added " + prefix + "look.log", "added " + prefix + "lookdir/in.log"})
                                     : Lines{});
    }
}

TEST(FileSystemObserverTest, ListenersAreHeldOnceAndCanLeave)
{
    Observed o;
    o.observer->addListener(o.listener);
    write(o.dir.path() / "a.log", "1", 1000);
    EXPECT_EQ(o.scan(), (Lines{"added a.log", "end"}));
    o.observer->removeListener(o.listener);
    write(o.dir.path() / "b.log", "1", 1000);
    EXPECT_TRUE(o.observer->scan(true, nullptr));
    EXPECT_EQ(o.listener->take(), (Lines{}));
}

TEST(FileSystemObserverTest, FailingListenerLeavesTheRestOfTheScan)
{
    struct Throwing : Velto::FileSystemListener {
        void onFileAdded(const Velto::FileStatus& status) override
        {
            if (Velto::utf16ToUtf8(status.path).find("a.log") != std::string::npos) {
                throw std::system_error(std::make_error_code(std::errc::io_error), "status");
            }
        }
    };
    Observed o;
    o.observer->addListener(std::make_shared<Throwing>());
    write(o.dir.path() / "a.log", "1", 1000);
    write(o.dir.path() / "b.log", "1", 1000);
    const Lines lines = o.scan();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "added b.log"), lines.end());
    EXPECT_EQ(lines.back(), "end");
}

}  // namespace
