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

typedef std::pair<std::string, std::string> Entry;

std::string numbered(const char* prefix, std::uint64_t n)
{
    return std::string(prefix) + std::to_string(n);
}

// The number of a key of a numbered section ("Log12" of "Log" gives 12), as the numbered read names it:
// decimal digits with no leading zero. Any other key gives nothing.
boost::optional<std::uint64_t> entryNumber(const std::string& section, const std::string& key)
{
    const std::string digits = key.substr(std::min(section.size(), key.size()));
    if (key.compare(0, section.size(), section) != 0 || digits.empty() ||
        digits.find_first_not_of("0123456789") != std::string::npos || (digits.size() > 1 && digits[0] == '0')) {
        return boost::none;
    }
    // A number too large to hold is past the end of any numbered read.
    return digits.size() > 18 ? std::numeric_limits<std::uint64_t>::max() : std::stoull(digits);
}

// The numbered entries of a section as one layer holds them, gaps and all, in the order of their
// numbers: the numbered read of the layer alone would stop at its first gap, while the layers
// together may fill it.
std::map<std::uint64_t, std::string> numberedKeys(const Velto::SettingsLoadContext& context, const char* section)
{
    std::map<std::uint64_t, std::string> keys;
    if (const auto node = context.tree.get_child_optional(boost::property_tree::ptree::path_type(section, '.'))) {
        for (const auto& child : *node) {
            if (const auto number = entryNumber(section, child.first)) {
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

// Writes the entries as the section's numbered keys from 1 (after removeLocalKeyZero) and removes the
// numbered keys past them. An entry that keepsStored() names keeps its number and its stored text; so
// does one whose text would not read back as itself (written as it is, it would read back as another
// entry), which is logged with the noun in front of its uuid. The numbers the load skipped (`held`:
// a stored entry it could not take, in whatever layer) keep their stored text, and the entries go on
// around them, so that each stays at the number it was read from.
template <class List, class KeepsStored>
void writeNumbered(Velto::SettingsLock& lock, Velto::Settings& settings, const char* section, const List& list,
                   const char* noun, const std::set<std::uint64_t>& held, KeepsStored keepsStored)
{
    if (held.count(0) == 0) {
        removeLocalKeyZero(lock, settings, section);
    }
    std::uint64_t n = 1;
    for (const auto& entry : list) {
        while (held.count(n) != 0) {
            ++n;
        }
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
    const std::uint64_t lastHeld = held.empty() ? 0 : *held.rbegin();
    for (;; ++n) {
        const std::string key = numbered(section, n);
        if (held.count(n) != 0) {
            continue;
        }
        if (!settings.hasKey(lock, section, key)) {
            if (n > lastHeld) {
                break;
            }
            continue;
        }
        settings.removeKey(lock, section, key);
    }
}

// Reads the section's numbered entries into list with parse (an empty pointer for a text it cannot
// take). An entry the check of its layer named (in notTaken) is skipped without a word of its own: the
// start names it. Each number skipped goes to held, so that a save keeps the entry there.
template <class List, class Parse, class Refusal>
void readNumbered(Velto::SettingsLock& lock, Velto::Settings& settings, const char* section,
                  const std::set<std::string>& notTaken, Parse parse, Refusal refusalOf, List& list,
                  std::set<std::uint64_t>& held)
{
    if (!settings.hasSection(lock, section)) {
        return;
    }
    for (const auto& [key, value] : settings.getNumberedValues(lock, section, section)) {
        const bool named = notTaken.count(std::string(section) + "." + key) != 0 && !refusalOf(value).empty();
        auto entry = named ? nullptr : parse(value);
        if (!entry) {
            held.insert(entryNumber(section, key).value_or(0));
            continue;
        }
        entry->setSource(settings.getKeySource(lock, section, key));
        entry->setReadOnly(settings.isReadOnly(lock, section, key));
        list.push_back(entry);
    }
}

}  // namespace

// ----- reading and writing ----------------------------------------------------------------------

void Configuration::readDirectives(Velto::SettingsLock& lock, Velto::Settings& settings, DirectiveList& list)
{
    readNumbered(lock, settings, Velto::Section::Log, _pathsNotTaken, &WatchDirective::fromString,
                 &WatchDirective::refusalOf, list, _heldNumbers[Velto::Section::Log]);
}

void Configuration::readFilters(Velto::SettingsLock& lock, Velto::Settings& settings, FilterList& list)
{
    const std::string syslogPriority =
        settings.hasSection(lock, Velto::Section::Filter) ? syslogPriorityText(lock, settings) : std::string();
    readNumbered(
        lock, settings, Velto::Section::Filter, _pathsNotTaken,
        [&syslogPriority](const std::string& text) { return Filter::fromString(text, syslogPriority); },
        &Filter::refusalOf, list, _heldNumbers[Velto::Section::Filter]);
}

// The load reads a section up to its first missing number. A layer may hold entries past it, in places
// that no layer fills: each is named, for the start to report.
void Configuration::noteEntriesBehindAGap(Velto::SettingsLock& lock, Velto::Settings& settings, const char* section,
                                          const char* consequence)
{
    if (!settings.hasSection(lock, section)) {
        return;
    }
    std::uint64_t read = 0;
    while (settings.hasKey(lock, section, numbered(section, read + 1))) {
        ++read;
    }
    const std::string missing = std::string(section) + "." + numbered(section, read + 1);
    std::map<std::uint64_t, std::string> behind;
    for (const auto& key : settings.getKeysWithPrefix(lock, section, section)) {
        const auto number = entryNumber(section, key);
        if (number && *number > read) {
            behind.emplace(*number, key);
        }
    }
    for (const auto& entry : behind) {
        const std::string path = std::string(section) + "." + entry.second;
        const auto layer = _layerGapEntries.find(path);
        const std::string where = layer != _layerGapEntries.end()
                                      ? layer->second
                                      : "the " + settings.getKeySource(lock, section, entry.second) + " layer";
        _entriesNotTaken.push_back(path + " in " + where + " is behind a gap in the numbering (no layer holds " +
                                   missing + "): " + consequence);
    }
}

void Configuration::writeDirectives(Velto::SettingsLock& lock, Velto::Settings& settings, const DirectiveList& list)
{
    writeNumbered(lock, settings, Velto::Section::Log, list, "Log source", _heldNumbers[Velto::Section::Log],
                  [](const WatchDirective& directive) { return directive.isReadOnly(); });
}

void Configuration::writeFilters(Velto::SettingsLock& lock, Velto::Settings& settings, const FilterList& list)
{
    if (_policyFilters) {
        return;
    }
    writeNumbered(lock, settings, Velto::Section::Filter, list, "Filter", _heldNumbers[Velto::Section::Filter],
                  [](const Filter&) { return false; });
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

// Every numbered log source and filter of the layer, in its final form after the upgrade, is read here
// as the load reads it, so that an import never stores what the agent would skip and a layer that
// holds such an entry (written by an older build, by hand or by a policy) has it named at the start.
// Each entry of a stored layer stands on its own: one the agent cannot take still holds its number in
// the merge, where the load skips it, so that the entries numbered after it are read. A document to be
// stored (an import, whose record is strict, or a configuration the manager sends, whose record reports
// its errors) is refused an entry the agent cannot take, and one behind a gap in its numbering: the
// load reads a section up to its first missing number, so such an entry would never be read.
void Configuration::checkEntries(Velto::SettingsLoadContext& context)
{
    struct Kind {
        const char* section;
        const char* noun;
        const char* consequence;
        std::string (*refusalOf)(const std::string&);
    };
    static const Kind kinds[] = {
        {Velto::Section::Log, "log source", "it is not followed", &WatchDirective::refusalOf},
        {Velto::Section::Filter, "filter", "it is not applied", &Filter::refusalOf},
    };
    const bool document = context.strict || context.recordErrors;
    for (const Kind& kind : kinds) {
        std::uint64_t next = 1;
        for (const auto& [number, key] : numberedKeys(context, kind.section)) {
            const std::string path = std::string(kind.section) + "." + key;
            const bool reached = number == 0 || number == next;
            next += number == next ? 1 : 0;
            if (!reached) {
                if (context.strict) {
                    throw Velto::ValidationException(path + ": a " + kind.noun +
                                                     " the agent would never read: it is behind a gap in the "
                                                     "numbering (the document holds no " + kind.section + "." +
                                                     numbered(kind.section, next) + ")");
                }
                if (document) {
                    context.validKeys.erase(path);
                    continue;
                }
                // Other layers may fill the gap; the load names what none fills.
                boost::lock_guard<Configuration> guard(*this);
                _layerGapEntries.emplace(path, context.source.describe());
            }
            const std::string reason = kind.refusalOf(context.getString(kind.section, key));
            if (reason.empty()) {
                context.markKeyValid(kind.section, key);
                continue;
            }
            const std::string refusal = std::string("not a ") + kind.noun + " the agent can take (" + reason + ")";
            if (context.strict) {
                throw Velto::ValidationException(path + ": " + refusal);
            }
            if (document) {
                context.validKeys.erase(path);
                continue;
            }
            context.markKeyValid(kind.section, key);
            // The store calls the upgrade without this object's lock; the start reads the list under it.
            boost::lock_guard<Configuration> guard(*this);
            _pathsNotTaken.insert(path);
            _entriesNotTaken.push_back(path + " in " + context.source.describe() + " is " + refusal + ": " +
                                       kind.consequence);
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
