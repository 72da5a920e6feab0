#pragma once
// The periodic check whether the stored settings changed: at most once every Network/CheckTime
// seconds the settings are read again into a copy of the live object (the comparison read, which
// leaves out the registry layers' "Status" and "State" sub-keys) and compared with the live ones. A
// difference asks the run loop to restart every service. A copy that could not be read from every
// source, or whose load throws, says nothing about the stored settings and never counts as a change.
// A save of the live settings that found the registry busy is tried again first; while it is still
// owed, the stored settings lack what the live ones hold, and the check finds no change.
//
// Owned by the agent service; runs on the service thread only. The copy is private to one check.
#include <cstdint>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "velto/base/Clock.h"

namespace Velto {

class AgentSettings;

class SettingsChangeCheck {
public:
    // settings is the live object; it outlives this one.
    explicit SettingsChangeCheck(AgentSettings& settings, Clock clock = Clock::system());
    SettingsChangeCheck(const SettingsChangeCheck&) = delete;
    SettingsChangeCheck& operator=(const SettingsChangeCheck&) = delete;

    // The service's start: the next check comes checkTime seconds after now.
    void resetCheckTime(const boost::posix_time::ptime& now);

    // True when the check ran and the settings differ ("Agent Internal Reset" logged); false when it
    // was not due yet or found no change (the host identity is then refreshed).
    bool checkSettingsChanged(std::uint32_t checkTimeSeconds);

    // True when the stored settings differ from the live ones; false when they are equal or when the
    // copy could not be loaded ("Settings load or comparison failed. Continue to run with existing
    // settings" logged).
    bool reloadAndCompareSettings();

    // not-a-date-time until the first start or check.
    boost::posix_time::ptime lastSettingsCheck() const { return _lastSettingsCheck; }

private:
    // Tries an owed save of the live settings again; whether it is still owed.
    bool saveStillOwed();

    AgentSettings& _settings;
    Clock _clock;
    boost::posix_time::ptime _lastSettingsCheck;
};

}  // namespace Velto
