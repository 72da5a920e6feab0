#include "velto/documents/AgentJSONConfigFormatter.h"

#include <istream>
#include <ostream>
#include <set>
#include <sstream>

#include "velto/base/Log.h"
#include "velto/settings/SettingsVocabulary.h"

namespace pt = boost::property_tree;

namespace Velto {

namespace {
log::Logger lg("---");

const char ConfigurationField[] = "Configuration";
const char HeaderField[] = "Header";
const char ReadPrefix[] = "AgentJSONConfigFormatter: read: ";

std::string foldCase(const std::string& name)
{
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return folded;
}

[[noreturn]] void refuseRead(const std::string& what)
{
    throw FormatterException(ReadPrefix + what);
}

// Refuses a configuration that is not sections of plain values, or that names a section or a key
// twice. The reader turns an array into children with empty names and keeps an object below a key,
// and the store would take a child's text for the key's value, past the value's validation. The
// store's names do not depend on case, so "Destination1Host" and "destination1host" are one key:
// of two such, the validation sees one and the store keeps the other.
void refuseMalformedConfiguration(const pt::ptree& configuration)
{
    std::set<std::string> sections;
    for (const auto& section : configuration) {
        if (section.first.empty()) {
            refuseRead("\"Configuration\" holds an array where its sections belong");
        }
        if (!sections.insert(foldCase(section.first)).second) {
            refuseRead("The section " + section.first + " is given twice");
        }
        std::set<std::string> keys;
        for (const auto& key : section.second) {
            const std::string name = section.first + "." + key.first;
            if (key.first.empty()) {
                refuseRead("The section " + section.first + " holds an array where its keys belong");
            }
            if (!key.second.empty()) {
                refuseRead("The value of " + name + " is an array or an object");
            }
            if (!keys.insert(foldCase(key.first)).second) {
                refuseRead("The key " + name + " is given twice");
            }
        }
    }
}
}  // namespace

void removeSections(pt::ptree& tree, const std::vector<std::string>& names)
{
    for (const auto& name : names) {
        try {
            if (tree.find(name) != tree.not_found()) {
                tree.erase(name);
            }
        } catch (const std::exception& e) {
            VELTO_LOG(lg, TRACE) << "AgentFormatter: " << name << " couldn't be removed. " << e.what();
        }
    }
}

void removeKeys(pt::ptree& tree, const std::vector<AgentDocumentFacts::SectionKey>& keys)
{
    for (const auto& sectionKey : keys) {
        try {
            // Every section of that name: a JSON document may carry a section twice, and a key left in
            // the second copy would still reach the store.
            for (auto& child : tree) {
                if (child.first == sectionKey.first) {
                    child.second.erase(sectionKey.second);
                }
            }
        } catch (const std::exception& e) {
            VELTO_LOG(lg, TRACE) << "AgentFormatter: (" << sectionKey.first << ", " << sectionKey.second
                                 << ") couldn't be removed. " << e.what();
        }
    }
}

AgentJSONConfigFormatter::AgentJSONConfigFormatter(AgentDocumentFacts facts) : _facts(std::move(facts)) {}

AgentJSONConfigFormatter::~AgentJSONConfigFormatter() = default;

void AgentJSONConfigFormatter::write(const pt::ptree& tree, std::ostream& stream)
{
    pt::ptree document;
    document.push_back(pt::ptree::value_type(SettingsDocument::APIVersionField,
                                             pt::ptree(SettingsDocument::APIVersion)));
    pt::ptree header;
    if (_facts.registrationInfo) {
        _facts.registrationInfo(header);
    }
    document.push_back(pt::ptree::value_type(HeaderField, header));
    pt::ptree& configuration = document.push_back(pt::ptree::value_type(ConfigurationField, tree))->second;
    removeSections(configuration, _facts.localSections ? _facts.localSections() : std::vector<std::string>());
    removeKeys(configuration,
               _facts.localKeys ? _facts.localKeys() : std::vector<AgentDocumentFacts::SectionKey>());
    JSONFormatter::write(document, stream);
}

void AgentJSONConfigFormatter::read(pt::ptree& tree, std::istream& stream)
{
    pt::ptree document;
    JSONFormatter::read(document, stream);

    const std::string version = document.get<std::string>(SettingsDocument::APIVersionField);
    if (version != SettingsDocument::APIVersion) {
        throw FormatterException("Unsupported API version:" + version);
    }
    const auto found = document.find(ConfigurationField);
    if (found == document.not_found()) {
        throw FormatterException("No configuration provided");
    }
    refuseMalformedConfiguration(found->second);
    pt::ptree configuration = found->second;
    removeSections(configuration, _facts.localSections ? _facts.localSections() : std::vector<std::string>());
    removeKeys(configuration,
               _facts.localKeys ? _facts.localKeys() : std::vector<AgentDocumentFacts::SectionKey>());
    tree.swap(configuration);
}

std::string AgentJSONConfigFormatter::registrationToJson()
{
    pt::ptree registration;
    if (_facts.registrationInfo) {
        _facts.registrationInfo(registration);
    }
    std::ostringstream text;
    JSONFormatter::write(registration, text);
    return text.str();
}

}  // namespace Velto
