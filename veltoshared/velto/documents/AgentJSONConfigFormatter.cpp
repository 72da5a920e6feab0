#include "velto/documents/AgentJSONConfigFormatter.h"

#include <istream>
#include <ostream>
#include <sstream>

#include "velto/base/Log.h"
#include "velto/settings/SettingsVocabulary.h"

namespace pt = boost::property_tree;

namespace Velto {

namespace {
log::Logger lg("---");

const char ConfigurationField[] = "Configuration";
const char HeaderField[] = "Header";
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
