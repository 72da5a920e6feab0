// The settings-change check: at most once every CheckTime seconds, a change of the stored settings
// asks for a restart, a change only under a layer's "Status" or "State" sub-key does not, and a copy
// that could not be read from every source never counts as a change.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "fakes/FakeHostFacts.h"
#include "fakes/HeldHiveWriteLock.h"
#include "fakes/ManualClock.h"
#include "fakes/MemorySettingsSource.h"
#include "fakes/TestAgentSettings.h"
#include "velto/service/SettingsChangeCheck.h"
#include "velto/service/agentlog/formatted_sink.h"
#include "velto/settings/RegistrySource.h"

using OrvaneTest::RegistrySeed;
using Velto::SettingsChangeCheck;

namespace pt = boost::posix_time;

namespace {

const char kReset[] = "Agent Internal Reset";
const char kLoadFailed[] = "Settings load or comparison failed. Continue to run with existing settings";

// The messages of the agent log's records while the object lives.
class LoggedMessages {
public:
    LoggedMessages()
        : _sink("Orvane", "5.8.0", [this](const Velto::log::AgentLogRecord& record, const std::string&) {
              std::lock_guard<std::mutex> lock(_mutex);
              _messages.push_back(record.message);
          })
    {
    }
    std::size_t count(const std::string& message)
    {
        _sink.flush();
        std::lock_guard<std::mutex> lock(_mutex);
        return std::count(_messages.begin(), _messages.end(), message);
    }

private:
    std::mutex _mutex;
    std::vector<std::string> _messages;
    Velto::log::formatted_sink _sink;
};

std::shared_ptr<OrvaneTest::FakeHostFacts> oneAdapterHost()
{
    auto facts = std::make_shared<OrvaneTest::FakeHostFacts>();
    facts->adapterList.push_back(OrvaneTest::ethernet("eth0", {"192.0.2.10"}, false));
    return facts;
}

class SettingsChangeCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegistrySeed(Velto::localSettingsKeyPath(), "Network").dword("SyslogPriority", 5);
        layers.registerWith(settings);
        ASSERT_TRUE(settings.load(Velto::SettingsSource::ReadAll));
        check.resetCheckTime(time.local());
    }

    std::shared_ptr<OrvaneTest::FakeHostFacts> facts = oneAdapterHost();
    OrvaneTest::ScopedHostFacts scoped{facts};
    OrvaneTest::ManualClock time;
    Velto::RegistryLayerSources layers;
    OrvaneTest::TestAgentSettings settings;
    SettingsChangeCheck check{settings, time.clock()};
};

TEST_F(SettingsChangeCheckTest, AStoredChangeAsksForARestartOnceCheckTimeHasPassed)
{
    LoggedMessages logged;
    EXPECT_FALSE(check.reloadAndCompareSettings());

    RegistrySeed(Velto::localSettingsKeyPath(), "Config").dword("AgentLog", 8);
    // Not due before CheckTime seconds after the start: nothing is read.
    time.advance(pt::seconds(600));
    EXPECT_FALSE(check.checkSettingsChanged(600));
    EXPECT_EQ(logged.count(kReset), 0u);

    time.advance(pt::seconds(1));
    EXPECT_TRUE(check.checkSettingsChanged(600));
    EXPECT_EQ(check.lastSettingsCheck(), time.local());
    EXPECT_EQ(logged.count(kReset), 1u);
    // The live settings are not changed by the check.
    EXPECT_NE(settings.lockedGetString("Config", "AgentLog"), "8");
}

TEST_F(SettingsChangeCheckTest, ChangesUnderStatusOrStateAreNoChange)
{
    LoggedMessages logged;
    RegistrySeed(Velto::localSettingsKeyPath(), "Status").dword("LastRun", 12345);
    RegistrySeed(Velto::localSettingsKeyPath(), "State").text("AgentID", "agent-after-the-load");
    time.advance(pt::seconds(31));
    EXPECT_FALSE(check.checkSettingsChanged(30));
    EXPECT_EQ(logged.count(kReset), 0u);
    EXPECT_EQ(logged.count(kLoadFailed), 0u);
}

