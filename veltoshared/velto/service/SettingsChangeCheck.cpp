#include "velto/service/SettingsChangeCheck.h"

#include <memory>

#include "velto/agent/AgentSettings.h"
#include "velto/base/Log.h"
#include "velto/settings/SettingsSource.h"

namespace Velto {

namespace {

log::Logger lg;

const char kLoadFailed[] = "Settings load or comparison failed. Continue to run with existing settings";

}  // namespace

SettingsChangeCheck::SettingsChangeCheck(AgentSettings& settings, Clock clock)
    : _settings(settings), _clock(std::move(clock))
{
}

void SettingsChangeCheck::resetCheckTime(const boost::posix_time::ptime& now)
{
    _lastSettingsCheck = now;
}

bool SettingsChangeCheck::checkSettingsChanged(std::uint32_t checkTimeSeconds)
{
    const boost::posix_time::ptime now = _clock.localTime();
    // Before the first start there is no time to wait from.
    if (!_lastSettingsCheck.is_not_a_date_time() &&
        !(_lastSettingsCheck + boost::posix_time::seconds(checkTimeSeconds) < now)) {
        return false;
    }
    _lastSettingsCheck = now;
    // A restart for the difference that an owed save leaves would only try the save again.
    if (saveStillOwed() || !reloadAndCompareSettings()) {
        _settings.refreshHostIdentity();
        return false;
    }
    VELTO_LOG(lg, INFO) << "Agent Internal Reset";
    return true;
}

bool SettingsChangeCheck::saveStillOwed()
{
    if (!_settings.saveOwed()) {
        return false;
    }
    try {
        _settings.save();
    } catch (const std::exception& e) {
        VELTO_LOG(lg, ERROR) << "Saving the settings again failed: " << e.what();
    }
    return _settings.saveOwed();
}

bool SettingsChangeCheck::reloadAndCompareSettings()
{
    try {
        std::unique_ptr<Settings> copy = _settings.clone();
        // A copy that misses a source would differ from the live settings only because of the
        // failed read; that is no change of the stored settings.
        if (!copy->load(SettingsSource::ReadForComparison)) {
            VELTO_LOG(lg, INFO) << kLoadFailed;
            return false;
        }
        return !copy->lockedCompare(_settings);
    } catch (...) {
        VELTO_LOG(lg, INFO) << kLoadFailed;
        return false;
    }
}

}  // namespace Velto
