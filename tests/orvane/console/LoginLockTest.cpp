// The console's lock-out: counting failures, locking at the maximum, the lock's end compared in UTC
// whatever the local offset does, an unreadable end, and a lock that outlives the object.
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "fakes/ManualClock.h"
#include "orvane/OrvaneConfiguration.h"
#include "orvane/console/LoginLock.h"
#include "velto/settings/RegistrySource.h"
#include "velto/settings/SettingsVocabulary.h"

namespace {

using boost::posix_time::hours;
using boost::posix_time::minutes;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_from_string;

class LoginLockTest : public ::testing::Test {
protected:
    // A zone whose offset from UTC the test sets (summer time changes).
    LoginLockTest()
    {
        _layers.registerWith(_config);
        _time.setZoneOffset(hours(2));
    }

    std::string stored(const char* key) { return _config.lockedGetString(Velto::Section::State, key); }
    std::uint32_t storedNumber(const char* key) { return _config.lockedGetNumber(Velto::Section::State, key); }

    Velto::RegistryLayerSources _layers;
    Orvane::OrvaneConfiguration _config;
    OrvaneTest::ManualClock _time{time_from_string("2024-06-12 12:00:00")};
};

TEST_F(LoginLockTest, FailuresCountUpToTheMaximumAndTheNextOneLocks)
{
    Velto::LoginLock lock(_config, _time.clock());
    EXPECT_EQ(lock.attempts(), 1u);
    EXPECT_FALSE(lock.recordFailure(3, 15));
    EXPECT_FALSE(lock.recordFailure(3, 15));
    EXPECT_EQ(lock.attempts(), 3u);
    EXPECT_EQ(storedNumber(Velto::StateKey::LoginAttempts), 3u);
    EXPECT_TRUE(lock.recordFailure(3, 15));
    EXPECT_TRUE(lock.isLocked());
    // The counter stays where it was; the end is stored as local time text.
    EXPECT_EQ(lock.attempts(), 3u);
    EXPECT_EQ(storedNumber(Velto::StateKey::AgentLocked), 1u);
    EXPECT_EQ(stored(Velto::StateKey::AgentLockEndTime), "2024-Jun-12 14:15:00");
    EXPECT_TRUE(lock.holds());
    EXPECT_EQ(lock.remainingSeconds(), 900u);
    _time.advance(seconds(1));
    EXPECT_EQ(lock.remainingSeconds(), 899u);

    // A success elsewhere (before the lock) would have reset the counter.
    Velto::LoginLock other(_config, _time.clock());
    EXPECT_TRUE(other.isLocked());
    EXPECT_EQ(other.attempts(), 3u);
}

TEST_F(LoginLockTest, ASuccessResetsTheCounter)
{
    Velto::LoginLock lock(_config, _time.clock());
    lock.recordFailure(3, 15);
    lock.recordSuccess();
    EXPECT_EQ(lock.attempts(), 1u);
    EXPECT_EQ(storedNumber(Velto::StateKey::LoginAttempts), 1u);
}

TEST_F(LoginLockTest, ALockEndsOnlyOnceItsEndHasPassedAndResetsTheCounter)
{
    Velto::LoginLock lock(_config, _time.clock());
    for (int i = 0; i < 4; ++i) {
        lock.recordFailure(3, 15);
    }
    _time.advance(minutes(15));
    EXPECT_TRUE(lock.holds());
    _time.advance(seconds(1));
    EXPECT_FALSE(lock.holds());
    EXPECT_FALSE(lock.isLocked());
    EXPECT_EQ(lock.attempts(), 1u);
    EXPECT_EQ(storedNumber(Velto::StateKey::AgentLocked), 0u);
    EXPECT_EQ(storedNumber(Velto::StateKey::LoginAttempts), 1u);
    EXPECT_EQ(lock.remainingSeconds(), 0u);
}

TEST_F(LoginLockTest, TheStoredLocalEndIsComparedAsAnInstantInUtc)
{
    // Local time runs five hours behind UTC here: the stored text reads earlier than the UTC clock,
    // and the lock still lasts its fifteen minutes.
    _time.setZoneOffset(-hours(5));
    Velto::LoginLock lock(_config, _time.clock());
    for (int i = 0; i < 3; ++i) {
        lock.recordFailure(3, 15);
    }
    EXPECT_EQ(stored(Velto::StateKey::AgentLockEndTime), "2024-Jun-12 07:15:00");
    _time.advance(minutes(14));
    EXPECT_TRUE(lock.holds());
    _time.advance(minutes(2));
    EXPECT_FALSE(lock.holds());
}

TEST_F(LoginLockTest, AnUnreadableEndWhileLockedLocksFromNowForTheLockTime)
{
    const char* endings[] = {"", "garbage", "2024-Foo-12 14:15:00", "not-a-date-time"};
    const ptime start = _time.utc();
    for (const char* ending : endings) {
        SCOPED_TRACE(ending);
        _config.lockedSetNumber(Velto::Section::State, Velto::StateKey::AgentLocked, 1);
        _config.lockedSetString(Velto::Section::State, Velto::StateKey::AgentLockEndTime, ending);
        _config.lockedSetNumber(Velto::Section::Remote, Velto::RemoteKey::LockTime, 20);
        Velto::LoginLock lock(_config, _time.clock());
        EXPECT_TRUE(lock.holds());
        EXPECT_EQ(stored(Velto::StateKey::AgentLockEndTime), "2024-Jun-12 14:20:00");
        EXPECT_EQ(lock.remainingSeconds(), 1200u);
        _time.advance(minutes(21));
        EXPECT_FALSE(lock.holds());
        _time.setUtc(start);
    }
}

TEST_F(LoginLockTest, AnOpenConsoleNeverReadsItsOldEnd)
{
    // An end left from an earlier lock, long past: an open console with failures counted keeps them.
    _config.lockedSetString(Velto::Section::State, Velto::StateKey::AgentLockEndTime, "2020-Jan-01 00:00:00");
    Velto::LoginLock lock(_config, _time.clock());
    lock.recordFailure(3, 15);
    EXPECT_FALSE(lock.holds());
    EXPECT_EQ(lock.attempts(), 2u);
}

TEST_F(LoginLockTest, EndTimeTextsReadBackWithNamedOrNumericMonths)
{
    EXPECT_EQ(Velto::LoginLock::formatEndTime(time_from_string("2024-06-12 14:05:00.75")), "2024-Jun-12 14:05:00");
    EXPECT_EQ(*Velto::LoginLock::parseEndTime("2024-Jun-12 14:05:00"), time_from_string("2024-06-12 14:05:00"));
    EXPECT_EQ(*Velto::LoginLock::parseEndTime("2024-06-12 14:05:00"), time_from_string("2024-06-12 14:05:00"));
    EXPECT_FALSE(Velto::LoginLock::parseEndTime(""));
    EXPECT_FALSE(Velto::LoginLock::parseEndTime("14:05"));
}

}  // namespace
