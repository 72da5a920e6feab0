// The real orvane executable as a service: installing and removing it (service record, systemd unit,
// event source, the settings backup of a second install), running as the service until SIGTERM, and
// console mode with its restart on changed settings and its clean stop on Ctrl-C and SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "fakes/FewHashIterations.h"
#include "fakes/LoopbackCollectors.h"
#include "fakes/TempDir.h"
#include "fakes/TestAgentSettings.h"
#include "tests/orvane/ProgramTestSupport.h"
#include "velto/crypto/PasswordAuth.h"
#include "velto/platform/service/ServiceConfig.h"
#include "velto/platform/eventlog/WinEventLog.h"
#include "velto/platform/registry/WinRegistryApi.h"
#include "velto/platform/service/WinService.h"

namespace {

using OrvaneTest::Launch;
using OrvaneTest::ProgramRun;
using Velto::Platform::DWORD;
namespace fs = boost::filesystem;

// Starts the orvane program as a child process and checks what it leaves behind: registry keys,
// the unit file, the backup, queue cache files, the event log and its stderr. The base fixture
// supplies temporary directories and a Launch that points the child at them. The state directory
// comes from ORVANE_STATE_DIR instead, so registry calls made inside the test process see the hive
// the child reads and writes. Tests of a running agent wait for a line on its stderr before they
// change settings, send a signal or read results, because the child works at its own pace.
const std::string kRecord = std::string(Velto::Platform::ServicesKeyPath) + "\\Orvane";
const std::string kEventSource = std::string(Velto::Platform::EventLogApplicationKeyPath) + "\\Orvane";

// Runs of orvane in a working directory of the test's own, with the units written into another.
class ServiceExecutableTest : public ::testing::Test {
protected:
    // The cache directory is not made here. A test that calls cacheFiles() has to create it first,
    // usually through importUnreachableOutput(), because iterating over a missing directory
    // throws.
    ServiceExecutableTest()
    {
        fs::create_directories(_dir.path() / "units");
        fs::create_directories(_dir.path() / "work");
    }

    Launch launch() const
    {
        Launch launch;
        launch.stateDir = std::getenv("ORVANE_STATE_DIR");
        // The program writes backup.json relative to its working directory, so backupPath() is
        // right only for runs that start in workDir().
        launch.workingDirectory = workDir();
        // An empty ORVANE_SERVICE goes with command and console runs, while service runs set it to
        // "Orvane". Those tests assign the whole list anew, so one that still needs the unit
        // directory has to name ORVANE_SYSTEMD_DIR again.
        launch.environment = {{"ORVANE_SYSTEMD_DIR", unitDir()}, {"ORVANE_SERVICE", ""}};
        return launch;
    }
    ProgramRun orvane(const std::vector<std::string>& args) const
    {
        return OrvaneTest::runExecutable("orvane", args, launch());
    }
    std::string unitDir() const { return (_dir.path() / "units").string(); }
    std::string workDir() const { return (_dir.path() / "work").string(); }
    std::string unitPath() const { return unitDir() + "/Orvane.service"; }
    std::string backupPath() const { return workDir() + "/backup.json"; }
    std::string cacheDir() const { return (_dir.path() / "cache").string(); }

