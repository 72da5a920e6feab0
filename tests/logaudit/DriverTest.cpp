// The log module's driver end to end: a configuration loaded from real registry layers, real files in
// temporary directories, the driver's own monitor and thread, and an event sink of the test's own.
// Scans and passes are started by the test (scanAll, wake) instead of waiting for the timers, which
// the tests set to an hour; waits end when the events arrive (or after a generous limit, failing).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/lock_guard.hpp>
#include <gtest/gtest.h>

#include "fakes/CryptoTestLog.h"
#include "fakes/FakeEventSink.h"
#include "fakes/FakeHostFacts.h"
#include "fakes/LocalNoon.h"
#include "fakes/ManualClock.h"
#include "fakes/NotificationInstances.h"
#include "fakes/RegexErrorText.h"
#include "fakes/TempDir.h"
#include "fakes/TestAgentSettings.h"
#include "fakes/TestFiles.h"
#include "logaudit/Configuration.h"
#include "logaudit/Driver.h"
#include "logaudit/Event.h"
#include "logaudit/watch/ReadPositions.h"
#include "logaudit/watch/WatchFiles.h"
#include "velto/events/HeartBeatEvent.h"
#include "velto/base/Log.h"
#include "velto/queues/EventCache.h"
#include "velto/queues/Queue.h"
#include "velto/service/EventSink.h"
#include "velto/platform/files/StateDirectory.h"
#include "velto/settings/RegistrySource.h"
#include "velto/settings/SettingsVocabulary.h"

namespace {

namespace fs = boost::filesystem;
using Texts = std::vector<std::string>;
using OrvaneTest::RegistrySeed;

const std::string kLocal = Velto::localSettingsKeyPath();

std::string directiveText(const std::string& dir, const std::string& files, const std::string& uuid, int state = 1,
                          int logType = 0, int watchType = 0)
{
    return "logtype=" + std::to_string(logType) + "logval=\"\"linetype=0lineval=\"1\"watchtype=" +
           std::to_string(watchType) + "watchval=\"1\"dirfilter=\"" +
           dir + "\"filefilter=\"" + files + "\"features=0state=" + std::to_string(state) + "uuid=" + uuid;
}

constexpr auto& append = OrvaneTest::appendFile;

void clearLayers()
{
    Velto::WinRegistry(Velto::Platform::HKEY_LOCAL_MACHINE, kLocal).deleteKey("");
}

using OrvaneTest::localNoon;

using Sink = OrvaneTest::FakeEventSink;

// The files of a source in the saved read positions; none when the source is not there.
std::vector<LogAudit::SavedFile> savedFilesOf(const std::string& source)
{
    const auto positions = LogAudit::ReadPositions().load();
    const auto found = positions.find(source);
    return found == positions.end() ? std::vector<LogAudit::SavedFile>() : found->second;
}

class LogDriver : public ::testing::Test {
protected:
    LogDriver() : _facts(std::make_shared<OrvaneTest::FakeHostFacts>()), _scoped(_facts)
    {
        _facts->adapterList.push_back(OrvaneTest::ethernet("eth0", {"10.0.0.5"}, false));
    }

    void SetUp() override
    {
        RegistrySeed(kLocal, "Network").dword("SyslogPriority", 5);
        options.monitor.period = std::chrono::hours(1);
        options.pollInterval = std::chrono::hours(1);
        options.saveInterval = std::chrono::hours(1);
    }
    void TearDown() override
    {
        if (driver && driver->isRunning()) {
            driver->stop();
        }
        driver.reset();
    }

    // Seeds source number n ("Log<n>").
    void source(int n, const std::string& text) { RegistrySeed(kLocal, "Log").text("Log" + std::to_string(n), text); }

    void load()
    {
        settings = std::make_unique<OrvaneTest::TestAgentSettings>();
        config = std::make_shared<LogAudit::Configuration>(2);
        settings->addModuleConfiguration(Velto::Product::LogAuditModule, config);
        layers = std::make_unique<Velto::RegistryLayerSources>();
        layers->registerWith(*settings);
        ASSERT_TRUE(settings->load(0));
        if (iisFlush) {
            // The switch belongs to the product's schema, which these settings do not carry: it is set in
            // the loaded settings and the configuration read again.
            Velto::SettingsLock lock(*settings);
            settings->setNumber(lock, Velto::Section::Config, Velto::ConfigKey::IISLogFlush, 1);
            boost::lock_guard<LogAudit::Configuration> guard(*config);
            config->clear();
            config->load(lock, *settings);
            ASSERT_TRUE(config->getIISLogFlush());
        }
    }

    // Loads the configuration, makes the driver with the test's options and sink, starts and resumes it.
    void startDriver()
    {
        if (!config) {
            load();
        }
        driver = std::make_unique<LogAudit::Driver>(config, sink, options);
        driver->start();
        driver->resume();
    }

    // One monitor cycle, then one pass of the driver thread.
    void cycle()
    {
        driver->scanAll();
        driver->wake();
    }

    // Starts the stopped driver with the sources of a new stored configuration, numbered from 1: in the
    // same process (the services start again and load the settings into the same configuration) or,
    // the driver and its configuration gone, in a new one (the read positions come from their file).
    void startWith(bool newProcess, const std::vector<std::string>& sources)
    {
        clearLayers();
        RegistrySeed(kLocal, "Network").dword("SyslogPriority", 5);
        for (std::size_t i = 0; i < sources.size(); ++i) {
            source(static_cast<int>(i + 1), sources[i]);
        }
        if (newProcess) {
            startDriver();
            return;
        }
        settings->lockedClear();
        ASSERT_TRUE(settings->load(0));
        driver->start();
        driver->resume();
    }
    // Stops the driver; for a new process, the driver and its configuration go too.
    void stopDriver(bool newProcess)
    {
        driver->stop();
        if (newProcess) {
            driver.reset();
            config.reset();
        }
    }
    void restartWith(bool newProcess, const std::vector<std::string>& sources)
    {
        stopDriver(newProcess);
        startWith(newProcess, sources);
    }

    std::shared_ptr<LogAudit::WatchDirective> copyOf(const std::string& uuid)
    {
        boost::lock_guard<LogAudit::Configuration> guard(*config);
        return config->copyDirective(uuid);
    }

    // What a page's save does: the source is stored in the configuration as not saved yet (state 2),
    // and its watch made at once, not polled until the restart that applies it. A Replace names the
    // skipped entry it replaces.
    void saveOnPage(const std::shared_ptr<LogAudit::WatchDirective>& directive, const std::string& replaces = "")
    {
        directive->setStateNumber(2);
        boost::lock_guard<LogAudit::Configuration> guard(*config);
        config->saveDirective(directive);
        if (!replaces.empty()) {
            ASSERT_TRUE(config->replaceSkipped(Velto::Section::Log, replaces, directive->getUuid()));
        }
        driver->createWatch(directive);
    }

    // s1 on *.log reads "a1" of a.log, then the services start again with s1 narrowed to k*.log, which
    // lets a.log go; narrowed is s1's text then.
    void readThenLetGo(const fs::path& a, std::string& narrowed)
    {
        append(a, "");
        source(1, directiveText(dir.path().string(), "*.log", "s1"));
        startDriver();
        append(a, "a1\n");
        cycle();
        ASSERT_EQ(sink.waitFor(1), (Texts{"a1"}));
        narrowed = directiveText(dir.path().string(), "k*.log", "s1");
        ASSERT_NO_FATAL_FAILURE(restartWith(false, {narrowed}));
    }

