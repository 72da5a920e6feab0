#pragma once
// One record of an NCR ATM journal: a log event whose type text is always "NCRATMLog" and whose body
// is the record followed by the file's path. Made and shared like every log event.
#include <memory>
#include <string>

#include "logaudit/Event.h"

namespace LogAudit {
namespace NCR {

class Event : public LogAudit::Event {
public:
    Event(std::shared_ptr<const std::string> filePath, std::string message,
          const Velto::EventCriticality& criticality, const std::string& host);
    Event(const std::string& filePath, std::string message, const Velto::EventCriticality& criticality,
          const std::string& host);
    // The driver's form, with the path and host texts shared.
    Event(std::shared_ptr<const std::string> filePath, std::string message, const Velto::EventCriticality& criticality,
          std::shared_ptr<const std::string> host);
    ~Event() override;

    // The type text every journal event shares.
    static const std::shared_ptr<const std::string>& sharedTypeName();

protected:
    // record D path, both with the line breaks of a line record's text (EventText.h)
    void writeBody(std::string& out, const std::string& delimiter) const override;
};

}  // namespace NCR
}  // namespace LogAudit
