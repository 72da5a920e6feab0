// The installer over the service records of the test's own hive: what creation writes, how texts that
// do not fit are cut, and how a running service is stopped before it is deleted. A "running service"
// is a child process whose id the test writes into the record, as the service's status reports do.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/CryptoTestLog.h"
#include "fakes/TempDir.h"
#include "orvane/ServiceInstaller.h"
#include "velto/base/common.h"
#include "velto/platform/service/ServiceConfig.h"
#include "velto/platform/registry/WinRegistryApi.h"
#include "velto/platform/service/WinService.h"

namespace {

using namespace Velto::Platform;

const std::u16string kName = u"Orvane";

std::string recordPath()
{
    return std::string(ServicesKeyPath) + "\\Orvane";
}

// A value of the service record: its type and bytes; found is false when it is missing.
struct RecordValue {
    bool found = false;
    DWORD type = 0;
    std::vector<BYTE> data;
};

RecordValue readRecord(const char* name)
{
    RecordValue value;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, recordPath().c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return value;
    }
    DWORD size = 0;
    if (RegQueryValueExA(key, name, nullptr, &value.type, nullptr, &size) == ERROR_SUCCESS) {
        value.data.resize(size);
        value.found = RegQueryValueExA(key, name, nullptr, &value.type, value.data.data(), &size) == ERROR_SUCCESS;
    }
    RegCloseKey(key);
    return value;
}

DWORD recordNumber(const char* name)
{
    const RecordValue v = readRecord(name);
    DWORD number = 0xFFFFFFFF;
    if (v.found && v.type == REG_DWORD && v.data.size() == 4) {
        std::memcpy(&number, v.data.data(), 4);
    }
    return number;
}

std::string recordText(const char* name)
{
    const RecordValue v = readRecord(name);
    std::string text(v.data.begin(), v.data.end());
    while (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    return text;
}

// Writes the state a service reports, with the process that reports it.
void reportState(DWORD state, pid_t process)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, recordPath().c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    const DWORD pid = static_cast<DWORD>(process);
    RegSetValueExA(key, ServiceRecordValue::CurrentState, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&state), 4);
    RegSetValueExA(key, ServiceRecordValue::ProcessId, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&pid), 4);
    const DWORD accepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    RegSetValueExA(key, ServiceRecordValue::ControlsAccepted, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&accepted),
                   4);
    RegCloseKey(key);
}

// A process that stays until it is killed and ignores the stop signal, as a service that does not
// stop.
class StubbornProcess {
public:
    StubbornProcess()
    {
        int ready[2];
        if (::pipe(ready) != 0) {
            return;
        }
        _pid = ::fork();
        if (_pid == 0) {
            ::signal(SIGTERM, SIG_IGN);
            const char byte = 1;
            (void)::write(ready[1], &byte, 1);
            for (;;) {
                ::pause();
            }
        }
        ::close(ready[1]);
        // Only once the child ignores the signal may the stop be sent.
        char byte = 0;
        if (_pid > 0 && ::read(ready[0], &byte, 1) != 1) {
            ADD_FAILURE() << "the stubborn process did not start";
        }
        ::close(ready[0]);
    }
    ~StubbornProcess()
    {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    pid_t pid() const { return _pid; }

private:
    pid_t _pid = -1;
};

class ServiceInstallerTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("ORVANE_SYSTEMD_DIR", _units.path().string().c_str(), 1); }
    void TearDown() override { ::unsetenv("ORVANE_SYSTEMD_DIR"); }

    bool installDefault(ServiceInstaller& installer)
    {
        return installer.install(kName, kName, u"The description.", u"\"/opt/orvane/bin/orvane\"", u"", u"", u"");
    }
    std::string unitPath() const { return _units.file("Orvane.service"); }

    OrvaneTest::TempDir _units;
};

