/*
 * Keeps the log sources and filters in memory between the settings store, which loads and saves
 * them, and the pages, which edit them. A page takes a copy, changes it and hands it back to be
 * matched by uuid. acceptEntry notes whether a layer other than the local one brings filters;
 * saveFilter then uses that note to put a page's filter either in the live list or among the
 * skipped entries. replaceSkipped must follow the save of the replacement, because it looks that
 * entry up by uuid. Apart from the destructor, the methods here take no lock themselves and rely
 * on the caller's.
 */
#include "logaudit/Configuration.h"

#include <algorithm>
#include <stdexcept>

#include <boost/thread/lock_guard.hpp>

#include "velto/agent/AgentSettings.h"
#include "velto/base/Log.h"
#include "velto/crypto/Uuid.h"
#include "velto/settings/SettingsVocabulary.h"

namespace LogAudit {

namespace {

Velto::log::Logger lg("LogAudit");

const char* const kLocalLayer = "LR";

// Null entries are passed over, and an unknown uuid gives end().
template <typename List>
typename List::const_iterator findByUuid(const List& list, const std::string& uuid)
{
    return std::find_if(list.begin(), list.end(), [&uuid](const auto& entry) { return entry && entry->getUuid() == uuid; });
}

template <typename List, typename Entry>
void replaceOrAppend(List& list, const Entry& entry)
{
    const auto found = findByUuid(list, entry->getUuid());
    if (found != list.end()) {
        // The search returns a const iterator, so the slot is reached by index; the entry keeps
        // its place in the order.
        list[static_cast<std::size_t>(found - list.begin())] = entry;
    } else {
        list.push_back(entry);
    }
}

template <typename List>
void removeByUuid(List& list, const std::string& uuid)
{
    const auto found = findByUuid(list, uuid);
    if (found != list.end()) {
        list.erase(list.begin() + (found - list.begin()));
    }
}

bool readFlag(Velto::SettingsLock& lock, Velto::Settings& settings, const char* key, bool fallback)
{
    const auto number = settings.getOptionalNumber(lock, Velto::Section::Config, key);
    // A stored 0 gives false even where the fallback is true; the fallback counts only when the
    // key is absent.
    return number ? *number != 0 : fallback;
}

}  // namespace

Configuration::Configuration(std::int32_t moduleKind) : _moduleKind(moduleKind) {}

Configuration::~Configuration()
{
    // The lock is a base of this object, so it outlives the guard, which is released at the end of
    // this body.
    boost::lock_guard<Configuration> guard(*this);
    clear();
}

void Configuration::clear()
{
    _directives.clear();
    _filters.clear();
    _hostText.clear();
    _maxMessageSize = 0;
    _iisLogFlush = false;
    // acceptEntry only ever sets these flags, so without the reset, filters of an earlier load's
    // other layer would keep local ones refused in the next.
    _policyLogs = false;
    _policyFilters = false;
    _policyFiltersSeen = false;
    _fileCheckPast = true;
    _entriesNotTaken.clear();
    _layerGapEntries.clear();
    _skipped.clear();
    _numbers.clear();
    _policyFilterLayer.clear();
    _localFiltersChanged = false;
    _filtersEdited = false;
    _defaultFilter.reset();
}

std::shared_ptr<Filter> Configuration::makeDefaultFilter()
{
    auto filter = std::make_shared<Filter>();
    Velto::EventCriticality criticality;
    criticality.veltoCriticality = 1;
    criticality.syslogSeverity = 6;
    criticality.syslogAltSeverity = 6;
    criticality.rfc5424Severity = 6;
    criticality.cefSeverity = 3;
    criticality.leefSeverity = 3;
    filter->setCriticality(criticality);
    // Set on here, so the filter does not wait for a save to leave the indeterminate state.
    filter->setState(true);
    filter->setSource(kLocalLayer);
    return filter;
}

void Configuration::load(Velto::SettingsLock& lock, Velto::Settings& settings)
{
    // With any other kind of settings, the host text, size and warning switch keep the values they
    // had.
    if (auto* agent = dynamic_cast<Velto::AgentSettings*>(&settings)) {
        _hostText = agent->hostIdentity(lock);
        _maxMessageSize = static_cast<std::int32_t>(agent->getEventSizeEstimate());
        _warnDuplicateCollection = agent->shouldWarnDuplicateCollection();
    }
    _fileCheckPast = readFlag(lock, settings, Velto::ConfigKey::filecheckpast, true);
    _iisLogFlush = readFlag(lock, settings, Velto::ConfigKey::IISLogFlush, false);
    readDirectives(lock, settings, _directives);
    _legacyPolicyFilters = false;
    readFilters(lock, settings, _filters);
    if (_filters.empty()) {
        _defaultFilter = makeDefaultFilter();
        // The list and _defaultFilter share one object, since isDefaultFilter compares pointers; a
        // copy of it is therefore not the default.
        _filters.push_back(_defaultFilter);
    }
}

void Configuration::save(Velto::SettingsLock& lock, Velto::Settings& settings)
{
    for (auto& directive : _directives) {
        // 2 marks an entry new or copied and not yet given a state; saving turns it on, while one
        // set to 0 stays off.
        if (directive->stateNumber() == 2) {
            directive->setState(true);
        }
    }
    for (auto& filter : _filters) {
        if (filter->stateNumber() == 2) {
            filter->setState(true);
        }
    }
    writeDirectives(lock, settings, _directives);
    writeFilters(lock, settings, _filters);
}

std::shared_ptr<void> Configuration::unusedHook()
{
    return nullptr;
}

// Log entries are accepted from all layers, whereas a local filter is refused once another layer
// is known to have filters. For example, a filter from "SGP" is accepted and sets the flag, and a
// later one from "LR" gets false.
bool Configuration::acceptEntry(const std::string& section, const std::string&, const std::string& source)
{
    const bool local = source == kLocalLayer;
    if (section == Velto::Section::Log) {
        if (!local) {
            _policyLogs = true;
        }
        return true;
    }
    if (section == Velto::Section::Filter) {
        if (!local) {
            _policyFilters = true;
            // The first such layer is kept, to be named in the reason given for held-back local
            // filters.
            if (_policyFilterLayer.empty()) {
                _policyFilterLayer = source;
            }
            return true;
        }
        return !_policyFilters && !_policyFiltersSeen;
    }
    return true;
}

std::shared_ptr<Velto::AgentModule::Configuration> Configuration::create()
{
    // The new object shares only the module kind; none of the entries or flags are carried over.
    return std::make_shared<Configuration>(_moduleKind);
}

// Returns a separate object, so a page's changes do not reach the live list until saveDirective;
// null when the uuid is unknown.
std::shared_ptr<WatchDirective> Configuration::copyDirective(const std::string& uuid) const
{
    const auto found = findByUuid(_directives, uuid);
    return found == _directives.end() ? nullptr : std::make_shared<WatchDirective>(**found);
}

std::shared_ptr<Filter> Configuration::copyFilter(const std::string& uuid) const
{
    const auto found = findByUuid(_filters, uuid);
    return found == _filters.end() ? nullptr : std::make_shared<Filter>(**found);
}

void Configuration::saveDirective(const std::shared_ptr<WatchDirective>& directive)
{
    // Checked before the list is touched, so a throw leaves it as it was.
    const std::string problem = directive->storageProblem();
    if (!problem.empty()) {
        throw std::invalid_argument(problem);
    }
    // The list keeps this very object, not a copy, so later changes by the caller show in it.
    replaceOrAppend(_directives, directive);
}

void Configuration::saveFilter(const std::shared_ptr<Filter>& filter)
{
    const std::string problem = filter->storageProblem();
    if (!problem.empty()) {
        throw std::invalid_argument(problem);
    }
    // Without another layer's filters, or for a read-only filter, the live list is edited
    // directly; otherwise the filter becomes a skipped local entry and the list in force stays
    // unchanged.
    if (!_policyFilters || filter->isReadOnly()) {
        replaceOrAppend(_filters, filter);
        _filtersEdited = true;
        return;
    }
    // The pointer test misses a copy made by copyFilter, which has the default's uuid but is
    // another object, so the uuid is compared too. The new uuid must be set before toString and
    // the search below use it.
    if (isDefaultFilter(filter) || (_defaultFilter && filter->getUuid() == _defaultFilter->getUuid())) {
        filter->setUuid(Velto::generateUuid());
    }
    // Stored as it is now: as a save stores every entry, one not saved before is on.
    if (filter->stateNumber() == 2) {
        filter->setState(true);
    }
    SkippedEntry local;
    local.text = filter->toString();
    local.uuid = filter->getUuid();
    local.source = kLocalLayer;
    local.reason = heldBackReason(_policyFilterLayer);
    local.localOnly = true;
    auto& skipped = _skipped[Velto::Section::Filter];
    const auto same = std::find_if(skipped.begin(), skipped.end(), [&local](const SkippedEntry& entry) {
        return entry.localOnly && entry.uuid == local.uuid;
    });
    if (same != skipped.end()) {
        // Saving again keeps the stored key and number, so id() still names the same entry. A
        // first save leaves the key empty, and id() falls back to the uuid.
        local.key = same->key;
        local.number = same->number;
        *same = local;
    } else {
        skipped.push_back(local);
    }
    _localFiltersChanged = true;
}

void Configuration::removeDirective(const std::string& uuid)
{
    removeByUuid(_directives, uuid);
}

void Configuration::removeFilter(const std::string& uuid)
{
    removeByUuid(_filters, uuid);
    // Set even when no filter had that uuid.
    _filtersEdited = true;
}

void Configuration::moveFilterUp(const std::string& uuid)
{
    const auto found = findByUuid(_filters, uuid);
    // The first filter and an unknown uuid are left alone, and the list then does not count as
    // edited.
    if (found != _filters.end() && found != _filters.begin()) {
        const std::size_t at = static_cast<std::size_t>(found - _filters.begin());
        _filtersEdited = true;
        std::swap(_filters[at], _filters[at - 1]);
    }
}

void Configuration::moveFilterDown(const std::string& uuid)
{
    const auto found = findByUuid(_filters, uuid);
    // The end test comes first because found + 1 is not valid on end().
    if (found != _filters.end() && found + 1 != _filters.end()) {
        const std::size_t at = static_cast<std::size_t>(found - _filters.begin());
        _filtersEdited = true;
        std::swap(_filters[at], _filters[at + 1]);
    }
}

const std::vector<Configuration::SkippedEntry>& Configuration::skippedEntries(const std::string& section) const
{
    // Gives a reference that stays valid for a section without entries, as a const method cannot
    // add one to the map.
    static const std::vector<SkippedEntry> none;
    const auto found = _skipped.find(section);
    return found == _skipped.end() ? none : found->second;
}

bool Configuration::removeSkipped(const std::string& section, const std::string& id)
{
    auto& skipped = _skipped[section];
    const auto found = std::find_if(skipped.begin(), skipped.end(), [&id](const SkippedEntry& entry) {
        // Read-only entries and those sharing the uuid of a taken entry are never matched, so they
        // cannot be deleted here.
        return entry.id() == id && !entry.readOnly && !entry.sameSource;
    });
    if (found == skipped.end()) {
        return false;
    }
    // Read before the erase, which invalidates found.
    _localFiltersChanged = _localFiltersChanged || found->localOnly;
    skipped.erase(found);
    return true;
}

bool Configuration::replaceSkipped(const std::string& section, const std::string& id, const std::string& uuid)
{
    auto& skipped = _skipped[section];
    const auto found = std::find_if(skipped.begin(), skipped.end(), [&id](const SkippedEntry& entry) {
        return entry.id() == id && !entry.readOnly && !entry.sameSource;
    });
    if (found == skipped.end()) {
        return false;
    }
    if (found->localOnly) {
        // The filter saved in its place was held back too (saveFilter); saved under the entry's own
        // uuid, it has taken the entry's place already.
        const auto saved = std::find_if(skipped.begin(), skipped.end(), [&uuid, &id](const SkippedEntry& entry) {
            return entry.localOnly && entry.uuid == uuid && entry.id() != id;
        });
        if (saved == skipped.end()) {
            // True when saveFilter already overwrote this entry in place under the same uuid.
            return found->uuid == uuid;
        }
        saved->key = found->key;
        saved->number = found->number;
        // The swap puts the saved filter in the old position, and the erase then drops the
        // replaced one. With A (number 2), B (5) and new C, replacing A gives C number 2 and the
        // order C, B.
        std::iter_swap(found, saved);
        skipped.erase(saved);
        _localFiltersChanged = true;
        return true;
    }
    // The entry goes where the save writes the skipped entry's number: after every entry read from a
    // number below it.
    const std::uint64_t number = found->number;
    const auto& numbers = _numbers[section];
    const auto readBefore = [&numbers, number](const std::string& other) {
        const auto read = numbers.find(other);
        // An entry with no recorded number, such as one just added on a page, counts as not
        // before, so the scan below stops at it.
        return read != numbers.end() && read->second < number;
    };
    const auto move = [&](auto& list) {
        const auto at = findByUuid(list, uuid);
        if (at == list.end()) {
            return false;
        }
        // Holds the entry across the erase, which invalidates at.
        auto entry = *at;
        list.erase(list.begin() + (at - list.begin()));
        std::size_t position = 0;
        // With entries read from 1, 2 and 5 and a skipped number 4, the scan passes 1 and 2 and
        // stops at 5, so the replacement lands third.
        while (position < list.size() && readBefore(list[position]->getUuid())) {
            ++position;
        }
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(position), entry);
        return true;
    };
    // The move comes first, so when the uuid is not in the list the skipped entry stays.
    if (!(section == Velto::Section::Log ? move(_directives) : move(_filters))) {
        return false;
    }
    // The replacement stands for that number from now on: a Replace made after it, of a number above
    // or below, goes after it or before it, whatever the order of the Replaces.
    _numbers[section][uuid] = number;
    skipped.erase(found);
    return true;
}

}  // namespace LogAudit
