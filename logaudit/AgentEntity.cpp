/*
 * Gives each new entity a random uuid and maps its three-valued state to 0, 1 or 2 and back; a
 * copy starts indeterminate, whatever the original's state.
 */
#include "logaudit/AgentEntity.h"

#include "velto/crypto/Uuid.h"

namespace LogAudit {

AgentEntity::AgentEntity() : _uuid(Velto::generateUuid()), _state(boost::indeterminate) {}

AgentEntity::AgentEntity(const AgentEntity& other)
    : _uuid(other._uuid), _source(other._source), _readOnly(other._readOnly), _state(boost::indeterminate)
{
}

AgentEntity::~AgentEntity() = default;

int AgentEntity::stateNumber() const
{
    if (_state) {
        return 1;
    }
    // Negating an indeterminate tribool stays indeterminate and tests false, so that state falls
    // through to 2.
    if (!_state) {
        return 0;
    }
    return 2;
}

void AgentEntity::setStateNumber(int number)
{
    if (number == 0) {
        _state = false;
    } else if (number == 1) {
        _state = true;
    } else {
        _state = boost::indeterminate;
    }
}

}  // namespace LogAudit