TEST_F(ServiceInstallerTest, CreatesAnOwnProcessServiceStartedOnDemandAsLocalSystem)
{
    OrvaneTest::CryptoTestLog log;
    {
        ServiceInstaller installer;
        EXPECT_FALSE(installer.isInstalled(kName));
        ASSERT_TRUE(installDefault(installer));
        EXPECT_TRUE(installer.isInstalled(kName));
    }
    EXPECT_EQ(recordNumber(ServiceRecordValue::Type), SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(recordNumber(ServiceRecordValue::Start), SERVICE_DEMAND_START);
    EXPECT_EQ(recordNumber(ServiceRecordValue::ErrorControl), SERVICE_ERROR_NORMAL);
    EXPECT_EQ(recordText(ServiceRecordValue::ObjectName), "LocalSystem");
    EXPECT_EQ(recordText(ServiceRecordValue::DisplayName), "Orvane");
    EXPECT_EQ(recordText(ServiceRecordValue::Description), "The description.");
    EXPECT_EQ(recordText(ServiceRecordValue::ImagePath), "\"/opt/orvane/bin/orvane\"");
    EXPECT_FALSE(readRecord(ServiceRecordValue::DependOnService).found);
    EXPECT_TRUE(boost::filesystem::exists(unitPath()));
    // Looking for a service that is not there is no failure worth a line.
    EXPECT_TRUE(log.records().empty()) << log.messages().front();

    ServiceInstaller again;
    EXPECT_FALSE(installDefault(again));
    EXPECT_TRUE(log.contains("CreateService failed. Error Code: 1073"));
}

TEST_F(ServiceInstallerTest, TextsLongerThanTheirBufferAreCutWithAnError)
{
    const std::u16string longDescription(ServiceInstaller::TextBufferSize + 10, u'd');
    const std::u16string fitting(ServiceInstaller::TextBufferSize - 1, u'e');
    const struct {
        const char* what;
        std::u16string description;
        std::string stored;
        bool logged;
    } cases[] = {
        {"fits with its null", fitting, std::string(fitting.size(), 'e'), false},
        {"one too long", fitting + u"e", std::string(fitting.size(), 'e'), true},
        {"far too long", longDescription, std::string(ServiceInstaller::TextBufferSize - 1, 'd'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OrvaneTest::CryptoTestLog log;
        {
            ServiceInstaller installer;
            ASSERT_TRUE(installer.install(kName, kName, c.description, u"/opt/orvane/bin/orvane", u"", u"", u""));
        }
        EXPECT_EQ(recordText(ServiceRecordValue::Description), c.stored);
        EXPECT_EQ(log.contains("String buffer overflow, security breach. "), c.logged);
        ServiceInstaller remover;
        ASSERT_TRUE(remover.remove(kName));
    }
}

TEST_F(ServiceInstallerTest, AStoppedServiceIsDeletedWithoutAStopRequest)
{
    {
        ServiceInstaller installer;
        ASSERT_TRUE(installDefault(installer));
    }
    unsigned sleeps = 0;
    ServiceInstaller installer([&sleeps](unsigned) { ++sleeps; });
    EXPECT_TRUE(installer.stop(kName));
    EXPECT_EQ(sleeps, 0u);
    EXPECT_TRUE(installer.remove(kName));
    EXPECT_FALSE(installer.isInstalled(kName));
    EXPECT_FALSE(boost::filesystem::exists(unitPath()));
}

TEST_F(ServiceInstallerTest, StopWaitsForTheStoppedStateAndGivesUpAfterThirtyLooks)
{
    // The service reports stop pending and then stopped at the look given; 0: it never stops.
    const struct {
        const char* what;
        unsigned stoppedAtLook;
        bool stopped;
        unsigned looks;
    } cases[] = {
        {"stops at the third look", 3, true, 3},
        // Still running after the signal (no pending report yet) is not stopped.
        {"never stops", 0, false, ServiceInstaller::StopPolls},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            ServiceInstaller installer;
            ASSERT_TRUE(installDefault(installer));
        }
        StubbornProcess service;
        ASSERT_GT(service.pid(), 0);
        reportState(SERVICE_RUNNING, service.pid());

        OrvaneTest::CryptoTestLog log;
        unsigned looks = 0;
        std::vector<unsigned> waits;
        ServiceInstaller installer([&](unsigned milliseconds) {
            waits.push_back(milliseconds);
            ++looks;
            reportState(looks == c.stoppedAtLook ? SERVICE_STOPPED : SERVICE_STOP_PENDING, service.pid());
        });
        EXPECT_EQ(installer.stop(kName), c.stopped);
        EXPECT_EQ(looks, c.looks);
        EXPECT_EQ(waits, std::vector<unsigned>(c.looks, ServiceInstaller::StopPollMilliseconds));
        EXPECT_EQ(log.contains("Stop service timed out"), !c.stopped);
        // The deletion does not depend on the stop.
        EXPECT_TRUE(installer.remove(kName));
        EXPECT_FALSE(installer.isInstalled(kName));
    }
}

TEST_F(ServiceInstallerTest, FailuresAreLoggedWithTheirCode)
{
    OrvaneTest::CryptoTestLog log;
    ServiceInstaller installer;
    EXPECT_FALSE(installer.stop(kName));
    EXPECT_TRUE(log.contains("OpenService failed. Error Code: 1060"));
    log.clear();
    EXPECT_FALSE(installer.remove(kName));
    EXPECT_TRUE(log.contains("OpenService failed. Error Code: 1060"));

    ASSERT_TRUE(installDefault(installer));
    ASSERT_TRUE(installer.remove(kName));
    // The handle of a deleted service: its state can no longer be read, and it cannot be deleted twice.
    log.clear();
    EXPECT_EQ(installer.queryState(), 0u);
    EXPECT_TRUE(log.contains("QueryServiceStatusEx failed. Error Code: "));
    EXPECT_FALSE(DeleteService(nullptr));
}

}  // namespace
