/*
 * Counts failed console logins and turns the count into a timed lock. The constructor copies the
 * counter and the flag from the settings; later checks use that copy, while the end time is read
 * from the settings each time it is needed. recordFailure sets a lock and holds is the call that
 * ends one, so isLocked goes on answering true after the end has passed until holds has run.
 */
#include "orvane/console/LoginLock.h"

#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "velto/base/Log.h"
#include "velto/settings/Settings.h"
#include "velto/settings/SettingsVocabulary.h"

namespace Velto {

namespace {

log::Logger lg("---");

}  // namespace

LoginLock::LoginLock(Settings& settings, Clock clock) : _settings(settings), _clock(std::move(clock))
{
    _attempts = _settings.lockedGetNumber(Section::State, StateKey::LoginAttempts);
    _locked = _settings.lockedGetNumber(Section::State, StateKey::AgentLocked) != 0;
}

std::string LoginLock::formatEndTime(const boost::posix_time::ptime& local)
{
    // Seconds precision: the stored form carries no fraction.
    const boost::posix_time::ptime whole(local.date(), boost::posix_time::seconds(local.time_of_day().total_seconds()));
    return boost::posix_time::to_simple_string(whole);
}

boost::optional<boost::posix_time::ptime> LoginLock::parseEndTime(const std::string& text)
{
    if (text.empty()) {
        return boost::none;
    }
    try {
        const boost::posix_time::ptime time = boost::posix_time::time_from_string(text);
        // A ptime can also hold values such as not-a-date-time, which cannot serve as an end to
        // compare with the present.
        if (time.is_special()) {
            return boost::none;
        }
        return time;
    } catch (const std::exception&) {
        return boost::none;
    }
}

boost::posix_time::ptime LoginLock::lockEnd()
{
    const std::string text = _settings.lockedGetString(Section::State, StateKey::AgentLockEndTime);
    if (const auto local = parseEndTime(text)) {
        // A local time that the clock cannot map to UTC takes the same path as unreadable text.
        if (const auto utc = _clock.toUniversal(*local)) {
            return *utc;
        }
    }
    // Counting an unreadable end as over would let anyone who can garble it end the lock; it starts
    // afresh instead, and is written back so that it ends.
    const std::uint32_t minutes = _settings.lockedGetNumber(Section::Remote, RemoteKey::LockTime);
    const boost::posix_time::ptime end = now() + boost::posix_time::minutes(minutes);
    VELTO_LOG(lg, WARNING) << "The console's lock end time cannot be read; the console stays locked for "
                           << minutes << " minutes";
    storeEnd(end);
    return end;
}

bool LoginLock::holds()
{
    if (!_locked) {
        return false;
    }
    // Strictly less: in the very second of the end the lock still holds, although remainingSeconds
    // already gives 0.
    if (lockEnd() < now()) {
        unlock();
        return false;
    }
    return true;
}

std::uint64_t LoginLock::remainingSeconds()
{
    if (!_locked) {
        return 0;
    }
    // lockEnd writes back a fresh end when the stored one is unreadable, so even this query can
    // save the settings.
    const boost::posix_time::time_duration left = lockEnd() - now();
    return left.is_negative() ? 0 : static_cast<std::uint64_t>(left.total_seconds());
}

void LoginLock::recordSuccess()
{
    _attempts = 1;
    _settings.lockedSetNumber(Section::State, StateKey::LoginAttempts, 1);
    _settings.save();
}

bool LoginLock::recordFailure(std::uint32_t maxFailAttempts, std::uint32_t lockMinutes)
{
    // After a success or an unlock the counter is 1, so with a maximum of 3 two failures raise it
    // to 2 and then 3, and the third locks. A maximum of 0 or 1 locks at the first failure.
    if (_attempts < maxFailAttempts) {
        ++_attempts;
        _settings.lockedSetNumber(Section::State, StateKey::LoginAttempts, _attempts);
        _settings.save();
        return false;
    }
    _locked = true;
    _settings.lockedSetNumber(Section::State, StateKey::AgentLocked, 1);
    // The save inside storeEnd also covers the flag set just above, so flag and end are saved
    // together.
    storeEnd(now() + boost::posix_time::seconds(static_cast<long>(lockMinutes) * 60));
    return true;
}

void LoginLock::unlock()
{
    _attempts = 1;
    _locked = false;
    _settings.lockedSetNumber(Section::State, StateKey::LoginAttempts, 1);
    _settings.lockedSetNumber(Section::State, StateKey::AgentLocked, 0);
    _settings.save();
}

boost::posix_time::ptime LoginLock::now() const
{
    return Clock::wholeSeconds(_clock.universalTime());
}

void LoginLock::storeEnd(const boost::posix_time::ptime& endUtc)
{
    _settings.lockedSetString(Section::State, StateKey::AgentLockEndTime, formatEndTime(_clock.toLocal(endUtc)));
    _settings.save();
}

}  // namespace Velto
