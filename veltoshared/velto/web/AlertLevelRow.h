#pragma once
// The table row of four selects through which a page picks an event's criticality in each family of
// output formats: the agent's own level, a syslog severity, a CEF severity and a LEEF severity.
// Used by the log filter pages; a plain function, run by the thread serving the request.
#include <string>

namespace Velto {

class Form;

// Renders the row into out and appends the selects "VeltoAlertLevel", "SyslogAlertLevel",
// "CefAlertLevel" and "LeefAlertLevel" to the form, each showing its value (the decimal level) and
// checked by its criticality validator when posted.
void alertLevelRow(std::string& out, Form& form, const std::string& veltoLevel, const std::string& syslogLevel,
                   const std::string& cefLevel, const std::string& leefLevel);

}  // namespace Velto