    std::shared_ptr<OrvaneTest::FakeHostFacts> _facts;
    OrvaneTest::ScopedHostFacts _scoped;
    std::unique_ptr<Velto::RegistryLayerSources> layers;
    std::unique_ptr<OrvaneTest::TestAgentSettings> settings;
    std::shared_ptr<LogAudit::Configuration> config;
    LogAudit::Driver::Options options;
    bool iisFlush = false;
    Sink sink;
    std::unique_ptr<LogAudit::Driver> driver;
    OrvaneTest::TempDir dir;
};

TEST_F(LogDriver, AppendedLinesArriveAsEvents)
{
    append(dir.path() / "app.log", "before the start\n");
    source(1, directiveText(dir.path().string(), "*.log", "s1"));
    startDriver();

    append(dir.path() / "app.log", "one\r\ntwo\n");
    driver->wake();
    EXPECT_EQ(sink.waitFor(2), (Texts{"one", "two"}));
    EXPECT_EQ(sink.paths().front(), dir.file("app.log"));
    EXPECT_EQ(sink.types().front(), "GenericLog");

    // A file made after the start is read from its first byte once the monitor has seen it.
    append(dir.path() / "new.log", "first\n");
    cycle();
    EXPECT_EQ(sink.waitFor(1), (Texts{"first"}));
    EXPECT_EQ(driver->getMatchingFiles(copyOf("s1")), dir.file("app.log") + "," + dir.file("new.log") + ",");
    EXPECT_EQ(driver->getWatchErrors(copyOf("s1")), "");
}

TEST_F(LogDriver, BacklogIsReadWithoutSleepingBetweenBlocks)
{
    // 100,000 bytes take two reads of a file (65,536 and 34,464 bytes). The thread sleeps for an hour
    // between passes here and is woken once, so the second block arrives only if the thread goes on
    // at once while a file reports more data.
    append(dir.path() / "app.log", "");
    source(1, directiveText(dir.path().string(), "app.log", "s1"));
    startDriver();
    std::string backlog;
    for (int i = 0; i < 1000; ++i) {
        std::string line = std::to_string(100000 + i);
        line.resize(99, '.');
        backlog += line + "\n";
    }
    ASSERT_EQ(backlog.size(), 100000u);
    // The wake of the start has been used up once this line arrived.
    append(dir.path() / "app.log", "ready\n");
    driver->wake();
    EXPECT_EQ(sink.all(1), (Texts{"ready"}));
    append(dir.path() / "app.log", backlog);
    driver->wake();
    const Texts texts = sink.all(1001);
    ASSERT_EQ(texts.size(), 1001u);
    EXPECT_EQ(texts[1].substr(0, 6), "100000");
    EXPECT_EQ(texts.back().substr(0, 6), "100999");
}

TEST_F(LogDriver, TakenEventsAreLetGoOnceNothingElseHoldsThemAndOnlyTheNewestAreKept)
{
    append(dir.path() / "app.log", "");
    source(1, directiveText(dir.path().string(), "app.log", "s1"));
    startDriver();
    const auto strongCount = [](const std::weak_ptr<Velto::Event>& event) { return event.use_count(); };

    // 1,100 events held elsewhere (as queues hold them): of these the driver keeps only the newest.
    sink.hold(true);
    std::string lines;
    for (int i = 0; i < 1100; ++i) {
        lines += "line " + std::to_string(i) + "\n";
    }
    append(dir.path() / "app.log", lines);
    driver->wake();
    ASSERT_EQ(sink.all(1100).size(), 1100u);
    append(dir.path() / "app.log", "next\n");
    driver->wake();
    ASSERT_EQ(sink.all(1101).size(), 1101u);
    auto events = sink.events();
    EXPECT_EQ(strongCount(events.front()), 1);
    EXPECT_GE(strongCount(events.back()), 2);

    // Once nothing else holds them, the driver lets them go at its next pass, new records or not.
    sink.hold(false);
    driver->wake();
    events = sink.events();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto anyAlive = [&] {
        return std::any_of(events.begin(), events.end(), [](const auto& event) { return !event.expired(); });
    };
    while (anyAlive() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(anyAlive());
}

TEST_F(LogDriver, MonitorTimerFindsNewFiles)
{
    // The driver's own timers, made short: nothing but the timed scan and the timed pass find the file.
    options.monitor.period = std::chrono::milliseconds(10);
    options.pollInterval = std::chrono::milliseconds(10);
    source(1, directiveText(dir.path().string(), "*.log", "s1"));
    startDriver();
    append(dir.path() / "late.log", "found\n");
    EXPECT_EQ(sink.all(1), (Texts{"found"}));
}

TEST_F(LogDriver, FilesThatComeAndGoBetweenPassesAreFoundByChangeNotifications)
{
    // The timers are an hour long here and nobody scans or wakes: only the directory's change
    // notifications can find these files, each renamed out of the pattern as soon as it was written.
    source(1, directiveText(dir.path().string(), "*.log", "s1"));
    startDriver();
    for (const bool reading : {true, false}) {
        if (!reading) {
            driver->pause();
        }
        const int offered = sink.offers();
        Texts expected;
        for (int i = 0; i < 5; ++i) {
            const std::string line = (reading ? "read " : "held ") + std::to_string(i);
            append(dir.path() / "app.log", line + "\n");
            fs::rename(dir.path() / "app.log", dir.path() / ("app.log." + line.substr(0, 4) + std::to_string(i)));
            expected.push_back(line);
        }
        if (!reading) {
            EXPECT_EQ(sink.offers(), offered);
            driver->resume();
        }
        Texts texts = sink.waitFor(5);
        std::sort(texts.begin(), texts.end());
        EXPECT_EQ(texts, expected);
    }
}

// Every expected line arrived once, and nothing else did: the lines missing and those that came twice
// (or unasked) are named.
void expectEachOnce(Texts texts, Texts expected)
{
    std::sort(texts.begin(), texts.end());
    std::sort(expected.begin(), expected.end());
    Texts missing;
    Texts extra;
    std::set_difference(expected.begin(), expected.end(), texts.begin(), texts.end(), std::back_inserter(missing));
    std::set_difference(texts.begin(), texts.end(), expected.begin(), expected.end(), std::back_inserter(extra));
    EXPECT_TRUE(missing.empty() && extra.empty())
        << missing.size() << " missing, first " << (missing.empty() ? "" : missing.front()) << "; " << extra.size()
        << " more, first " << (extra.empty() ? "" : extra.front());
}

// Each rename is the business of the source that followed the file, or whose rule selects it: two
// sources over two directories, their files rotated together (five rounds, some renamed before any
// pass saw them), and a file moved from one source's directory into the other's under a name that
// source does not take. Every line arrives once.
TEST_F(LogDriver, RenamesReachOnlyTheSourceThatFollowedTheFile)
{
    const fs::path a = dir.path() / "a";
    const fs::path b = dir.path() / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    append(a / "app.log", "");
    append(b / "app.log", "");
    append(a / "moved.log", "");
    source(1, directiveText(a.string(), "*.log", "sa"));
    source(2, directiveText(b.string(), "*.log", "sb"));
    startDriver();
    Texts expected;
    for (int round = 0; round < 5; ++round) {
        for (const fs::path& where : {a, b}) {
            std::string lines;
            for (int i = 0; i < 20; ++i) {
                const std::string line = where.filename().string() + " " + std::to_string(round) + " " +
                                         std::to_string(i);
                lines += line + "\n";
                expected.push_back(line);
            }
            append(where / "app.log", lines);
        }
        fs::rename(a / "app.log", a / ("app.log." + std::to_string(round)));
        fs::rename(b / "app.log", b / ("app.log." + std::to_string(round)));
        append(a / "app.log", "");
        append(b / "app.log", "");
    }
    append(a / "moved.log", "moved 1\nmoved 2\n");
    expected.push_back("moved 1");
    expected.push_back("moved 2");
    Texts texts = sink.all(expected.size());
    fs::rename(a / "moved.log", b / "moved.log.1");
    append(b / "app.log", "last\n");
    expected.push_back("last");
    cycle();
    texts = sink.all(expected.size());
    expectEachOnce(texts, expected);
}

// A source that reads only the last file of its directory: the older file renamed away is not its
// business, and nothing of it is sent.
TEST_F(LogDriver, AFileTheSourceDoesNotSelectIsNotReadWhenRenamed)
{
    std::string old;
    for (int i = 0; i < 30; ++i) {
        old += "old " + std::to_string(i) + "\n";
    }
    append(dir.path() / "app-1.log", old);
    append(dir.path() / "app-2.log", "");
    source(1, directiveText(dir.path().string(), "app-*.log", "s1", 1, 0, 1));
    startDriver();
    append(dir.path() / "app-2.log", "new\n");
    driver->wake();
    ASSERT_EQ(sink.waitFor(1), (Texts{"new"}));
    fs::rename(dir.path() / "app-1.log", dir.path() / "app-1.log.old");
    // A pass after the rename was taken up.
    const std::uint64_t passes = driver->passes();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (driver->passes() < passes + 2 && std::chrono::steady_clock::now() < deadline) {
        driver->wake();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    append(dir.path() / "app-2.log", "after\n");
    cycle();
    EXPECT_EQ(sink.all(2), (Texts{"new", "after"}));
}

// The timers are an hour long and nobody scans or wakes: lines appended to a followed file arrive
// all the same, whether the writer keeps the file open or opens, appends and closes it for each line,
// and neither those writes nor a new file cost a listing of the directory (it holds idle files of
// other names).
// Writes are taken up as they come for a while after a name came or went in a polled source's
// directory, whatever the name: a rotation may be under way, and a copy-and-truncate's copy may have
// any name. Names elsewhere (below the directory, or the directory of a source that is not polled)
// start nothing.
TEST_F(LogDriver, AnyNameInAPolledSourcesDirectoryStartsThePromptTakeUpOfWrites)
{
    const fs::path a = dir.path() / "a";
    const fs::path b = dir.path() / "b";
    const fs::path shown = dir.path() / "shown";
    for (const fs::path& where : {a, b, shown}) {
        fs::create_directories(where);
    }
    source(1, directiveText(a.string(), "*.log", "sa"));
    source(2, directiveText(b.string(), "app-*.txt", "sb"));
    source(3, directiveText(shown.string(), "*.log", "shown", 2));
    append(a / "app.log", "");
    startDriver();
    const auto in = [](const fs::path& where, const std::string& name) { return (where / name).string(); };
    struct Case {
        const char* what;
        std::set<std::string> named;
        std::vector<std::pair<std::string, std::string>> renamed;
        bool prompt;
    };
    const std::vector<Case> cases = {
        {"nothing named", {}, {}, false},
        {"a temporary file beside a source's logs", {in(a, "tmp.k3Jx9q")}, {}, true},
        {"a temporary file made and renamed", {in(b, "tmp.1"), in(b, "tmp.2")}, {{in(b, "tmp.1"), in(b, "tmp.2")}},
         true},
        {"a source's log made", {in(a, "app.log")}, {}, true},
        {"the other source's name in this directory", {in(a, "app-1.txt")}, {}, true},
        {"a log rotated out of the pattern", {in(a, "app.log"), in(a, "app.log.1")},
         {{in(a, "app.log"), in(a, "app.log.1")}}, true},
        {"a temporary file renamed into the pattern", {}, {{in(b, "tmp.3"), in(b, "app-2.txt")}}, true},
        {"a name of a source that is not polled", {in(shown, "app.log")}, {}, false},
        {"a name below a source's directory", {in(a / "sub", "app.log")}, {}, false},
        {"a name in a directory no source follows", {in(dir.path(), "app.log.1")}, {}, false},
        {"the copy of a followed log (copy-and-truncate)", {in(a, "app.log.1")}, {}, true},
        {"a dated copy of a followed log", {in(a, "app.log-20261215")}, {}, true},
        {"a copy named as logrotate's extension names it", {in(a, "app.1.log")}, {}, true},
        {"a dated copy with the extension kept", {in(a, "app-20261215.log")}, {}, true},
    };
    for (const Case& test : cases) {
        Velto::Platform::DirectoryWatch::Changes changes;
        changes.named = test.named;
        changes.renamed = test.renamed;
        for (const auto& path : test.named) {
            changes.directories.insert(fs::path(path).parent_path().string());
        }
        EXPECT_EQ(driver->namesASourceTakes(changes), test.prompt) << test.what;
    }
    // Once started, writes keep it going while a file no source follows is written in a source's
    // directory (a copy being made), not for the followed files' own writes.
    const std::vector<std::pair<std::string, bool>> writes = {
        {in(a, "app.log.1"), true},
        {in(a, "app.log"), false},
        {in(shown, "app.log.1"), false},
        {in(dir.path(), "app.log.1"), false},
    };
    for (const auto& write : writes) {
        Velto::Platform::DirectoryWatch::Changes changes;
        changes.written = {write.first};
        changes.directories.insert(fs::path(write.first).parent_path().string());
        EXPECT_EQ(driver->writesBesideFollowedFiles(changes), write.second) << write.first;
    }
}

TEST_F(LogDriver, WritesAndNewNamesAreTakenUpWithoutListingTheDirectory)
{
    for (int i = 0; i < 50; ++i) {
        append(dir.path() / ("idle-" + std::to_string(i) + ".txt"), "idle\n");
    }
    append(dir.path() / "app.log", "");
    std::atomic<int> listings{0};
    options.monitor.lister = [&listings](const std::string& path, std::vector<Velto::Platform::DirectoryEntry>& entries,
                                         std::error_code& error) {
        ++listings;
        return Velto::Platform::listDirectory(path, entries, error);
    };
    source(1, directiveText(dir.path().string(), "*.log", "s1"));
    startDriver();
    const int listed = listings.load();
    Texts expected;
    {
        std::ofstream open((dir.path() / "app.log").string(), std::ios::app);
        for (int i = 0; i < 20; ++i) {
            expected.push_back("kept open " + std::to_string(i));
            open << expected.back() << "\n" << std::flush;
        }
        EXPECT_EQ(sink.all(expected.size()), expected);
    }
    for (int i = 0; i < 20; ++i) {
        expected.push_back("closed " + std::to_string(i));
        append(dir.path() / "app.log", expected.back() + "\n");
    }
    EXPECT_EQ(sink.all(expected.size()), expected);
    expected.push_back("new file");
    append(dir.path() / "new.log", expected.back() + "\n");
    EXPECT_EQ(sink.all(expected.size()), expected);
    EXPECT_EQ(listings.load(), listed);
}

// The followed directory is removed and made again: it is watched again at once, and the file made
// in it is read from its first line, also when it is renamed away a moment later (no scan, no wake).
TEST_F(LogDriver, ADirectoryMadeAgainIsWatchedAgainAndItsFilesReadFromTheirStart)
{
    const fs::path logs = dir.path() / "logs";
    fs::create_directories(logs);
    append(logs / "app.log", "");
    source(1, directiveText(logs.string(), "app.log", "s1"));
    startDriver();
    append(logs / "app.log", "before\n");
    ASSERT_EQ(sink.all(1), (Texts{"before"}));
    Texts expected{"before"};
    for (int round = 0; round < 3; ++round) {
        fs::remove_all(logs);
        fs::create_directories(logs);
        expected.push_back("again " + std::to_string(round));
        append(logs / "app.log", expected.back() + "\n");
        EXPECT_EQ(sink.all(expected.size()), expected);
        fs::rename(logs / "app.log", logs / "app.log.1");
    }
}

// The user's limit of notification instances leaves room for one queue, fewer than the names' and
// the writes' need: one WARNING says the directory cannot be followed as it changes and another that
// the opens of its followed files go unwatched, both why. Once the limit is lifted, one WARNING says
// each is watched again, and nothing false comes between; the files are read all along.
TEST_F(LogDriver, WhatOneNotificationInstanceCannotCoverIsSaidWhileItHoldsAndNothingFalseOnceLifted)
{
    const fs::path logs = dir.path() / "logs";
    fs::create_directories(logs);
    for (int n = 0; n < 4; ++n) {
        append(logs / ("f" + std::to_string(n) + ".log"), "");
    }
    source(1, directiveText(logs.string(), "*.log", "s1"));
    OrvaneTest::NotificationInstances instances;
    instances.room = 1;
    OrvaneTest::ManualClock time;
    options.clock = time.clock();
    options.makeQueue = instances.maker();
    OrvaneTest::CryptoTestLog log;
    startDriver();
    const std::string limit = "the system's limit of notification instances, fs.inotify.max_user_instances, is reached";
    const Texts whileHeld{
        "Changes in the log directory " + logs.string() + " cannot be followed as they happen (Too many open files; " +
            limit + "): its files are looked at every second and its new files found by the scan every few seconds",
        "The opens of 4 followed log files are not watched: " + limit +
            ". A copy made of one of these files (a copy-and-truncate) may be missed, with the lines written while "
            "it is made, until they are watched again"};
    const Texts lifted{"Changes in every log directory are followed as they happen again",
                       "The opens of every followed log file are watched again"};
    // Passes until the warnings number count, time moving on by the directories' retry at each.
    const auto passUntil = [&](std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (log.warnings().size() < count && std::chrono::steady_clock::now() < deadline) {
            time.advance(Velto::TreeWatch::RETRY_EVERY);
            driver->wake();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    };
    passUntil(whileHeld.size());
    append(logs / "f0.log", "while held\n");
    driver->wake();
    EXPECT_EQ(sink.all(1), (Texts{"while held"}));
    EXPECT_EQ(log.warnings(), whileHeld);

    instances.room = -1;
    passUntil(whileHeld.size() + lifted.size());
    // A few passes more: nothing else is said.
    for (int pass = 0; pass < 3; ++pass) {
        const std::uint64_t passes = driver->passes();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (driver->passes() == passes && std::chrono::steady_clock::now() < deadline) {
            driver->wake();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    Texts expected = whileHeld;
    expected.insert(expected.end(), lifted.begin(), lifted.end());
    EXPECT_EQ(log.warnings(), expected);
    append(logs / "f1.log", "once lifted\n");
    EXPECT_EQ(sink.all(2), (Texts{"while held", "once lifted"}));
}

// Two sources reach one directory by two paths (the directory and a link to it): one watch serves
// both, and a new file is seen through each of them without a scan.
// A followed file that another program opened and holds open (a copy of it being made, wherever the
// copy goes) starts the prompt take-up of writes; a file no polled source follows does not.
TEST_F(LogDriver, AFollowedFileHeldOpenStartsThePromptTakeUpOfWrites)
{
    const fs::path a = dir.path() / "a";
    const fs::path shown = dir.path() / "shown";
    fs::create_directories(a);
    fs::create_directories(shown);
    append(a / "app.log", "");
    append(shown / "app.log", "");
    source(1, directiveText(a.string(), "*.log", "sa"));
    source(2, directiveText(shown.string(), "*.log", "shown", 2));
    startDriver();
    const std::vector<std::pair<fs::path, bool>> cases = {
        {a / "app.log", true},
        {a / "notes.txt", false},
        {shown / "app.log", false},
    };
    for (const auto& c : cases) {
        Velto::Platform::DirectoryWatch::Changes changes;
        changes.held = {c.first.string()};
        changes.directories.insert(c.first.parent_path().string());
        EXPECT_EQ(driver->opensFollowedFiles(changes), c.second) << c.first;
    }
    EXPECT_FALSE(driver->opensFollowedFiles(Velto::Platform::DirectoryWatch::Changes()));
}

// An open that finds nothing new costs a look at the file, not a pass: a program that opens and reads
// the files of a followed directory over and over, writing nothing (`cat logs/*.log` in a loop), wakes
// no pass for files no source follows, and for followed files read to their end no more than the look
// that first finds each of them so. What is written afterwards is read as ever.
TEST_F(LogDriver, OpensOfFilesWithNothingNewCostNoPass)
{
    const fs::path beside = dir.path() / "beside";
    const fs::path followed = dir.path() / "followed";
    fs::create_directories(beside);
    fs::create_directories(followed);
    std::vector<fs::path> others;
    for (int i = 0; i < 10; ++i) {
        others.push_back(beside / ("other-" + std::to_string(i) + ".log"));
        append(others.back(), "other\n");
    }
    const std::vector<fs::path> logs = {followed / "app.log", followed / "b.log", followed / "c.log"};
    append(beside / "app.log", "");
    for (const fs::path& log : logs) {
        append(log, "");
    }
    source(1, directiveText(beside.string(), "app.log", "s1"));
    source(2, directiveText(followed.string(), "*.log", "s2"));
    startDriver();
    Texts expected;
    for (const fs::path& log : logs) {
        expected.push_back("read " + log.filename().string());
        append(log, expected.back() + "\n");
    }
    expectEachOnce(sink.all(expected.size()), expected);

    struct Case {
        const char* what;
        std::vector<fs::path> opened;
        std::uint64_t mostPasses;
    };
    const std::vector<Case> cases = {
        {"files beside a followed log that no source follows", others, 0},
        {"followed files read to their end", logs, logs.size()},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // What came before is taken up first: the passes stop.
        std::uint64_t passes = driver->passes();
        for (int quiet = 0; quiet < 10;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            quiet = driver->passes() == passes ? quiet + 1 : 0;
            passes = driver->passes();
        }
        // Rounds further apart than the opens are told (at most every 20 ms): each round is told.
        for (int round = 0; round < 40; ++round) {
            for (const fs::path& path : test.opened) {
                std::ifstream in(path.string());
                std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        // The opens of the last round, and their being held, are taken up.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_LE(driver->passes() - passes, test.mostPasses);
    }
    expected.push_back("after the opens");
    append(logs.front(), expected.back() + "\n");
    expectEachOnce(sink.all(expected.size()), expected);
}

// app.log (source sa) and app.log.mirror beside it (source sm, whose name is made from app.log's)
// get the very same lines, the mirror first. Once app.log was read to its end, the mirror gets ten
// more lines, app.log is copied to app.log.1 and truncated, and gets them too. The mirror is the one
// file that holds the bytes app.log was read to and goes on past them, but another source follows it:
// it is no copy. Each source sends each of its lines once.
TEST_F(LogDriver, AFileAnotherSourceFollowsIsNoCopy)
{
    append(dir.path() / "app.log", "");
    append(dir.path() / "app.log.mirror", "");
    source(1, directiveText(dir.path().string(), "app.log", "sa"));
    source(2, directiveText(dir.path().string(), "app.log.mirror", "sm"));
    startDriver();
    const auto lines = [](int first, int count) {
        std::string text;
        for (int i = first; i < first + count; ++i) {
            text += "line " + std::to_string(i) + " " + std::string(60, 'x') + "\n";
        }
        return text;
    };
    append(dir.path() / "app.log.mirror", lines(0, 80));
    append(dir.path() / "app.log", lines(0, 80));
    cycle();
    ASSERT_EQ(sink.all(160).size(), 160u);
    append(dir.path() / "app.log.mirror", lines(80, 10));
    fs::copy_file(dir.path() / "app.log", dir.path() / "app.log.1");
    fs::resize_file(dir.path() / "app.log", 0);
    append(dir.path() / "app.log", lines(80, 10) + "end\n");
    append(dir.path() / "app.log.mirror", "end\n");
    cycle();
    // Each file's last line comes after all that was read of it.
    Texts texts;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::count(texts.begin(), texts.end(), "end") < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        texts = sink.all(0);
    }
    const std::vector<std::string> paths = sink.paths();
    ASSERT_EQ(texts.size(), paths.size());
    std::map<std::pair<std::string, std::string>, int> times;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        ++times[std::make_pair(fs::path(paths[i]).filename().string(), texts[i])];
    }
    EXPECT_EQ(times.size(), 182u);
    for (const auto& entry : times) {
        EXPECT_EQ(entry.second, 1) << entry.first.first << ": " << entry.first.second;
    }
}

// A source stored with wildcard directories and a last part naming its files, beside a file pattern,
// reads those files: the path's last part is their name, not a directory to follow.
TEST_F(LogDriver, AWildcardSourceWhoseLastPartNamesItsFilesReadsThem)
{
    for (const char* sub : {"a", "b"}) {
        fs::create_directories(dir.path() / sub);
        append(dir.path() / sub / "app.log", "before the start\n");
    }
    source(1, directiveText(dir.file("*/app.log"), "*.log", "sw"));
    startDriver();
    for (int i = 0; i < 20; ++i) {
        for (const char* sub : {"a", "b"}) {
            append(dir.path() / sub / "app.log", std::string(sub) + " " + std::to_string(i) + "\n");
        }
    }
    cycle();
    const Texts texts = sink.all(40);
    ASSERT_EQ(texts.size(), 40u);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "a 19"), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "b 0"), 1);
}

// Under wildcard directories the last part beside a file pattern is looked for at every scan, as a file
// and as a directory of that name, whatever was there when the source was set up: nothing (s0), a file
// of that name (s1) or a directory of that name (s2). Files and directories made later are read from
// their first line; a file of another name beside them is not the source's.
TEST_F(LogDriver, AWildcardSourceFollowsFilesAndDirectoriesOfItsLastPartMadeLater)
{
    const fs::path s1 = dir.path() / "s1";
    const fs::path s2 = dir.path() / "s2";
    fs::create_directories(dir.path() / "s0");
    fs::create_directories(s1 / "x");
    append(s1 / "x" / "app.log", "before the start\n");
    fs::create_directories(s2 / "y" / "app.log");
    append(s2 / "y" / "app.log" / "part.log", "before the start\n");
    for (int n = 0; n < 3; ++n) {
        const std::string name = "s" + std::to_string(n);
        source(n + 1, directiveText(dir.file(name + "/*/app.log"), "*.log", name));
    }
    startDriver();

    Texts expected;
    for (const char* name : {"s0", "s1", "s2"}) {
        const fs::path root = dir.path() / name;
        fs::create_directories(root / "a");
        fs::create_directories(root / "b" / "app.log");
        append(root / "a" / "other.log", "not the source's\n");
        for (int i = 0; i < 10; ++i) {
            for (const fs::path& file : {root / "a" / "app.log", root / "b" / "app.log" / "part.log"}) {
                const std::string text = std::string(name) + " " + file.parent_path().filename().string() + " " +
                                         std::to_string(i);
                append(file, text + "\n");
                expected.push_back(text);
            }
        }
    }
    append(s1 / "x" / "app.log", "s1 still read\n");
    append(s2 / "y" / "app.log" / "part.log", "s2 still read\n");
    expected.insert(expected.end(), {"s1 still read", "s2 still read"});
    cycle();
    Texts texts = sink.all(expected.size());
    ASSERT_EQ(texts.size(), expected.size());

    // A line appended after the others arrives after whatever the same pass read.
    append(dir.path() / "s0" / "a" / "app.log", "s0 last\n");
    expected.push_back("s0 last");
    cycle();
    texts = sink.all(expected.size());
    std::sort(texts.begin(), texts.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(texts, expected);
}

// Every directory a wildcard source reads files in is watched as a plain source's directory is: the
// timers are an hour long and nobody scans or wakes, so only the directories' notices can bring these
// lines. Files one and two levels down, a file made later in a level-two directory, files in
// directories made later at each level, and in a level-two directory removed and made again.
TEST_F(LogDriver, FilesUnderWildcardDirectoriesAreReadOnTheirNoticesAtEveryLevel)
{
    const fs::path one = dir.path() / "one";
    const fs::path two = dir.path() / "two";
    fs::create_directories(one / "a");
    fs::create_directories(two / "a" / "b");
    append(one / "a" / "app.log", "");
    append(two / "a" / "b" / "app.log", "");
    source(1, directiveText((one / "*").string(), "*.log", "s1"));
    source(2, directiveText((two / "*" / "*").string(), "*.log", "s2"));
    startDriver();
    // The start's own wake is used up by a line of the first pass, and the thread goes to sleep.
    append(one / "a" / "app.log", "ready\n");
    driver->wake();
    ASSERT_EQ(sink.all(1), (Texts{"ready"}));
    std::uint64_t passes = 0;
    do {
        passes = driver->passes();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } while (passes != driver->passes());

    Texts expected{"ready"};
    const auto write = [&](const fs::path& file, const std::string& text) {
        append(file, text + "\n");
        expected.push_back(text);
        Texts texts = sink.all(expected.size());
        EXPECT_EQ(texts.size(), expected.size()) << text;
        EXPECT_EQ(texts.empty() ? std::string() : texts.back(), text);
    };
    write(one / "a" / "app.log", "one level down");
    write(two / "a" / "b" / "app.log", "two levels down");
    write(two / "a" / "b" / "new.log", "a new file two levels down");
    fs::create_directories(one / "later");
    write(one / "later" / "app.log", "a directory made later one level down");
    fs::create_directories(two / "later" / "again");
    write(two / "later" / "again" / "app.log", "directories made later two levels down");
    fs::create_directories(two / "a" / "c");
    write(two / "a" / "c" / "app.log", "a directory made later in an existing one");
    for (int round = 0; round < 2; ++round) {
        fs::remove_all(two / "a" / "b");
        fs::create_directories(two / "a" / "b");
        write(two / "a" / "b" / "app.log", "made again " + std::to_string(round));
    }
}

// A change in a tree of many directories costs what the change is: a directory that comes (made,
// renamed, made again, moved in with its file) is listed on its own with what lies below it, at its
// notice and once more when its watch is added, and its file is read on that notice; nothing scans
// or wakes, and the tree is never listed again. Every line arrives once.
TEST_F(LogDriver, ADirectoryThatComesIntoALargeTreeIsListedOnItsOwn)
{
    const fs::path tree = dir.path() / "tree";
    for (int n = 0; n < 400; ++n) {
        fs::create_directories(tree / ("d" + std::to_string(n)));
        append(tree / ("d" + std::to_string(n)) / "app.log", "");
    }
    fs::create_directories(dir.path() / "outside" / "moved");
    source(1, directiveText((tree / "*").string(), "*.log", "s1"));
    startDriver();
    append(tree / "d0" / "app.log", "ready\n");
    driver->wake();
    ASSERT_EQ(sink.all(1), (Texts{"ready"}));
    const auto settle = [this] {
        std::uint64_t passes = 0;
        do {
            passes = driver->passes();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        } while (passes != driver->passes());
    };
    settle();

    Texts expected{"ready"};
    struct Step {
        std::string what;
        std::function<void()> change;
        fs::path file;
    };
    const std::vector<Step> steps = {
        {"a directory made", [&] { fs::create_directory(tree / "new"); }, tree / "new" / "app.log"},
        {"a directory renamed", [&] { fs::rename(tree / "new", tree / "renamed"); }, tree / "renamed" / "app.log"},
        {"a directory removed and made again",
         [&] {
             fs::remove_all(tree / "d7");
             fs::create_directory(tree / "d7");
         },
         tree / "d7" / "app.log"},
        {"a directory moved in with its file",
         [&] {
             append(dir.path() / "outside" / "moved" / "app.log", "a directory moved in with its file\n");
             fs::rename(dir.path() / "outside" / "moved", tree / "moved");
         },
         fs::path()},
        {"a directory made with one below it",
         [&] { fs::create_directories(tree / "upper" / "lower"); }, tree / "upper" / "lower" / "app.log"},
    };
    for (const auto& step : steps) {
        const std::uint64_t listed = driver->directoriesListed();
        step.change();
        if (!step.file.empty()) {
            append(step.file, step.what + "\n");
        }
        expected.push_back(step.what);
        EXPECT_EQ(sink.all(expected.size()), expected) << step.what;
        settle();
        EXPECT_LE(driver->directoriesListed() - listed, 6u) << step.what;
    }
}

// Two sources over one tree, each with its own file filter: a directory that comes with files written
// a line at a time (the writer closing after each) is read on its notice by each source for the files
// it selects, once, before and after a restart.
TEST_F(LogDriver, SourcesSharingATreeEachReadTheirFilesOfADirectoryThatCameOnce)
{
    const fs::path tree = dir.path() / "tree";
    for (int n = 0; n < 50; ++n) {
        fs::create_directories(tree / ("d" + std::to_string(n)));
    }
    source(1, directiveText((tree / "*").string(), "*.log", "s1"));
    source(2, directiveText((tree / "*").string(), "app.*", "s2"));
    startDriver();
    append(tree / "d0" / "app.log", "ready\n");
    driver->wake();
    ASSERT_EQ(sink.all(2), (Texts{"ready", "ready"}));

    // app.log is each source's, other.log the first's, app.txt the second's, note.dat neither's.
    const auto fill = [&tree](const std::string& directory, const std::string& when, Texts& expected) {
        fs::create_directory(tree / directory);
        for (int line = 0; line < 3; ++line) {
            for (const auto& file : {"app.log", "other.log", "app.txt", "note.dat"}) {
                const std::string text = directory + " " + file + " " + when + " " + std::to_string(line);
                append(tree / directory / file, text + "\n");
                const int readers = std::string(file) == "app.log" ? 2 : std::string(file) == "note.dat" ? 0 : 1;
                expected.insert(expected.end(), readers, text);
            }
        }
    };
    const auto arrived = [this](std::size_t total) {
        Texts texts = sink.all(total);
        std::sort(texts.begin(), texts.end());
        return texts;
    };
    Texts expected{"ready", "ready"};
    fill("came", "first", expected);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(arrived(expected.size()), expected);

    driver->stop();
    driver.reset();
    append(tree / "came" / "app.log", "while stopped\n");
    expected.insert(expected.end(), 2, "while stopped");
    startDriver();
    cycle();
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(arrived(expected.size()), expected);

    // After the restart a directory that comes is read on its notice again, the one before it no more.
    fill("later", "after", expected);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(arrived(expected.size()), expected);
    // A scan and the passes after it bring nothing more.
    cycle();
    std::uint64_t passes = 0;
    do {
        passes = driver->passes();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } while (passes != driver->passes());
    EXPECT_EQ(arrived(expected.size()), expected);
}

// A tree too wide for any one look when the source is set up: the files of its first and its last
// directory are read, at the start and after a restart alike.
TEST_F(LogDriver, AWildcardSourceOverAWideTreeReadsTheFilesAtBothEnds)
{
    const auto branch = [this](int n) {
        std::string name = std::to_string(n);
        name.insert(0, 3 - name.size(), '0');
        return dir.path() / ("d" + name) / "x";
    };
    for (int n = 0; n < 300; ++n) {
        fs::create_directories(branch(n));
    }
    for (const int n : {0, 299}) {
        append(branch(n) / "app.log", "before the start\n");
    }
    source(1, directiveText(dir.file("*/*/app.log"), "*.log", "sw"));
    startDriver();
    for (int i = 0; i < 20; ++i) {
        for (const int n : {0, 299}) {
            append(branch(n) / "app.log", std::to_string(n) + " " + std::to_string(i) + "\n");
        }
    }
    cycle();
    const Texts texts = sink.all(40);
    ASSERT_EQ(texts.size(), 40u);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "0 0"), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "299 19"), 1);

    driver->stop();
    driver.reset();
    startDriver();
    append(branch(299) / "app.log", "after the restart\n");
    cycle();
    EXPECT_EQ(sink.waitFor(1), (Texts{"after the restart"}));
}

TEST_F(LogDriver, TwoPathsToOneDirectoryAreBothServedByItsWatch)
{
    const fs::path logs = dir.path() / "logs";
    fs::create_directories(logs);
    fs::create_directory_symlink(logs, dir.path() / "link");
    source(1, directiveText(logs.string(), "a.log", "s1"));
    source(2, directiveText((dir.path() / "link").string(), "b.log", "s2"));
    startDriver();
    append(logs / "a.log", "through the directory\n");
    append(logs / "b.log", "through the link\n");
    Texts texts = sink.all(2);
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (Texts{"through the directory", "through the link"}));
}

