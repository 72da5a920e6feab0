#pragma once
// The identity every configured entity of the log module carries (log sources and filters): a random
// uuid, the settings layer it was read from, whether that layer can be written, and its state.
//
// Entities live in the log module's configuration and are guarded by its lock; copies made by the
// web pages belong to the page until they are stored back.
#include <string>

#include <boost/logic/tribool.hpp>

namespace LogAudit {

class AgentEntity {
public:
    // A fresh uuid, no source, writable, state indeterminate (new and not yet saved).
    AgentEntity();
    // Keeps uuid, source and read-only flag; a copy is not saved yet, so its state is indeterminate.
    AgentEntity(const AgentEntity& other);
    AgentEntity& operator=(const AgentEntity&) = delete;
    virtual ~AgentEntity();

    const std::string& getUuid() const { return _uuid; }
    void setUuid(const std::string& uuid) { _uuid = uuid; }
    const std::string& getSource() const { return _source; }
    void setSource(const std::string& source) { _source = source; }
    bool isReadOnly() const { return _readOnly; }
    void setReadOnly(bool readOnly) { _readOnly = readOnly; }
    boost::tribool getState() const { return _state; }
    void setState(boost::tribool state) { _state = state; }

    // 0 off, 1 on, 2 indeterminate.
    int stateNumber() const;
    // 0 off, 1 on; any other number leaves the state indeterminate.
    void setStateNumber(int number);

private:
    std::string _uuid;
    std::string _source;
    bool _readOnly = false;
    boost::tribool _state;
};

}  // namespace LogAudit
