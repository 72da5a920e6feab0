// The agent under bad input in the directories it follows: what a user who may write a log directory
// puts there never makes the agent ship a file that user may not read, and never stops it reading the
// files it should.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/e2e/EndToEndSupport.h"

namespace {

using namespace EndToEnd;
namespace fs = boost::filesystem;

constexpr int tcp = 1;
constexpr int syslogFormat = 1;
// An account that is neither the agent's (the tests run as root) nor the owner of the secret.
constexpr uid_t otherAccount = 65534;

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

class EndToEndBadInput : public ::testing::Test {
protected:
    EndToEndBadInput() : _logs(makeDirectory("logs")), _cache(makeDirectory("cache"))
    {
        fs::permissions(_cache, fs::owner_all);
        _settings.logSource(1, _logs).set("Config", "HeartBeat", "0").set("Config", "CachePath", _cache);
    }

    // Imports the settings with a TCP collector as the output, starts the agent and waits until it
    // reads the directory.
    void startReading()
    {
        _settings.networkOutput(1, collector.port(), tcp, syslogFormat);
        ASSERT_TRUE(Agent::importSettings(_settings.json()));
        ASSERT_TRUE(agent.start());
        ASSERT_TRUE(probe()) << agent.output();
    }

    // Writes probe lines until one arrives: the agent reads the directory.
    bool probe()
    {
        const std::size_t number = probes.next();
        return waitUntil([&] {
            probes.append(1);
            return waitUntil(
                [&] {
                    const auto numbers = numbersOf("probe", collector.lines());
                    return !numbers.empty() && numbers.back() >= number;
                },
                std::chrono::milliseconds(250));
        });
    }

    std::string _logs;
    std::string _cache;
    SettingsDocument _settings;
    TcpCollector collector;
    Agent agent;
    LogWriter probes{_logs + "/probe.log", "probe"};
};
// The descriptor limits, a suite of their own so that they run beside the other bad input.
class EndToEndDescriptorLimit : public EndToEndBadInput {};

// A link to a file only root may read, made by another account, is never followed: neither as a new
// name in the directory nor in place of a followed file. Each is logged once.
TEST_F(EndToEndBadInput, ALinkOfAnotherAccountToAFileItMayNotReadIsNotFollowed)
{
    ASSERT_NO_FATAL_FAILURE(startReading());

    const std::string secret = makeDirectory("private") + "/shadow";
    {
        LogWriter writer(secret, "secret");
        writer.append(20);
    }
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    // The link is the other account's from the moment it has its name in the directory, as one that
    // account made would be (the agent learns of a new name at once).
    const auto plantLink = [&](const std::string& name) {
        const std::string staged = makeDirectory("staged-" + name) + "/" + name;
        ASSERT_EQ(::symlink(secret.c_str(), staged.c_str()), 0);
        ASSERT_EQ(::lchown(staged.c_str(), otherAccount, otherAccount), 0);
        ASSERT_EQ(std::rename(staged.c_str(), (_logs + "/" + name).c_str()), 0);
    };

    LogWriter app(_logs + "/app.log", "app");
    app.append(5);
    ASSERT_TRUE(collector.waitForLines([](const auto& lines) { return numbersOf("app", lines).size() == 5; }))
        << agent.output();
    ASSERT_NO_FATAL_FAILURE(plantLink("shadowlink.log"));
    // The followed file is replaced by a link and grows meanwhile (the link's target is read from the
    // start, were it followed).
    ASSERT_EQ(::unlink(app.path().c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(plantLink("app.log"));

    const std::string refused = "belongs neither to the agent's account nor to the owner of its target: ";
    ASSERT_TRUE(waitUntil([&] {
        const std::string output = agent.output();
        return occurrences(output, refused + _logs + "/shadowlink.log") == 1 &&
               occurrences(output, refused + _logs + "/app.log") == 1;
    })) << agent.output();
    // Further scans and polls go by.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(probe()) << agent.output();
    }
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.output();

    EXPECT_TRUE(numbersOf("secret", collector.lines()).empty()) << agent.output();
    const std::string output = agent.output();
    EXPECT_EQ(occurrences(output, refused + _logs + "/shadowlink.log"), 1u) << output;
    EXPECT_EQ(occurrences(output, refused + _logs + "/app.log"), 1u) << output;
}

// A FIFO that matches the source's pattern is skipped with one WARNING; the files beside it are read.
TEST_F(EndToEndBadInput, AFifoIsSkippedWithOneWarning)
{
    ASSERT_NO_FATAL_FAILURE(startReading());

    const std::string fifo = _logs + "/pipe.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string skipped = "not a regular file (a device, FIFO or socket): " + fifo;
    ASSERT_TRUE(waitUntil([&] { return occurrences(agent.output(), skipped) == 1; })) << agent.output();
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(probe()) << agent.output();
    }
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.output();
    EXPECT_EQ(occurrences(agent.output(), skipped), 1u) << agent.output();
}

// The soft descriptor limit of this process, and so of the agent it starts, lowered to the usual
// default for the scope; the hard limit stays.
class SoftDescriptorLimit {
public:
    explicit SoftDescriptorLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &_saved);
        struct rlimit lowered = _saved;
        lowered.rlim_cur = soft;
        _set = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~SoftDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &_saved); }
    bool set() const { return _set; }
    rlim_t hard() const { return _saved.rlim_max; }

