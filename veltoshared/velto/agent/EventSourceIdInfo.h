#pragma once
// The event-source-id record: the identifier that events carry to tell collectors which source they
// came from. It is either a free text (Config "EventSourceIdText") or the value of a registry path
// (Config "EventSourceId"), as Config "EventSourceIdType" selects; the agent settings rebuild it from
// the settings at every load and write it back before every save.
//
// A plain value: the agent settings keep one under the settings mutex and hand out copies.
#include <cstdint>
#include <map>
#include <string>

#include "velto/validators/Validators.h"

namespace Velto {

class EventSourceIdInfo {
public:
    // The kinds of record, the values of Config "EventSourceIdType".
    static constexpr std::int32_t None = 0;
    static constexpr std::int32_t FreeText = 1;
    static constexpr std::int32_t RegistryPath = 2;

    explicit EventSourceIdInfo(std::int32_t type = None);
    EventSourceIdInfo(const EventSourceIdInfo& other) = default;
    EventSourceIdInfo(EventSourceIdInfo&& other) = default;
    EventSourceIdInfo& operator=(const EventSourceIdInfo& other) = default;
    EventSourceIdInfo& operator=(EventSourceIdInfo&& other) = default;

    // Type None, every text empty, not altered.
    void reset();

    // Whether the number is a known type (0, 1 or 2).
    bool isValidType(std::uint32_t type);

    // 0 none, 1 free text, 2 registry path.
    std::int32_t type = None;
    // Registry path only: the path naming the value that holds the id.
    std::string source;
    // The id events carry: the free text, or the cleaned registry value.
    std::string id;
    // Registry path only: why no id could be read.
    std::string notice;
    // Registry path only: cleaning changed the registry value.
    bool altered = false;
    EventSourceIdTypeValidator typeValidator;
};

// Type number to the name the console lists: 0 "NONE", 1 "Free Text", 2 "Registry Path". Built on
// first use; read-only afterwards.
const std::map<std::int32_t, std::string>& makeEventSourceIdTypeNames();

}  // namespace Velto
