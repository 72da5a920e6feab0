#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "fakes/NotificationInstances.h"
#include "fakes/TempDir.h"
#include "velto/platform/files/DirectoryWatch.h"

namespace {

using Velto::Platform::DirectoryWatch;

// Waits (generously) until a notification for the directory arrives; true when one did.
bool reported(DirectoryWatch& watch, const std::string& directory)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (watch.wait(std::chrono::milliseconds(500)).directories.count(directory) != 0) {
            return true;
        }
    }
    return false;
}

void append(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::app) << text;
}

using Instances = OrvaneTest::NotificationInstances;

TEST(DirectoryWatchTest, NamesThatComeAndGoAreReportedForTheirDirectory)
{
    OrvaneTest::TempDir dir;
    OrvaneTest::TempDir elsewhere;
    const std::string watched = dir.path().string();
    append(elsewhere.file("in.log"), "x\n");
    append(dir.file("app.log"), "x\n");

    DirectoryWatch watch;
    ASSERT_TRUE(watch.usable());
    std::error_code error;
    ASSERT_TRUE(watch.add(watched, error)) << error.message();
    EXPECT_TRUE(watch.watches(watched));

    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"a file made", [&] { append(dir.file("new.log"), "x\n"); }},
        {"a file renamed within", [&] { std::rename(dir.file("app.log").c_str(), dir.file("app.log.1").c_str()); }},
        {"a file moved in", [&] { std::rename(elsewhere.file("in.log").c_str(), dir.file("in.log").c_str()); }},
        {"a file moved out", [&] { std::rename(dir.file("in.log").c_str(), elsewhere.file("out.log").c_str()); }},
        {"a file deleted", [&] { std::remove(dir.file("new.log").c_str()); }},
        {"a file truncated through an open", [&] { std::ofstream(dir.file("app.log.1"), std::ios::trunc); }},
    };
    for (const auto& change : changes) {
        watch.wait(std::chrono::milliseconds(0));
        change.second();
        EXPECT_TRUE(reported(watch, watched)) << change.first;
    }
}

// A directory that comes into a watched directory or goes from it is named on its own, apart from
// the files, so that the reader looks at it alone: its parent is not to be looked at whole.
TEST(DirectoryWatchTest, DirectoriesThatComeAndGoAreNamedOnTheirOwn)
{
    OrvaneTest::TempDir dir;
    OrvaneTest::TempDir elsewhere;
    boost::filesystem::create_directory(elsewhere.file("in"));
    DirectoryWatch watch;
    std::error_code error;
    ASSERT_TRUE(watch.add(dir.path().string(), error)) << error.message();
    namespace fs = boost::filesystem;
    const std::vector<std::tuple<std::string, std::function<void()>, std::set<std::string>>> changes = {
        {"made", [&] { fs::create_directory(dir.file("a")); }, {dir.file("a")}},
        {"renamed within", [&] { fs::rename(dir.file("a"), dir.file("b")); }, {dir.file("a"), dir.file("b")}},
        {"moved in", [&] { fs::rename(elsewhere.file("in"), dir.file("in")); }, {dir.file("in")}},
        {"moved out", [&] { fs::rename(dir.file("in"), elsewhere.file("out")); }, {dir.file("in")}},
        {"removed", [&] { fs::remove(dir.file("b")); }, {dir.file("b")}},
    };
    for (const auto& [what, change, expected] : changes) {
        watch.wait(std::chrono::milliseconds(0));
        change();
        std::set<std::string> named;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (named.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
            const DirectoryWatch::Changes changes = watch.wait(std::chrono::milliseconds(500));
            named.insert(changes.directoryNames.begin(), changes.directoryNames.end());
            EXPECT_TRUE(changes.whole.empty()) << what;
            EXPECT_TRUE(changes.named.empty()) << what;
        }
        EXPECT_EQ(named, expected) << what;
    }
}

TEST(DirectoryWatchTest, RenamesSayWhereTheFileWent)
{
    OrvaneTest::TempDir dir;
    OrvaneTest::TempDir other;
    append(dir.file("app.log"), "x\n");
    append(dir.file("moved.log"), "x\n");
    DirectoryWatch watch;
    std::error_code error;
    ASSERT_TRUE(watch.add(dir.path().string(), error)) << error.message();
    ASSERT_TRUE(watch.add(other.path().string(), error)) << error.message();
    ASSERT_EQ(std::rename(dir.file("app.log").c_str(), dir.file("app.log.1").c_str()), 0);
    ASSERT_EQ(std::rename(dir.file("moved.log").c_str(), other.file("moved.log").c_str()), 0);

    std::vector<std::pair<std::string, std::string>> renamed;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (renamed.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        const auto more = watch.wait(std::chrono::milliseconds(500)).renamed;
        renamed.insert(renamed.end(), more.begin(), more.end());
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {dir.file("app.log"), dir.file("app.log.1")}, {dir.file("moved.log"), other.file("moved.log")}};
    EXPECT_EQ(renamed, expected);
}

