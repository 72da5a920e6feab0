#pragma once
// The agent's configuration document in JSON:
//
//     {"APIVersion": "2", "Header": {registration record}, "Configuration": {section: {key: text}}}
//
// members in that order, every value a JSON string. The sections and keys that belong to this machine
// only (the configuration object's local sections and local keys) never appear in "Configuration",
// neither when writing nor when reading. Used by the command-line import and export and by the web
// console's configuration interface; `registrationToJson` gives the registration record alone for the
// remote-management client.
//
// The formatter reads what it needs from the configuration object through `AgentDocumentFacts`; the
// object must outlive the formatter. One formatter serves one import, export or request.
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "velto/documents/Formatter.h"

namespace Velto {

// What the agent's documents ask of the configuration object. Each is called when a document is
// written or read, so the texts are those of that moment.
struct AgentDocumentFacts {
    typedef std::pair<std::string, std::string> SectionKey;

    // Fills the given tree with the agent's registration record ("Header").
    std::function<void(boost::property_tree::ptree&)> registrationInfo;
    // The sections that stay on this machine ("State", "Setup", "Service").
    std::function<std::vector<std::string>()> localSections;
    // The keys that stay on this machine (Config "HostIP", "HostGUID", "Clientname", "UpgradePath").
    std::function<std::vector<SectionKey>()> localKeys;
    // The agent's version text (the INF document's "Version=").
    std::function<std::string()> version;
    // The directory of the running executable with its trailing separator (the INF document's
    // "Dir="); empty means the host facts' executable directory.
    std::function<std::string()> executableDirectory;
};

// The facts of a configuration object that offers getRegistrationInfo (tree), getLocalSections,
// getLocalKeys and getVersion (the agent settings). The object is held by reference.
template <class Config>
AgentDocumentFacts agentDocumentFacts(Config& config)
{
    AgentDocumentFacts facts;
    facts.registrationInfo = [&config](boost::property_tree::ptree& tree) { config.getRegistrationInfo(tree); };
    facts.localSections = [&config]() {
        const auto sections = config.getLocalSections();
        return std::vector<std::string>(sections.begin(), sections.end());
    };
    facts.localKeys = [&config]() {
        const auto keys = config.getLocalKeys();
        return std::vector<AgentDocumentFacts::SectionKey>(keys.begin(), keys.end());
    };
    facts.version = [&config]() { return std::string(config.getVersion()); };
    return facts;
}

// Erases, for each name in order, every top-level child of that name. An erase that throws is logged
// at TRACE and the next name is taken.
void removeSections(boost::property_tree::ptree& tree, const std::vector<std::string>& names);
// Erases, for each (section, key) in order, every child named key of every top-level section of that
// name (a document may repeat a section). An erase that throws is logged at TRACE and the next pair
// is taken.
void removeKeys(boost::property_tree::ptree& tree, const std::vector<AgentDocumentFacts::SectionKey>& keys);

class AgentJSONConfigFormatter : public JSONFormatter {
public:
    explicit AgentJSONConfigFormatter(AgentDocumentFacts facts);
    // Over the agent settings of the process (see agentDocumentFacts); not owned.
    template <class Config, class = std::enable_if_t<!std::is_same_v<std::decay_t<Config>, AgentDocumentFacts>>>
    explicit AgentJSONConfigFormatter(Config* config) : AgentJSONConfigFormatter(agentDocumentFacts(*config))
    {
    }
    ~AgentJSONConfigFormatter() override;

    // The configuration document of the settings tree. Library errors as JSONFormatter::write.
    void write(const boost::property_tree::ptree& tree, std::ostream& stream) override;
    // The settings tree of a configuration document, local sections and keys left out. Throws
    // FormatterException "Unsupported API version:" + the version found when "APIVersion" is not "2",
    // "No configuration provided" without "Configuration"; a document without "APIVersion" gives the
    // property-tree library's missing-path error. A configuration that is not sections of plain
    // values (an array or an object where a value belongs, an array of sections or keys), or that
    // names a section or a key of a section twice (without regard to case, as the store compares
    // them), is refused with a FormatterException naming the section or key. JSONFormatter's own
    // refusals come first. tree is unchanged on failure.
    void read(boost::property_tree::ptree& tree, std::istream& stream) override;

    // The registration record alone as JSON text.
    std::string registrationToJson();

protected:
    AgentDocumentFacts _facts;
};

}  // namespace Velto
