#include "logaudit/NCREvent.h"

#include "logaudit/LogTypes.h"
#include "velto/events/EventText.h"

namespace LogAudit {
namespace NCR {

Event::Event(std::shared_ptr<const std::string> filePath, std::string message,
             const Velto::EventCriticality& criticality, const std::string& host)
    : LogAudit::Event(logTypeName, std::move(filePath), std::move(message), criticality, host)
{
}

Event::Event(const std::string& filePath, std::string message, const Velto::EventCriticality& criticality,
             const std::string& host)
    : LogAudit::Event(logTypeName, filePath, std::move(message), criticality, host)
{
}

Event::Event(std::shared_ptr<const std::string> filePath, std::string message,
             const Velto::EventCriticality& criticality, std::shared_ptr<const std::string> host)
    : LogAudit::Event(sharedTypeName(), std::move(filePath), std::move(message), criticality, std::move(host))
{
}

const std::shared_ptr<const std::string>& Event::sharedTypeName()
{
    static const std::shared_ptr<const std::string> name = std::make_shared<const std::string>(logTypeName);
    return name;
}

Event::~Event() = default;

void Event::writeBody(std::string& out, const std::string& delimiter) const
{
    // A journal record is cut between its tags with its line breaks, and the delimited and syslog
    // formats write the body as it is: the breaks go the way of those in a line record.
    Velto::appendRecordText(out, message());
    out += delimiter;
    Velto::appendRecordText(out, filePath());
}

}  // namespace NCR
}  // namespace LogAudit