TEST_F(LogDriver, PausedDriverReadsNothingUntilResumed)
{
    source(1, directiveText(dir.path().string(), "*.log", "s1"));
    startDriver();
    driver->pause();
    append(dir.path() / "app.log", "while paused\n");
    cycle();  // the monitor still scans
    EXPECT_EQ(driver->getMatchingFiles(copyOf("s1")), dir.file("app.log") + ",");
    EXPECT_EQ(sink.offers(), 0);
    driver->resume();
    EXPECT_EQ(sink.waitFor(1), (Texts{"while paused"}));
}

TEST_F(LogDriver, RenamedAwayFileIsReadToItsEndAndItsSuccessorFromItsStart)
{
    // The driver thread polls on its own here: how many passes the rotation takes is the watch's affair.
    options.pollInterval = std::chrono::milliseconds(10);
    append(dir.path() / "app.log", "");
    source(1, directiveText(dir.path().string(), "app.log", "s1"));
    startDriver();
    append(dir.path() / "app.log", "a\n");
    EXPECT_EQ(sink.all(1), (Texts{"a"}));

    // logrotate's default: the file is renamed, the writer finishes its last lines in it, a new file
    // takes the name.
    append(dir.path() / "app.log", "b\n");
    fs::rename(dir.path() / "app.log", dir.path() / "app.log.1");
    append(dir.path() / "app.log.1", "c\n");
    append(dir.path() / "app.log", "d\n");
    driver->scanAll();
    EXPECT_EQ(sink.all(4), (Texts{"a", "b", "c", "d"}));
    append(dir.path() / "app.log", "e\n");
    EXPECT_EQ(sink.all(5), (Texts{"a", "b", "c", "d", "e"}));
}

TEST_F(LogDriver, CopyTruncateNeitherRepeatsNorLosesLines)
{
    append(dir.path() / "app.log", "");
    source(1, directiveText(dir.path().string(), "app.log", "s1"));
    startDriver();
    append(dir.path() / "app.log", "a\nb\n");
    driver->wake();
    EXPECT_EQ(sink.waitFor(2), (Texts{"a", "b"}));

    fs::copy_file(dir.path() / "app.log", dir.path() / "app.log.1");
    fs::resize_file(dir.path() / "app.log", 0);
    append(dir.path() / "app.log", "c\n");
    cycle();
    EXPECT_EQ(sink.waitFor(1), (Texts{"c"}));
    append(dir.path() / "app.log", "d\n");
    driver->wake();
    EXPECT_EQ(sink.waitFor(1), (Texts{"d"}));
}

TEST_F(LogDriver, DateBasedSourceFollowsTheDate)
{
    OrvaneTest::ManualClock time{localNoon(2024, 1, 2)};
    options.monitor.clock = time.clock();
    source(1, directiveText(dir.path().string(), "u_ex%.log", "s1"));
    startDriver();

    append(dir.path() / "u_ex240102.log", "day two\n");
    cycle();
    EXPECT_EQ(sink.waitFor(1), (Texts{"day two"}));

    // The next day's file appears while the writer still finishes the old one: the old file is read to
    // its end, the new one from its start, and the old one is read no further.
    append(dir.path() / "u_ex240102.log", "late\n");
    time.setWall(localNoon(2024, 1, 3));
    append(dir.path() / "u_ex240103.log", "day three\n");
    cycle();
    EXPECT_EQ(sink.waitFor(2), (Texts{"late", "day three"}));
    EXPECT_EQ(driver->getMatchingFiles(copyOf("s1")), dir.file("u_ex240103.log") + ",");

    append(dir.path() / "u_ex240103.log", "more\n");
    driver->wake();
    EXPECT_EQ(sink.waitFor(1), (Texts{"more"}));
}

TEST_F(LogDriver, PositionsSurviveAStopAndStartOfTheDriver)
{
    append(dir.path() / "app.log", "");
    source(1, directiveText(dir.path().string(), "app.log", "s1"));
    startDriver();
    append(dir.path() / "app.log", "a\nunfin");
    driver->wake();
    EXPECT_EQ(sink.waitFor(1), (Texts{"a"}));
    driver->stop();

    // Written while the agent was stopped: read after the start, nothing twice.
    append(dir.path() / "app.log", "ished\nb\n");
    driver->start();
    driver->resume();
    EXPECT_EQ(sink.waitFor(2), (Texts{"unfinished", "b"}));
}

TEST_F(LogDriver, PositionsSurviveARestartOfTheProcess)
{
    append(dir.path() / "app.log", "");
    append(dir.path() / "other.log", "");
    source(1, directiveText(dir.path().string(), "app.log", "s1"));
    source(2, directiveText(dir.path().string(), "other.log", "s2"));
    startDriver();
    append(dir.path() / "app.log", "a\nunfin");
    append(dir.path() / "other.log", "x\n");
    driver->wake();
    EXPECT_EQ(sink.waitFor(2).size(), 2u);
    driver->stop();
    driver.reset();

    append(dir.path() / "app.log", "ished\nb\n");
    append(dir.path() / "other.log", "y\n");
    // A new process: new configuration objects, new driver, the same state directory.
    config.reset();
    startDriver();
    Texts texts = sink.waitFor(3);
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (Texts{"b", "unfinished", "y"}));
}

