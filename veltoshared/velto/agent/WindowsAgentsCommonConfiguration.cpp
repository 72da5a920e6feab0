/*
 * Turns a registry path kept in the settings into an event source id. Reading a record splits the
 * path into root, sub key and value name, fetches the value as text and cleans it into an id, or
 * leaves a notice when that yields nothing. Writing stores only the type and the path, so the id
 * is derived from the registry again at each read. Other record types go to the agent level.
 */
#include "velto/agent/WindowsAgentsCommonConfiguration.h"

#include <algorithm>
#include <cstddef>

#include <boost/algorithm/string/trim.hpp>

#include "velto/settings/SettingsVocabulary.h"
#include "velto/platform/registry/WinRegistry.h"
#include "velto/platform/registry/WinRegistryApi.h"

namespace Velto {

namespace {

constexpr std::size_t kMaximumIdLength = 128;

const char* const kRootNames[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS",
                                  "HKEY_CURRENT_CONFIG"};

// A byte test: in UTF-8 text each byte of a non-ASCII character fails it, so one such character
// becomes several underscores.
bool allowedInId(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    static const std::string others = "-,:&_~!@%/.*?+()^$";
    return others.find(c) != std::string::npos;
}

}  // namespace

WindowsAgentsCommonConfiguration::WindowsAgentsCommonConfiguration() = default;

WindowsAgentsCommonConfiguration::WindowsAgentsCommonConfiguration(const WindowsAgentsCommonConfiguration& other)
    : AgentSettings(other)
{
}

WindowsAgentsCommonConfiguration::~WindowsAgentsCommonConfiguration() = default;

bool WindowsAgentsCommonConfiguration::getEventSourceId(std::string& id)
{
    SettingsLock lock(*this);
    if (!_eventSourceIdSupported) {
        return false;
    }
    id = _eventSourceId.id;
    // The result follows the record's type alone; a registry-path record whose value could not be
    // read has no id text, so true does not promise a non-empty id.
    return _eventSourceId.type == EventSourceIdInfo::FreeText || _eventSourceId.type == EventSourceIdInfo::RegistryPath;
}

void WindowsAgentsCommonConfiguration::toObjects(SettingsLock& lock, EventSourceIdInfo& record)
{
    // Only the registry-path record is ours; the agent level checks the type and handles the rest.
    const uint32_t type = getOptionalNumber(lock, Section::Config, ConfigKey::EventSourceIdType).value_or(0);
    if (type == EventSourceIdInfo::RegistryPath) {
        record = readRegistryEventSourceId(lock);
        return;
    }
    AgentSettings::toObjects(lock, record);
}

EventSourceIdInfo WindowsAgentsCommonConfiguration::readRegistryEventSourceId(SettingsLock& lock)
{
    EventSourceIdInfo record(EventSourceIdInfo::RegistryPath);
    std::string path = getOptionalString(lock, Section::Config, ConfigKey::EventSourceId).value_or("");
    boost::algorithm::trim(path);
    // Trimming removes line breaks at the ends only; this also joins a path that was broken across
    // lines.
    path.erase(std::remove_if(path.begin(), path.end(), [](char c) { return c == '\r' || c == '\n'; }), path.end());
    // No path configured: the record goes back without source, id or notice, unlike a path that
    // fails to read.
    if (path.empty()) {
        return record;
    }
    record.source = path;
    std::string value;
    if (!readRegistryPathValue(path, value)) {
        record.notice = "Destination Configuration: Event Source ID value not set. Windows registry path not found.";
    } else if (value.empty()) {
        record.notice = "Destination Configuration: Event Source ID value not set. Windows registry value is empty.";
    } else {
        record.id = sanitizeEventSourceId(value);
        // Set when cleaning replaced a character or cut the text, so the id differs from what the
        // registry holds.
        record.altered = record.id != value;
    }
    return record;
}

void WindowsAgentsCommonConfiguration::fromObjects(SettingsLock& lock, EventSourceIdInfo& record)
{
    if (record.type == EventSourceIdInfo::RegistryPath) {
        setNumber(lock, Section::Config, ConfigKey::EventSourceIdType, EventSourceIdInfo::RegistryPath);
        setString(lock, Section::Config, ConfigKey::EventSourceId, record.source);
        return;
    }
    AgentSettings::fromObjects(lock, record);
}

std::string sanitizeEventSourceId(const std::string& text)
{
    std::string id = text;
    // Replacement keeps the byte count, so the cut below sees the original length. "Büro 7"
    // becomes "B__ro_7": two bytes for the ü, one for the blank.
    std::replace_if(id.begin(), id.end(), [](char c) { return !allowedInId(c); }, '_');
    if (id.size() > kMaximumIdLength) {
        id.resize(kMaximumIdLength);
    }
    return id;
}

bool readRegistryPathValue(const std::string& path, std::string& value)
{
    std::string rest = path;
    std::string root;
    const auto firstSeparator = path.find('\\');
    if (firstSeparator != std::string::npos) {
        const std::string head = path.substr(0, firstSeparator);
        // The match is exact and case-sensitive. An unknown first part stays in the path as part
        // of the sub key, and root stays empty.
        if (std::find(std::begin(kRootNames), std::end(kRootNames), head) != std::end(kRootNames)) {
            root = head;
            rest = path.substr(firstSeparator + 1);
        }
    }
    std::string subKey;
    std::string valueName = rest;
    // HKEY_LOCAL_MACHINE\SOFTWARE\Brenmoor\Ids\Name gives the sub key SOFTWARE\Brenmoor\Ids and
    // the value name Name. Text without a backslash is a value name with an empty sub key.
    const auto lastSeparator = rest.rfind('\\');
    if (lastSeparator != std::string::npos) {
        subKey = rest.substr(0, lastSeparator);
        valueName = rest.substr(lastSeparator + 1);
    }

    value.clear();
    const WinRegistry registry(WinRegistry::rootKeyFromName(root), subKey);
    const WinRegistry::HKEY key = registry.openKey(false);
    if (key == nullptr) {
        return false;
    }
    std::u16string text;
    const bool read = registry.readValueText(key, utf8ToUtf16(valueName), text);
    // Closed before the result is checked, so a failed read does not leak the handle.
    Platform::RegCloseKey(key);
    if (!read) {
        return false;
    }
    value = utf16ToUtf8(text);
    return true;
}

}  // namespace Velto
