#include "logaudit/NCREvent.h"

#include "logaudit/LogTypes.h"

namespace LogAudit {
namespace NCR {

Event::Event(const std::string& filePath, const std::string& message, const Velto::EventCriticality& criticality,
             const std::string& host)
    : LogAudit::Event(logTypeName, filePath, message, criticality, host)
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
