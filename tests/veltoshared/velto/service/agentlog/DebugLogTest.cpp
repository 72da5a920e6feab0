// The debug log: its framing lines and record lines, the levels while it runs and after, its planned
// end through the clock and through its own stopper thread, the remaining time, and the files it
// refuses (missing directory, a symbolic link, a log already running).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "fakes/ManualClock.h"
#include "fakes/RegistryTestSupport.h"
#include "fakes/TempDir.h"
#include "velto/base/Log.h"
#include "velto/service/agentlog/AgentMessageLog.h"
#include "velto/service/agentlog/DebugLog.h"
#include "velto/service/agentlog/formatted_sink.h"

using Velto::DebugLog;

namespace pt = boost::posix_time;

namespace {

const char kStarted[] = "Velto debug log started\n";
const char kStopped[] = "Velto debug log stopped\n";

// The level texts a debug log applied, in order.
class LevelRecorder {
public:
    DebugLog::ApplyLevel apply()
    {
        return [this](const std::string& level) {
            std::lock_guard<std::mutex> lock(_mutex);
            _levels.push_back(level);
        };
    }
    std::vector<std::string> levels()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _levels;
    }

private:
    std::mutex _mutex;
    std::vector<std::string> _levels;
};

// A debug log on a manual clock whose stopper only wakes when told (so the test decides when the log
// ends), with Config/AgentLog "3".
struct Fixture {
    explicit Fixture(pt::time_duration period = pt::hours(24))
        : log("Orvane", "5.8.0", [] { return std::string("3"); }, levels.apply(), time.clock(), period)
    {
    }

    OrvaneTest::TempDir dir;
    OrvaneTest::ManualClock time;
    LevelRecorder levels;
    DebugLog log;
};

std::string errorFor(const std::string& path)
{
    return "Cannot enable the debug log : " + path +
           " : unable to open or write to file. Please try a different log path.";
}

TEST(DebugLogTest, FramingLinesAroundTheRecordLinesAndTheLevelsWhileItRuns)
{
    Fixture f;
    const std::string path = f.dir.file("debug.log");
    std::string error;
    ASSERT_TRUE(f.log.startDebugLog(path, 1, error));
    EXPECT_TRUE(error.empty());
    EXPECT_TRUE(Velto::debugOutput.load());
    EXPECT_EQ(f.levels.levels(), std::vector<std::string>{"9"});

    f.log.writeRecord("INFO", "2026-Mar-02 09:00:01", "first");
    // A record is one line whatever it carries.
    f.log.writeRecord("ERROR", "2026-Mar-02 09:00:02.000250", "two\nlines");
    f.log.stopDebugLog();
    f.log.writeRecord("INFO", "2026-Mar-02 09:00:03", "after the end");

    EXPECT_FALSE(f.log.isOpen());
    EXPECT_FALSE(Velto::debugOutput.load());
    EXPECT_EQ(f.levels.levels(), (std::vector<std::string>{"9", "3"}));
    EXPECT_EQ(OrvaneTest::readWholeFile(path), std::string(kStarted) +
                                                   "Orvane-5.8.0 [INFO][2026-Mar-02 09:00:01] first\n"
                                                   "Orvane-5.8.0 [ERROR][2026-Mar-02 09:00:02.000250] two\\nlines\n" +
                                                   kStopped);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A second log appends to the same file; stopping twice writes one closing line.
    ASSERT_TRUE(f.log.startDebugLog(path, 2, error));
    f.log.stopDebugLog();
    f.log.stopDebugLog();
    EXPECT_EQ(OrvaneTest::readWholeFile(path),
              std::string(kStarted) + "Orvane-5.8.0 [INFO][2026-Mar-02 09:00:01] first\n" +
                  "Orvane-5.8.0 [ERROR][2026-Mar-02 09:00:02.000250] two\\nlines\n" + kStopped + kStarted + kStopped);
}

TEST(DebugLogTest, RemainingTimeAndThePlannedEndFollowTheClock)
{
    Fixture f;
    std::int64_t seconds = -99;
    EXPECT_FALSE(f.log.getDebugLogRemaining(seconds));
    EXPECT_EQ(seconds, 0);

    std::string error;
    ASSERT_TRUE(f.log.startDebugLog(f.dir.file("debug.log"), 1, error));
    ASSERT_TRUE(f.log.getDebugLogRemaining(seconds));
    EXPECT_EQ(seconds, 60);
    f.time.advance(pt::milliseconds(30500));
    ASSERT_TRUE(f.log.getDebugLogRemaining(seconds));
    EXPECT_EQ(seconds, 29);
    EXPECT_FALSE(f.log.stopWhenDue());

    // Past the end and not yet closed: zero or less.
    f.time.advance(pt::milliseconds(30500));
    ASSERT_TRUE(f.log.getDebugLogRemaining(seconds));
    EXPECT_EQ(seconds, -1);
    EXPECT_TRUE(f.log.reapplyDebugLevel());
    EXPECT_TRUE(f.log.stopWhenDue());
    EXPECT_FALSE(f.log.getDebugLogRemaining(seconds));
    EXPECT_FALSE(f.log.reapplyDebugLevel());
    EXPECT_EQ(f.levels.levels(), (std::vector<std::string>{"9", "9", "3"}));
    EXPECT_EQ(OrvaneTest::readWholeFile(f.dir.file("debug.log")), std::string(kStarted) + kStopped);
}

