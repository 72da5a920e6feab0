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
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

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
    // when the entry's text form would not read back as written. While another layer's filters are in
    // force, a filter saved on the page is a local one held back by them (a skipped local-only entry,
    // stored in the local layer): the default filter's uuid is then left to the default.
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
    // (behind a gap in the numbering of every layer, or holding the uuid of an entry numbered before
    // them), one line each naming the key, the layer that holds it and why, for the start to report.
    // Read under the lock.
    const std::vector<std::string>& entriesNotTaken() const { return _entriesNotTaken; }

    // A stored log source or filter that the last load did not take (NumberedEntries decides which),
    // or a local filter that the filters of another layer keep out of force. The pages list it with
    // why; a save keeps it as it is stored unless a page deleted or replaced it.
    struct SkippedEntry {
        std::string key;  // "Log3"
        std::uint64_t number = 0;
        std::string text;
        std::string uuid;    // the text's, or empty
        std::string source;  // the layer: "LR", "Remote", "SGP", "AGP"
        bool readOnly = false;
        // Why, as the start says it after the key and the layer ("is behind a gap …: it is not followed").
        std::string reason;
        // A local filter held back by another layer's filters: stored in the local layer alone.
        bool localOnly = false;
        // Holds the uuid of an entry the agent takes: not listed apart, the source being listed once.
        bool sameSource = false;
        // What the pages name it by: its key, or its uuid while it is not stored yet; a local filter held
        // back as "local-" and that, its key being the one of the other layer's filter of its number.
        std::string id() const { return (localOnly ? "local-" : "") + (key.empty() ? uuid : key); }
    };
    // The section's ("Log" or "Filter") skipped entries, in the order of their numbers. Under the lock.
    const std::vector<SkippedEntry>& skippedEntries(const std::string& section) const;
    // Deletes the section's skipped entry of the local layer of the id; false, changing nothing,
    // when there is none such.
    bool removeSkipped(const std::string& section, const std::string& id);
    // Gives the entry of the uuid, saved on a page, the place of the section's skipped local entry
    // of the id, which it replaces; false, changing nothing, when either is missing.
    bool replaceSkipped(const std::string& section, const std::string& id, const std::string& uuid);
    // The filter in force because no filter is reached in the store. A save stores it only once a page
    // changed the filter list (added, changed, moved or deleted a filter): the list then shown, and
    // saved, holds it.
    bool isDefaultFilter(const std::shared_ptr<Filter>& filter) const { return filter && filter == _defaultFilter; }

    // The stored sections (the caller holds the store's lock and this object's).
    void readDirectives(Velto::SettingsLock& lock, Velto::Settings& settings, DirectiveList& list);
    void readFilters(Velto::SettingsLock& lock, Velto::Settings& settings, FilterList& list);
    void writeDirectives(Velto::SettingsLock& lock, Velto::Settings& settings, const DirectiveList& list);
    void writeFilters(Velto::SettingsLock& lock, Velto::Settings& settings, const FilterList& list);
    // A document the agent writes carries the log sources and filters it takes, numbered on from 1,
    // and names in leftOut the ones it leaves out.
    void shapeDocument(boost::property_tree::ptree& document, std::vector<std::string>& leftOut) override;
    // A log source's or filter's text stands for the entry of its uuid, whether the agent takes it or not.
    std::string entryIdentity(const std::string& section, const std::string& text) const override;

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
    // Decides every numbered log source and filter of the upgraded layer as the load decides it. A
    // document to be stored (an import's strict context, or a received configuration's that records
    // errors) is refused one the agent would skip, a strict one by its key with a ValidationException,
    // the other by leaving it unsupplied. Any other layer supplies each entry, and one the agent cannot
    // take is noted in entriesNotTaken (the load skips it).
    void checkEntries(Velto::SettingsLoadContext& context);

private:
    // Why a local filter is not applied while the filters of the layer are in force.
    static std::string heldBackReason(const std::string& layer);
    // Writes the local filters held back by another layer's filters into the local layer alone.
    void writeLocalOnlyFilters(Velto::SettingsLock& lock, Velto::Settings& settings);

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
    // The paths that a layer holds past a gap in its own numbering with the layer that holds them (the
    // first, the one of highest priority): the load finds out whether another layer fills the gap.
    std::map<std::string, std::string> _layerGapEntries;
    // By section, what the last load skipped, and the number each entry it took (by uuid) was read from,
    // or, for a page's replacement of a skipped entry, the number of the entry it replaced.
    std::map<std::string, std::vector<SkippedEntry>> _skipped;
    std::map<std::string, std::map<std::string, std::uint64_t>> _numbers;
    // The layer whose filters keep the local ones out of force, and whether a page changed the local
    // filters it holds back.
    std::string _policyFilterLayer;
    bool _localFiltersChanged = false;
    // A page changed the filter list since the last load.
    bool _filtersEdited = false;
    std::shared_ptr<Filter> _defaultFilter;
};

}  // namespace LogAudit
