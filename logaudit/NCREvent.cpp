#include "logaudit/NCREvent.h"

#include "logaudit/LogTypes.h"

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

Event::~Event() = default;

void Event::writeBody(std::string& out, const std::string& delimiter) const
{
    out += message();
    out += delimiter;
    out += filePath();
}

}  // namespace NCR
}  // namespace LogAudit
