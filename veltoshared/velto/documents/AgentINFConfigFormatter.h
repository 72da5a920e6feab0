#pragma once
// The agent's settings as an INF document: an INI text headed by the installation sections
//
//     [Setup]                       [Service]
//     Lang=default                  Account="<service account>"
//     Group=Brenmoor                Password="<encrypted account password>"
//     NoIcons=0
//     Dir="<executable directory, quoted>"
//     Version=<agent version>
//
// (each followed by a blank line) and then the settings as Boost.PropertyTree's INI writer writes a
// tree. The local sections and keys of the configuration object are left out, and "[Setup]" and
// "[Service]" are among the local sections, so reading gives the settings alone; what a read finds in
// them is kept by the formatter (account, password, install directory).
//
// Every value reads back as it was written: one that the reader would trim or take for a quoted one
// (blanks at its start or end, a double quote first) is written between double quotes. Every text of
// the document stands on one line and between the quotes it is given: a value or the directory
// holding a carriage return or a line feed, and a section, key, account, password or version text
// holding either or a double quote, is refused and nothing is written.
//
// Reading uses the agent's own INI reader (velto/property_tree/ini_parser.h) without continued values.
// One formatter serves one import or export on one thread; the configuration object outlives it.
#include <iosfwd>
#include <string>
#include <type_traits>

#include <boost/property_tree/ptree.hpp>

#include "velto/documents/AgentJSONConfigFormatter.h"
#include "velto/documents/Formatter.h"

namespace Velto {

// The path as the standard path inserter writes it: between double quotes, with a backslash put
// before each double quote and each backslash inside.
void writeQuotedPath(std::ostream& stream, const std::string& path);

class AgentINFConfigFormatter : public Formatter {
public:
    // account and password are written into "[Service]"; the last text is not used.
    AgentINFConfigFormatter(AgentDocumentFacts facts, const std::string& account, const std::string& password,
                            const std::string& unused = std::string());
    // Over the agent settings of the process (see agentDocumentFacts); not owned.
    template <class Config, class = std::enable_if_t<!std::is_same_v<std::decay_t<Config>, AgentDocumentFacts>>>
    AgentINFConfigFormatter(Config* config, const std::string& account, const std::string& password,
                            const std::string& unused = std::string())
        : AgentINFConfigFormatter(agentDocumentFacts(*config), account, password, unused)
    {
    }
    ~AgentINFConfigFormatter() override;

    // Throws FormatterException "AgentINFConfigFormatter: write: Failed to parse ini: " + the INI
    // writer's error (a key with children, a section with a value, repeated names), "...: Failed to
    // write ini: " + another library error, or "AgentINFConfigFormatter: write: " + the refused text's
    // place for a text that cannot stand in the document. Nothing reaches stream on failure.
    void write(const boost::property_tree::ptree& tree, std::ostream& stream) override;
    // Throws NotADocumentException "AgentINFConfigFormatter: read: Failed to parse ini: " + the
    // reader's error (with its line number), and "...: Not an INF settings document: " + what is
    // missing for a text the reader takes but the writer makes of the agent's settings: one with a key
    // outside every section, or without any settings section ("[Config]", "[Network]", ...); and
    // FormatterException "...: Failed to read ini: " + another library error. tree and the captured
    // texts are unchanged on failure.
    void read(boost::property_tree::ptree& tree, std::istream& stream) override;

    // From the constructor, or "Service.Account" / "Service.Password" of the last document read.
    const std::string& account() const { return _account; }
    const std::string& password() const { return _password; }
    // "Setup.Dir" of the last document read (escapes and all); empty before.
    const std::string& installDir() const { return _installDir; }

private:
    AgentDocumentFacts _facts;
    std::string _account;
    std::string _password;
    std::string _installDir;
};

}  // namespace Velto