TEST_F(SettingsChangeCheckTest, NoChangeRefreshesTheHostIdentity)
{
    const std::string before = settings.getHostIdentity();
    facts->host = "renamed";
    facts->canonical = "renamed.example.org";
    time.advance(pt::seconds(31));
    EXPECT_FALSE(check.checkSettingsChanged(30));
    EXPECT_NE(settings.getHostIdentity(), before);
    EXPECT_NE(settings.getHostIdentity().find("renamed"), std::string::npos) << settings.getHostIdentity();
}

// A save that found the hive busy (another process held its write lock) left the live settings holding
// what the store lacks, the agent's own state among them, which no comparison looks at. The check tries
// that save again before it compares: while the lock is held that is no change to restart for, and once
// it is let go the save stores what it could not.
TEST_F(SettingsChangeCheckTest, ASaveThatFoundTheHiveBusyIsTriedAgainAtTheNextCheck)
{
    LoggedMessages logged;
    const std::string local = Velto::localSettingsKeyPath();
    settings.lockedSetString("State", "AgentID", "agent-of-the-failed-save");
    settings.lockedSetNumber("Network", "SyslogPriority", 6);
    {
        OrvaneTest::HeldHiveWriteLock held;
        EXPECT_FALSE(settings.save());
        time.advance(pt::seconds(31));
        EXPECT_FALSE(check.checkSettingsChanged(30));
    }
    EXPECT_EQ(OrvaneTest::registryText(local, "State", "AgentID"), boost::none);

    time.advance(pt::seconds(31));
    EXPECT_FALSE(check.checkSettingsChanged(30));
    EXPECT_EQ(OrvaneTest::registryText(local, "State", "AgentID"), std::string("agent-of-the-failed-save"));
    EXPECT_EQ(OrvaneTest::registryText(local, "Network", "SyslogPriority"), std::string("6"));
    EXPECT_EQ(logged.count(kReset), 0u);
}

// A copy that misses the values of an unreadable source would differ from the live settings; that
// says nothing about what is stored.
TEST(SettingsChangeCheckSources, AnUnreadableSourceIsNoChange)
{
    OrvaneTest::ScopedHostFacts scoped(oneAdapterHost());
    OrvaneTest::MemorySettingsSource policy(false, "policy");
    OrvaneTest::MemorySettingsSource local(true, "local");
    policy.set("Config", "AgentLog", "8");
    local.set("Network", "SyslogPriority", "5");
    OrvaneTest::TestAgentSettings settings;
    settings.addSource(2, &policy, "SGP", 5000);
    settings.addSource(4, &local, "LR", 5000);
    ASSERT_TRUE(settings.load(Velto::SettingsSource::ReadAll));
    ASSERT_EQ(settings.lockedGetString("Config", "AgentLog"), "8");

    OrvaneTest::ManualClock time;
    SettingsChangeCheck check(settings, time.clock());
    check.resetCheckTime(time.local());
    LoggedMessages logged;

    policy.failRead = true;
    time.advance(pt::seconds(2));
    EXPECT_FALSE(check.checkSettingsChanged(1));
    EXPECT_EQ(policy.lastMode, Velto::SettingsSource::ReadForComparison);
    EXPECT_EQ(logged.count(kLoadFailed), 1u);
    EXPECT_EQ(logged.count(kReset), 0u);
    EXPECT_EQ(settings.lockedGetString("Config", "AgentLog"), "8");

    // Readable again and changed: a change.
    policy.failRead = false;
    policy.set("Config", "AgentLog", "3");
    time.advance(pt::seconds(2));
    EXPECT_TRUE(check.checkSettingsChanged(1));
    EXPECT_EQ(logged.count(kReset), 1u);
}

}  // namespace