TEST_F(LogDriver, ADamagedPositionsFileIsReportedAndLosesNothing)
{
    // Each damage of the saved positions while the agent is stopped: one WARNING names the file and
    // what happens instead, and the line written meanwhile arrives (with what came before it, read
    // again from the start).
    const std::string path = Velto::Platform::stateDirectory() + "/logaudit/read-positions";
    const auto pastTheEnd = [](const std::string& text) {
        std::string problem;
        LogAudit::SavedPositions positions = LogAudit::ReadPositions::parse(text, problem);
        for (auto& source : positions) {
            for (auto& file : source.second) {
                file.position = std::int64_t(1) << 40;
            }
        }
        return LogAudit::ReadPositions::format(positions);
    };
    const struct {
        const char* name;
        std::function<std::string(const std::string&)> damage;
        const char* warning;
    } cases[] = {
        {"garbage", [](const std::string&) { return std::string("\x01\x7f garbage\n\0\0", 13); }, "cannot be read whole"},
        {"empty", [](const std::string&) { return std::string(); }, "cannot be read whole"},
        {"bad header",
         [](const std::string& text) { return "orvane-read-positions 9" + text.substr(text.find('\n')); },
         "cannot be read whole"},
        {"cut in a line", [](const std::string& text) { return text.substr(0, text.size() - 12); },
         "cannot be read whole"},
        {"cut at a line break", [](const std::string& text) { return text.substr(0, text.find('\n') + 1); },
         "cannot be read whole"},
        {"position past the end", pastTheEnd, "lies past the end of"},
        {"one huge line instead of the sources",
         [](const std::string& text) { return text.substr(0, text.find('\n') + 1) + std::string(20u << 20, 'x') + "\nend\n"; },
         "cannot be read whole"},
    };
    append(dir.path() / "app.log", "");
    source(1, directiveText(dir.path().string(), "app.log", "s1"));
    startDriver();
    int line = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvaneTest::CryptoTestLog log;
        const std::string before = "line " + std::to_string(++line);
        append(dir.path() / "app.log", before + "\n");
        driver->wake();
        Texts texts = sink.waitFor(1);
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), before);
        driver->stop();
        driver.reset();

        const std::string meanwhile = "line " + std::to_string(++line);
        append(dir.path() / "app.log", meanwhile + "\n");
        OrvaneTest::writeFile(path, c.damage(OrvaneTest::readFile(path)));
        config.reset();
        startDriver();
        // Read again from the start: every line so far.
        texts = sink.waitFor(static_cast<std::size_t>(line));
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), meanwhile);
        std::size_t warnings = 0;
        for (const auto& message : log.messages()) {
            warnings += message.find(c.warning) != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(warnings, 1u);
    }
}

TEST_F(LogDriver, PositionsAreSavedWhileReading)
{
    // A process that ends without a stop (a crash, a kill) loses at most what was read since the last
    // save: with no interval every pass that read saves.
    options.saveInterval = std::chrono::milliseconds(0);
    append(dir.path() / "app.log", "");
    source(1, directiveText(dir.path().string(), "app.log", "s1"));
    startDriver();
    append(dir.path() / "app.log", "a\nb\n");
    driver->wake();
    EXPECT_EQ(sink.all(2), (Texts{"a", "b"}));
    // The pass that read a and b saved before it ended, so once the next pass has offered c, the file
    // holds a position past b (written whole and renamed into place, so never half a file).
    append(dir.path() / "app.log", "c\n");
    driver->wake();
    EXPECT_EQ(sink.all(3).back(), "c");
    const auto files = savedFilesOf("s1");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_GE(files.front().position, 4);
}

TEST_F(LogDriver, PositionsAreSavedWhileReadingWaits)
{
    // While every output is down reading waits, but files are still looked at and their state saved:
    // one that grew and was renamed away meanwhile is saved with all it holds, so that a process that
    // ends without a stop looks for it at the next start and reads what it had not read.
    options.saveInterval = std::chrono::milliseconds(0);
    append(dir.path() / "app.log", "");
    source(1, directiveText(dir.path().string(), "app.log", "s1"));
    startDriver();
    append(dir.path() / "app.log", "a\n");
    driver->wake();
    EXPECT_EQ(sink.all(1), (Texts{"a"}));
    const auto saved = [](std::int64_t size) {
        const auto files = savedFilesOf("s1");
        return std::any_of(files.begin(), files.end(), [size](const LogAudit::SavedFile& file) {
            return file.position == 2 && file.size == size;
        });
    };
    const auto waitSaved = [&saved, this](std::int64_t size) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!saved(size) && std::chrono::steady_clock::now() < deadline) {
            cycle();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return saved(size);
    };
    ASSERT_TRUE(waitSaved(2));
    driver->pause();
    // The passes the append woke have ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    append(dir.path() / "app.log", "b\nc\n");
    boost::filesystem::rename(dir.path() / "app.log", dir.path() / "app.log.1");
    EXPECT_TRUE(waitSaved(6)) << OrvaneTest::readFile(Velto::Platform::stateDirectory() + "/logaudit/read-positions");
    EXPECT_EQ(sink.offers(), 1);
}

TEST_F(LogDriver, ScanThatCannotListTheDirectoryRemovesNothing)
{
    bool failing = false;
    std::mutex failingMutex;
    const std::string base = dir.path().string();
    options.monitor.lister = [&](const std::string& path, std::vector<Velto::Platform::DirectoryEntry>& entries,
                                 std::error_code& error) {
        {
            std::lock_guard<std::mutex> lock(failingMutex);
            if (failing && path == base) {
                entries.clear();
                error = std::make_error_code(std::errc::permission_denied);
                return false;
            }
        }
        return Velto::Platform::listDirectory(path, entries, error);
    };
    source(1, directiveText(base, "*.log", "s1"));
    startDriver();
    append(dir.path() / "app.log", "a\n");
    cycle();
    EXPECT_EQ(sink.waitFor(1), (Texts{"a"}));

    {
        std::lock_guard<std::mutex> lock(failingMutex);
        failing = true;
    }
    driver->scanAll();
    EXPECT_EQ(driver->getMatchingFiles(copyOf("s1")), dir.file("app.log") + ",");
    append(dir.path() / "app.log", "b\n");
    driver->wake();
    EXPECT_EQ(sink.waitFor(1), (Texts{"b"}));

    // Listed again: the file is the one it was, so nothing is read twice.
    {
        std::lock_guard<std::mutex> lock(failingMutex);
        failing = false;
    }
    cycle();
    append(dir.path() / "app.log", "c\n");
    driver->wake();
    EXPECT_EQ(sink.waitFor(1), (Texts{"c"}));
}

TEST_F(LogDriver, EditedSourceKeepsPositionsAndASourceSwitchedOffIsNotPolled)
{
    OrvaneTest::TempDir other;
    append(dir.path() / "app.log", "");
    append(other.path() / "sentinel.log", "");
    source(1, directiveText(dir.path().string(), "*.log", "s1"));
    source(2, directiveText(other.path().string(), "*.log", "s2"));
    startDriver();
    append(dir.path() / "app.log", "a\n");
    driver->wake();
    EXPECT_EQ(sink.waitFor(1), (Texts{"a"}));

    // Saved from the page with another pattern that still matches the file: read on where it was.
    auto edited = copyOf("s1");
    edited->set(edited->getFeatures(), edited->getLogType(), edited->getWatchType(), edited->getLineType(),
                dir.path().string(), "app.*");
    edited->setStateNumber(1);
    driver->createWatch(edited);
    append(dir.path() / "app.log", "b\n");
    cycle();
    EXPECT_EQ(sink.waitFor(1), (Texts{"b"}));

    // Switched off: no longer polled or watched.
    auto off = copyOf("s1");
    off->setStateNumber(0);
    driver->createWatch(off);
    EXPECT_EQ(driver->polledSources(), (std::vector<std::string>{"s2"}));
    EXPECT_EQ(driver->watchedSources(), (std::vector<std::string>{"s2"}));
    append(dir.path() / "app.log", "c\n");
    append(other.path() / "sentinel.log", "s\n");
    cycle();
    EXPECT_EQ(sink.waitFor(1), (Texts{"s"}));

    // On again: it goes on from where it stopped.
    auto on = copyOf("s1");
    on->setStateNumber(1);
    driver->createWatch(on);
    driver->wake();
    EXPECT_EQ(sink.waitFor(1), (Texts{"c"}));
}

// A source saved on its page waits, not polled, for the restart that applies it, with its positions:
// what is written to its file meanwhile is read after that restart, of the services or of the process,
// each line once.
TEST_F(LogDriver, ASourceSavedOnItsPageReadsAfterTheRestartWhatWasWrittenMeanwhile)
{
    append(dir.path() / "app.log", "");
    const std::vector<std::string> sources{directiveText(dir.path().string(), "*.log", "s1")};
    source(1, sources[0]);
    startDriver();
    append(dir.path() / "app.log", "a\n");
    driver->wake();
    ASSERT_EQ(sink.all(1), (Texts{"a"}));
    for (const bool newProcess : {false, true}) {
        SCOPED_TRACE(newProcess ? "a new process" : "the services");
        ASSERT_NO_FATAL_FAILURE(saveOnPage(copyOf("s1")));
        EXPECT_TRUE(driver->polledSources().empty());
        append(dir.path() / "app.log", newProcess ? "c\n" : "b\n");
        ASSERT_NO_FATAL_FAILURE(restartWith(newProcess, sources));
    }
    append(dir.path() / "app.log", "d\n");
    driver->wake();
    EXPECT_EQ(sink.all(4), (Texts{"a", "b", "c", "d"}));
}

// A source added alone on its page knows nothing of its files until the restart that applies it: they
// are a new source's then, read from where they end at that restart, whether the services or the
// process start again; what they got between the save and the restart is not read.
TEST_F(LogDriver, ASourceAddedOnItsPageReadsItsFilesFromTheirEndAfterTheRestart)
{
    OrvaneTest::TempDir services;
    OrvaneTest::TempDir process;
    append(dir.path() / "app.log", "");
    std::vector<std::string> sources{directiveText(dir.path().string(), "*.log", "s1")};
    source(1, sources[0]);
    startDriver();
    for (const bool newProcess : {false, true}) {
        SCOPED_TRACE(newProcess ? "a new process" : "the services");
        const OrvaneTest::TempDir& added = newProcess ? process : services;
        append(added.path() / "app.log", "before\n");
        sources.push_back(directiveText(added.path().string(), "*.log", newProcess ? "s3" : "s2"));
        const auto directive = LogAudit::WatchDirective::fromString(sources.back());
        ASSERT_TRUE(directive);
        ASSERT_NO_FATAL_FAILURE(saveOnPage(directive));
        append(added.path() / "app.log", "between the save and the restart\n");
        ASSERT_NO_FATAL_FAILURE(restartWith(newProcess, sources));
        append(added.path() / "app.log", newProcess ? "process\n" : "services\n");
        driver->wake();
    }
    append(dir.path() / "app.log", "last\n");
    driver->wake();
    const Texts texts = sink.all(3);
    EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()),
              (std::set<std::string>{"services", "process", "last"}));
    EXPECT_EQ(texts.size(), 3u);
}

// A source whose file filter leaves a file out, or whose directory moves, however the change reaches
// the driver: a page's save rebuilds its watch, the services start again with the stored settings, or
// the process does. a.log is let go at once, however long it goes on growing (it is no file that
// left its path, read until it stops growing); keep.log, still taken, goes on from its position.
struct SourceChange {
    const char* name;
    enum How { Page, Services, Process } how;
    // The directory moves to another, else the file filter is narrowed to k*.log.
    bool moved;
};

class LogDriverSourceChanged : public LogDriver, public ::testing::WithParamInterface<SourceChange> {};

TEST_P(LogDriverSourceChanged, ItLetsGoOfTheFilesItNoLongerTakesAndKeepsThePositionsOfTheOthers)
{
    const SourceChange change = GetParam();
    OrvaneTest::TempDir other;
    const fs::path a = dir.path() / "a.log";
    const fs::path keep = (change.moved ? other.path() : dir.path()) / "keep.log";
    append(a, "");
    append(keep, "");
    source(1, directiveText(dir.path().string(), "*.log", "s1"));
    startDriver();
    append(a, "a1\n");
    if (!change.moved) {
        append(keep, "k1\n");
    }
    driver->wake();
    Texts expected = change.moved ? Texts{"a1"} : Texts{"a1", "k1"};
    ASSERT_EQ(sink.all(expected.size()), expected);

    const std::string changed = change.moved ? directiveText(other.path().string(), "*.log", "s1")
                                             : directiveText(dir.path().string(), "k*.log", "s1");
    if (change.how == SourceChange::Page) {
        source(1, changed);
        auto edited = copyOf("s1");
        edited->set(edited->getFeatures(), edited->getLogType(), edited->getWatchType(), edited->getLineType(),
                    change.moved ? other.path().string() : dir.path().string(), change.moved ? "*.log" : "k*.log");
        edited->setStateNumber(1);
        driver->createWatch(edited);
    } else {
        driver->stop();
        // Written while the source is stopped: a start does not take it either.
        append(a, "a2\n");
        ASSERT_NO_FATAL_FAILURE(restartWith(change.how == SourceChange::Process, {changed}));
    }
    EXPECT_EQ(driver->getMatchingFiles(copyOf("s1")), (keep.string() + ","));

    // Each pass reads the files that left before the selected ones: a line of a.log written before
    // keep.log's would arrive first.
    for (const char* step : {"2", "3"}) {
        append(a, std::string("a") + step + "+\n");
        append(keep, std::string("k") + step + "\n");
        cycle();
        expected.push_back(std::string("k") + step);
        ASSERT_EQ(sink.all(expected.size()), expected);
    }
    ASSERT_NO_FATAL_FAILURE(restartWith(false, {changed}));
    append(a, "a4\n");
    append(keep, "k4\n");
    cycle();
    expected.push_back("k4");
    EXPECT_EQ(sink.all(expected.size()), expected);
    // a.log is known only as a file let go of.
    for (const auto& file : savedFilesOf("s1")) {
        EXPECT_EQ(Velto::utf16ToUtf8(file.path), file.letGo ? a.string() : keep.string());
    }
}

INSTANTIATE_TEST_SUITE_P(
    HoweverTheChangeComes, LogDriverSourceChanged,
    ::testing::Values(SourceChange{"NarrowedOnAPage", SourceChange::Page, false},
                      SourceChange{"NarrowedAtAStartOfTheServices", SourceChange::Services, false},
                      SourceChange{"NarrowedAtAStartOfTheProcess", SourceChange::Process, false},
                      SourceChange{"MovedOnAPage", SourceChange::Page, true},
                      SourceChange{"MovedAtAStartOfTheServices", SourceChange::Services, true},
                      SourceChange{"MovedAtAStartOfTheProcess", SourceChange::Process, true}),
    [](const ::testing::TestParamInfo<SourceChange>& info) { return std::string(info.param.name); });

// A file a source lets go of (its file filter narrowed, its directory moved, its wildcard directories
// narrowed) and takes back is read on from its end when it is taken back, as a new source's files are:
// no line of it is sent twice, and what it held meanwhile is not sent. The process started once before
// the change (its registries come from the saved positions), and the source is widened again on a page,
// at a start of the services, or while the process is stopped.
struct FileTakenBack {
    const char* name;
    enum Change { FileFilter, Directory, WildcardDirectories } change;
    SourceChange::How how;
};

class LogDriverFileTakenBack : public LogDriver, public ::testing::WithParamInterface<FileTakenBack> {
protected:
    // A source's directory and file filter.
    typedef std::pair<std::string, std::string> Place;

    void SetUp() override
    {
        LogDriver::SetUp();
        const FileTakenBack::Change change = GetParam().change;
        if (change == FileTakenBack::WildcardDirectories) {
            fs::create_directories(dir.path() / "a" / "x");
            fs::create_directories(dir.path() / "k" / "x");
            left = dir.path() / "a" / "x" / "a.log";
            kept = dir.path() / "k" / "x" / "keep.log";
            wide = {dir.file("*/*"), "*.log"};
            narrow = {dir.file("k*/*"), "*.log"};
        } else {
            left = dir.path() / "a.log";
            // A moved source takes no file of the directory it had: keep.log is in the new one.
            kept = (change == FileTakenBack::Directory ? other.path() : dir.path()) / "keep.log";
            wide = {dir.path().string(), "*.log"};
            narrow = change == FileTakenBack::Directory ? Place{other.path().string(), "*.log"}
                                                       : Place{dir.path().string(), "k*.log"};
        }
        append(left, "");
        append(kept, "");
    }

    std::string text(const Place& place) const
    {
        return directiveText(place.first, place.second, "s1");
    }

    // Writes a line into each file, one pass, and returns what arrived since the last call.
    Texts writeAndRead(const std::string& step, std::size_t expected)
    {
        append(left, "a" + step + "\n");
        append(kept, "k" + step + "\n");
        cycle();
        Texts texts = sink.waitFor(expected);
        std::sort(texts.begin(), texts.end());
        return texts;
    }

