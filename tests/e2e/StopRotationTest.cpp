// A log rotated by Debian's logrotate while the agent is down: the real executable reads app.log into a
// TCP collector, is stopped (or killed once its read positions hold all it read), lines are appended,
// logrotate rotates the log by rename (`create`: app.log becomes app.log.1 and a new app.log is made)
// or by copy (`copytruncate`), lines go to the log, and the agent starts again. Every line arrives once,
// whether or not the source's file filter takes the rotated name.
#include <signal.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/e2e/EndToEndSupport.h"

namespace {

using namespace EndToEnd;
namespace fs = boost::filesystem;

constexpr int tcp = 1;
constexpr int syslog5424Format = 5;

std::uint64_t sizeOf(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// Debian's logrotate run once, forced, on path with the given way of rotating (`create` or
// `copytruncate`), one old log kept; its settings and state are kept in `files`, a directory of their
// own, as a system keeps them apart from the logs. False when it failed.
bool logrotate(const std::string& path, const std::string& how, const std::string& files)
{
    const std::string conf = files + "/app.logrotate";
    writeFile(conf, path + " {\n  " + how + "\n  rotate 1\n  missingok\n  nocompress\n}\n");
    ChildProcess process;
    if (!process.start({"/usr/sbin/logrotate", "-f", "-s", files + "/state", conf}, {}, {}, files + "/out",
                       files + "/err")) {
        return false;
    }
    return waitUntil([&] { return process.exitCode() != -1; }) && process.exitCode() == 0;
}

struct StopRotation {
    const char* name;
    // logrotate's way of rotating.
    const char* how;
    // The source's file filter: `*.log` leaves the rotated name out, `app.log*` takes it.
    const char* pattern;
    // SIGINT or SIGTERM stop the agent; SIGKILL kills it.
    int signal;
    // logrotate rotates the log once while the agent runs too: the rotation while it is stopped replaces
    // that app.log.1 (followed under `app.log*`). Not by copy under `app.log*`, which reads each copy
    // made while the agent runs as a file of its own (a limit of such patterns).
    bool rotatedBefore;
};

class RotatedWhileStopped : public ::testing::TestWithParam<StopRotation> {
protected:
    RotatedWhileStopped()
    {
        const std::string cache = makeDirectory("cache");
        fs::permissions(cache, fs::owner_all);
        _settings.set("Config", "HeartBeat", "0").set("Config", "CachePath", cache);
        _settings.networkOutput(1, _collector.port(), tcp, syslog5424Format);
    }

    std::vector<std::size_t> received(const std::string& tag) const { return numbersOf(tag, _collector.lines()); }

    bool delivered(const std::string& tag, std::size_t total)
    {
        return _collector.waitForLines(
            [&](const auto& lines) { return missingFrom(numbersOf(tag, lines), firstNumbers(total)).empty(); });
    }

    std::string describeDelivery(const std::string& tag, std::size_t total) const
    {
        const auto numbers = received(tag);
        return tag + ": missing " + describe(missingFrom(numbers, firstNumbers(total))) + "\nduplicated " +
               describe(duplicatesIn(numbers)) + "\n" + _agent.output();
    }

    TcpCollector _collector;
    SettingsDocument _settings;
    Agent _agent;
};

// 200 lines are read (with a rotation after the first 100, for some cases); the agent stops (or is
// killed once its saved position covers them); 200 lines are appended; logrotate rotates (an earlier
// rotated file goes); 200 lines go to the log; the agent starts: each of the 600 arrives once, with no
// WARNING about the logs.
TEST_P(RotatedWhileStopped, EachLineArrivesOnce)
{
    const StopRotation rotation = GetParam();
    const std::string logs = makeDirectory("logs");
    const std::string path = logs + "/app.log";
    _settings.logSource(1, logs, rotation.pattern);
    const std::string rotateFiles = makeDirectory("logrotate");
    LogWriter writer(path, "rotated");
    ASSERT_TRUE(Agent::importSettings(_settings.json()));
    ASSERT_TRUE(_agent.start());
    // A new source starts at the end of its files: probe lines until one arrives.
    LogWriter probe(path, "probe");
    ASSERT_TRUE(waitUntil([&] {
        probe.append(1);
        return _collector.waitForLines([](const auto& lines) { return !numbersOf("probe", lines).empty(); },
                                       std::chrono::milliseconds(250));
    })) << _agent.output();
    writer.append(100);
    ASSERT_TRUE(delivered("rotated", writer.next())) << describeDelivery("rotated", writer.next());
    if (rotation.rotatedBefore) {
        ASSERT_TRUE(logrotate(path, rotation.how, rotateFiles));
        writer.reopen();
    }
    writer.append(100);
    ASSERT_TRUE(delivered("rotated", writer.next())) << describeDelivery("rotated", writer.next());
    if (rotation.signal == SIGKILL) {
        // What was read is saved by now: nothing of it may come again.
        ASSERT_TRUE(waitUntil([&] { return savedPosition(path) == static_cast<long long>(sizeOf(path)); }))
            << _agent.output();
        EXPECT_EQ(_agent.stop(SIGKILL), 128 + SIGKILL);
    } else {
        ASSERT_EQ(_agent.stop(rotation.signal), 0) << _agent.output();
    }

    writer.append(200);
    ASSERT_TRUE(logrotate(path, rotation.how, rotateFiles));
    // A writer that logs by name opens the log again after a rotation by rename; one of copytruncate
    // goes on in the file it has open.
    writer.reopen();
    writer.append(200);
    ASSERT_TRUE(_agent.start());

    ASSERT_TRUE(delivered("rotated", writer.next())) << describeDelivery("rotated", writer.next());
    // A line written after them into app.log: whatever was read twice has arrived before it.
    LogWriter settle(path, "settled");
    settle.append(1);
    ASSERT_TRUE(_collector.waitForLines([&](const auto& lines) { return !numbersOf("settled", lines).empty(); }))
        << _agent.output();
    EXPECT_EQ(_agent.stop(SIGTERM), 0);
    const auto numbers = received("rotated");
    EXPECT_TRUE(missingFrom(numbers, firstNumbers(writer.next())).empty() && duplicatesIn(numbers).empty())
        << describeDelivery("rotated", writer.next());
    std::istringstream output(_agent.output());
    for (std::string line; std::getline(output, line);) {
        EXPECT_FALSE(line.find("[warning]") != std::string::npos && line.find(logs) != std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Logrotate, RotatedWhileStopped,
    ::testing::Values(
        StopRotation{"RenamedOutOfTheFileFilter", "create", "*.log", SIGINT, false},
        StopRotation{"RenamedIntoTheFileFilter", "create", "app.log*", SIGTERM, false},
        StopRotation{"RenamedIntoTheFileFilterOverAnEarlierRotation", "create", "app.log*", SIGINT, true},
        StopRotation{"CopiedOutOfTheFileFilter", "copytruncate", "*.log", SIGINT, true},
        StopRotation{"CopiedIntoTheFileFilter", "copytruncate", "app.log*", SIGTERM, false},
        StopRotation{"RenamedOutOfTheFileFilterAfterAKill", "create", "*.log", SIGKILL, true},
        StopRotation{"RenamedIntoTheFileFilterAfterAKill", "create", "app.log*", SIGKILL, true}),
    [](const ::testing::TestParamInfo<StopRotation>& info) { return std::string(info.param.name); });

}  // namespace
