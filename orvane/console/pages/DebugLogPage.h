#pragma once
// The console's debug log page, "/veltolog": starts a time-limited debug log (every channel down to
// TRACE into a new file "VeltoDebug_<local start time>.log" in a chosen directory; the service opens
// it without following links, 0600) or stops the running one, and lists the agent-log records the
// service keeps (critical errors and other messages). Starting and stopping act at once; the page
// never marks the configuration pending. The directory and minutes of the last log started are kept
// here and in "State". Runs under the site's request lock; the service's debug log has its own.
#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

#include "orvane/console/AgentWebSite.h"
#include "velto/web/Form.h"

namespace Velto {

// "<font color="orange">WARNING</font>" and the like for the four coloured severities.
std::string colouredSeverity(const std::string& name);

class DebugLogPage {
public:
    // The clock names the log files by its local time.
    DebugLogPage(AgentWebSite& site, AgentService* service, AgentSettings* settings, Clock clock = Clock::system());

    void debugLogPage(AgentWebSite::Request request, AgentWebSite::Reply reply, AgentWebSite::SessionPtr session);
    void buildDebugLogForm(Form& form);

    // The file a log started now in that directory gets.
    std::string debugLogFileName(const std::string& directory) const;

private:
    void addRunningNotice();

    AgentWebSite& _site;
    AgentService* _service;
    AgentSettings* _settings;
    Clock _clock;
    std::string _debugOutputPath;
    std::uint32_t _debugOutputDuration = 5;
};

}  // namespace Velto