    // The lines of a step the widened source reads (a moved source's keep.log is not in its directory).
    Texts wideLines(const std::string& step) const
    {
        if (GetParam().change == FileTakenBack::Directory) {
            return {"a" + step};
        }
        return {"a" + step, "k" + step};
    }

    OrvaneTest::TempDir other;
    fs::path left;
    fs::path kept;
    Place wide;
    Place narrow;
};

TEST_P(LogDriverFileTakenBack, ItIsReadOnFromItsEndNeverAgainFromItsStart)
{
    const FileTakenBack taken = GetParam();
    source(1, text(wide));
    startDriver();
    EXPECT_EQ(writeAndRead("1", wideLines("1").size()), wideLines("1"));
    ASSERT_NO_FATAL_FAILURE(restartWith(true, {text(wide)}));
    EXPECT_EQ(writeAndRead("2", wideLines("2").size()), wideLines("2"));

    ASSERT_NO_FATAL_FAILURE(restartWith(false, {text(narrow)}));
    EXPECT_EQ(writeAndRead("3", 1), (Texts{"k3"}));

    if (taken.how == SourceChange::Page) {
        source(1, text(wide));
        auto edited = copyOf("s1");
        edited->set(edited->getFeatures(), edited->getLogType(), edited->getWatchType(), edited->getLineType(),
                    wide.first, wide.second);
        edited->setStateNumber(1);
        driver->createWatch(edited);
    } else {
        stopDriver(taken.how == SourceChange::Process);
        // Written while the agent is stopped with the source narrowed: not the source's either.
        append(left, "a3+\n");
        ASSERT_NO_FATAL_FAILURE(startWith(taken.how == SourceChange::Process, {text(wide)}));
    }
    // Whatever arrives of a.log by now was read twice or while it was left out.
    cycle();
    EXPECT_EQ(writeAndRead("4", wideLines("4").size()), wideLines("4"));
    // Taken back, it goes on being read, and its position survives a start of the process.
    ASSERT_NO_FATAL_FAILURE(restartWith(true, {text(wide)}));
    EXPECT_EQ(writeAndRead("5", wideLines("5").size()), wideLines("5"));
}

INSTANTIATE_TEST_SUITE_P(
    HoweverItIsLetGoAndTakenBack, LogDriverFileTakenBack,
    ::testing::Values(FileTakenBack{"FileFilterWidenedOnAPage", FileTakenBack::FileFilter, SourceChange::Page},
                      FileTakenBack{"FileFilterWidenedAtAStartOfTheServices", FileTakenBack::FileFilter,
                                    SourceChange::Services},
                      FileTakenBack{"FileFilterWidenedWhileTheProcessIsStopped", FileTakenBack::FileFilter,
                                    SourceChange::Process},
                      FileTakenBack{"DirectoryMovedBackOnAPage", FileTakenBack::Directory, SourceChange::Page},
                      FileTakenBack{"DirectoryMovedBackWhileTheProcessIsStopped", FileTakenBack::Directory,
                                    SourceChange::Process},
                      FileTakenBack{"WildcardDirectoriesWidenedAtAStartOfTheServices",
                                    FileTakenBack::WildcardDirectories, SourceChange::Services},
                      FileTakenBack{"WildcardDirectoriesWidenedWhileTheProcessIsStopped",
                                    FileTakenBack::WildcardDirectories, SourceChange::Process}),
    [](const ::testing::TestParamInfo<FileTakenBack>& info) { return std::string(info.param.name); });

// logrotate may run while the services start again after the file filter changed: after the stop,
// once the watches are rebuilt, or just before they run. Whatever the step, the rotation is met as one
// while the agent runs or while it is stopped: the file renamed away is not read again from its start,
// whether the source let go of it (narrowed) or takes it back (widened), and the files made in place of
// the rotated ones are read from their start.
struct RotationInARestart {
    const char* name;
    LogAudit::Driver::Options::Step step;
    // The filter goes from keep*.log back to *.log (app.log is taken back), else from *.log to
    // keep*.log (app.log is let go of).
    bool widened;
};

