/*
 * Clears the record and checks type numbers through its own validator, whose exception becomes a
 * plain false; the type names sit in one shared map.
 */
#include "velto/agent/EventSourceIdInfo.h"

#include "velto/validators/Validatable.h"

namespace Velto {

EventSourceIdInfo::EventSourceIdInfo(std::int32_t type) : type(type) {}

void EventSourceIdInfo::reset()
{
    type = None;
    source.clear();
    id.clear();
    notice.clear();
    altered = false;
}

bool EventSourceIdInfo::isValidType(std::uint32_t number)
{
    // The number stays behind in the validator member, so the check is not const, though `type`
    // itself keeps its value.
    typeValidator.setValue(number);
    try {
        typeValidator.validate();
    } catch (const ValidationException&) {
        return false;
    }
    return true;
}

const std::map<std::int32_t, std::string>& makeEventSourceIdTypeNames()
{
    static const std::map<std::int32_t, std::string> names{
        {EventSourceIdInfo::None, "NONE"},
        {EventSourceIdInfo::FreeText, "Free Text"},
        {EventSourceIdInfo::RegistryPath, "Registry Path"},
    };
    return names;
}

}  // namespace Velto
