#pragma once
// The console's failed-login counter and lock-out, kept in the settings ("State"/"LoginAttempts",
// "State"/"AgentLocked", "State"/"AgentLockEndTime") with a copy in this object. Every change updates
// the copy and the settings together and saves the settings at once, so a lock outlives restarts of the
// services and of the program.
//
// The end of a lock is stored as local time text ("2024-Jun-12 14:05:00", a numeric month is read too)
// and compared as an instant in UTC, so a change of the local offset (summer time) neither shortens nor
// stretches a lock. An end that cannot be read while locked counts as a lock from now for
// "Remote"/"LockTime" minutes (written back, so it ends). Only a lock that really ended resets the
// counter.
//
// Owned by the console's site; every call is made under the site's request lock, which makes a check
// and the following increment one step.
#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/optional.hpp>

#include "velto/base/Clock.h"

namespace Velto {

class Settings;

class LoginLock {
public:
    // Reads the counter and the locked flag from the settings.
    // The clock gives the time and the zone the end is stored in.
    LoginLock(Settings& settings, Clock clock = Clock::system());

    bool isLocked() const { return _locked; }
    std::uint32_t attempts() const { return _attempts; }

    // While locked: true when the lock still holds; a lock whose end has passed is ended here
    // (counter 1, unlocked, saved) and false is returned. False when not locked.
    bool holds();
    // Whole seconds until the lock ends; 0 when not locked or the end has passed.
    std::uint64_t remainingSeconds();
    // A successful login: the counter goes back to 1.
    void recordSuccess();
    // A failed login with the current "Remote"/"MaxFailAttempt" and "Remote"/"LockTime" (minutes):
    // the counter rises by one while it is below the maximum; at the maximum the console is locked
    // until now + lock time. True when this failure locked the console.
    bool recordFailure(std::uint32_t maxFailAttempts, std::uint32_t lockMinutes);

    // The stored text form of a local time, and its reading (none when the text is no time).
    static std::string formatEndTime(const boost::posix_time::ptime& local);
    static boost::optional<boost::posix_time::ptime> parseEndTime(const std::string& text);

private:
    // The lock's end in UTC; an unreadable end is replaced by now + LockTime and written back.
    boost::posix_time::ptime lockEnd();
    void unlock();
    void storeEnd(const boost::posix_time::ptime& endUtc);
    // The time in UTC, in whole seconds as the stored end.
    boost::posix_time::ptime now() const;

    Settings& _settings;
    Clock _clock;
    std::uint32_t _attempts = 1;
    bool _locked = false;
};

}  // namespace Velto