    // Settings whose only output is a collector that is never there, so that what the agent queues
    // (its heartbeat announcement, its own log records) stays queued until the stop saves it.
    void importUnreachableOutput()
    {
        // Creating a directory that already exists is no error, so a test may call this helper
        // repeatedly to get back to the same settings.
        fs::create_directories(cacheDir());
        // The heartbeat of 60 matters beyond this helper: a test later looks for "every 60
        // minutes(s)" in the saved queue. Another value here would need the same change there.
        const std::string document = OrvaneTest::jsonDocument(
            "{\"Network\":{\"Destination1Host\":\"127.0.0.1\",\"Destination1Port\":\"1\","
            "\"Destination1SocketType\":\"1\",\"Destination1Format\":\"7\"},"
            "\"Config\":{\"HeartBeat\":\"60\",\"CachePath\":\"" +
            cacheDir() + "/\"}}");
        OrvaneTest::writeText(workDir() + "/settings.json", document);
        // The import runs as a child process, so the settings are in the shared hive before the
        // test starts its agent. ASSERT_EQ returns from the function it stands in, which is why
        // this helper has to return void.
        ASSERT_EQ(orvane({"-p", workDir() + "/settings.json"}).exitCode, 0);
    }
    // The texts of the queue cache files.
    std::vector<std::string> cacheFiles() const
    {
        // Directory iteration has no defined order. Callers therefore check that there is exactly
        // one text before they look at the front one.
        std::vector<std::string> texts;
        for (const auto& entry : fs::directory_iterator(cacheDir())) {
            texts.push_back(OrvaneTest::readText(entry.path().string()));
        }
        return texts;
    }

private:
    OrvaneTest::TempDir _dir;
};

class ServiceInstallation : public ServiceExecutableTest {};

// Follows one service through its life: a first install, a second one that must only back up and
// update the settings, and the removal. The record and the unit text read after the first install
// are kept and compared again after the second.
TEST_F(ServiceInstallation, InstallTwiceThenRemove)
{
    const ProgramRun installed = orvane({"-i"});
    ASSERT_EQ(installed.exitCode, 0) << installed.err;
    const std::string record = OrvaneTest::registryDump(kRecord);
    const std::string binary = std::string(ORVANE_BIN_DIR) + "/orvane";
    // The leading blank and the closing newline make these searches match a whole entry: "
    // Start=3\n" would not be found in "Start=30". The path is expected in quotes here, but
    // without them in the unit and in the event source.
    EXPECT_NE(record.find(" ImagePath=\"" + binary + "\"\n"), std::string::npos) << record;
    EXPECT_NE(record.find(" Start=3\n"), std::string::npos) << record;
    EXPECT_NE(record.find(" ObjectName=LocalSystem\n"), std::string::npos) << record;
    EXPECT_NE(record.find(" Description=Orvane is a program that facilitates the central collection and "
                          "processing of any text-based log file.\n"),
              std::string::npos)
        << record;
    const std::string unit = OrvaneTest::readText(unitPath());
    // No options: the unit starts the program in service mode.
    EXPECT_NE(unit.find("\nExecStart=" + binary + "\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nEnvironment=ORVANE_SERVICE=Orvane\n"), std::string::npos) << unit;
    EXPECT_NE(OrvaneTest::registryDump(kEventSource).find(" EventMessageFile=" + binary + "\n"), std::string::npos);
    // A first install must not write a backup. Checking this now also proves that the file read
    // further down comes from the second install.
    EXPECT_FALSE(fs::exists(backupPath()));

    // The local settings hold something of their own that the backup must carry, the console's
    // password hash included: the backup is a private file that restores them.
    ASSERT_EQ(OrvaneTest::runInProcess({"-p", OrvaneTest::demoConfigurationPath()}).exitCode, 0);
    std::string hash;
    {
        // The block limits the lifetime of fewIterations to the making of this one hash, so it is
        // gone before the second install runs.
        OrvaneTest::FewHashIterations fewIterations;
        hash = PasswordAuth("Console-Pass-1").serialize();
    }
    ASSERT_FALSE(hash.empty());
    OrvaneTest::RegistrySeed(Velto::localSettingsKeyPath(), "Remote").text("AccessKeyAuth", hash);
    const ProgramRun again = orvane({"-i"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    // The two positions are kept, not just their presence, because the order is checked too: the
    // update is announced before the backup.
    const auto updating = again.err.find("[---][info] Service is already installed, updating Orvane settings.\n");
    const auto backup = again.err.find("[---][info] A backup of the current settings will be saved to backup.json\n");
    ASSERT_NE(updating, std::string::npos) << again.err;
    ASSERT_NE(backup, std::string::npos) << again.err;
    EXPECT_LT(updating, backup);
    const auto document = OrvaneTest::parseJson(OrvaneTest::readText(backupPath()));
    EXPECT_EQ(document.get<std::string>("Configuration.Network.Destination1Host"), "127.0.0.1");
    EXPECT_EQ(document.get<std::string>("Configuration.Remote.AccessKeyAuth"), hash);
    // The hash belongs in the backup file but must not leak into the log output of the same run.
    EXPECT_EQ(again.err.find(hash), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(backupPath().c_str(), &info), 0);
    // The mask 07777 keeps the set-user, set-group and sticky bits along with the permissions, so
    // equality with 0600 means that the owner may read and write and that no other mode bit is
    // set.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // The service itself is left as it was.
    EXPECT_EQ(OrvaneTest::registryDump(kRecord), record);
    EXPECT_EQ(OrvaneTest::readText(unitPath()), unit);

    const ProgramRun removed = orvane({"-r"});
    ASSERT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_EQ(OrvaneTest::registryDump(kRecord), "<no key>");
    EXPECT_EQ(OrvaneTest::registryDump(kEventSource), "<no key>");
    EXPECT_FALSE(fs::exists(unitPath()));
}

TEST_F(ServiceInstallation, InstallWinsOverTheOptionsAfterIt)
{
    // The dump is compared as one text, so the check also holds when the key does not exist
    // beforehand: both dumps then read "<no key>".
    const std::string before = OrvaneTest::registryDump("SOFTWARE\\Brenmoor\\Orvane");
    // The import stands before -i and the debug level after it, so one run shows that -i prevails
    // over options on either side. The demo document is a real one, so an import that did happen
    // would show in the hive.
    const ProgramRun run = orvane({"-p", OrvaneTest::demoConfigurationPath(), "-i", "-d", "9"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(OrvaneTest::registryDump(kRecord), "<no key>");
    // Neither imported nor a debug level applied.
    EXPECT_EQ(OrvaneTest::registryDump("SOFTWARE\\Brenmoor\\Orvane"), before);
    EXPECT_EQ(run.err.find("[debug]"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Import"), std::string::npos) << run.err;
}

TEST_F(ServiceInstallation, FailuresEndWithExitCodeOne)
{
    // Removing what is not installed.
    const ProgramRun removed = orvane({"-r"});
    EXPECT_EQ(removed.exitCode, 1);
    EXPECT_NE(removed.err.find("[---][error] Orvane: Service is not installed\n"), std::string::npos) << removed.err;

    // A unit that cannot be written: no service is created.
    fs::remove(unitDir());
    OrvaneTest::writeText(unitDir(), "not a directory");
    const ProgramRun installed = orvane({"-i"});
    EXPECT_EQ(installed.exitCode, 1);
    EXPECT_NE(installed.err.find("[---][error] CreateService failed. Error Code: "), std::string::npos)
        << installed.err;
    EXPECT_EQ(OrvaneTest::registryDump(kRecord), "<no key>");
}

TEST_F(ServiceInstallation, ABackupThatCannotBeWrittenLeavesTheSettingsAlone)
{
    // The service has to exist before the later runs, because only an install over an existing
    // service takes the backup path that this test is about.
    ASSERT_EQ(orvane({"-i"}).exitCode, 0);
    ASSERT_EQ(OrvaneTest::runInProcess({"-p", OrvaneTest::demoConfigurationPath()}).exitCode, 0);

    // A symbolic link at backup.json is replaced, never written through.
    const std::string target = workDir() + "/elsewhere";
    OrvaneTest::writeText(target, "untouched");
    fs::create_symlink(target, backupPath());
    ProgramRun again = orvane({"-i"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(OrvaneTest::readText(target), "untouched");
    // The two checks belong together: the untouched target shows that the link was not followed,
    // and this one shows that the link itself gave way to a new file.
    EXPECT_FALSE(fs::is_symlink(backupPath()));

    // A directory in its place cannot be replaced: no backup, so the settings are not rewritten (the
    // import above left them in a form that a rewrite changes).
    ASSERT_EQ(OrvaneTest::runInProcess({"-p", OrvaneTest::demoConfigurationPath()}).exitCode, 0);
    // The snapshot is taken after the second import and before the failing run, so any rewrite by
    // that run would show as a difference.
    const std::string settings = OrvaneTest::registryDump("SOFTWARE\\Brenmoor\\Orvane");
    // The backup file of the previous run is still there and has to go first, since
    // create_directory does not turn a file into a directory.
    fs::remove(backupPath());
    fs::create_directory(backupPath());
    // The file inside keeps the directory from being empty, so a plain remove of backup.json fails
    // as well and the program cannot clear the way for its backup.
    OrvaneTest::writeText(backupPath() + "/keep", "x");
    again = orvane({"-i"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("[---][error] Failed to write settings to backup.json\n"), std::string::npos) << again.err;
    EXPECT_EQ(OrvaneTest::registryDump("SOFTWARE\\Brenmoor\\Orvane"), settings);
}

class ServiceMode : public ServiceExecutableTest {};

// Reads a number from the service record. When the key cannot be opened, the result stays
// 0xFFFFFFFF, which equals none of the states or exit codes compared here, so a missing record
// fails the check instead of passing as zero.
DWORD recordNumber(const char* name)
{
    using namespace Velto::Platform;
    HKEY key = nullptr;
    DWORD value = 0xFFFFFFFF;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRecord.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD type = 0;
        // The size goes in as the room available in value and comes back as the bytes stored, so
        // it has to be set before the query.
        DWORD size = sizeof(value);
        RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
        RegCloseKey(key);
    }
    return value;
}

TEST_F(ServiceMode, RunsUntilSigtermThenReportsTheStopAndSavesTheQueuedEvents)
{
    importUnreachableOutput();
    ASSERT_EQ(orvane({"-i"}).exitCode, 0);
    Launch asService = launch();
    asService.environment = {{"ORVANE_SYSTEMD_DIR", unitDir()}, {"ORVANE_SERVICE", "Orvane"}};
    // There are no arguments: ORVANE_SERVICE alone makes this a service run, the way the installed
    // unit starts it.
    OrvaneTest::RunningProgram service("orvane", {}, asService);
    // The record and the event log may be read only after this line has appeared. Earlier, the
    // child could still be starting, and the state would depend on timing.
    ASSERT_TRUE(service.waitForErr("[---][info] Service started\n")) << service.errSoFar();
    EXPECT_EQ(recordNumber(Velto::Platform::ServiceRecordValue::CurrentState), Velto::Platform::SERVICE_RUNNING);
    // The process number ties the record to this very child, so a running state left by some other
    // process would not be enough.
    EXPECT_EQ(recordNumber(Velto::Platform::ServiceRecordValue::ProcessId), static_cast<DWORD>(service.pid()));
    const std::string eventLog = Velto::Platform::eventLogPath();
    EXPECT_NE(OrvaneTest::readText(eventLog).find("\tOrvane\tInformation\t105\tThe service was started.\n"),
              std::string::npos);

    service.signal(SIGTERM);
    const ProgramRun run = service.wait();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(recordNumber(Velto::Platform::ServiceRecordValue::CurrentState), Velto::Platform::SERVICE_STOPPED);
    EXPECT_EQ(recordNumber(Velto::Platform::ServiceRecordValue::Win32ExitCode), 0u);
    const std::string events = OrvaneTest::readText(eventLog);
    const auto started = events.find("\t105\tThe service was started.\n");
    const auto stopped = events.find("\t108\tThe service was stopped.\n");
    ASSERT_NE(stopped, std::string::npos) << events;
    // The start entry needs no check of its own. If it were missing, started would be npos, the
    // largest value of its type, and this comparison would fail.
    EXPECT_LT(started, stopped);
    const auto stopping = run.err.find("[---][info] Orvane Agent For Windows is Stopping\n");
    const auto shutDown = run.err.find("[---][info] Shutting down Orvane service..\n");
    ASSERT_NE(stopping, std::string::npos) << run.err;
    ASSERT_NE(shutDown, std::string::npos) << run.err;
    EXPECT_LT(stopping, shutDown);

    const auto caches = cacheFiles();
    // The settings name one destination, and its queue is expected in one file. The heartbeat
    // announcement could not be delivered, so finding it there shows that the stop saved what was
    // waiting.
    ASSERT_EQ(caches.size(), 1u);
    EXPECT_NE(caches.front().find("Mark - Heartbeats have been enabled and will be sent every 60 minutes(s)"),
              std::string::npos)
        << caches.front();

    // Removing the stopped service.
    const ProgramRun removed = orvane({"-r"});
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_EQ(OrvaneTest::registryDump(kRecord), "<no key>");
}

TEST_F(ServiceMode, RemovingARunningServiceStopsItFirst)
{
    importUnreachableOutput();
    ASSERT_EQ(orvane({"-i"}).exitCode, 0);
    Launch asService = launch();
    asService.environment = {{"ORVANE_SYSTEMD_DIR", unitDir()}, {"ORVANE_SERVICE", "Orvane"}};
    OrvaneTest::RunningProgram service("orvane", {}, asService);
    ASSERT_TRUE(service.waitForErr("[---][info] Service started\n")) << service.errSoFar();

    // The removal runs while the service is still up and has to end it by itself, as the test
    // sends no signal. Exit code 0 and the shutdown line then show that the service went through
    // its normal stop and was not killed.
    const ProgramRun removed = orvane({"-r"});
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    const ProgramRun run = service.wait();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("[---][info] Service shutdown\n"), std::string::npos) << run.err;
    EXPECT_EQ(OrvaneTest::registryDump(kRecord), "<no key>");
    EXPECT_FALSE(fs::exists(unitPath()));
}

// A TCP collector on 127.0.0.1 (port 0) that keeps everything its connections send.
using Collector = OrvaneTest::TcpCollector;

class ConsoleMode : public ServiceExecutableTest {
protected:
    static void setUseUtc(DWORD value)
    {
        using namespace Velto::Platform;
        HKEY key = nullptr;
        // Opening a key does not create it, so Config has to exist already; the import at the
        // start of the test puts it there.
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
        RegSetValueExA(key, "UseUTC", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
        RegCloseKey(key);
    }
    // Returns 0xFFFFFFFF when the key cannot be opened, which differs from both values the test
    // stores, 0 and 1.
    static DWORD useUtcInHive()
    {
        using namespace Velto::Platform;
        HKEY key = nullptr;
        DWORD value = 0xFFFFFFFF;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
            DWORD type = 0;
            DWORD size = sizeof(value);
            RegQueryValueExA(key, "UseUTC", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
            RegCloseKey(key);
        }
        return value;
    }
    static constexpr char kConfigKey[] = "SOFTWARE\\Brenmoor\\Orvane\\Config";
};

TEST_F(ConsoleMode, ChangedSettingsRestartEveryServiceAndAStopSignalEndsCleanly)
{
    importUnreachableOutput();
    for (const int stopSignal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(stopSignal);
        // The previous pass left its saved queue here. Without clearing it, the count of one file
        // below could be met or broken by an old file.
        fs::remove_all(cacheDir());
        fs::create_directories(cacheDir());
        Launch console = launch();
        // Network/CheckTime allows 600 seconds at least; the test checks every second.
        console.environment.emplace_back("ORVANE_CHECK_TIME", "1");
        OrvaneTest::RunningProgram agent("orvane", {"-c"}, console);
        ASSERT_TRUE(agent.waitForErr("[---][info] Service started\n")) << agent.errSoFar();

        // A value changed in the hive by someone else; the restart takes it in and keeps it.
        const DWORD useUtc = stopSignal == SIGINT ? 1 : 0;
        setUseUtc(useUtc);
        // The 2 asks for the second occurrence of the line. The first came from the original
        // start, so waiting for just one would return at once, before the restart.
        ASSERT_TRUE(agent.waitForErr("[---][info] Service started\n", 2)) << agent.errSoFar();
        EXPECT_EQ(useUtcInHive(), useUtc);

        agent.signal(stopSignal);
        const ProgramRun run = agent.wait();
        EXPECT_EQ(run.exitCode, 0) << run.err;
        std::vector<std::string> steps;
        // Two of the lines stand in the list twice, once for the start and stop around the reset
        // and once for those that follow it.
        for (const char* step : {"Starting in console mode", "(Re)Initialising Orvane services..", "Agent Internal Reset",
                                 "Stopping Orvane services..", "(Re)Initialising Orvane services..",
                                 "Stopping Orvane services..", "Shutting down Orvane service..", "Service shutdown"}) {
            steps.push_back(std::string("[---][info] ") + step + "\n");
        }
        std::size_t at = 0;
        for (const auto& step : steps) {
            at = run.err.find(step, at);
            ASSERT_NE(at, std::string::npos) << step << run.err;
            // Moving past the match makes the search ordered and lets repeated lines count
            // separately. Without it, the second "Stopping Orvane services.." could be satisfied
            // by the first one again.
            at += step.size();
        }
        const auto caches = cacheFiles();
        ASSERT_EQ(caches.size(), 1u);
        EXPECT_NE(caches.front().find("Mark - Heartbeats have been enabled"), std::string::npos) << caches.front();
        // The stop's save kept the changed value.
        EXPECT_EQ(useUtcInHive(), useUtc);
    }
}

// A loopback port that nothing listens on at the moment.
unsigned short freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which lets the kernel pick a free one; getsockname
    // then tells which. The socket never listens, so nothing can connect to it before it is
    // closed.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Whether a connection to the loopback port is taken within a minute (a minute is no measure of
// speed, only the end of a hung run).
bool acceptsConnections(unsigned short port)
{
    // 600 tries with pauses of 100 ms make up the minute. Each try takes a new socket, because a
    // socket whose connect has failed is not portably usable for another attempt.
    for (int i = 0; i < 600; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        if (connected) {
            return true;
        }
        ::usleep(100000);
    }
    return false;
}

// The first value an administrator sets on a machine where the agent never ran (no defaults stored
// beside it yet) is in force at once, and the agent's first save keeps it.
TEST_F(ConsoleMode, AValueSetOnAFreshStateIsInForce)
{
    const std::string port = std::to_string(freePort());
    // The value is written by the separate orvane-reg program before any agent has run on this
    // state, which is the very situation under test.
    const ProgramRun added = OrvaneTest::runExecutable(
        "orvane-reg", {"add", "HKLM\\SOFTWARE\\Brenmoor\\Orvane\\Remote", "WebPort", "REG_DWORD", port}, launch());
    ASSERT_EQ(added.exitCode, 0) << added.err;
    // Starts a new process for every call, so it shows what is stored at that moment and not what
    // a running agent holds in memory. A missing entry becomes "(none)", which can never equal a
    // port number.
    const auto shownPort = [this] {
        const ProgramRun run = orvane({"--stdout"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return OrvaneTest::parseJson(run.out).get<std::string>("Configuration.Remote.WebPort", "(none)");
    };
    EXPECT_EQ(shownPort(), port);

    OrvaneTest::RunningProgram agent("orvane", {"-c"}, launch());
    ASSERT_TRUE(agent.waitForErr("[---][info] Service started\n")) << agent.errSoFar();
    // Printing the settings proves only that the port was read. Taking a connection on it proves
    // that the running agent uses it.
    EXPECT_TRUE(acceptsConnections(static_cast<unsigned short>(std::stoi(port)))) << agent.errSoFar();
    agent.signal(SIGTERM);
    const ProgramRun run = agent.wait();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(shownPort(), port);
}

// A change stored while the agent runs (it takes it in at its next settings check, ten minutes
// away here) outlives the agent's stop: the stop saves the agent's own settings, not its old copy
// of the changed ones.
TEST_F(ConsoleMode, ChangesStoredWhileTheAgentRunsOutliveItsStop)
{
    fs::create_directories(cacheDir());
    const std::string key = "HKLM\\SOFTWARE\\Brenmoor\\Orvane\\";
    // Differs from the base settings in two ways that can be observed: a second destination, and a
    // heartbeat of 5 in place of 60.
    const std::string document = OrvaneTest::jsonDocument(
        "{\"Network\":{\"Destination1Host\":\"127.0.0.1\",\"Destination1Port\":\"1\","
        "\"Destination1SocketType\":\"1\",\"Destination1Format\":\"7\",\"Destination2Host\":\"127.0.0.2\","
        "\"Destination2Port\":\"2\",\"Destination2SocketType\":\"1\",\"Destination2Format\":\"7\"},"
        "\"Config\":{\"HeartBeat\":\"5\",\"CachePath\":\"" +
        cacheDir() + "/\"}}");
    OrvaneTest::writeText(workDir() + "/b.json", document);
    // In each command the first word is the program and the rest are its arguments. Both cases end
    // in the same stored values, so one set of checks serves for either way of changing them.
    const struct {
        const char* name;
        std::vector<std::vector<std::string>> commands;
    } cases[] = {
        {"an import", {{"orvane", "-p", workDir() + "/b.json"}}},
        {"orvane-reg add",
         {{"orvane-reg", "add", key + "Network", "Destination2Host", "REG_SZ", "127.0.0.2"},
          {"orvane-reg", "add", key + "Network", "Destination2Port", "REG_DWORD", "2"},
          {"orvane-reg", "add", key + "Network", "Destination2SocketType", "REG_DWORD", "1"},
          {"orvane-reg", "add", key + "Network", "Destination2Format", "REG_DWORD", "7"},
          {"orvane-reg", "add", key + "Config", "HeartBeat", "REG_DWORD", "5"}}},
    };
    const auto shown = [this](const char* section, const char* name) {
        const ProgramRun run = orvane({"--stdout"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return OrvaneTest::parseJson(run.out).get<std::string>(std::string("Configuration.") + section + "." + name,
                                                               "(none)");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Importing the base settings again takes the heartbeat from 5 back to 60, so the second
        // case cannot pass on the value the first one left.
        importUnreachableOutput();
        OrvaneTest::RunningProgram agent("orvane", {"-c"}, launch());
        ASSERT_TRUE(agent.waitForErr("[---][info] Service started\n")) << agent.errSoFar();

        for (const auto& command : c.commands) {
            const ProgramRun changed = OrvaneTest::runExecutable(
                command.front(), std::vector<std::string>(command.begin() + 1, command.end()), launch());
            ASSERT_EQ(changed.exitCode, 0) << changed.err;
        }
        // Checked while the agent still runs, to establish that the changes were stored at all. A
        // later mismatch can then be put down to the stop.
        EXPECT_EQ(shown("Network", "Destination2Host"), "127.0.0.2");
        EXPECT_EQ(shown("Config", "HeartBeat"), "5");

        agent.signal(SIGTERM);
        const ProgramRun run = agent.wait();
        EXPECT_EQ(run.exitCode, 0) << run.err;
        // No reset means that the agent never took the changes in. Without this check, a restart
        // in between could have given it the new values, and its save at the stop would prove
        // nothing.
        EXPECT_EQ(run.err.find("Agent Internal Reset"), std::string::npos) << run.err;
        EXPECT_EQ(shown("Network", "Destination2Host"), "127.0.0.2");
        EXPECT_EQ(shown("Network", "Destination2Port"), "2");
        EXPECT_EQ(shown("Config", "HeartBeat"), "5");
    }
}

TEST_F(ConsoleMode, ALineWrittenToAWatchedFileReachesTheCollector)
{
    // The collector has to exist before the document is built, since its port is chosen at run
    // time and written into the settings.
    Collector collector;
    const std::string logs = workDir() + "/logs";
    fs::create_directories(logs);
    OrvaneTest::writeText(logs + "/app.log", "");
    const std::string document = OrvaneTest::jsonDocument(
        "{\"Network\":{\"Destination1Host\":\"127.0.0.1\",\"Destination1Port\":\"" +
        std::to_string(collector.port()) +
        "\",\"Destination1SocketType\":\"1\",\"Destination1Format\":\"7\"},"
        "\"Config\":{\"HeartBeat\":\"0\"},"
        "\"Log\":{\"Log1\":\"logtype=0logval=\\\"\\\"linetype=0lineval=\\\"1\\\"watchtype=0watchval=\\\"1\\\""
        "dirfilter=\\\"" + logs + "\\\"filefilter=\\\"*.log\\\"features=0state=1"
        "uuid=5d3c1f8e-2b7a-4c61-9e0f-7a4b2c9d1e36\"}}");
    OrvaneTest::writeText(workDir() + "/settings.json", document);
    ASSERT_EQ(orvane({"-p", workDir() + "/settings.json"}).exitCode, 0);

    OrvaneTest::RunningProgram agent("orvane", {"-c"}, launch());
    // The record may be written only after both messages: the first shows that the watching module
    // is loaded, the second that a destination can be reached. The file is there from the start,
    // still empty, so the line is new content to the agent.
    ASSERT_TRUE(agent.waitForErr("Module 'LogAudit' has been loaded")) << agent.errSoFar();
    ASSERT_TRUE(agent.waitForErr("One or more destinations have become available.")) << agent.errSoFar();
    {
        // The block closes the stream, which flushes the line to the file before the polling
        // begins.
        std::ofstream log(logs + "/app.log", std::ios::app);
        log << "the watched record 4711\n";
    }
    bool arrived = false;
    // 6000 rounds of 10 ms give the line up to a minute to arrive; the loop ends as soon as it is
    // found.
    for (int i = 0; i < 6000 && !arrived; ++i) {
        arrived = collector.received().find("the watched record 4711") != std::string::npos;
        if (!arrived) {
            ::usleep(10000);
        }
    }
    EXPECT_TRUE(arrived) << collector.received() << agent.errSoFar();
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait().exitCode, 0);
}

class PruneCache : public ServiceExecutableTest {};

TEST_F(PruneCache, RemovesOnlyThisProductsCacheFiles)
{
    importUnreachableOutput();
    // The flag tells whether the file must survive. The two survivors each miss one half of the
    // pattern: one has another prefix, the other has the prefix but a different extension.
    const std::vector<std::pair<std::string, bool>> files{
        {"Orvane_0123456789abcdef.cache", false},
        {"Orvane_legacy.cache", false},
        {"Other_0123456789abcdef.cache", true},
        {"Orvane_notes.txt", true},
    };
    for (const auto& f : files) {
        OrvaneTest::writeText(cacheDir() + "/" + f.first, "1|0|queued\n");
    }
    const ProgramRun run = orvane({"-e"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("[---][info] Successfully removed cache files\n"), std::string::npos) << run.err;
    for (const auto& f : files) {
        EXPECT_EQ(fs::exists(cacheDir() + "/" + f.first), f.second) << f.first;
    }

    // Settings that cannot be read name no directory: nothing is removed and the action fails.
    OrvaneTest::writeText(cacheDir() + "/Orvane_0123456789abcdef.cache", "1|0|queued\n");
    const std::string state = std::getenv("ORVANE_STATE_DIR");
    Velto::Platform::resetRegistryForTests();
    fs::remove(state + "/registry.db");
    // The side files of an SQLite database go with it. A write-ahead log left behind belongs to
    // the old database and has no place beside the new file.
    fs::remove(state + "/registry.db-wal");
    fs::remove(state + "/registry.db-shm");
    // 8192 letters carry no SQLite header, so the file exists and can be opened but is no
    // database. The owner keeps read and write access, so the failure comes from the content.
    OrvaneTest::writeText(state + "/registry.db", std::string(8192, 'x'));
    fs::permissions(state + "/registry.db", fs::owner_read | fs::owner_write);
    const ProgramRun failed = orvane({"-e"});
    EXPECT_EQ(failed.exitCode, 1) << failed.err;
    EXPECT_NE(failed.err.find("[---][info] Cannot delete .cache file(s) on Config\\CachePath\n"), std::string::npos)
        << failed.err;
    // The cache file written just before must still be there: a failed read of the settings must
    // not end in deleting from some default or guessed place.
    EXPECT_TRUE(fs::exists(cacheDir() + "/Orvane_0123456789abcdef.cache"));
}

TEST_F(ConsoleMode, TheDebugOptionSetsTheLevelForEveryStart)
{
    importUnreachableOutput();
    OrvaneTest::RunningProgram agent("orvane", {"-c", "-d", "9"}, launch());
    ASSERT_TRUE(agent.waitForErr("[---][info] Service started\n")) << agent.errSoFar();
    agent.signal(SIGTERM);
    const ProgramRun run = agent.wait();
    EXPECT_EQ(run.exitCode, 0);
    // Level 9 lets trace records through, after the start as before it.
    const auto started = run.err.find("[---][info] Service started\n");
    // The search begins at the start message, so trace records written before it do not count.
    // Only a level still in force after the start can satisfy this.
    EXPECT_NE(run.err.find("][trace] ", started), std::string::npos) << run.err;
}

TEST_F(ConsoleMode, AnAgentWithoutAManagerNeverLoadsLibcurl)
{
    // Default settings: no manager. The remote client's pass without one is logged at level 9.
    OrvaneTest::RunningProgram agent("orvane", {"-c", "-d", "9"}, launch());
    // Waiting for this message makes sure that the remote client has made a pass. Looking at the
    // process earlier could miss a library that is loaded only when that pass runs.
    ASSERT_TRUE(agent.waitForErr("No Remote Set/Available, sleeping")) << agent.errSoFar();
    // The maps file lists what is mapped into the process at this moment, libraries loaded at run
    // time included, so it has to be read while the agent is alive.
    const std::string maps = OrvaneTest::readText("/proc/" + std::to_string(agent.pid()) + "/maps");
    // An empty text would contain no "libcurl" either, so a failed read has to be ruled out before
    // the search means anything.
    ASSERT_FALSE(maps.empty());
    EXPECT_EQ(maps.find("libcurl"), std::string::npos) << maps;
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait().exitCode, 0);
}

TEST_F(ConsoleMode, SettingsThatCannotBeReadStopTheAgentBeforeItStarts)
{
    const std::string state = std::getenv("ORVANE_STATE_DIR");
    // No program has run in this test yet, so the state directory may not exist; the unreadable
    // database is in place before the first start.
    fs::create_directories(state);
    fs::permissions(state, fs::owner_all);
    OrvaneTest::writeText(state + "/registry.db", std::string(8192, 'x'));
    fs::permissions(state + "/registry.db", fs::owner_read | fs::owner_write);
    Launch asService = launch();
    asService.environment = {{"ORVANE_SERVICE", "Orvane"}};
    // The same refusal is expected in both modes: with -c for the console, and without arguments
    // but with ORVANE_SERVICE set for the service.
    const struct {
        const char* what;
        std::vector<std::string> args;
        Launch how;
    } cases[] = {{"console", {"-c"}, launch()}, {"service", {}, asService}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ProgramRun run = OrvaneTest::runExecutable("orvane", c.args, c.how);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find("[---][error] Cannot start: the settings in SOFTWARE\\Brenmoor\\Orvane-Remote cannot "
                               "be read"),
                  std::string::npos)
            << run.err;
        // The refusal has to come before the start request is handled, so that line must be
        // absent, not merely followed by an error.
        EXPECT_EQ(run.err.find("Service start request received"), std::string::npos) << run.err;
    }
}

}  // namespace