class LogDriverRotationInARestart : public LogDriver, public ::testing::WithParamInterface<RotationInARestart> {
protected:
    // Passes of the driver thread, each woken, so that what the directory told meanwhile is taken up.
    void passes(std::uint64_t count)
    {
        const std::uint64_t from = driver->passes();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (driver->passes() < from + count && std::chrono::steady_clock::now() < deadline) {
            driver->wake();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    Texts sorted(Texts texts)
    {
        std::sort(texts.begin(), texts.end());
        return texts;
    }
};

TEST_P(LogDriverRotationInARestart, SendsNoLineTwice)
{
    const RotationInARestart test = GetParam();
    const fs::path app = dir.path() / "app.log";
    const fs::path keep = dir.path() / "keep.log";
    append(app, "");
    append(keep, "");
    const std::string wide = directiveText(dir.path().string(), "*.log", "s1");
    const std::string narrow = directiveText(dir.path().string(), "keep*.log", "s1");
    std::atomic<bool> armed{false};
    std::atomic<bool> rotated{false};
    options.atStep = [&](LogAudit::Driver::Options::Step step) {
        if (step == test.step && armed && !rotated.exchange(true)) {
            // logrotate's create: each log renamed to .1 and an empty one made in its place.
            fs::rename(app, dir.path() / "app.log.1");
            fs::rename(keep, dir.path() / "keep.log.1");
            append(app, "");
            append(keep, "");
        }
    };
    source(1, wide);
    startDriver();
    append(app, "a1\n");
    append(keep, "k1\n");
    cycle();
    ASSERT_EQ(sorted(sink.waitFor(2)), (Texts{"a1", "k1"}));
    if (test.widened) {
        ASSERT_NO_FATAL_FAILURE(restartWith(false, {narrow}));
        append(app, "a2, written while the source leaves app.log alone\n");
        append(keep, "k2\n");
        cycle();
        ASSERT_EQ(sink.waitFor(1), (Texts{"k2"}));
    }
    armed = true;
    ASSERT_NO_FATAL_FAILURE(restartWith(false, {test.widened ? wide : narrow}));
    ASSERT_TRUE(rotated);
    passes(3);
    append(app, "a3\n");
    append(keep, "k3\n");
    cycle();
    const Texts expected = test.widened ? Texts{"a3", "k3"} : Texts{"k3"};
    Texts texts = sink.waitFor(expected.size());
    passes(3);
    const Texts later = sink.waitFor(0);
    texts.insert(texts.end(), later.begin(), later.end());
    EXPECT_EQ(sorted(texts), expected);
}

INSTANTIATE_TEST_SUITE_P(
    AtEachStep, LogDriverRotationInARestart,
    ::testing::Values(RotationInARestart{"WidenedAfterTheStop", LogAudit::Driver::Options::Step::Stopped, true},
                      RotationInARestart{"WidenedOnceTheWatchesAreRebuilt", LogAudit::Driver::Options::Step::Rebuilt,
                                         true},
                      RotationInARestart{"WidenedBeforeTheWatchesRun", LogAudit::Driver::Options::Step::Starting,
                                         true},
                      RotationInARestart{"NarrowedAfterTheStop", LogAudit::Driver::Options::Step::Stopped, false},
                      RotationInARestart{"NarrowedOnceTheWatchesAreRebuilt",
                                         LogAudit::Driver::Options::Step::Rebuilt, false},
                      RotationInARestart{"NarrowedBeforeTheWatchesRun", LogAudit::Driver::Options::Step::Starting,
                                         false}),
    [](const ::testing::TestParamInfo<RotationInARestart>& info) { return std::string(info.param.name); });

// What the source knew of the file it let go of is by its identity: a file made under that name while
// the process is stopped, given the same inode number or another, is a new file read from its start,
// as is any file made while it is stopped. A file renamed into the source's names while it runs is
// still the one it let go of.
TEST_F(LogDriver, OnlyTheFileItLetGoOfIsReadOnFromItsEndWhenTakenBack)
{
    const fs::path a = dir.path() / "a.log";
    const fs::path moved = dir.path() / "b.log";
    append(a, "");
    append(moved, "");
    source(1, directiveText(dir.path().string(), "*.log", "s1"));
    startDriver();
    append(a, "a1 of the first file\n");
    append(moved, "b1\n");
    cycle();
    ASSERT_EQ(sink.waitFor(2).size(), 2u);
    ASSERT_NO_FATAL_FAILURE(restartWith(false, {directiveText(dir.path().string(), "k*.log", "s1")}));
    // b.log is let go, then renamed to a name the narrowed source takes: read on from its end.
    append(moved, "b2\n");
    fs::rename(moved, dir.path() / "k.log");
    cycle();
    append(dir.path() / "k.log", "b3\n");
    cycle();
    EXPECT_EQ(sink.waitFor(1), (Texts{"b3"}));
    driver->stop();
    driver.reset();
    config.reset();

    fs::remove(a);
    append(a, "a new file made while the agent is stopped\n");
    append(dir.path() / "c.log", "c1\n");
    ASSERT_NO_FATAL_FAILURE(startWith(true, {directiveText(dir.path().string(), "*.log", "s1")}));
    Texts texts = sink.waitFor(2);
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (Texts{"a new file made while the agent is stopped", "c1"}));
}

// What the source keeps of a file it let go of is saved with its positions while the file is there, under
// the name it has now, and is kept while the file is away (deleted, or moved out for a while: the two
// look alike), up to the source's limit of such files.
TEST_F(LogDriver, WhatASourceKeepsOfAFileItLetGoOfFollowsTheFile)
{
    const fs::path a = dir.path() / "a.log";
    std::string narrowed;
    ASSERT_NO_FATAL_FAILURE(readThenLetGo(a, narrowed));
    fs::rename(a, dir.path() / "a.log.1");
    driver->stop();
    const auto saved = savedFilesOf("s1");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_TRUE(saved[0].letGo);
    EXPECT_EQ(Velto::utf16ToUtf8(saved[0].path), dir.file("a.log.1"));
    EXPECT_EQ(saved[0].position, 3);

    fs::remove(dir.path() / "a.log.1");
    ASSERT_NO_FATAL_FAILURE(startWith(false, {narrowed}));
    driver->stop();
    const auto away = savedFilesOf("s1");
    ASSERT_EQ(away.size(), 1u);
    EXPECT_TRUE(away[0].letGo);
    EXPECT_EQ(away[0].position, 3);
}

// It goes with the source too: a source removed names no file it let go of among what it had not read,
// and nothing of it is saved after.
TEST_F(LogDriver, WhatASourceKeepsOfAFileItLetGoOfGoesWithTheSource)
{
    OrvaneTest::TempDir other;
    const fs::path a = dir.path() / "a.log";
    std::string narrowed;
    ASSERT_NO_FATAL_FAILURE(readThenLetGo(a, narrowed));
    append(a, "a2\n");
    stopDriver(true);
    ASSERT_EQ(savedFilesOf("s1").size(), 1u);

    OrvaneTest::CryptoTestLog log;
    ASSERT_NO_FATAL_FAILURE(startWith(true, {directiveText(other.path().string(), "*.log", "s2")}));
    driver->stop();
    EXPECT_TRUE(savedFilesOf("s1").empty());
    for (const auto& message : log.messages()) {
        EXPECT_EQ(message.find("was removed"), std::string::npos) << message;
    }
}

// What a source keeps of a file it let go of costs with what it keeps, not with the directory around
// it: once found away (moved out, or deleted: the two look alike), the file is not looked for in its
// directory again at the saves that follow, however many files lie there, only under the names that
// come there (a name no filter takes, made and removed again and again, lists nothing); moved back
// under another name, it is found by the next save without a listing and known under that name from
// then on, and a start finds it under whatever name it came back with while the agent was stopped.
TEST_F(LogDriver, AFileLetGoOfThatIsAwayIsLookedForInItsDirectoryOnlyWhenANameComesThere)
{
    options.saveInterval = std::chrono::milliseconds(0);
    for (int n = 0; n < 200; ++n) {
        append(dir.path() / ("other-" + std::to_string(n) + ".txt"), "");
    }
    OrvaneTest::TempDir out;
    const fs::path a = dir.path() / "a.log";
    std::string narrowed;
    ASSERT_NO_FATAL_FAILURE(readThenLetGo(a, narrowed));
    // Passes of the driver thread, each with a save.
    const auto passes = [this](int count) {
        for (int i = 0; i < count; ++i) {
            const std::uint64_t before = driver->passes();
            driver->wake();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (driver->passes() <= before && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_GT(driver->passes(), before);
        }
    };
    // Whether the saved record of the file let go of gives its path, within a generous deadline.
    const auto savedAt = [this](const fs::path& path) {
        const auto there = [&path] {
            const auto files = savedFilesOf("s1");
            return std::any_of(files.begin(), files.end(), [&path](const LogAudit::SavedFile& file) {
                return file.letGo && Velto::utf16ToUtf8(file.path) == path.string();
            });
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!there() && std::chrono::steady_clock::now() < deadline) {
            driver->wake();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return there();
    };

    fs::rename(a, out.path() / "a.log");
    // Looked for once it went, and once more at most for the notice of its going.
    ASSERT_NO_FATAL_FAILURE(passes(3));
    const std::uint64_t listed = driver->directoriesListed();
    ASSERT_NO_FATAL_FAILURE(passes(5));
    EXPECT_EQ(driver->directoriesListed(), listed);
    for (int churn = 0; churn < 5; ++churn) {
        append(dir.path() / "n.tmp", "");
        ASSERT_NO_FATAL_FAILURE(passes(1));
        fs::remove(dir.path() / "n.tmp");
        ASSERT_NO_FATAL_FAILURE(passes(1));
    }
    EXPECT_EQ(driver->directoriesListed(), listed);

    fs::path at = dir.path() / "a.back";
    fs::rename(out.path() / "a.log", at);
    EXPECT_TRUE(savedAt(at));
    EXPECT_EQ(driver->directoriesListed(), listed);

    // Away again when the agent stops; back under another name while it is stopped.
    for (const bool newProcess : {false, true}) {
        SCOPED_TRACE(newProcess ? "a start of the process" : "a start of the services");
        fs::rename(at, out.path() / "a.log");
        ASSERT_NO_FATAL_FAILURE(passes(3));
        stopDriver(newProcess);
        at = dir.path() / (newProcess ? "a.process" : "a.services");
        fs::rename(out.path() / "a.log", at);
        ASSERT_NO_FATAL_FAILURE(startWith(newProcess, {narrowed}));
        EXPECT_TRUE(savedAt(at));
    }
}

// A source the agent skips while its stored text cannot be taken keeps its read positions, as a source
// switched off does: mended under its uuid, it reads on from where it stopped, what was written
// meanwhile included, whether the services or the process start again; deleted, what it had not read
// is named in one WARNING, as for a source removed.
struct SourceSetAside {
    const char* name;
    // Stored with a text the agent cannot take, else switched off.
    bool skipped;
    bool newProcess;
};

class LogDriverSourceSetAside : public LogDriver, public ::testing::WithParamInterface<SourceSetAside> {
protected:
    // s6 reads "a" of app.log and is set aside; "b" is written while it is.
    void readThenSetAside()
    {
        const SourceSetAside aside = GetParam();
        append(dir.path() / "app.log", "");
        append(other.path() / "other.log", "");
        source(1, directiveText(other.path().string(), "*.log", "s1"));
        source(2, directiveText(dir.path().string(), "*.log", "s6"));
        startDriver();
        append(dir.path() / "app.log", "a\n");
        driver->wake();
        ASSERT_EQ(sink.all(1), (Texts{"a"}));
        const std::string setAside =
            aside.skipped ? "logtype=12logval=\"My App\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" +
                                dir.path().string() + "\"filefilter=\"*.log\"features=0state=1uuid=s6"
                          : directiveText(dir.path().string(), "*.log", "s6", 0);
        ASSERT_NO_FATAL_FAILURE(restartWith(aside.newProcess, {sources[0], setAside}));
        EXPECT_EQ(driver->polledSources(), (std::vector<std::string>{"s1"}));
        append(dir.path() / "app.log", "b\n");
        // A save while it is set aside, and a stop, keep its positions too.
        append(other.path() / "other.log", "o\n");
        cycle();
        ASSERT_EQ(sink.all(2), (Texts{"a", "o"}));
    }

    OrvaneTest::TempDir other;
    std::vector<std::string> sources{directiveText(other.path().string(), "*.log", "s1"),
                                     directiveText(dir.path().string(), "*.log", "s6")};
};

TEST_P(LogDriverSourceSetAside, MendedItReadsOnFromWhereItStopped)
{
    ASSERT_NO_FATAL_FAILURE(readThenSetAside());
    OrvaneTest::CryptoTestLog log;
    ASSERT_NO_FATAL_FAILURE(restartWith(GetParam().newProcess, sources));
    EXPECT_EQ(sink.all(3), (Texts{"a", "o", "b"}));
    append(dir.path() / "app.log", "c\n");
    driver->wake();
    EXPECT_EQ(sink.all(4), (Texts{"a", "o", "b", "c"}));
    for (const auto& message : log.messages()) {
        EXPECT_EQ(message.find("was removed"), std::string::npos) << message;
    }
}

TEST_P(LogDriverSourceSetAside, DeletedItNamesWhatItHadNotRead)
{
    ASSERT_NO_FATAL_FAILURE(readThenSetAside());
    OrvaneTest::CryptoTestLog log;
    ASSERT_NO_FATAL_FAILURE(restartWith(GetParam().newProcess, {sources[0]}));
    std::vector<std::string> removed;
    for (const auto& message : log.messages()) {
        if (message.find("was removed") != std::string::npos) {
            removed.push_back(message);
        }
    }
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_NE(removed[0].find("Log source s6 "), std::string::npos) << removed[0];
    EXPECT_NE(removed[0].find("2 bytes of " + dir.file("app.log") + " were not read"), std::string::npos)
        << removed[0];
}

// Mended on its page: the page's save makes a watch that waits, not polled, for the restart that
// applies it, with the source's positions, which every save and the stop keep; the restart reads on
// from them, what was written before and after the page's save included.
TEST_P(LogDriverSourceSetAside, MendedOnItsPageItReadsOnAfterTheRestartThatAppliesIt)
{
    ASSERT_NO_FATAL_FAILURE(readThenSetAside());
    const auto mended = LogAudit::WatchDirective::fromString(sources[1]);
    ASSERT_TRUE(mended);
    ASSERT_NO_FATAL_FAILURE(saveOnPage(mended, GetParam().skipped ? "Log2" : ""));
    EXPECT_EQ(driver->polledSources(), (std::vector<std::string>{"s1"}));
    append(dir.path() / "app.log", "c\n");
    append(other.path() / "other.log", "p\n");
    cycle();
    ASSERT_EQ(sink.all(3), (Texts{"a", "o", "p"}));
    OrvaneTest::CryptoTestLog log;
    ASSERT_NO_FATAL_FAILURE(restartWith(GetParam().newProcess, sources));
    EXPECT_EQ(sink.all(5), (Texts{"a", "o", "p", "b", "c"}));
    for (const auto& message : log.messages()) {
        EXPECT_EQ(message.find("was removed"), std::string::npos) << message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    SkippedOrSwitchedOff, LogDriverSourceSetAside,
    ::testing::Values(SourceSetAside{"SkippedAcrossAStartOfTheServices", true, false},
                      SourceSetAside{"SkippedAcrossAStartOfTheProcess", true, true},
                      SourceSetAside{"SwitchedOffAcrossAStartOfTheServices", false, false},
                      SourceSetAside{"SwitchedOffAcrossAStartOfTheProcess", false, true}),
    [](const ::testing::TestParamInfo<SourceSetAside>& info) { return std::string(info.param.name); });

// A source saved on its page again and again, as it stands and edited, while names come and go in its
// directory and its log is written to: the driver thread asks the watches about the names while the
// page's thread tears the old ones down (run under ThreadSanitizer, this is the test of that race).
// Every line written arrives, in order, once, without a pass the test asks for: a pass that ran while
// the source was out of use let its directory go, and the rebuild's wake follows it again.
TEST_F(LogDriver, ASourceSavedAgainAndAgainWhileNamesComeAndGoLosesNothing)
{
    // Positions are saved meanwhile too: a save reads the registry a rebuild hands to the new watch.
    options.saveInterval = std::chrono::milliseconds(50);
    append(dir.path() / "app.log", "");
    source(1, directiveText(dir.path().string(), "*.log", "s1"));
    startDriver();

    std::atomic<bool> done{false};
    Texts written;
    std::thread writer([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        const auto at = [this](const char* name) { return dir.path() / name; };
        boost::system::error_code ignored;
        for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < until; ++i) {
            written.push_back("line " + std::to_string(i));
            append(at("app.log"), written.back() + "\n");
            // A name the source takes as saved, not as edited, and names it never takes.
            append(at("side.log"), "");
            fs::rename(at("side.log"), at("side.log.1"), ignored);
            append(at("tmp.x"), "other\n");
            fs::rename(at("tmp.x"), at("app.log.1"), ignored);
            fs::remove(at("side.log.1"), ignored);
            fs::remove(at("app.log.1"), ignored);
            // As a busy program writes, not as fast as the notifications can be read.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        done = true;
    });
    int rebuilds = 0;
    while (!done) {
        // A copy is not saved yet: it is switched on as the page's save leaves it.
        auto directive = copyOf("s1");
        directive->setStateNumber(1);
        if (rebuilds % 2 == 1) {
            directive->set(directive->getFeatures(), directive->getLogType(), directive->getWatchType(),
                           directive->getLineType(), dir.path().string(), "app.log");
        }
        const std::uint64_t passes = driver->passes();
        driver->createWatch(directive);
        ++rebuilds;
        // The driver thread takes its turn between two saves, as it does between two clicks.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!done && driver->passes() == passes && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    writer.join();

    EXPECT_EQ(sink.all(written.size()), written);
}

TEST_F(LogDriver, StatesDecideWhichSourcesAreWatchedAndPolled)
{
    append(dir.path() / "a.log", "");
    source(1, directiveText(dir.path().string(), "a.log", "on", 1));
    source(2, directiveText(dir.path().string(), "a.log", "off", 0));
    source(3, directiveText(dir.path().string(), "a.log", "shown", 2));
    startDriver();
    EXPECT_EQ(driver->watchedSources(), (std::vector<std::string>{"on", "shown"}));
    EXPECT_EQ(driver->polledSources(), (std::vector<std::string>{"on"}));
    EXPECT_EQ(driver->getMatchingFiles(copyOf("shown")), dir.file("a.log") + ",");
    EXPECT_EQ(driver->getMatchingFiles(copyOf("off")), "");
    EXPECT_EQ(driver->getWatchErrors(copyOf("off")), "");

    append(dir.path() / "a.log", "once\n");
    driver->wake();
    EXPECT_EQ(sink.waitFor(1), (Texts{"once"}));
    driver->stop();
    EXPECT_TRUE(driver->watchedSources().empty());
}

// A stored log source or filter the agent cannot take (written by an older build, by hand or by a
// policy layer) is named at the start in a WARNING that says where it is stored and why it is not
// taken; the sources and filters before it work as ever.
TEST_F(LogDriver, StoredSourcesAndFiltersItCannotTakeAreNamedInAWarningAtTheStart)
{
    append(dir.path() / "app.log", "");
    source(1, directiveText(dir.path().string(), "*.log", "s1"));
    source(2, "logtype=12logval=\"My App\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" +
                  dir.path().string() + "\"filefilter=\"*.log\"features=0state=1uuid=s2");
    RegistrySeed(kLocal, "Filter")
        .text("Filter1", "criticality=1,6,6,6,3,3,0,0,0,0match=\"*\"regex=0state=1uuid=f1")
        .text("Filter2", "criticality=1,6,6,6,3,3,0,0,0,0match=\"*debug*\"regex=0state=1uuid=f2 ");
    OrvaneTest::CryptoTestLog log;
    startDriver();
    std::vector<std::string> warnings;
    for (const auto& record : log.records()) {
        if (record.severity == Velto::WARNING) {
            warnings.push_back(record.message);
        }
    }
    const std::string where = " in Registry:" + kLocal;
    EXPECT_EQ(warnings,
              (Texts{"Log.Log2" + where +
                         " is not a log source the agent can take (logval \"My App\": Only alphanumeric characters, "
                         "underscores, hyphens and periods are allowed): it is not followed",
                     "Filter.Filter2" + where +
                         " is not a filter the agent can take (the text does not have the form of a filter): it is "
                         "not applied"}));
    EXPECT_EQ(driver->watchedSources(), (std::vector<std::string>{"s1"}));

    append(dir.path() / "app.log", "one\n");
    driver->wake();
    EXPECT_EQ(sink.waitFor(1), (Texts{"one"}));
}

// Each stored entry stands on its own: a log source or filter the agent cannot take, in the local layer
// or in the manager's (which may hold it without the entries numbered before it), is named at the start
// and skipped, and the entries numbered after it are still followed or applied; the lists the pages
// show hold what is in force and no filter of the agent's own making.
TEST_F(LogDriver, AStoredEntryItCannotTakeIsSkippedAndTheOnesNumberedAfterItStillWork)
{
    const std::string remote = Velto::remoteSettingsKeyPath();
    const auto filterText = [](const std::string& pattern, int regex, const std::string& uuid) {
        return "criticality=1,6,6,6,3,3,0,0,0,0match=\"" + pattern + "\"regex=" + std::to_string(regex) +
               "state=1uuid=" + uuid;
    };
    const std::string unbalanced = OrvaneTest::regexErrorText("(");
    ASSERT_FALSE(unbalanced.empty());
    struct Case {
        const char* name;
        std::string layer;  // where the entry the agent cannot take is stored
        bool filter;        // a filter, else a log source
    };
    const std::vector<Case> cases = {
        {"a log source in the local layer", kLocal, false},
        {"a log source in the manager's layer, which holds no Log1", remote, false},
        {"a filter in the local layer", kLocal, true},
        {"a filter in the manager's layer", remote, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearLayers();
        Velto::WinRegistry(Velto::Platform::HKEY_LOCAL_MACHINE, remote).deleteKey("");
        RegistrySeed(kLocal, "Network").dword("SyslogPriority", 5);
        OrvaneTest::TempDir caseDir;
        for (const char* name : {"a", "c"}) {
            fs::create_directories(caseDir.path() / name);
            append(caseDir.path() / name / "app.log", "");
        }
        source(1, directiveText((caseDir.path() / "a").string(), "*.log", "s1"));
        std::string warning;
        if (c.filter) {
            RegistrySeed(c.layer, "Filter")
                .text("Filter1", filterText("(", 1, "f1"))
                .text("Filter2", filterText("*keep*", 0, "f2"));
            warning = "Filter.Filter1 in Registry:" + c.layer +
                      " is not a filter the agent can take (the match text \"(\" does not compile: " + unbalanced +
                      "): it is not applied";
        } else {
            RegistrySeed(c.layer, "Log")
                .text("Log2", "logtype=12logval=\"My App\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" +
                                  caseDir.path().string() + "\"filefilter=\"*.log\"features=0state=1uuid=s2");
            source(3, directiveText((caseDir.path() / "c").string(), "*.log", "s3"));
            warning = "Log.Log2 in Registry:" + c.layer +
                      " is not a log source the agent can take (logval \"My App\": Only alphanumeric characters, "
                      "underscores, hyphens and periods are allowed): it is not followed";
        }
        OrvaneTest::CryptoTestLog log;
        load();
        Sink caseSink;
        driver = std::make_unique<LogAudit::Driver>(config, caseSink, options);
        driver->start();
        driver->resume();
        EXPECT_EQ(log.warnings(), (Texts{warning}));
        {
            boost::lock_guard<LogAudit::Configuration> guard(*config);
            std::vector<std::string> directives;
            for (const auto& directive : config->getDirectives()) {
                directives.push_back(directive->getUuid());
            }
            std::vector<std::string> filters;
            for (const auto& filter : config->getFilters()) {
                filters.push_back(filter->getUuid());
            }
            EXPECT_EQ(directives, c.filter ? Texts{"s1"} : (Texts{"s1", "s3"}));
            if (c.filter) {
                EXPECT_EQ(filters, (Texts{"f2"}));
            }
        }
        EXPECT_EQ(driver->watchedSources(), c.filter ? Texts{"s1"} : (Texts{"s1", "s3"}));
        if (c.filter) {
            // Without Filter2 the line that it drops would come first.
            append(caseDir.path() / "a" / "app.log", "drop 1\nkeep 1\n");
        } else {
            append(caseDir.path() / "c" / "app.log", "third 1\n");
        }
        driver->wake();
        EXPECT_EQ(caseSink.waitFor(1), (Texts{c.filter ? "keep 1" : "third 1"}));
        driver->stop();
        driver.reset();
    }
}

// Reading waits while the file is rotated twice: the driver paused (no destination is up) or the
// queue full. Waiting for a full pass of the driver thread after each rotation stands for the agent's
// schedule; the file that came and went in between is read later through the file the driver opened
// when it first saw it, so every line arrives, in order, once.
class LogDriverWhileReadingWaits : public LogDriver {
protected:
    // Two passes of the driver thread: the second one began after this call.
    void passAfterNow()
    {
        for (int i = 0; i < 2; ++i) {
            const std::uint64_t before = driver->passes();
            driver->wake();
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (driver->passes() <= before && std::chrono::steady_clock::now() < limit) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    void rotateTwiceWhileWaiting(bool paused)
    {
        const fs::path app = dir.path() / "app.log";
        append(app, "");
        source(1, directiveText(dir.path().string(), "app.log", "s1"));
        startDriver();
        append(app, "a\n");
        driver->wake();
        ASSERT_EQ(sink.waitFor(1), (Texts{"a"}));
        if (paused) {
            driver->pause();
        } else {
            sink.answer([](const std::string&) { return Velto::PushResult::Refused; });
        }
        append(app, "b\n");
        if (!paused) {
            driver->wake();
            sink.waitForOffers(2);
        }
        fs::rename(app, dir.path() / "app.log.1");
        append(app, "c\n");
        passAfterNow();
        append(app, "d\n");
        fs::rename(app, dir.path() / "app.log.2");
        append(app, "e\n");
        passAfterNow();
        if (paused) {
            driver->resume();
        } else {
            sink.answer(nullptr);
            sink.room();
        }
        EXPECT_EQ(sink.all(5), (Texts{"a", "b", "c", "d", "e"}));
    }
};

TEST_F(LogDriverWhileReadingWaits, AFileRenamedAwayWhilePausedIsReadLater)
{
    rotateTwiceWhileWaiting(true);
}

TEST_F(LogDriverWhileReadingWaits, AFileRenamedAwayWhileTheQueueIsFullIsReadLater)
{
    rotateTwiceWhileWaiting(false);
}

// More rotations while reading waits than a source holds files for: one ERROR names the limit, and
// the files held are read once reading goes on.
TEST_F(LogDriverWhileReadingWaits, HeldFilesAreBoundedWithOneError)
{
    OrvaneTest::CryptoTestLog log;
    const fs::path app = dir.path() / "app.log";
    append(app, "");
    source(1, directiveText(dir.path().string(), "app.log", "s1"));
    startDriver();
    driver->pause();
    const std::size_t limit = LogAudit::WatchFiles::HELD_LIMIT;
    for (std::size_t i = 0; i < limit + 3; ++i) {
        append(app, "line " + std::to_string(i) + "\n");
        passAfterNow();
        fs::rename(app, dir.path() / ("app.log." + std::to_string(i)));
    }
    append(app, "");
    passAfterNow();
    std::size_t errors = 0;
    for (const auto& message : log.messages()) {
        errors += message.find("files that were renamed or moved away and are not read yet (its limit)") !=
                          std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(errors, 1u);
    driver->resume();
    const Texts texts = sink.all(limit);
    ASSERT_GE(texts.size(), limit);
    for (std::size_t i = 0; i < limit; ++i) {
        EXPECT_EQ(texts[i], "line " + std::to_string(i));
    }
}

// Reading waits (no destination is up) while app.log, with lines not read yet, is renamed (to
// app.log.1, out of the source's pattern, unless told) and a new app.log is written; then the process
// stops, before or after a pass of the driver thread saw the rename, and a new process starts.
class LogDriverStoppedWhileAFileIsHeld : public LogDriverWhileReadingWaits {
protected:
    // One WARNING names app.log and says what of it is lost.
    void expectOneWarningOfTheLoss(const OrvaneTest::CryptoTestLog& log, const std::string& loss) const
    {
        std::vector<std::string> warnings;
        for (const auto& record : log.records()) {
            if (record.severity == Velto::WARNING && record.message.find("app.log") != std::string::npos) {
                warnings.push_back(record.message);
            }
        }
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find((dir.path() / "app.log").string()), std::string::npos) << warnings[0];
        EXPECT_NE(warnings[0].find(loss), std::string::npos) << warnings[0];
    }

    // The 4 bytes of app.log that were never read.
    void expectOneWarningOfFourUnreadBytes(const OrvaneTest::CryptoTestLog& log) const
    {
        expectOneWarningOfTheLoss(log, ": 4 bytes of it were not read and are lost");
    }

    void rotateAndStop(bool seen, const std::string& pattern = "app.log", const std::string& renamed = "app.log.1")
    {
        const fs::path app = dir.path() / "app.log";
        append(app, "");
        source(1, directiveText(dir.path().string(), pattern, "s1"));
        startDriver();
        append(app, "a\n");
        driver->wake();
        ASSERT_EQ(sink.waitFor(1), (Texts{"a"}));
        driver->pause();
        // A pass that began before the pause has ended.
        passAfterNow();
        append(app, "b\nc\n");
        passAfterNow();
        fs::rename(app, dir.path() / renamed);
        append(app, "d\n");
        if (seen) {
            passAfterNow();
        }
        driver->stop();
        driver.reset();
        config.reset();
    }

    // The next process reads the rest of the renamed file, then the new one, each line once.
    void restartReadsEverything(bool seen, const std::string& pattern = "app.log",
                                const std::string& renamed = "app.log.1")
    {
        ASSERT_NO_FATAL_FAILURE(rotateAndStop(seen, pattern, renamed));
        startDriver();
        EXPECT_EQ(sink.all(4), (Texts{"a", "b", "c", "d"}));
        append(dir.path() / "app.log", "e\n");
        driver->wake();
        EXPECT_EQ(sink.all(5), (Texts{"a", "b", "c", "d", "e"}));
    }
};

TEST_F(LogDriverStoppedWhileAFileIsHeld, TheRestOfAFileRenamedAwayIsReadAfterARestartOfTheProcess)
{
    restartReadsEverything(true);
}

TEST_F(LogDriverStoppedWhileAFileIsHeld, AFileRenamedAwayJustBeforeTheStopIsReadAfterARestart)
{
    restartReadsEverything(false);
}

// Renamed to another name the source follows (app.1.log, before app.log in path order): found there,
// it goes on where it was instead of being read again from its start.
TEST_F(LogDriverStoppedWhileAFileIsHeld, AFileRenamedToAnotherFollowedNameGoesOnWhereItWas)
{
    restartReadsEverything(true, "*.log", "app.1.log");
}

// The renamed file is deleted while the agent is stopped: one WARNING names it with the bytes of it
// that were not read; the new file is read all the same.
TEST_F(LogDriverStoppedWhileAFileIsHeld, AHeldFileGoneAtTheStartIsNamedInOneWarning)
{
    ASSERT_NO_FATAL_FAILURE(rotateAndStop(true));
    fs::remove(dir.path() / "app.log.1");
    OrvaneTest::CryptoTestLog log;
    startDriver();
    EXPECT_EQ(sink.all(2), (Texts{"a", "d"}));
    expectOneWarningOfFourUnreadBytes(log);
}

// The queue takes the first record of a read and refuses the rest, more is written, the file is
// renamed, the agent stops and the renamed file is deleted: the WARNING counts the bytes never read
// and the records read but not taken, not the record the queue took (its event is delivered from the
// queue or its cache file).
TEST_F(LogDriverStoppedWhileAFileIsHeld, AHeldFileGoneAtTheStartCountsNothingAQueueTook)
{
    const fs::path app = dir.path() / "app.log";
    append(app, "");
    source(1, directiveText(dir.path().string(), "app.log", "s1"));
    startDriver();
    append(app, "a\n");
    driver->wake();
    ASSERT_EQ(sink.waitFor(1), (Texts{"a"}));
    sink.answer([](const std::string& text) {
        return text == "b" ? Velto::PushResult::Taken : Velto::PushResult::Refused;
    });
    append(app, "b\nc\nd\n");
    driver->wake();
    // "a", "b" and the first refusal of "c".
    sink.waitForOffers(3);
    append(app, "e\n");
    fs::rename(app, dir.path() / "app.log.1");
    passAfterNow();
    driver->stop();
    driver.reset();
    config.reset();
    sink.answer(nullptr);
    // Made before the other goes, so that it cannot take the freed inode number.
    append(app, "f\n");
    fs::remove(dir.path() / "app.log.1");
    OrvaneTest::CryptoTestLog log;
    startDriver();
    EXPECT_EQ(sink.all(3), (Texts{"a", "b", "f"}));
    expectOneWarningOfTheLoss(log, ": 2 bytes of it were not read and 2 records read before were not sent yet: both "
                                   "are lost");
}

// While the agent is stopped the file a saved record names is replaced in place by other text (as a
// new file given the freed inode number is): the record holds its identity but not its bytes, so it
// is taken up by nothing; one WARNING names the file and what of it was not read, and none of the
// other text is sent as the record's file. The file at the path is read from its start.
TEST_F(LogDriverStoppedWhileAFileIsHeld, ARecordWhoseFileWasReplacedIsNamedInOneWarningAndNotTakenUp)
{
    ASSERT_NO_FATAL_FAILURE(rotateAndStop(true));
    for (const char* name : {"app.log.1", "app.log"}) {
        std::ofstream replaced((dir.path() / name).string(), std::ios::binary | std::ios::trunc);
        replaced << "Xy\n" << std::string(name) << " other\n";
    }
    OrvaneTest::CryptoTestLog log;
    startDriver();
    append(dir.path() / "app.log", "e\n");
    driver->wake();
    EXPECT_EQ(sink.all(4), (Texts{"a", "Xy", "app.log other", "e"}));
    // The 4 bytes of the renamed file, and the 2 of the new app.log, held and not read yet: it is
    // another file now.
    std::vector<std::string> warnings;
    for (const auto& record : log.records()) {
        if (record.severity == Velto::WARNING) {
            warnings.push_back(record.message);
        }
    }
    ASSERT_EQ(warnings.size(), 2u);
    const std::string renamed = (dir.path() / "app.log").string() + " of log source s1 was renamed";
    const bool renamedFirst = warnings[0].find(renamed) != std::string::npos;
    EXPECT_NE(warnings[renamedFirst ? 0 : 1].find(": 4 bytes of it were not read and are lost"), std::string::npos)
        << warnings[renamedFirst ? 0 : 1];
    EXPECT_NE(warnings[renamedFirst ? 1 : 0].find("at least 2 bytes of the file it was were not read and are lost"),
              std::string::npos)
        << warnings[renamedFirst ? 1 : 0];
}

// Thirty rotations a tenth of a second apart while no line can be delivered, then a stop and a
// start: each file has one record in the read positions, and every line arrives once.
TEST_F(LogDriverStoppedWhileAFileIsHeld, ManyRotationsInAnOutageAreEachReadOnceAfterARestart)
{
    // The product's pass and scan.
    options.pollInterval = std::chrono::seconds(1);
    options.monitor.period = std::chrono::seconds(5);
    const fs::path app = dir.path() / "app.log";
    source(1, directiveText(dir.path().string(), "app.log", "s1"));
    startDriver();
    sink.answer([](const std::string&) { return Velto::PushResult::Refused; });
    Texts expected;
    for (int n = 0; n < 30; ++n) {
        std::string lines;
        for (int i = 0; i < 20; ++i) {
            expected.push_back(std::to_string(n) + " " + std::to_string(i));
            lines += expected.back() + "\n";
        }
        append(app, lines);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fs::rename(app, dir.path() / ("app.log." + std::to_string(n)));
    }
    passAfterNow();
    driver->stop();
    driver.reset();
    config.reset();
    sink.answer(nullptr);
    const LogAudit::SavedPositions saved = LogAudit::ReadPositions().load();
    ASSERT_EQ(saved.count("s1"), 1u);
    std::set<std::pair<std::uint64_t, std::uint64_t>> identities;
    for (const auto& file : saved.at("s1")) {
        EXPECT_TRUE(identities.emplace(file.identity.device, file.identity.inode).second)
            << Velto::utf16ToUtf8(file.path);
    }
    startDriver();
    Texts texts = sink.all(expected.size());
    append(app, "last\n");
    driver->wake();
    expected.push_back("last");
    texts = sink.all(expected.size());
    expectEachOnce(texts, expected);
}

// A source over a deep tree: a stop requested while start walks it (interrupt, from the thread that
// takes the stop request) ends the walk at once; start then returns, the stop follows, and the next
// start walks the whole tree again.
// Reading waits behind a full queue with "b" and "c" of app.log read but not taken; the services stop
// and start again with another configuration, in the same process (as a manager's or a local import's
// new configuration restarts them) or in a new one.
class LogDriverSourceReplaced : public LogDriverWhileReadingWaits {
protected:
    // s1 on *.log reads "a", then "b" and "c" wait behind the full queue; the services stop.
    void readThenWaitAndStop(bool newProcess)
    {
        const fs::path app = dir.path() / "app.log";
        append(app, "");
        source(1, directiveText(dir.path().string(), "*.log", "s1"));
        startDriver();
        append(app, "a\n");
        driver->wake();
        ASSERT_EQ(sink.waitFor(1), (Texts{"a"}));
        sink.answer([](const std::string&) { return Velto::PushResult::Refused; });
        append(app, "b\nc\n");
        driver->wake();
        sink.waitForOffers(2);
        stopDriver(newProcess);
    }

    // The sources of the new configuration, numbered from 1 (the others gone); "d" is written while
    // the services are stopped, the queue has room again, and they start.
    void startWithRoom(bool newProcess, const std::vector<std::string>& sources)
    {
        append(dir.path() / "app.log", "d\n");
        sink.answer(nullptr);
        startWith(newProcess, sources);
    }

    static std::vector<std::string> removals(const OrvaneTest::CryptoTestLog& log)
    {
        std::vector<std::string> found;
        for (const auto& record : log.records()) {
            if (record.severity == Velto::WARNING && record.message.find("was removed") != std::string::npos) {
                found.push_back(record.message);
            }
        }
        return found;
    }

    // s2 in the place of s1, on the same directory and file filter: it goes on where s1 was, so b, c
    // and d arrive after a, each once, and no source is said to be removed.
    void replacedGoesOn(bool newProcess)
    {
        ASSERT_NO_FATAL_FAILURE(readThenWaitAndStop(newProcess));
        OrvaneTest::CryptoTestLog log;
        ASSERT_NO_FATAL_FAILURE(startWithRoom(newProcess, {directiveText(dir.path().string(), "*.log", "s2")}));
        EXPECT_EQ(sink.all(4), (Texts{"a", "b", "c", "d"}));
        append(dir.path() / "app.log", "e\n");
        driver->wake();
        EXPECT_EQ(sink.all(5), (Texts{"a", "b", "c", "d", "e"}));
        EXPECT_EQ(removals(log), std::vector<std::string>());
    }

    // s1 removed: the new configuration has s2 on app.log alone (another file filter, so not s1's
    // place) and s3 on a directory of its own. One WARNING names s1 with what of app.log it had not
    // sent: the records b and c (read, waiting for the queue) and the 2 bytes of d; s2 starts at the
    // end of app.log, as a new source does.
    void removedSaysHowMuch(bool newProcess)
    {
        OrvaneTest::TempDir other;
        ASSERT_NO_FATAL_FAILURE(readThenWaitAndStop(newProcess));
        OrvaneTest::CryptoTestLog log;
        ASSERT_NO_FATAL_FAILURE(startWithRoom(newProcess, {directiveText(dir.path().string(), "app.log", "s2"),
                                                       directiveText(other.path().string(), "*.log", "s3")}));
        append(dir.path() / "app.log", "e\n");
        driver->wake();
        EXPECT_EQ(sink.all(2), (Texts{"a", "e"}));
        const auto warnings = removals(log);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("Log source s1 "), std::string::npos) << warnings[0];
        EXPECT_NE(warnings[0].find("2 bytes of " + dir.file("app.log") +
                                   " were not read and 2 records read before were not sent yet"),
                  std::string::npos)
            << warnings[0];
    }
};

TEST_F(LogDriverSourceReplaced, ASourceOnTheSameFilesGoesOnFromThePositionsOfTheOneItReplaces)
{
    replacedGoesOn(false);
}

TEST_F(LogDriverSourceReplaced, ASourceOnTheSameFilesGoesOnFromThePositionsOfTheOneItReplacedInAnEarlierProcess)
{
    replacedGoesOn(true);
}

TEST_F(LogDriverSourceReplaced, ASourceRemovedWithLinesNotReadSaysHowMuchInOneWarning)
{
    removedSaysHowMuch(false);
}

TEST_F(LogDriverSourceReplaced, ASourceRemovedWithLinesNotReadInAnEarlierProcessSaysHowMuchInOneWarning)
{
    removedSaysHowMuch(true);
}

// a.log (source sa) and b.log (source sb) get the very same lines; both are read to line 39, then
// reading waits while lines 40-79 come, and the process ends. While it is stopped a.log is copied to
// copy.txt, b.log gets five more lines, and a.log is truncated. b.log holds the bytes before a.log's
// saved position and was written after the copy, but another source follows it: the copy is
// copy.txt. Each line arrives once from each file that holds it.
TEST_F(LogDriverWhileReadingWaits, AFileAnotherSourceFollowedIsNoCopyAtTheNextStart)
{
    const fs::path a = dir.path() / "a.log";
    const fs::path b = dir.path() / "b.log";
    const auto lines = [](int first, int count) {
        std::string text;
        for (int i = first; i < first + count; ++i) {
            text += "line " + std::to_string(i) + " " + std::string(60, 'x') + "\n";
        }
        return text;
    };
    append(a, "");
    append(b, "");
    source(1, directiveText(dir.path().string(), "a.log", "sa"));
    source(2, directiveText(dir.path().string(), "b.log", "sb"));
    startDriver();
    append(a, lines(0, 40));
    append(b, lines(0, 40));
    cycle();
    ASSERT_EQ(sink.all(80).size(), 80u);
    driver->pause();
    append(a, lines(40, 40));
    append(b, lines(40, 40));
    passAfterNow();
    driver->stop();
    driver.reset();
    config.reset();

    fs::copy_file(a, dir.path() / "copy.txt");
    append(b, lines(80, 5));
    fs::resize_file(a, 0);
    append(a, "end\n");
    startDriver();
    constexpr std::size_t expected = 80 * 2 + 5 + 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sink.all(0).size() < expected && std::chrono::steady_clock::now() < deadline) {
        passAfterNow();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Whatever would come twice comes with the passes after the last expected line.
    for (int i = 0; i < 4; ++i) {
        passAfterNow();
    }
    std::map<std::string, int> times;
    for (const std::string& text : sink.all(0)) {
        ++times[text];
    }
    EXPECT_EQ(times.size(), 86u);
    for (const auto& entry : times) {
        const bool bothFiles = entry.first.rfind("line ", 0) == 0 && std::stoi(entry.first.substr(5)) < 80;
        EXPECT_EQ(entry.second, bothFiles ? 2 : 1) << entry.first;
    }
}

TEST_F(LogDriver, AStopRequestedWhileStartWalksADeepTreeEndsTheWalk)
{
    fs::path deep = dir.path();
    constexpr int depth = 40;
    for (int i = 0; i < depth; ++i) {
        deep /= "d" + std::to_string(i);
        fs::create_directory(deep);
    }
    std::string text = directiveText(dir.path().string() + "/*", "*.log", "s1");
    text.replace(text.find("features=0"), 10, "features=128");
    source(1, text);
    std::atomic<int> listings{0};
    std::atomic<bool> interruptAtFive{true};
    options.monitor.lister = [&](const std::string& path, std::vector<Velto::Platform::DirectoryEntry>& entries,
                                 std::error_code& error) {
        if (++listings == 5 && interruptAtFive) {
            driver->interrupt();
        }
        return Velto::Platform::listDirectory(path, entries, error);
    };
    startDriver();
    EXPECT_EQ(listings, 5);
    driver->stop();

    interruptAtFive = false;
    listings = 0;
    driver->start();
    EXPECT_GT(listings, depth);
}

TEST_F(LogDriver, RecordNotTakenIsOfferedAgainFirst)
{
    append(dir.path() / "app.log", "");
    source(1, directiveText(dir.path().string(), "app.log", "s1"));
    startDriver();
    int refusals = 1;
    sink.answer([&](const std::string&) {
        if (refusals > 0) {
            --refusals;
            return Velto::PushResult::Refused;
        }
        return Velto::PushResult::Taken;
    });
    append(dir.path() / "app.log", "a\nb\n");
    driver->wake();
    sink.waitForOffers(1);
    driver->wake();
    // The refused record comes again first, and nothing is skipped or repeated; it comes as the same
    // event with what became of its first offer, so the queues that took it are not offered it again.
    EXPECT_EQ(sink.waitFor(2), (Texts{"a", "b"}));
    EXPECT_EQ(sink.retriesWithTheirOffer(), 1);
}

TEST_F(LogDriver, RecordsStillRefusedAtAStopArriveAfterTheNextStartOfTheProcess)
{
    append(dir.path() / "app.log", "");
    source(1, directiveText(dir.path().string(), "app.log", "s1"));
    startDriver();
    sink.answer([](const std::string&) { return Velto::PushResult::Refused; });
    append(dir.path() / "app.log", "first record\nsecond record\n");
    driver->wake();
    sink.waitForOffers(1);
    driver->stop();
    driver.reset();

    // The refused record had become an event already; what was saved still holds its text.
    sink.answer(nullptr);
    config.reset();
    startDriver();
    EXPECT_EQ(sink.waitFor(2), (Texts{"first record", "second record"}));
}

// Events the queues could not keep (their cache file could not be written at shutdown) come back to the
// stopped driver: each file's saved position moves back to where the read of its first lost record
// began, with the pending text of then, so the next process reads them again; records before that read
// are not read twice, later ones may be. Events of other producers are ignored.
TEST_F(LogDriver, EventsTheQueuesCouldNotKeepAreReadAgainAfterTheNextStart)
{
    append(dir.path() / "app.log", "");
    append(dir.path() / "other.log", "");
    source(1, directiveText(dir.path().string(), "app.log", "s1"));
    source(2, directiveText(dir.path().string(), "other.log", "s2"));
    sink.hold(true);
    startDriver();
    append(dir.path() / "app.log", "a\npart");
    driver->wake();
    EXPECT_EQ(sink.waitFor(1), (Texts{"a"}));
    append(dir.path() / "app.log", "ial\nb\nc\n");
    driver->wake();
    EXPECT_EQ(sink.waitFor(3), (Texts{"partial", "b", "c"}));
    append(dir.path() / "app.log", "d\n");
    append(dir.path() / "other.log", "x\n");
    driver->wake();
    EXPECT_EQ(sink.waitFor(2).size(), 2u);
    driver->stop();

    std::vector<std::shared_ptr<Velto::Event>> lost;
    for (const auto& weak : sink.events()) {
        const auto event = std::dynamic_pointer_cast<LogAudit::Event>(weak.lock());
        ASSERT_TRUE(event);
        // "c" and "d" of app.log were lost; other.log lost nothing.
        if (event->message() == "c" || event->message() == "d") {
            lost.push_back(event);
        }
    }
    lost.push_back(std::make_shared<Velto::HeartBeatEvent>("host", "INFO", "TestAgent", "1.0", "not a record"));
    ASSERT_EQ(lost.size(), 3u);
    driver->readAgain(lost);
    driver.reset();

    append(dir.path() / "app.log", "e\n");
    append(dir.path() / "other.log", "y\n");
    config.reset();
    startDriver();
    Texts texts = sink.waitFor(6);
    std::sort(texts.begin(), texts.end());
    // app.log from the read that made "c", with its pending text "part" again; other.log goes on.
    EXPECT_EQ(texts, (Texts{"b", "c", "d", "e", "partial", "y"}));
}

// The driver listens to its sink for room while it lives: the sink's signal ends its sleep at once
// (the poll interval here is an hour).
TEST_F(LogDriver, TheSinksRoomSignalWakesTheDriver)
{
    append(dir.path() / "app.log", "");
    source(1, directiveText(dir.path().string(), "app.log", "s1"));
    startDriver();
    EXPECT_TRUE(sink.hasRoomListener());
    append(dir.path() / "app.log", "a\n");
    sink.room();
    EXPECT_EQ(sink.waitFor(1), (Texts{"a"}));
    driver->stop();
    driver.reset();
    EXPECT_FALSE(sink.hasRoomListener());
}

// A TCP output to a documentation address whose one-event queue the sink reports as the full one.
Velto::OutputConfig fullQueueOutput(OrvaneTest::FakeEventSink& sink)
{
    Velto::OutputConfig output;
    output.network.host = "192.0.2.7";
    output.network.port = 514;
    output.network.protocol = Velto::TCP;
    sink.fullQueue(std::make_shared<Velto::Queue>(1, 1, output));
    return output;
}

TEST_F(LogDriver, AFullQueueThatHoldsReadingBackIsReportedOnceAndSoIsItsEnd)
{
    OrvaneTest::CryptoTestLog log;
    const Velto::OutputConfig output = fullQueueOutput(sink);
    append(dir.path() / "app.log", "");
    source(1, directiveText(dir.path().string(), "app.log", "s1"));
    startDriver();
    std::atomic<int> refusals{4};
    sink.answer([&](const std::string&) { return refusals-- > 0 ? Velto::PushResult::Refused : Velto::PushResult::Taken; });
    append(dir.path() / "app.log", "a\nb\n");
    for (int offers = 1; offers <= 4; ++offers) {
        driver->wake();
        sink.waitForOffers(offers);
    }
    driver->wake();
    EXPECT_EQ(sink.waitFor(2), (Texts{"a", "b"}));

    std::vector<std::string> warnings;
    for (const auto& record : log.records()) {
        if (record.severity == Velto::WARNING) {
            warnings.push_back(record.message);
        }
    }
    ASSERT_EQ(warnings.size(), 2u) << ::testing::PrintToString(warnings);
    EXPECT_EQ(warnings[0], "Reading of the log files waits: the queue of output " + output.describeTarget() +
                               " is full. Nothing is lost; every output gets new events again once it has room");
    EXPECT_EQ(warnings[1],
              "Reading of the log files goes on: the queue of output " + output.describeTarget() + " has room again");
}

// A queue that fills again and again (a busy source behind a slower collector): each time reading
// waits and goes on, but it is said at most once per interval.
TEST_F(LogDriver, AQueueThatFillsAgainAndAgainIsReportedAtMostOncePerInterval)
{
    const struct {
        std::chrono::milliseconds interval;
        std::size_t warnings;
    } cases[] = {{std::chrono::hours(1), 2}, {std::chrono::milliseconds(0), 6}};
    const Velto::OutputConfig output = fullQueueOutput(sink);
    append(dir.path() / "app.log", "");
    source(1, directiveText(dir.path().string(), "app.log", "s1"));
    std::atomic<bool> refuse{false};
    sink.answer([&](const std::string&) { return refuse.exchange(false) ? Velto::PushResult::Refused : Velto::PushResult::Taken; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval.count());
        OrvaneTest::CryptoTestLog log;
        options.heldBackReportInterval = c.interval;
        startDriver();
        for (int episode = 0; episode < 3; ++episode) {
            refuse = true;
            const int offers = sink.offers();
            append(dir.path() / "app.log", "line\n");
            driver->wake();
            sink.waitForOffers(offers + 1);
            driver->wake();
            ASSERT_EQ(sink.waitFor(1), (Texts{"line"}));
        }
        driver->stop();
        driver.reset();
        std::size_t warnings = 0;
        for (const auto& record : log.records()) {
            warnings += record.severity == Velto::WARNING && record.message.find("Reading of the log files") == 0 ? 1 : 0;
        }
        EXPECT_EQ(warnings, c.warnings);
    }
}

TEST_F(LogDriver, QueueFullAfterARecordStopsThePassButLosesNothing)
{
    append(dir.path() / "app.log", "");
    source(1, directiveText(dir.path().string(), "app.log", "s1"));
    startDriver();
    sink.answer([](const std::string& text) {
        return text == "a" ? Velto::PushResult::TakenNowFull : Velto::PushResult::Taken;
    });
    append(dir.path() / "app.log", "a\nb\nc\n");
    driver->wake();
    sink.waitForOffers(1);
    // The queue is full: the driver waits (here until it is woken) before it offers the rest.
    driver->wake();
    EXPECT_EQ(sink.all(3), (Texts{"a", "b", "c"}));
    EXPECT_EQ(sink.offers(), 3);
}

TEST_F(LogDriver, NoExceptionLeavesTheDriverThread)
{
    append(dir.path() / "app.log", "");
    source(1, directiveText(dir.path().string(), "app.log", "s1"));
    startDriver();
    bool thrown = false;
    sink.answer([&](const std::string&) {
        if (!thrown) {
            thrown = true;
            throw std::runtime_error("sink failed");
        }
        return Velto::PushResult::Taken;
    });
    append(dir.path() / "app.log", "a\n");
    driver->wake();
    sink.waitForOffers(1);
    driver->wake();
    EXPECT_EQ(sink.waitFor(1), (Texts{"a"}));
}

TEST_F(LogDriver, StopOnTheDriverThreadIsRefused)
{
    append(dir.path() / "app.log", "");
    source(1, directiveText(dir.path().string(), "app.log", "s1"));
    startDriver();
    std::string outcome;
    sink.answer([&](const std::string&) {
        try {
            driver->stop();
            outcome = "stopped";
        } catch (const boost::thread_resource_error&) {
            outcome = "refused";
        }
        return Velto::PushResult::Taken;
    });
    append(dir.path() / "app.log", "a\n");
    driver->wake();
    sink.waitFor(1);
    driver->stop();
    EXPECT_EQ(outcome, "refused");
}

TEST_F(LogDriver, IISFlushRunsAtMostOncePerIntervalWhateverTheNumberOfSources)
{
    OrvaneTest::TempDir other;
    iisFlush = true;
    append(dir.path() / "u.log", "");
    source(1, directiveText(dir.path().string(), "u.log", "iis1", 1, 5));
    source(2, directiveText(other.path().string(), "u.log", "iis2", 2, 5));
    std::mutex runsMutex;
    std::vector<std::vector<std::string>> runs;
    options.runProgram = [&](const std::vector<std::string>& arguments, std::error_code& error) {
        std::lock_guard<std::mutex> lock(runsMutex);
        runs.push_back(arguments);
        error.clear();
        return 0;
    };
    options.flushInterval = std::chrono::milliseconds(0);
    startDriver();
    for (const char* line : {"a\n", "b\n", "c\n"}) {
        append(dir.path() / "u.log", line);
        driver->wake();
        sink.waitFor(1);
    }
    driver->stop();
    {
        std::lock_guard<std::mutex> lock(runsMutex);
        // One run per pass (at least the three that read), with a fixed argument list.
        ASSERT_GE(runs.size(), 3u);
        EXPECT_EQ(runs.front(),
                  (std::vector<std::string>{"C:\\Windows\\System32\\netsh", "http", "flush", "logbuffer"}));
        runs.clear();
    }

    // With the product's interval, many passes in a row run it once.
    options.flushInterval = std::chrono::hours(1);
    driver.reset();
    startDriver();
    for (const char* line : {"d\n", "e\n", "f\n"}) {
        append(dir.path() / "u.log", line);
        driver->wake();
        sink.waitFor(1);
    }
    driver->stop();
    std::lock_guard<std::mutex> lock(runsMutex);
    EXPECT_EQ(runs.size(), 1u);
}

TEST_F(LogDriver, IISFlushIsNotRunForOtherSourcesAndItsAbsenceIsLoggedOnce)
{
    iisFlush = true;
    append(dir.path() / "u.log", "");
    source(1, directiveText(dir.path().string(), "u.log", "iis", 0, 5));
    source(2, directiveText(dir.path().string(), "u.log", "generic", 1, 0));
    int runs = 0;
    options.runProgram = [&](const std::vector<std::string>&, std::error_code&) { return ++runs, 0; };
    startDriver();
    append(dir.path() / "u.log", "a\n");
    driver->wake();
    sink.waitFor(1);
    driver->stop();
    EXPECT_EQ(runs, 0);

    // The real command: absent on this platform, so each pass fails and the first failure is logged.
    clearLayers();
    RegistrySeed(kLocal, "Network").dword("SyslogPriority", 5);
    iisFlush = true;
    source(1, directiveText(dir.path().string(), "u.log", "iis", 1, 5));
    options.runProgram = nullptr;
    options.flushInterval = std::chrono::milliseconds(0);
    OrvaneTest::CryptoTestLog log;
    Velto::log::setLogLevel("", Velto::TRACE);
    config.reset();
    driver.reset();
    startDriver();
    for (const char* line : {"b\n", "c\n"}) {
        append(dir.path() / "u.log", line);
        driver->wake();
        sink.waitFor(1);
    }
    driver->stop();
    int logged = 0;
    for (const auto& message : log.messages()) {
        if (message.find("The IIS log buffer could not be flushed") != std::string::npos) {
            ++logged;
        }
    }
    EXPECT_EQ(logged, 1);
}


// A change of settings is saved with the read positions by the start that applies it: s1 lets go of
// a.log (narrowed at a start of the services) and takes it back at the next, and the process is
// killed before any save on the clock (the driver goes without a stop). The positions hold a.log as
// followed from where it was taken back, and what it got while the agent was down is read at the next
// start of the process.
TEST_F(LogDriver, AFileTakenBackIsSavedAsFollowedByTheStartThatTakesItBack)
{
    const fs::path a = dir.path() / "a.log";
    std::string narrowed;
    ASSERT_NO_FATAL_FAILURE(readThenLetGo(a, narrowed));
    append(a, "a2 while let go of\n");
    const std::string wide = directiveText(dir.path().string(), "*.log", "s1");
    ASSERT_NO_FATAL_FAILURE(restartWith(false, {wide}));
    const auto saved = savedFilesOf("s1");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_FALSE(saved[0].letGo);
    EXPECT_EQ(saved[0].position, static_cast<std::int64_t>(fs::file_size(a)));

    driver.reset();
    config.reset();
    append(a, "a3 while the agent is down\n");
    ASSERT_NO_FATAL_FAILURE(startWith(true, {wide}));
    EXPECT_EQ(sink.waitFor(1), (Texts{"a3 while the agent is down"}));
}

// A source deleted on its page and one added there on the same directory and file filter, applied by
// one restart of the services or of the process: the deleted source reads on until the restart, and
// the added one goes on from where it got to, not from where the files were at the save. Each line
// arrives once.
TEST_F(LogDriver, ASourceAddedOnThePageInThePlaceOfOneDeletedThereGoesOnWhereThatOneGotTo)
{
    const fs::path app = dir.path() / "app.log";
    append(app, "");
    source(1, directiveText(dir.path().string(), "*.log", "s1"));
    startDriver();
    append(app, "a\n");
    driver->wake();
    ASSERT_EQ(sink.waitFor(1), (Texts{"a"}));
    std::string deleted = "s1";
    for (const bool newProcess : {false, true}) {
        SCOPED_TRACE(newProcess ? "a new process" : "the services");
        const std::string added = newProcess ? "s3" : "s2";
        const std::string text = directiveText(dir.path().string(), "*.log", added);
        {
            boost::lock_guard<LogAudit::Configuration> guard(*config);
            config->removeDirective(deleted);
        }
        const auto directive = LogAudit::WatchDirective::fromString(text);
        ASSERT_TRUE(directive);
        ASSERT_NO_FATAL_FAILURE(saveOnPage(directive));
        append(app, "between " + added + "\n");
        driver->wake();
        EXPECT_EQ(sink.waitFor(1), (Texts{"between " + added}));
        ASSERT_NO_FATAL_FAILURE(restartWith(newProcess, {text}));
        append(app, "after " + added + "\n");
        driver->wake();
        EXPECT_EQ(sink.waitFor(1), (Texts{"after " + added}));
        deleted = added;
    }
    EXPECT_EQ(driver->polledSources(), (std::vector<std::string>{"s3"}));
}

}  // namespace