// Each notification names its file: names that came or went apart from files written to (appended
// through an open file, or written and closed), so that the reader looks at those files alone.
TEST(DirectoryWatchTest, NamesThatChangedAndFilesWrittenAreNamed)
{
    OrvaneTest::TempDir dir;
    std::ofstream log(dir.file("app.log"));
    DirectoryWatch watch;
    std::error_code error;
    ASSERT_TRUE(watch.add(dir.path().string(), error)) << error.message();
    watch.wait(std::chrono::milliseconds(0));
    for (int i = 0; i < 100; ++i) {
        log << "line " << i << "\n" << std::flush;
    }
    append(dir.file("closed.log"), "x\n");
    std::set<std::string> named;
    std::set<std::string> written;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (written.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        const DirectoryWatch::Changes changes = watch.wait(std::chrono::milliseconds(500));
        named.insert(changes.named.begin(), changes.named.end());
        written.insert(changes.written.begin(), changes.written.end());
        EXPECT_TRUE(changes.whole.empty());
    }
    EXPECT_EQ(named, (std::set<std::string>{dir.file("closed.log")}));
    EXPECT_EQ(written, (std::set<std::string>{dir.file("app.log"), dir.file("closed.log")}));
}

// A directory reached by two paths (itself and a link to it) has one watch, which reports under both
// paths; adding either again changes nothing, and the watch ends with the last path removed.
TEST(DirectoryWatchTest, TwoPathsToOneDirectoryShareItsWatchAndBothReport)
{
    OrvaneTest::TempDir dir;
    const std::string real = dir.file("logs");
    const std::string link = dir.file("link");
    boost::filesystem::create_directory(real);
    boost::filesystem::create_directory_symlink(real, link);
    DirectoryWatch watch;
    std::error_code error;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(watch.add(real, error)) << error.message();
        ASSERT_TRUE(watch.add(link, error)) << error.message();
        ASSERT_TRUE(watch.add(real + "/../logs", error)) << error.message();
    }
    for (const auto& path : {real, link, real + "/../logs"}) {
        EXPECT_TRUE(watch.watches(path)) << path;
    }
    append(real + "/new.log", "x\n");
    ASSERT_EQ(std::rename((real + "/new.log").c_str(), (real + "/new.log.1").c_str()), 0);
    std::vector<std::pair<std::string, std::string>> renamed;
    std::set<std::string> directories;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (renamed.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        const DirectoryWatch::Changes changes = watch.wait(std::chrono::milliseconds(500));
        directories.insert(changes.directories.begin(), changes.directories.end());
        renamed.insert(renamed.end(), changes.renamed.begin(), changes.renamed.end());
    }
    EXPECT_EQ(directories, (std::set<std::string>{real, link, real + "/../logs"}));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {real + "/new.log", real + "/new.log.1"},
        {link + "/new.log", real + "/new.log.1"},
        {real + "/../logs/new.log", real + "/new.log.1"}};
    EXPECT_EQ(renamed, expected);

    watch.remove(real);
    watch.remove(real + "/../logs");
    append(link + "/other.log", "x\n");
    EXPECT_TRUE(reported(watch, link));
    watch.remove(link);
    for (const auto& path : {real, link, real + "/../logs"}) {
        EXPECT_FALSE(watch.watches(path)) << path;
    }
}

// Writes in a wait's quiet time are collected after it; a name that comes ends it at once, with the
// writes so far (a rotation is seen when it happens, however busy the log).
TEST(DirectoryWatchTest, ANameThatComesEndsAQuietTimeWhichWritesDoNot)
{
    OrvaneTest::TempDir dir;
    std::ofstream log(dir.file("app.log"));
    DirectoryWatch watch;
    std::error_code error;
    ASSERT_TRUE(watch.add(dir.path().string(), error)) << error.message();
    watch.wait(std::chrono::milliseconds(0));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20; ++i) {
            log << "line " << i << "\n" << std::flush;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        append(dir.file("app.log.1"), "");
        // Only when the name did not end the wait.
        for (int i = 0; i < 400 && !done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        watch.wake();
    });
    const DirectoryWatch::Changes changes = watch.wait(std::chrono::hours(1), std::chrono::hours(1));
    done = true;
    writer.join();
    EXPECT_FALSE(changes.woken);
    EXPECT_EQ(changes.named, (std::set<std::string>{dir.file("app.log.1")}));
    EXPECT_EQ(changes.written.count(dir.file("app.log")), 1u);
}

