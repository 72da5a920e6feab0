/*
 * Decides which numbered entries of a section are taken, and words the reason for the others. The
 * keys are parsed to numbers and sorted, and one pass in that order looks for gaps, unreadable
 * texts and repeated uuids. The two message functions turn that decision into text, and the
 * document shaping applies it to a property tree. The section name selects the log source or the
 * filter rules and wording throughout.
 */
#include "logaudit/NumberedEntries.h"

#include <limits>
#include <map>
#include <set>

#include <boost/property_tree/ptree.hpp>

#include "logaudit/Filter.h"
#include "logaudit/directives/WatchDirective.h"
#include "velto/settings/SettingsVocabulary.h"

namespace LogAudit {

namespace {

bool isLog(const std::string& section)
{
    return section == Velto::Section::Log;
}

const char* consequenceOf(const std::string& section)
{
    return isLog(section) ? "it is not followed" : "it is not applied";
}

}  // namespace

std::string NumberedEntries::refusalOf(const std::string& section, const std::string& text)
{
    return isLog(section) ? WatchDirective::refusalOf(text) : Filter::refusalOf(text);
}

const char* NumberedEntries::nounOf(const std::string& section)
{
    return isLog(section) ? "log source" : "filter";
}

boost::optional<std::uint64_t> NumberedEntries::numberOf(const std::string& section, const std::string& key)
{
    // A key must be longer than the section name, so "Log" alone is turned away here and digits[0]
    // below has a character to read.
    if (key.size() <= section.size() || key.compare(0, section.size(), section) != 0) {
        return boost::none;
    }
    const std::string digits = key.substr(section.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos || (digits.size() > 1 && digits[0] == '0')) {
        return boost::none;
    }
    // Any 18-digit number fits in 64 bits, so std::stoull cannot overflow; longer ones all become
    // the largest value.
    return digits.size() > 18 ? std::numeric_limits<std::uint64_t>::max() : std::stoull(digits);
}

std::string NumberedEntries::uuidOf(const std::string& text)
{
    // The last "uuid=" counts, and everything after its 5 characters is taken, so the uuid must
    // end the text.
    const auto at = text.rfind("uuid=");
    return at == std::string::npos ? std::string() : text.substr(at + 5);
}

std::vector<NumberedEntries::Entry> NumberedEntries::decide(const std::string& section, const KeyValues& keys)
{
    // The map orders by value, so Log10 comes after Log2. When a number comes twice, emplace keeps
    // the first. The pointers refer to elements of keys, which outlives the map.
    std::map<std::uint64_t, const std::pair<std::string, std::string>*> numbered;
    for (const auto& key : keys) {
        if (const auto number = numberOf(section, key.first)) {
            numbered.emplace(*number, &key);
        }
    }
    std::vector<Entry> entries;
    std::map<std::string, std::string> keyOfUuid;
    std::uint64_t next = 1;
    for (const auto& [number, key] : numbered) {
        Entry entry;
        entry.number = number;
        entry.key = key->first;
        entry.text = key->second;
        entry.uuid = uuidOf(entry.text);
        // With Log0, Log1 and Log3, number 0 passes without moving next, 1 moves it to 2, and 3 is
        // not reached. From then on next stays at 2, so later entries are behind the gap too and
        // name Log2 as the key not held. An entry refused below has already moved next on, so it
        // opens no gap.
        const bool reached = number == 0 || number == next;
        next += number == next ? 1 : 0;
        const std::string refused = refusalOf(section, entry.text);
        if (!reached) {
            entry.skip = Skip::BehindGap;
            entry.detail = section + "." + section + std::to_string(next);
        } else if (!refused.empty()) {
            entry.skip = Skip::Refused;
            entry.detail = refused;
        } else if (!entry.uuid.empty()) {
            // Only an entry that is reached and readable claims its uuid here, so a refused one
            // does not block a later entry with the same uuid. When emplace finds the uuid taken,
            // it returns the earlier element, whose value is the key to report.
            const auto first = keyOfUuid.emplace(entry.uuid, section + "." + entry.key);
            if (!first.second) {
                entry.skip = Skip::SameSource;
                entry.detail = first.first->second;
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string NumberedEntries::reason(const std::string& section, const Entry& entry)
{
    switch (entry.skip) {
    case Skip::None: return std::string();
    case Skip::Refused:
        return std::string("is not a ") + nounOf(section) + " the agent can take (" + entry.detail + "): " +
               consequenceOf(section);
    case Skip::BehindGap:
        return "is behind a gap in the numbering (no layer holds " + entry.detail + "): " + consequenceOf(section);
    case Skip::SameSource:
        return "holds the uuid of " + entry.detail + " (" + entry.uuid + "), the same " + nounOf(section) + ": " +
               (isLog(section) ? "it is followed once, as that entry" : "it is applied once, as that entry");
    }
    return std::string();
}

std::string NumberedEntries::refusal(const std::string& section, const Entry& entry)
{
    const std::string noun = nounOf(section);
    switch (entry.skip) {
    case Skip::None: return std::string();
    case Skip::Refused: return "not a " + noun + " the agent can take (" + entry.detail + ")";
    case Skip::BehindGap:
        return "a " + noun +
               " the agent would never read: it is behind a gap in the numbering (the document holds no " +
               entry.detail + ")";
    case Skip::SameSource:
        return "a " + noun + " the agent would take once: it holds the uuid of " + entry.detail + " (" + entry.uuid +
               ")";
    }
    return std::string();
}

// Works in two passes: the first decides over copies of the keys and texts, the second rebuilds
// the node in the document's own child order. With Log1, an unreadable Log2 and Log3, the second
// is dropped and Log3 is renamed Log2.
std::vector<std::string> NumberedEntries::shapeDocument(const std::string& section, boost::property_tree::ptree& node)
{
    KeyValues keys;
    for (const auto& child : node) {
        keys.emplace_back(child.first, child.second.data());
    }
    std::vector<std::string> leftOut;
    std::map<std::string, std::string> names;
    std::set<std::string> dropped;
    std::uint64_t next = 1;
    for (const Entry& entry : decide(section, keys)) {
        if (entry.skip != Skip::None) {
            dropped.insert(entry.key);
            leftOut.push_back(section + "." + entry.key + " is left out: it " + reason(section, entry));
            continue;
        }
        // The counter moves only for entries that are taken, which closes the numbers of the
        // dropped ones.
        names.emplace(entry.key, section + std::to_string(next++));
    }
    boost::property_tree::ptree shaped;
    for (auto& child : node) {
        if (dropped.count(child.first) != 0) {
            continue;
        }
        const auto name = names.find(child.first);
        // A key that is not a numbered entry has no new name and keeps its own. The subtree can be
        // moved because the decision worked on copied texts.
        shaped.push_back({name == names.end() ? child.first : name->second, std::move(child.second)});
    }
    node.swap(shaped);
    return leftOut;
}

}  // namespace LogAudit
