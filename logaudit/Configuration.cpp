#include "logaudit/Configuration.h"

#include <algorithm>
#include <stdexcept>

#include <boost/thread/lock_guard.hpp>

#include "velto/agent/AgentSettings.h"
#include "velto/base/Log.h"
#include "velto/settings/SettingsVocabulary.h"

namespace LogAudit {

namespace {

Velto::log::Logger lg("LogAudit");

const char* const kLocalLayer = "LR";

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
    return number ? *number != 0 : fallback;
}

}  // namespace

Configuration::Configuration(std::int32_t moduleKind) : _moduleKind(moduleKind) {}

Configuration::~Configuration()
{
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
    _policyLogs = false;
    _policyFilters = false;
    _policyFiltersSeen = false;
    _fileCheckPast = true;
    _entriesNotTaken.clear();
    _pathsNotTaken.clear();
    _layerGapEntries.clear();
    _heldNumbers.clear();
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
    filter->setState(true);
    filter->setSource(kLocalLayer);
    return filter;
}

void Configuration::load(Velto::SettingsLock& lock, Velto::Settings& settings)
{
    if (auto* agent = dynamic_cast<Velto::AgentSettings*>(&settings)) {
        _hostText = agent->hostIdentity(lock);
        _maxMessageSize = static_cast<std::int32_t>(agent->getEventSizeEstimate());
        _warnDuplicateCollection = agent->shouldWarnDuplicateCollection();
    }
    _fileCheckPast = readFlag(lock, settings, Velto::ConfigKey::filecheckpast, true);
    _iisLogFlush = readFlag(lock, settings, Velto::ConfigKey::IISLogFlush, false);
    readDirectives(lock, settings, _directives);
    noteEntriesBehindAGap(lock, settings, Velto::Section::Log, "it is not followed");
    _legacyPolicyFilters = false;
    readFilters(lock, settings, _filters);
    noteEntriesBehindAGap(lock, settings, Velto::Section::Filter, "it is not applied");
    if (_filters.empty()) {
        _filters.push_back(makeDefaultFilter());
    }
}

void Configuration::save(Velto::SettingsLock& lock, Velto::Settings& settings)
{
    for (auto& directive : _directives) {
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
            return true;
        }
        return !_policyFilters && !_policyFiltersSeen;
    }
    return true;
}

std::shared_ptr<Velto::AgentModule::Configuration> Configuration::create()
{
    return std::make_shared<Configuration>(_moduleKind);
}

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
    const std::string problem = directive->storageProblem();
    if (!problem.empty()) {
        throw std::invalid_argument(problem);
    }
    replaceOrAppend(_directives, directive);
}

void Configuration::saveFilter(const std::shared_ptr<Filter>& filter)
{
    const std::string problem = filter->storageProblem();
    if (!problem.empty()) {
        throw std::invalid_argument(problem);
    }
    replaceOrAppend(_filters, filter);
}

void Configuration::removeDirective(const std::string& uuid)
{
    removeByUuid(_directives, uuid);
}

void Configuration::removeFilter(const std::string& uuid)
{
    removeByUuid(_filters, uuid);
}

void Configuration::moveFilterUp(const std::string& uuid)
{
    const auto found = findByUuid(_filters, uuid);
    if (found != _filters.end() && found != _filters.begin()) {
        const std::size_t at = static_cast<std::size_t>(found - _filters.begin());
        std::swap(_filters[at], _filters[at - 1]);
    }
}

void Configuration::moveFilterDown(const std::string& uuid)
{
    const auto found = findByUuid(_filters, uuid);
    if (found != _filters.end() && found + 1 != _filters.end()) {
        const std::size_t at = static_cast<std::size_t>(found - _filters.begin());
        std::swap(_filters[at], _filters[at + 1]);
    }
}

}  // namespace LogAudit
