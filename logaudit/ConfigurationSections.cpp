// The stored sections of the log module: reading and writing the numbered "Log" and "Filter" keys,
// and the validation and upgrade of one settings layer's entries while the layers load.
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <string>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/optional.hpp>
#include <boost/regex.hpp>
#include <boost/thread/lock_guard.hpp>

#include "logaudit/Configuration.h"
#include "logaudit/NumberedEntries.h"
#include "velto/base/Log.h"
#include "velto/crypto/Uuid.h"
#include "velto/settings/Settings.h"
#include "velto/settings/SettingsSource.h"
#include "velto/settings/SettingsVocabulary.h"
#include "velto/validators/PathValidator.h"

namespace LogAudit {

namespace {

Velto::log::Logger lg("---");

const char* const kLegacyFilterPattern = "^\\*(.*)\\*\\t(\\d{1})$";
const char* const kCurrentFilterPattern =
    "^criticality=((?:\\d{1,2},){0,9}(?:\\d{1}))(?:match(=|!=)\"(.*)\")regex=(\\d+)state=(\\d+)uuid=(\\S+)$";
const char* const kObjectivePrefix = "Objective";
const char* const kLogMultiPrefix = "LogMulti";
const char* const kLocalLayer = "LR";

typedef std::pair<std::string, std::string> Entry;

std::string numbered(const char* prefix, std::uint64_t n)
{
    return std::string(prefix) + std::to_string(n);
}

// The numbered entries of a section as one layer holds them, gaps and all, in the order of their
// numbers: the numbered read of the layer alone would stop at its first gap, while the layers
// together may fill it.
std::map<std::uint64_t, std::string> numberedKeys(const Velto::SettingsLoadContext& context, const char* section)
{
    std::map<std::uint64_t, std::string> keys;
    if (const auto node = context.tree.get_child_optional(boost::property_tree::ptree::path_type(section, '.'))) {
        for (const auto& child : *node) {
            if (const auto number = NumberedEntries::numberOf(section, child.first)) {
                keys.emplace(*number, child.first);
            }
        }
    }
    return keys;
}

bool isWholeDecimal(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Leading digits in automatic base (0x… hexadecimal, 0… octal, else decimal); none gives 0.
std::uint32_t leadingNumber(const std::string& text)
{
    return static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
}

std::string syslogPriorityText(Velto::SettingsLock& lock, Velto::Settings& settings)
{
    const auto number = settings.getOptionalNumber(lock, Velto::Section::Network, Velto::NetworkKey::SyslogPriority);
    return number ? std::to_string(*number) : std::string();
}

// Saving numbers the entries from 1. An entry read from a writable key numbered 0 is written again
// under its new number, so the old key goes; left in place it would be read twice at the next load.
void removeLocalKeyZero(Velto::SettingsLock& lock, Velto::Settings& settings, const char* section)
{
    const std::string key = numbered(section, 0);
    if (settings.hasKey(lock, section, key) && !settings.isReadOnly(lock, section, key) &&
        settings.getKeySource(lock, section, key) != "D") {
        settings.removeKey(lock, section, key);
    }
}

// Writes the entries as the section's numbered keys from 1 (after removeLocalKeyZero) and removes every
// other numbered key the local layer holds in the merge. An entry that keepsStored() names keeps its
// number and its stored text; so does one whose text would not read back as itself (written as it
// is, it would read back as another entry), which is logged with the noun in front of its uuid. The
// numbers of the entries the load skipped (`held`: in whatever layer, behind a gap or not) keep their
// stored text, and the entries go on around them, so that each stays at the number it was read from.
// An entry that `unstored` names (a default in force only because nothing is stored, which no page
// changed) takes no number.
template <class List, class KeepsStored, class Unstored>
void writeNumbered(Velto::SettingsLock& lock, Velto::Settings& settings, const char* section, const List& list,
                   const char* noun, const std::set<std::uint64_t>& held, KeepsStored keepsStored,
                   Unstored unstored)
{
    if (held.count(0) == 0) {
        removeLocalKeyZero(lock, settings, section);
    }
    std::set<std::uint64_t> kept = held;
    std::uint64_t n = 1;
    for (const auto& entry : list) {
        if (unstored(entry)) {
            continue;
        }
        while (held.count(n) != 0) {
            ++n;
        }
        kept.insert(n);
        const std::string key = numbered(section, n++);
        if (keepsStored(*entry)) {
            continue;
        }
        const std::string problem = entry->storageProblem();
        if (!problem.empty()) {
            VELTO_LOG(lg, ERROR) << noun << " " << entry->getUuid() << " not saved: " << problem;
            continue;
        }
        settings.setString(lock, section, key, entry->toString());
    }
    if (!settings.hasSection(lock, section)) {
        return;
    }
    for (const auto& key : settings.getKeysWithPrefix(lock, section, section)) {
        const auto number = NumberedEntries::numberOf(section, key);
        if (number && *number != 0 && kept.count(*number) == 0 && !settings.isReadOnly(lock, section, key) &&
            settings.getKeySource(lock, section, key) != "D") {
            settings.removeKey(lock, section, key);
        }
    }
}

// Reads the section's numbered entries into list with parse, as NumberedEntries decides over the
// merged layers. What it skips is kept with its layer and why, for the pages and the save; the start
// names it (an entry the agent cannot take is named by the check of its layer).
template <class List, class Parse>
void readNumbered(Velto::SettingsLock& lock, Velto::Settings& settings, const char* section, Parse parse,
                  List& list, std::vector<Configuration::SkippedEntry>& skipped,
                  std::map<std::string, std::uint64_t>& numbers, const std::map<std::string, std::string>& gapLayers,
                  std::vector<std::string>& notTaken)
{
    if (!settings.hasSection(lock, section)) {
        return;
    }
    NumberedEntries::KeyValues keys;
    for (const auto& key : settings.getKeysWithPrefix(lock, section, section)) {
        if (NumberedEntries::numberOf(section, key)) {
            keys.emplace_back(key, settings.getString(lock, section, key));
        }
    }
    for (const auto& decided : NumberedEntries::decide(section, keys)) {
        auto entry = decided.skip == NumberedEntries::Skip::None ? parse(decided.text) : nullptr;
        const std::string source = settings.getKeySource(lock, section, decided.key);
        if (entry) {
            entry->setSource(source);
            entry->setReadOnly(settings.isReadOnly(lock, section, decided.key));
            numbers.emplace(entry->getUuid(), decided.number);
            list.push_back(entry);
            continue;
        }
        Configuration::SkippedEntry held;
        held.key = decided.key;
        held.number = decided.number;
        held.text = decided.text;
        held.uuid = decided.uuid;
        held.source = source;
        held.readOnly = settings.isReadOnly(lock, section, decided.key);
        held.reason = NumberedEntries::reason(section, decided);
        held.sameSource = decided.skip == NumberedEntries::Skip::SameSource;
        if (held.reason.empty()) {
            held.reason = std::string("is not a ") + NumberedEntries::nounOf(section) + " the agent can read";
        }
        const std::string path = std::string(section) + "." + decided.key;
        if (decided.skip == NumberedEntries::Skip::BehindGap || held.sameSource) {
            const auto layer = gapLayers.find(path);
            const std::string where = layer != gapLayers.end() && !held.sameSource ? layer->second
                                                                                   : "the " + source + " layer";
            notTaken.push_back(path + " in " + where + " " + held.reason);
        }
        skipped.push_back(held);
    }
}

std::set<std::uint64_t> heldNumbers(const std::vector<Configuration::SkippedEntry>& skipped)
{
    std::set<std::uint64_t> held;
    for (const auto& entry : skipped) {
        if (!entry.localOnly) {
            held.insert(entry.number);
        }
    }
    return held;
}

}  // namespace

// ----- reading and writing ----------------------------------------------------------------------

void Configuration::readDirectives(Velto::SettingsLock& lock, Velto::Settings& settings, DirectiveList& list)
{
    readNumbered(lock, settings, Velto::Section::Log, &WatchDirective::fromString, list,
                 _skipped[Velto::Section::Log], _numbers[Velto::Section::Log], _layerGapEntries, _entriesNotTaken);
}

void Configuration::readFilters(Velto::SettingsLock& lock, Velto::Settings& settings, FilterList& list)
{
    const std::string syslogPriority =
        settings.hasSection(lock, Velto::Section::Filter) ? syslogPriorityText(lock, settings) : std::string();
    auto& skipped = _skipped[Velto::Section::Filter];
    readNumbered(
        lock, settings, Velto::Section::Filter,
        [&syslogPriority](const std::string& text) { return Filter::fromString(text, syslogPriority); }, list,
        skipped, _numbers[Velto::Section::Filter], _layerGapEntries, _entriesNotTaken);
    if (!_policyFilters) {
        return;
    }
    // The local filters are out of the merge: the pages list them from the local layer itself.
    std::map<std::uint64_t, SkippedEntry> local;
    for (const auto& [key, text] : settings.layerValues(lock, Velto::Section::Filter)) {
        const auto number = NumberedEntries::numberOf(Velto::Section::Filter, key);
        if (!number) {
            continue;
        }
        SkippedEntry entry;
        entry.key = key;
        entry.number = *number;
        entry.text = text;
        entry.uuid = NumberedEntries::uuidOf(text);
        entry.source = kLocalLayer;
        entry.reason = heldBackReason(_policyFilterLayer);
        entry.localOnly = true;
        local.emplace(*number, entry);
    }
    for (const auto& entry : local) {
        skipped.push_back(entry.second);
    }
}

std::string Configuration::heldBackReason(const std::string& layer)
{
    return "is a local filter, and the filters of the " + layer + " layer are in force: it is not applied";
}

void Configuration::writeDirectives(Velto::SettingsLock& lock, Velto::Settings& settings, const DirectiveList& list)
{
    writeNumbered(
        lock, settings, Velto::Section::Log, list, "Log source", heldNumbers(skippedEntries(Velto::Section::Log)),
        [](const WatchDirective& directive) { return directive.isReadOnly(); },
        [](const std::shared_ptr<WatchDirective>&) { return false; });
}

void Configuration::writeFilters(Velto::SettingsLock& lock, Velto::Settings& settings, const FilterList& list)
{
    if (_policyFilters) {
        writeLocalOnlyFilters(lock, settings);
        return;
    }
    writeNumbered(
        lock, settings, Velto::Section::Filter, list, "Filter", heldNumbers(skippedEntries(Velto::Section::Filter)),
        [](const Filter&) { return false; },
        [this](const std::shared_ptr<Filter>& filter) { return !_filtersEdited && isDefaultFilter(filter); });
}

// The local filters are not in the merge while another layer's are in force: they are written into
// the local layer alone, numbered from 1 in their order, and only once a page changed them.
void Configuration::writeLocalOnlyFilters(Velto::SettingsLock& lock, Velto::Settings& settings)
{
    if (!_localFiltersChanged) {
        return;
    }
    for (const auto& [key, text] : settings.layerValues(lock, Velto::Section::Filter)) {
        if (NumberedEntries::numberOf(Velto::Section::Filter, key)) {
            settings.removeLayerKey(lock, Velto::Section::Filter, key);
        }
    }
    std::uint64_t n = 1;
    for (auto& entry : _skipped[Velto::Section::Filter]) {
        if (!entry.localOnly) {
            continue;
        }
        entry.number = n;
        entry.key = numbered(Velto::Section::Filter, n++);
        settings.setLayerString(lock, Velto::Section::Filter, entry.key, entry.text);
    }
    _localFiltersChanged = false;
}

void Configuration::shapeDocument(boost::property_tree::ptree& document, std::vector<std::string>& leftOut)
{
    for (const char* section : {Velto::Section::Log, Velto::Section::Filter}) {
        const auto node = document.find(section);
        if (node == document.not_found()) {
            continue;
        }
        for (auto& line : NumberedEntries::shapeDocument(section, node->second)) {
            leftOut.push_back(std::move(line));
        }
        // A section whose every entry is left out goes, as one the layers hold nothing of does: kept
        // empty, the JSON writer would give it as "" where every other section is an object.
        if (node->second.empty()) {
            document.erase(document.to_iterator(node));
        }
    }
}

std::string Configuration::entryIdentity(const std::string& section, const std::string& text) const
{
    if (section != Velto::Section::Log && section != Velto::Section::Filter) {
        return std::string();
    }
    return NumberedEntries::uuidOf(text);
}

// ----- validation -------------------------------------------------------------------------------

bool Configuration::isCurrentFilterText(const std::string& text)
{
    return Filter::hasFilterForm(text);
}

bool Configuration::isCurrentDirectiveText(const std::string& text)
{
    WatchValidator validator;
    validator.setValue(text);
    try {
        validator.validate();
        return true;
    } catch (const Velto::ValidationException&) {
        return false;
    }
}

void Configuration::validateFilterEntries(Velto::SettingsLoadContext& context, const std::string& keyPrefix,
                                          const std::string& pattern)
{
    const boost::regex expression(pattern);
    for (const auto& [key, value] : context.getMatchingKeys(Velto::Section::Filter, keyPrefix)) {
        std::string message = "No match to re: " + pattern;
        bool matched = false;
        try {
            matched = boost::regex_match(value, expression);
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        if (matched) {
            context.markKeyValid(Velto::Section::Filter, key);
        } else {
            VELTO_LOG_CH(lg, "Settings", TRACE) << "Ignoring Invalid " << Velto::Section::Filter << " line:" << value
                                                << ":" << message;
        }
    }
}

void Configuration::validate(std::int32_t generation, Velto::SettingsLoadContext& context)
{
    if (generation != 4000 && generation != 5000) {
        return;
    }
    const std::string filterPattern = generation == 4000 ? kLegacyFilterPattern : kCurrentFilterPattern;
    validateFilterEntries(context, kObjectivePrefix, filterPattern);
    validateFilterEntries(context, Velto::Section::Filter, filterPattern);
    const auto logs = context.getMatchingKeys(Velto::Section::Log, Velto::Section::Log);
    if (generation == 4000) {
        // The older pattern accepts every value through its ".*" alternative.
        for (const auto& entry : logs) {
            context.markKeyValid(Velto::Section::Log, entry.first);
        }
        return;
    }
    for (const auto& [key, value] : logs) {
        WatchValidator validator;
        validator.setValue(value);
        try {
            validator.validate();
            context.markKeyValid(Velto::Section::Log, key);
        } catch (const Velto::ValidationException& e) {
            VELTO_LOG_CH(lg, "Settings", TRACE) << "Ignoring Log line:" << value << e.what();
        }
    }
}

// ----- upgrade ----------------------------------------------------------------------------------

std::int32_t Configuration::upgradeSchema(std::int32_t generation, Velto::SettingsLoadContext& context)
{
    if (_moduleKind == 2) {
        if (generation == 4000) {
            upgradeSection(context);
        }
        renameObjectiveFilters(context);
    }
    checkEntries(context);
    // A policy layer that brings filters hides every local filter; noted before the merge offers
    // the first key, so that the order of the keys cannot let a local filter through.
    if (!context.source.isWritable()) {
        for (const auto& entry : numberedKeys(context, Velto::Section::Filter)) {
            if (context.validKeys.count(std::string(Velto::Section::Filter) + "." + entry.second)) {
                _policyFiltersSeen = true;
            }
        }
    }
    return 5000;
}

// Every numbered log source and filter of the layer, in its final form after the upgrade, is decided
// here as the load decides it, so that an import never stores what the agent would skip and a layer
// that holds such an entry (written by an older build, by hand or by a policy) has it named at the
// start. Each entry of a stored layer stands on its own: one the agent cannot take still holds its
// number in the merge, where the load skips it, so that the entries numbered after it are read; the
// load decides the gaps and repeated uuids over the merged layers. A document to be stored (an import,
// whose record is strict, or a configuration the manager sends, whose record reports its errors) is
// refused every entry the agent would skip: one it cannot take, one behind a gap in its numbering (the
// load reads a section up to its first missing number) and one holding the uuid of an entry before it.
void Configuration::checkEntries(Velto::SettingsLoadContext& context)
{
    const bool document = context.strict || context.recordErrors;
    for (const char* section : {Velto::Section::Log, Velto::Section::Filter}) {
        NumberedEntries::KeyValues keys;
        for (const auto& numberedKey : numberedKeys(context, section)) {
            keys.emplace_back(numberedKey.second, context.getString(section, numberedKey.second));
        }
        for (const auto& entry : NumberedEntries::decide(section, keys)) {
            const std::string path = std::string(section) + "." + entry.key;
            if (entry.skip == NumberedEntries::Skip::None) {
                context.markKeyValid(section, entry.key);
                continue;
            }
            if (context.strict) {
                throw Velto::ValidationException(path + ": " + NumberedEntries::refusal(section, entry));
            }
            if (document) {
                context.validKeys.erase(path);
                continue;
            }
            context.markKeyValid(section, entry.key);
            NumberedEntries::Entry refused = entry;
            if (entry.skip == NumberedEntries::Skip::BehindGap) {
                // Other layers may fill the gap; the load names what none fills.
                boost::lock_guard<Configuration> guard(*this);
                _layerGapEntries.emplace(path, context.source.describe());
                refused.detail = NumberedEntries::refusalOf(section, entry.text);
                refused.skip = refused.detail.empty() ? NumberedEntries::Skip::None : NumberedEntries::Skip::Refused;
            }
            // The load decides a repeated uuid over the merged layers.
            if (refused.skip != NumberedEntries::Skip::Refused) {
                continue;
            }
            // The store calls the upgrade without this object's lock; the start reads the list under it.
            boost::lock_guard<Configuration> guard(*this);
            _entriesNotTaken.push_back(path + " in " + context.source.describe() + " " +
                                       NumberedEntries::reason(section, refused));
        }
    }
}

void Configuration::upgradeSection(Velto::SettingsLoadContext& context)
{
    const auto filters = context.getMatchingKeys(Velto::Section::Filter, kObjectivePrefix);
    const auto logs = context.getMatchingKeys(Velto::Section::Log, Velto::Section::Log);
    if (!filters.empty() && !isCurrentFilterText(filters.front().second)) {
        convertLegacyFilters(context);
    }
    if (!logs.empty() && !isCurrentDirectiveText(logs.front().second)) {
        convertLegacyLogs(context);
    }
}

void Configuration::convertLegacyFilters(Velto::SettingsLoadContext& context)
{
    renumberLegacyFilters(context);
    for (const auto& entry : context.getMatchingKeys(Velto::Section::Filter, kObjectivePrefix)) {
        convertLegacyFilter(context, entry);
    }
}

void Configuration::renumberLegacyFilters(Velto::SettingsLoadContext& context)
{
    const auto entries = context.getMatchingKeys(Velto::Section::Filter, kObjectivePrefix);
    std::uint32_t n = 1;
    for (const auto& entry : entries) {
        const std::string key = numbered(kObjectivePrefix, n++);
        context.putString(Velto::Section::Filter, key, entry.second);
        context.markKeyValid(Velto::Section::Filter, key);
    }
    if (!entries.empty() && entries.front().first == numbered(kObjectivePrefix, 0)) {
        context.removeKey(Velto::Section::Filter, numbered(kObjectivePrefix, 0));
    }
}

void Configuration::convertLegacyFilter(Velto::SettingsLoadContext& context, const Entry& entry)
{
    static const boost::regex legacy(kLegacyFilterPattern);
    boost::smatch results;
    try {
        if (!boost::regex_match(entry.second, results, legacy)) {
            return;
        }
    } catch (const std::runtime_error& e) {
        VELTO_LOG(lg, WARNING) << "Unacceptable complexity matching watch: " << entry.second << ": " << e.what();
        return;
    }
    const std::string text = std::string("criticality=1,6,6,6,3,3,0,0,0,0") + "match" +
                             (results[2].str() == "0" ? "=" : "!=") + '"' + results[1].str() + '"' + "regex=0" +
                             "state=1" + "uuid=" + Velto::generateUuid();
    context.putString(Velto::Section::Filter, entry.first, text);
    context.markKeyValid(Velto::Section::Filter, entry.first);
}

void Configuration::renameObjectiveFilters(Velto::SettingsLoadContext& context)
{
    std::uint32_t n = 1;
    for (const auto& [key, value] : context.getMatchingKeys(Velto::Section::Filter, kObjectivePrefix)) {
        if (!isCurrentFilterText(value)) {
            continue;
        }
        const std::string target = numbered(Velto::Section::Filter, n++);
        context.putString(Velto::Section::Filter, target, value);
        context.markKeyValid(Velto::Section::Filter, target);
        context.removeKey(Velto::Section::Filter, key);
    }
}

void Configuration::convertLegacyLogs(Velto::SettingsLoadContext& context)
{
    const std::string separators =
        context.getOptionalString(Velto::Section::Config, Velto::ConfigKey::Separator).value_or("|");
    std::vector<Entry> kept;
    for (std::uint32_t n = 0;; ++n) {
        const std::string logKey = numbered(Velto::Section::Log, n);
        const std::string multiKey = numbered(kLogMultiPrefix, n);
        const auto value = context.getOptionalString(Velto::Section::Log, logKey);
        if (!value) {
            if (n == 0) {
                continue;
            }
            break;
        }
        const auto multi = context.getOptionalString(Velto::Section::Log, multiKey);
        context.removeKey(Velto::Section::Log, logKey);
        context.removeKey(Velto::Section::Log, multiKey);
        kept.emplace_back(*value, multi.value_or(std::string()));
    }
    std::uint32_t h = 1;
    for (const auto& entry : kept) {
        convertLegacyLog(context, entry, h++, separators);
    }
}

void Configuration::convertLegacyLog(Velto::SettingsLoadContext& context, const Entry& entry, std::uint32_t number,
                                     const std::string& separators)
{
    std::vector<std::string> fields;
    boost::algorithm::split(fields, entry.first, boost::algorithm::is_any_of(separators),
                            boost::algorithm::token_compress_on);
    // Separators at either end leave an empty field that holds nothing.
    fields.erase(std::remove(fields.begin(), fields.end(), std::string()), fields.end());
    std::shared_ptr<WatchDirective> directive;
    if (fields.size() <= 1) {
        const std::string path = fields.empty() ? std::string() : fields.front();
        Velto::PathValidator validator(path, 3, 0, true);
        try {
            validator.validate();
        } catch (const Velto::ValidationException& e) {
            VELTO_LOG_CH(lg, "Settings", WARNING) << "Ignoring Log line:" << path << ":" << e.what();
            return;
        }
        directive = std::make_shared<WatchDirective>(path);
    } else {
        directive = std::make_shared<WatchDirective>();
        const std::uint32_t features = fields.size() > 3 ? leadingNumber(fields[3]) : 0;
        WatchDirective::WatchType watchType = 1;
        if (fields.size() > 4 && isWholeDecimal(fields[4]) && fields[4].size() < 10) {
            const int which = std::stoi(fields[4]);
            watchType = which == 1 ? 2 : which == 2 ? 0 : 1;
        }
        WatchDirective::LineTypeValue lineType(0, "1");
        if (!entry.second.empty()) {
            lineType = WatchDirective::LineTypeValue(isWholeDecimal(entry.second) ? 1 : 2, entry.second);
        }
        const LogTypePair logType = logTypeFromName(fields[0]);
        directive->set(features, WatchDirective::LogTypeValue(logType.id, logType.value),
                       WatchDirective::WatchTypeValue(watchType, "1"), lineType, fields[1],
                       fields.size() > 2 ? fields[2] : std::string());
        directive->setState(true);
    }
    const std::string key = numbered(Velto::Section::Log, number);
    context.putString(Velto::Section::Log, key, directive->toString());
    context.markKeyValid(Velto::Section::Log, key);
}

}  // namespace LogAudit