private:
    struct rlimit _saved {};
    bool _set = false;
};

// Started with the usual soft limit of 1024 descriptors and a higher hard limit, the agent raises
// its own and follows 2,000 files: every one is delivered.
TEST_F(EndToEndDescriptorLimit, TwoThousandFilesUnderADefaultSoftLimitAreAllDelivered)
{
    constexpr std::size_t files = 2000;
    SoftDescriptorLimit limit(1024);
    ASSERT_TRUE(limit.set());
    ASSERT_GT(limit.hard(), files + 100) << "the hard limit must allow the files";
    ASSERT_NO_FATAL_FAILURE(startReading());

    for (std::size_t i = 0; i < files; ++i) {
        writeFile(_logs + "/many-" + std::to_string(i) + ".log", numberedLine("many", i) + "\n");
    }
    ASSERT_TRUE(collector.waitForLines(
        [&](const auto& lines) { return missingFrom(numbersOf("many", lines), firstNumbers(files)).empty(); }))
        << describe(missingFrom(numbersOf("many", collector.lines()), firstNumbers(files))) << agent.output();
    // Positions are saved and the stop is clean with every file open.
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.output();
    EXPECT_EQ(agent.output().find("limit of open files ("), std::string::npos) << agent.output();
}

// Soft and hard limit both 1,024 (the agent cannot raise its own) and 2,000 files: the files beyond
// wait with one ERROR that names the limit, and the agent keeps descriptors for everything else. It
// scans its directory, reconnects to a collector that was restarted (new lines of a file it follows
// arrive), saves its read positions and stops cleanly.
TEST_F(EndToEndDescriptorLimit, AtTheDescriptorLimitTheAgentStillScansReconnectsAndSaves)
{
    constexpr std::size_t files = 2000;
    agent.limitDescriptors(1024);
    ASSERT_NO_FATAL_FAILURE(startReading());
    for (std::size_t i = 0; i < files; ++i) {
        writeFile(_logs + "/many-" + std::to_string(i) + ".log", numberedLine("many", i) + "\n");
    }
    const std::string limit = "limit of open files (1024";
    ASSERT_TRUE(waitUntil([&] { return occurrences(agent.output(), limit) == 1; })) << agent.output();
    ASSERT_TRUE(collector.waitForLines([&](const auto& lines) { return numbersOf("many", lines).size() >= 100; }))
        << agent.output();

    collector.stop();
    ASSERT_TRUE(collector.start());
    ASSERT_TRUE(probe()) << agent.output();
    const std::string positions = stateDirectory() + "/logaudit/read-positions";
    // Saved while reading (every few seconds): the file names what the agent reads now.
    ASSERT_TRUE(waitUntil([&] { return readFile(positions).find("end") != std::string::npos; })) << agent.output();
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.output();
    const std::string output = agent.output();
    EXPECT_EQ(occurrences(output, limit), 1u) << output;
    EXPECT_EQ(output.find("Failed to save the read positions"), std::string::npos) << output;
    EXPECT_EQ(output.find("Failed to monitor the directory"), std::string::npos) << output;
    EXPECT_EQ(output.find("Too many open files"), std::string::npos) << output;
}

}  // namespace
