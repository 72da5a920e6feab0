#pragma once
// Everything the log module reads from the settings: the ordered log sources (section "Log"), the
// ordered filters (section "Filter"), the host text and maximum message size given to every event,
// and the switches Config "filecheckpast" and "IISLogFlush".
//
// One object per service, registered with the agent settings under "LogAudit" and shared with the
// driver and the web console's log pages. The settings store clears, loads and saves it and asks it
// about policy precedence with the store's lock held, then this object's lock (its base); the driver
// and the pages take this object's lock around every use. Validation and upgrade of one layer work on
// that layer's load context only.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "logaudit/Filter.h"
#include "logaudit/directives/WatchDirective.h"
#include "velto/agent/AgentModuleConfiguration.h"

namespace Velto {
class AgentSettings;
}

namespace LogAudit {

typedef std::vector<std::shared_ptr<WatchDirective>> DirectiveList;

class Configuration : public Velto::AgentModule::Configuration {
public:
    explicit Configuration(std::int32_t moduleKind);
    ~Configuration() override;

    void clear() override;
    void load(Velto::SettingsLock& lock, Velto::Settings& settings) override;
    void save(Velto::SettingsLock& lock, Velto::Settings& settings) override;
    std::shared_ptr<void> unusedHook() override;
    bool acceptEntry(const std::string& section, const std::string& key, const std::string& source) override;
    void validate(std::int32_t generation, Velto::SettingsLoadContext& context) override;
    std::int32_t upgradeSchema(std::int32_t generation, Velto::SettingsLoadContext& context) override;
    std::shared_ptr<Velto::AgentModule::Configuration> create() override;

    // Read under the lock.
    std::string getHostText() const { return _hostText; }
    std::int32_t getMaxMessageSize() const { return _maxMessageSize; }
    bool getFileCheckPast() const { return _fileCheckPast; }
    bool getIISLogFlush() const { return _iisLogFlush; }
    DirectiveList& getDirectives() { return _directives; }
    FilterList& getFilters() { return _filters; }

    // Edits of the web pages, under the lock. Copies keep uuid, source and read-only flag.
    std::shared_ptr<WatchDirective> copyDirective(const std::string& uuid) const;
    std::shared_ptr<Filter> copyFilter(const std::string& uuid) const;
    // Replace the entry of the same uuid or append. Throws std::invalid_argument, changing nothing,
    // when the entry's text form would not read back as written.
    void saveDirective(const std::shared_ptr<WatchDirective>& directive);
    void saveFilter(const std::shared_ptr<Filter>& filter);
    void removeDirective(const std::string& uuid);
    void removeFilter(const std::string& uuid);
    void moveFilterUp(const std::string& uuid);
    void moveFilterDown(const std::string& uuid);

    bool hasPolicyLogs() const { return _policyLogs; }
    bool hasPolicyFilters() const { return _policyFilters; }
    bool hasLegacyPolicyLogs() const { return _legacyPolicyLogs; }
    bool hasLegacyPolicyFilters() const { return _legacyPolicyFilters; }
    bool warnDuplicateCollection() const { return _warnDuplicateCollection; }
    // The stored log sources and filters of the last load that the agent cannot take or never reads
    // (behind a gap in the numbering of every layer), one line each naming the key, the layer that
    // holds it and why, for the start to report. Read under the lock.
    const std::vector<std::string>& entriesNotTaken() const { return _entriesNotTaken; }

    // The stored sections (the caller holds the store's lock and this object's).
    void readDirectives(Velto::SettingsLock& lock, Velto::Settings& settings, DirectiveList& list);
    void readFilters(Velto::SettingsLock& lock, Velto::Settings& settings, FilterList& list);
    void writeDirectives(Velto::SettingsLock& lock, Velto::Settings& settings, const DirectiveList& list);
    void writeFilters(Velto::SettingsLock& lock, Velto::Settings& settings, const FilterList& list);
    // Notes in entriesNotTaken each key of the section past the number where its numbered read ends.
    void noteEntriesBehindAGap(Velto::SettingsLock& lock, Velto::Settings& settings, const char* section,
                               const char* consequence);

    // The filter every configuration without filters gets: includes everything, criticality
    // 1, 6, 6, 6, 3, 3, on, local.
    static std::shared_ptr<Filter> makeDefaultFilter();

    // Steps of the legacy upgrade of one layer.
    static bool isCurrentFilterText(const std::string& text);
    static bool isCurrentDirectiveText(const std::string& text);
    void validateFilterEntries(Velto::SettingsLoadContext& context, const std::string& keyPrefix,
                               const std::string& pattern);
    void upgradeSection(Velto::SettingsLoadContext& context);
    void convertLegacyFilters(Velto::SettingsLoadContext& context);
    void renumberLegacyFilters(Velto::SettingsLoadContext& context);
    void convertLegacyFilter(Velto::SettingsLoadContext& context, const std::pair<std::string, std::string>& entry);
    void renameObjectiveFilters(Velto::SettingsLoadContext& context);
    void convertLegacyLogs(Velto::SettingsLoadContext& context);
    void convertLegacyLog(Velto::SettingsLoadContext& context, const std::pair<std::string, std::string>& entry,
                          std::uint32_t number, const std::string& separators);
    // Reads every numbered log source and filter of the upgraded layer as the load reads it. A document
    // to be stored (an import's strict context, or a received configuration's that records errors) is
    // refused one the agent cannot take or would never reach, a strict one by its key with a
    // ValidationException, the other by leaving it unsupplied. Any other layer supplies each entry, and
    // one the agent cannot take is noted in entriesNotTaken (the load skips it).
    void checkEntries(Velto::SettingsLoadContext& context);

private:
    std::int32_t _moduleKind;
    std::string _hostText;
    std::int32_t _maxMessageSize = 0;
    bool _fileCheckPast = true;
    FilterList _filters;
    DirectiveList _directives;
    bool _iisLogFlush = false;
    bool _policyLogs = false;
    bool _policyFilters = false;
    bool _legacyPolicyLogs = false;
    bool _legacyPolicyFilters = false;
    bool _warnDuplicateCollection = false;
    // A layer other than the local one brought filters in this load: noted while the layers are
    // upgraded, before any key is merged, so that the local filters are refused whatever order the
    // merge offers the keys in.
    bool _policyFiltersSeen = false;
    std::vector<std::string> _entriesNotTaken;
    // The paths of the entries noted in entriesNotTaken by the check of their layer, and the paths that
    // a layer holds past a gap in its own numbering with the layer that holds them (the first, the one
    // of highest priority): the load finds out whether another layer fills the gap.
    std::set<std::string> _pathsNotTaken;
    std::map<std::string, std::string> _layerGapEntries;
    // By section, the numbers that the last load skipped: a save keeps the stored entries there.
    std::map<std::string, std::set<std::uint64_t>> _heldNumbers;
};

}  // namespace LogAudit
