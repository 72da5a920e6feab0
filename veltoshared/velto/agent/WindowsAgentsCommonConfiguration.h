#pragma once
// The Windows level of the agent settings: an event source id can also be read from a registry value.
//
// `Velto::WindowsAgentsCommonConfiguration` adds no state to `Velto::AgentSettings`; it replaces the
// event-source-id operations so that a record of type 2 names a registry value (Config
// "EventSourceId", a path such as HKEY_LOCAL_MACHINE\SOFTWARE\Brenmoor\Ids\Name) whose cleaned text is
// the id. Abstract, like the agent level: the product configuration completes it. Locking as the agent
// settings: the record operations run under the caller's hold on the settings mutex.
#include <string>

#include "velto/agent/AgentSettings.h"
#include "velto/agent/EventSourceIdInfo.h"

namespace Velto {

class WindowsAgentsCommonConfiguration : public AgentSettings {
public:
    WindowsAgentsCommonConfiguration();
    WindowsAgentsCommonConfiguration(const WindowsAgentsCommonConfiguration& other);
    ~WindowsAgentsCommonConfiguration() override;

    // The id of a free-text or registry-path record; false without one. Takes the lock.
    bool getEventSourceId(std::string& id) override;
    // The record into Config "EventSourceIdType" and "EventSourceIdText" or "EventSourceId".
    void fromObjects(SettingsLock& lock, EventSourceIdInfo& record) override;
    // The record from the settings; a registry-path record reads its registry value.
    void toObjects(SettingsLock& lock, EventSourceIdInfo& record) override;

    // A registry-path record for Config "EventSourceId": the cleaned value, or a notice saying why
    // there is none.
    EventSourceIdInfo readRegistryEventSourceId(SettingsLock& lock);
};

// The text with every character outside ASCII letters, digits and - , : & _ ~ ! @ % / . * ? + ( ) ^ $
// replaced by "_", cut to 128 characters.
std::string sanitizeEventSourceId(const std::string& text);

// Reads the value that a registry path names ([root\]sub\key\ValueName) as text (numbers in decimal).
// False when the key does not open or the value cannot be read.
bool readRegistryPathValue(const std::string& path, std::string& value);

}  // namespace Velto