// A followed file opened by another program (a copy of it may be under way, wherever the copy goes)
// ends a quiet time at once; that wait or the next says whether it was held open, or closed again at
// once after a write (a shell's `>>`, a write like any other).
TEST(DirectoryWatchTest, AFileOpenedEndsAQuietTimeAndTheNextWaitSaysWhetherItIsHeld)
{
    OrvaneTest::TempDir dir;
    DirectoryWatch watch;
    std::error_code error;
    ASSERT_TRUE(watch.add(dir.path().string(), error)) << error.message();
    // A file of its own for each case, so that nothing of the other case is told of it.
    append(dir.file("appended.log"), "");
    append(dir.file("held.log"), "");
    watch.watchOpens({{dir.path().string(), {"appended.log", "held.log"}}});
    for (const bool heldOpen : {false, true}) {
        SCOPED_TRACE(heldOpen ? "held open" : "appended and closed");
        const std::string file = dir.file(heldOpen ? "held.log" : "appended.log");
        // Takes what came before; then opens are watched again by the next wait (they are told at most
        // once in a while).
        while (!watch.wait(std::chrono::milliseconds(50)).opened.empty()) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::atomic<bool> done{false};
        std::ifstream copying;
        std::thread opener([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (heldOpen) {
                copying.open(file);
            } else {
                append(file, "line\n");
            }
            // Only when the open did not end the wait.
            for (int i = 0; i < 400 && !done; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            watch.wake();
        });
        const DirectoryWatch::Changes opened = watch.wait(std::chrono::hours(1), std::chrono::hours(1));
        done = true;
        opener.join();
        EXPECT_FALSE(opened.woken);
        EXPECT_EQ(opened.opened, (std::set<std::string>{file}));
        EXPECT_TRUE(opened.named.empty());
        // Told by this wait once the moment a `>>` takes has passed, or by one of the next.
        std::set<std::string> held = opened.held;
        for (int i = 0; i < 5 && held.empty(); ++i) {
            const DirectoryWatch::Changes next = watch.wait(std::chrono::milliseconds(50));
            held.insert(next.held.begin(), next.held.end());
        }
        EXPECT_EQ(held, heldOpen ? std::set<std::string>{file} : std::set<std::string>{});
    }
}

// The opens of a followed file are watched on their own: a listing of its directory, or an open of
// any other file of it, just before (logrotate lists the directory its pattern names, then opens the
// log to copy it) leaves the open of the followed file to be told.
TEST(DirectoryWatchTest, AFollowedFilesOpenIsToldWhateverWasListedOrOpenedBesideItJustBefore)
{
    struct Case {
        const char* what;
        std::function<void(const OrvaneTest::TempDir&)> before;
    };
    const auto read = [](const std::string& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::vector<Case> cases = {
        {"its directory listed",
         [](const OrvaneTest::TempDir& dir) {
             for (boost::filesystem::directory_iterator it(dir.path()), end; it != end; ++it) {
             }
         }},
        {"a file nobody follows opened", [&](const OrvaneTest::TempDir& dir) { read(dir.file("other.txt")); }},
        {"another followed file opened", [&](const OrvaneTest::TempDir& dir) { read(dir.file("b.log")); }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        OrvaneTest::TempDir dir;
        for (const char* name : {"app.log", "b.log", "other.txt"}) {
            append(dir.file(name), "x\n");
        }
        DirectoryWatch watch;
        std::error_code error;
        ASSERT_TRUE(watch.add(dir.path().string(), error)) << error.message();
        watch.watchOpens({{dir.path().string(), {"app.log", "b.log"}}});
        watch.wait(std::chrono::milliseconds(0));

        test.before(dir);
        std::ifstream copying(dir.file("app.log"));
        std::set<std::string> opened;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (opened.count(dir.file("app.log")) == 0 && std::chrono::steady_clock::now() < deadline) {
            const DirectoryWatch::Changes changes = watch.wait(std::chrono::milliseconds(200));
            opened.insert(changes.opened.begin(), changes.opened.end());
        }
        EXPECT_EQ(opened.count(dir.file("app.log")), 1u);
        EXPECT_EQ(opened.count(dir.file("other.txt")), 0u);
    }
}

// A file followed or let go on its own (a name came or went) changes the watch of its opens alone:
// the others' stay as they were.
TEST(DirectoryWatchTest, AFileFollowedOrLetGoOnItsOwnIsToldOrNotAndTheOthersStay)
{
    OrvaneTest::TempDir one;
    OrvaneTest::TempDir two;
    append(one.file("app.log"), "x\n");
    append(one.file("gone.log"), "x\n");
    append(two.file("new.log"), "x\n");
    DirectoryWatch watch;
    std::error_code error;
    ASSERT_TRUE(watch.add(one.path().string(), error)) << error.message();
    ASSERT_TRUE(watch.add(two.path().string(), error)) << error.message();
    watch.watchOpens({{one.path().string(), {"app.log", "gone.log"}}});
    watch.watchOpensOf(two.path().string(), "new.log");
    watch.unwatchOpensOf(one.file("gone.log"));
    watch.wait(std::chrono::milliseconds(0));
    const std::uint64_t armed = watch.opensWatched();
    EXPECT_EQ(armed, 2u);

    std::set<std::string> opened;
    for (const std::string& path : {one.file("gone.log"), one.file("app.log"), two.file("new.log")}) {
        std::ifstream reading(path);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (opened.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        const DirectoryWatch::Changes changes = watch.wait(std::chrono::milliseconds(200));
        opened.insert(changes.opened.begin(), changes.opened.end());
    }
    watch.wait(std::chrono::milliseconds(50));
    EXPECT_EQ(opened, (std::set<std::string>{one.file("app.log"), two.file("new.log")}));
}

// What is done over and over in a followed directory while nothing is written costs no wake per
// act: listings and opens of files nobody follows are not told at all, and an idle followed file
// opened in a loop is told once; once it was written, its next open is told again.
TEST(DirectoryWatchTest, OpensInALoopOfFilesWithNothingWrittenAreToldOnce)
{
    OrvaneTest::TempDir dir;
    append(dir.file("app.log"), "x\n");
    append(dir.file("other.txt"), "x\n");
    DirectoryWatch watch;
    std::error_code error;
    ASSERT_TRUE(watch.add(dir.path().string(), error)) << error.message();
    watch.watchOpens({{dir.path().string(), {"app.log"}}});
    watch.wait(std::chrono::milliseconds(0));

    std::atomic<bool> done{false};
    std::atomic<long> rounds{0};
    std::thread loop([&] {
        while (!done) {
            for (boost::filesystem::directory_iterator it(dir.path()), end; it != end; ++it) {
            }
            for (const char* name : {"other.txt", "app.log"}) {
                std::ifstream in(dir.file(name));
                std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            }
            ++rounds;
        }
    });
    // Many rounds over (or a generous deadline on a loaded machine), in waits of their own.
    int told = 0;
    int ended = 0;
    const auto start = std::chrono::steady_clock::now();
    while ((rounds < 2000 || std::chrono::steady_clock::now() - start < std::chrono::milliseconds(300)) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
        const DirectoryWatch::Changes changes = watch.wait(std::chrono::milliseconds(50));
        told += static_cast<int>(changes.opened.count(dir.file("app.log")));
        ended += changes.any() ? 1 : 0;
        EXPECT_EQ(changes.opened.count(dir.file("other.txt")), 0u);
    }
    EXPECT_EQ(told, 1) << rounds << " rounds";
    EXPECT_LE(ended, 2) << rounds << " rounds";

    // Written, the file's opens matter again.
    append(dir.file("app.log"), "y\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (told < 2 && std::chrono::steady_clock::now() < deadline) {
        told += static_cast<int>(watch.wait(std::chrono::milliseconds(50)).opened.count(dir.file("app.log")));
    }
    done = true;
    loop.join();
    EXPECT_EQ(told, 2);
}

TEST(DirectoryWatchTest, AWakeEndsAWaitAtOnce)
{
    DirectoryWatch watch;
    std::thread waker([&] { watch.wake(); });
    // Far longer than any test runs: only the wake can end it.
    const DirectoryWatch::Changes changes = watch.wait(std::chrono::hours(1));
    waker.join();
    EXPECT_TRUE(changes.woken);
    EXPECT_FALSE(changes.any());
}

TEST(DirectoryWatchTest, ADirectoryThatGoesIsReportedAndNoLongerWatched)
{
    OrvaneTest::TempDir parent;
    const std::string directories[] = {parent.file("removed"), parent.file("renamed")};
    DirectoryWatch watch;
    for (const auto& directory : directories) {
        boost::filesystem::create_directory(directory);
        std::error_code error;
        ASSERT_TRUE(watch.add(directory, error)) << error.message();
    }
    boost::filesystem::remove(directories[0]);
    EXPECT_TRUE(reported(watch, directories[0]));
    boost::filesystem::rename(directories[1], parent.file("elsewhere"));
    EXPECT_TRUE(reported(watch, directories[1]));
    watch.wait(std::chrono::milliseconds(0));
    for (const auto& directory : directories) {
        EXPECT_FALSE(watch.watches(directory)) << directory;
    }

    // Back again, it is watched afresh.
    boost::filesystem::create_directory(directories[0]);
    std::error_code error;
    ASSERT_TRUE(watch.add(directories[0], error)) << error.message();
    append(directories[0] + "/again.log", "x\n");
    EXPECT_TRUE(reported(watch, directories[0]));
}

// A directory removed while a file in it is still open (a reader holds it) stays in the system until
// that file is closed, and says nothing of its own going till then: the names leaving it tell, and
// it is reported gone as soon as it went, so that the directory made again in its place can be
// watched. The names may be collected before the directory itself is removed (as `rm -r` empties it
// first): it is looked at again after them, and the wait that finds it gone reports it like any
// directory with news (among the directories, so that the report counts), whether that wait brought
// other notices, only those of another directory, or none at all.
TEST(DirectoryWatchTest, ADirectoryRemovedWhileAFileInItIsOpenIsReportedGone)
{
    struct Order {
        const char* name;
        // The names' notices are collected before the directory is removed.
        bool collectedWhileEmptied;
        // Another watched directory has news when the wait that finds it gone runs.
        bool otherNews;
        // Made again only after it was reported gone.
        bool madeAgainLate;
    };
    const Order orders[] = {
        {"removed and made again before the names were collected", false, false, false},
        {"names collected, then removed and made again; the next wait ends by its time", true, false, false},
        {"names collected, then removed and made again; another directory has news", true, true, false},
        {"names collected, then removed; made again after it was reported gone", true, false, true},
    };
    for (const Order& order : orders) {
        SCOPED_TRACE(order.name);
        OrvaneTest::TempDir parent;
        OrvaneTest::TempDir other;
        const std::string directory = parent.file("logs");
        boost::filesystem::create_directory(directory);
        append(directory + "/app.log", "x\n");
        std::ifstream held(directory + "/app.log");
        DirectoryWatch watch;
        std::error_code error;
        ASSERT_TRUE(watch.add(directory, error)) << error.message();
        ASSERT_TRUE(watch.add(other.path().string(), error)) << error.message();
        boost::filesystem::remove(directory + "/app.log");
        if (order.collectedWhileEmptied) {
            EXPECT_TRUE(reported(watch, directory));
            EXPECT_TRUE(watch.watches(directory));
        }
        boost::filesystem::remove(directory);
        if (!order.madeAgainLate) {
            boost::filesystem::create_directory(directory);
        }
        if (order.otherNews) {
            append(other.file("news.log"), "x\n");
        }
        std::optional<DirectoryWatch::Changes> gone;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!gone && std::chrono::steady_clock::now() < deadline) {
            DirectoryWatch::Changes changes = watch.wait(std::chrono::milliseconds(500));
            if (changes.whole.count(directory) != 0) {
                gone = std::move(changes);
            }
        }
        ASSERT_TRUE(gone);
        EXPECT_TRUE(gone->any());
        EXPECT_EQ(gone->directories.count(directory), 1u);
        EXPECT_FALSE(watch.watches(directory));
        if (order.madeAgainLate) {
            boost::filesystem::create_directory(directory);
        }
        ASSERT_TRUE(watch.add(directory, error)) << error.message();
        append(directory + "/again.log", "x\n");
        EXPECT_TRUE(reported(watch, directory));
    }
}

TEST(DirectoryWatchTest, WhatCannotBeWatchedIsRefusedWithItsError)
{
    OrvaneTest::TempDir dir;
    append(dir.file("plain.log"), "x\n");
    DirectoryWatch watch;
    std::error_code error;
    EXPECT_FALSE(watch.add(dir.file("missing"), error));
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(watch.add(dir.file("plain.log"), error));
    EXPECT_EQ(error, std::errc::not_a_directory);
    EXPECT_FALSE(watch.watches(dir.file("missing")));
    EXPECT_FALSE(watch.watches(dir.file("plain.log")));
}

// A queue the system refused (its limit of notification instances is reached) leaves the watch
// crippled only for a while: what goes unwatched meanwhile is said, and the queue is asked for again
// now and then (not at every call), so that everything is watched once an instance is free. Names and
// writes go together: while either queue is refused, every add fails with the system's error.
TEST(DirectoryWatchTest, AQueueTheSystemRefusedIsAskedForAgainAndWatchesOnceHad)
{
    struct Case {
        const char* what;
        // How many queues the system gives at first.
        int room;
        bool namesRefused;
    };
    const Case cases[] = {
        {"the opens' queue refused", 2, false},
        {"the writes' queue refused", 1, true},
        {"every queue refused", 0, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        OrvaneTest::TempDir dir;
        const std::string directory = dir.path().string();
        append(dir.file("app.log"), "x\n");
        append(dir.file("b.log"), "x\n");
        Instances instances;
        instances.room = test.room;
        const auto start = std::chrono::steady_clock::now();
        DirectoryWatch watch(instances.maker());
        std::error_code error;
        EXPECT_EQ(watch.add(directory, error), !test.namesRefused);
        EXPECT_EQ(watch.usable(), !test.namesRefused);
        EXPECT_EQ(error, test.namesRefused ? std::make_error_code(std::errc::too_many_files_open) : std::error_code());
        watch.watchOpens({{directory, {"app.log", "b.log"}}});

        // Meanwhile every followed file goes unwatched and its opens are not told, however often the
        // caller adds and waits.
        std::set<std::string> opened;
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(watch.add(directory, error), !test.namesRefused);
            std::ifstream reading(dir.file("app.log"));
            const DirectoryWatch::Changes changes = watch.wait(std::chrono::milliseconds(10));
            opened.insert(changes.opened.begin(), changes.opened.end());
        }
        EXPECT_TRUE(opened.empty());
        EXPECT_EQ(watch.opensUnwatched(), 2u);
        EXPECT_TRUE(watch.opensQueueRefused());
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LE(instances.asked.load(), 3 + 2 * (seconds + 1));

        // An instance is free again: within a while everything is watched. Where the names' and the
        // writes' queues were refused, the opens' is asked for with them: once they are had, it is not
        // said refused.
        instances.room = -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!watch.add(directory, error) && std::chrono::steady_clock::now() < deadline) {
            watch.wait(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(watch.watches(directory)) << error.message();
        if (test.namesRefused) {
            EXPECT_FALSE(watch.opensQueueRefused());
        }
        while (watch.opensUnwatched() != 0 && std::chrono::steady_clock::now() < deadline) {
            watch.wait(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(watch.usable());
        EXPECT_EQ(watch.opensUnwatched(), 0u);
        EXPECT_FALSE(watch.opensQueueRefused());
        std::ifstream copying(dir.file("app.log"));
        append(dir.file("new.log"), "x\n");
        std::set<std::string> named;
        while ((opened.empty() || named.empty()) && std::chrono::steady_clock::now() < deadline) {
            const DirectoryWatch::Changes changes = watch.wait(std::chrono::milliseconds(200));
            opened.insert(changes.opened.begin(), changes.opened.end());
            named.insert(changes.named.begin(), changes.named.end());
        }
        EXPECT_EQ(opened, (std::set<std::string>{dir.file("app.log")}));
        EXPECT_EQ(named, (std::set<std::string>{dir.file("new.log")}));
    }
}

TEST(DirectoryWatchTest, NotificationsTheSystemDroppedAreReportedAsLost)
{
    long queued = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    if (queued <= 0 || queued > 200000) {
        GTEST_SKIP() << "the system's queue of notifications is too large to fill here: " << queued;
    }
    OrvaneTest::TempDir dir;
    DirectoryWatch watch;
    std::error_code error;
    ASSERT_TRUE(watch.add(dir.path().string(), error)) << error.message();
    // Each rename is two notifications of different names, none merged with the one before.
    std::string from = dir.file("a.log");
    append(from, "x\n");
    for (long i = 0; i < queued / 2 + 10; ++i) {
        const std::string to = dir.file(std::to_string(i) + ".log");
        ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0);
        from = to;
    }
    EXPECT_TRUE(watch.wait(std::chrono::milliseconds(0)).lost);
}

}  // namespace