TEST(DebugLogTest, TheStopperThreadEndsTheLogAtItsPlannedEnd)
{
    Fixture f(pt::milliseconds(1));
    std::string error;
    ASSERT_TRUE(f.log.startDebugLog(f.dir.file("debug.log"), 1, error));
    f.time.advance(pt::seconds(61));
    // The stopper looks at the clock every millisecond; bounded wait for it.
    for (int i = 0; i < 10000 && f.log.isOpen(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(f.log.isOpen());
    EXPECT_FALSE(Velto::debugOutput.load());
    EXPECT_EQ(f.levels.levels(), (std::vector<std::string>{"9", "3"}));

    // A new log after the stopper's end gets a stopper of its own.
    ASSERT_TRUE(f.log.startDebugLog(f.dir.file("debug.log"), 1, error));
    EXPECT_TRUE(f.log.isOpen());
}

TEST(DebugLogTest, DestroyingTheOwnerEndsARunningLog)
{
    OrvaneTest::TempDir dir;
    const std::string path = dir.file("debug.log");
    {
        OrvaneTest::ManualClock time;
        DebugLog log("Orvane", "5.8.0", [] { return std::string("3"); }, [](const std::string&) {}, time.clock());
        std::string error;
        ASSERT_TRUE(log.startDebugLog(path, 60, error));
    }
    EXPECT_EQ(OrvaneTest::readWholeFile(path), std::string(kStarted) + kStopped);
    EXPECT_FALSE(Velto::debugOutput.load());
}

TEST(DebugLogTest, RefusedFilesLeaveTheLevelsAndTheFlagAlone)
{
    Fixture f;
    const std::string target = f.dir.file("elsewhere.log");
    const std::string link = f.dir.file("link.log");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    struct Case {
        const char* name;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"missing directory", f.dir.file("missing/debug.log")},
        {"symbolic link", link},
        {"a directory", f.dir.path().string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(f.log.startDebugLog(c.path, 1, error));
        EXPECT_EQ(error, errorFor(c.path));
        EXPECT_FALSE(f.log.isOpen());
    }
    EXPECT_FALSE(Velto::Platform::pathExists(target));
    EXPECT_TRUE(f.levels.levels().empty());
    EXPECT_FALSE(Velto::debugOutput.load());

    // One log at a time: a second start fails the same way and leaves the first one running.
    std::string error;
    ASSERT_TRUE(f.log.startDebugLog(f.dir.file("one.log"), 1, error));
    EXPECT_FALSE(f.log.startDebugLog(f.dir.file("two.log"), 1, error));
    EXPECT_EQ(error, errorFor(f.dir.file("two.log")));
    EXPECT_TRUE(f.log.isOpen());
    EXPECT_FALSE(Velto::Platform::pathExists(f.dir.file("two.log")));
    f.log.stopDebugLog();
}

// The whole road of a record: the agent log, the service's asynchronous sink, the message log and the
// debug-log file; the log's own start line is among the records.
TEST(DebugLogTest, RecordsOfTheAgentLogReachTheFileThroughTheServiceSink)
{
    Velto::log::setUpConsoleLog("Orvane", "5.8.0");
    OrvaneTest::TempDir dir;
    const std::string path = dir.file("debug.log");
    DebugLog debugLog("Orvane", "5.8.0", [] { return std::string("3"); });
    Velto::AgentMessageLog messages([](const std::string&, const std::string&) { return true; }, &debugLog);
    std::vector<std::string> seen;
    {
        Velto::log::formatted_sink sink("Orvane", "5.8.0",
                                        [&](const Velto::log::AgentLogRecord& record, const std::string& line) {
                                            seen.push_back(record.message);
                                            messages.onAgentLogRecord(record, line);
                                        });
        std::string error;
        ASSERT_TRUE(debugLog.startDebugLog(path, 1, error));
        static Velto::log::Logger lg("Test");
        VELTO_LOG(lg, TRACE) << "a trace record";
        VELTO_LOG(lg, WARNING) << "a warning";
        sink.flush();
        debugLog.stopDebugLog();
        // After the end the level is Config/AgentLog's "3" (info): a debug record no longer passes.
        VELTO_LOG(lg, DEBUG) << "not logged";
        VELTO_LOG(lg, INFO) << "logged after the end";
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "logged after the end");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "not logged"), 0);
    const std::string text = OrvaneTest::readWholeFile(path);
    const std::string started = "] Debug log started at " + path + " for 1 minutes\n";
    ASSERT_EQ(text.rfind(kStarted, 0), 0u) << text;
    EXPECT_NE(text.find("Orvane-5.8.0 [INFO]["), std::string::npos) << text;
    EXPECT_LT(text.find(started), text.find("] a trace record\n")) << text;
    EXPECT_LT(text.find("] a trace record\n"), text.find("] a warning\n")) << text;
    EXPECT_NE(text.find("Orvane-5.8.0 [WARNING]["), std::string::npos) << text;
    EXPECT_EQ(text.find("not logged"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - std::string(kStopped).size()), kStopped) << text;
}

}  // namespace
