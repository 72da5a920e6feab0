#include "velto/documents/AgentINFConfigFormatter.h"

#include <iomanip>
#include <istream>
#include <locale>
#include <ostream>
#include <sstream>

#include <boost/property_tree/ini_parser.hpp>

#include "velto/settings/SettingsVocabulary.h"
#include "velto/host/System.h"
#include "velto/documents/ini_parser.h"

namespace pt = boost::property_tree;

namespace Velto {

namespace {

const char WritePrefix[] = "AgentINFConfigFormatter: write: ";
const char ReadPrefix[] = "AgentINFConfigFormatter: read: ";
const char Refused[] = " contains a carriage return, a line feed or a double quote";
const char RefusedValue[] = " contains a carriage return or a line feed";

bool breaksLine(const std::string& text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

bool breaksDocument(const std::string& text)
{
    return text.find_first_of("\r\n\"") != std::string::npos;
}

bool isBlank(char c)
{
    return std::isspace(c, std::locale::classic());
}

// The reader trims a bare value and takes one that begins with a double quote for a quoted one; such
// a value (a space or tab delimiter, a double quote) is written between double quotes, which the
// reader takes off and nothing else. Every other value is written bare, as it always was: quotes
// inside it, as in the log module's stored sources and filters, read back as written.
bool needsQuotes(const std::string& text)
{
    return !text.empty() && (isBlank(text.front()) || isBlank(text.back()) || text.front() == '"');
}

void quoteValues(pt::ptree& tree)
{
    if (needsQuotes(tree.data())) {
        tree.data() = '"' + tree.data() + '"';
    }
    for (auto& child : tree) {
        quoteValues(child.second);
    }
}

// Refuses any name or value of the settings that would not read back as the same text. The message
// names the place, never the value (it may be a key).
void checkSettings(const pt::ptree& tree, const std::string& path)
{
    if (breaksLine(tree.data())) {
        throw FormatterException(std::string(WritePrefix) + "The value of " + (path.empty() ? "the root" : path) +
                                 RefusedValue);
    }
    for (const auto& child : tree) {
        if (breaksDocument(child.first)) {
            throw FormatterException(std::string(WritePrefix) + "A name " +
                                     (path.empty() ? "at the top level" : "in " + path) + Refused);
        }
        checkSettings(child.second, path.empty() ? child.first : path + "." + child.first);
    }
}

// Whether name is a section of the agent's settings (the installation and state sections are not).
bool isSettingsSection(const std::string& name)
{
    static const char* const known[] = {
        Section::Config, Section::Network, Section::Objective, Section::AdvObjective, Section::FAM, Section::RAM,
        Section::Log,    Section::Filter,  Section::Remote,    Section::KOV,          Section::Certificate,
    };
    for (const char* section : known) {
        if (name == section) {
            return true;
        }
    }
    return false;
}

// Refuses a text that the INI reader takes but that no export ever is: the reader makes nothing of an
// empty text, blanks or a lone "[...]" line, and a key of any other text ("a=b" in a JSON line) lands
// outside every section. Imported, the tree of such a text would replace every setting.
void refuseNonDocument(const pt::ptree& document)
{
    bool settings = false;
    for (const auto& child : document) {
        // The reader drops a section without keys, so a child without children is a key.
        if (child.second.empty()) {
            throw NotADocumentException(std::string(ReadPrefix) +
                                        "Not an INF settings document: it has a key outside every section");
        }
        settings = settings || isSettingsSection(child.first);
    }
    if (!settings) {
        throw NotADocumentException(std::string(ReadPrefix) +
                                    "Not an INF settings document: it has no section of the agent's settings");
    }
}

}  // namespace

void writeQuotedPath(std::ostream& stream, const std::string& path)
{
    stream << std::quoted(path, '"', '\\');
}

AgentINFConfigFormatter::AgentINFConfigFormatter(AgentDocumentFacts facts, const std::string& account,
                                                 const std::string& password, const std::string&)
    : _facts(std::move(facts)), _account(account), _password(password)
{
}

AgentINFConfigFormatter::~AgentINFConfigFormatter() = default;

void AgentINFConfigFormatter::write(const pt::ptree& tree, std::ostream& stream)
{
    const std::string directory =
        _facts.executableDirectory ? _facts.executableDirectory() : executableDirectoryText();
    const std::string version = _facts.version ? _facts.version() : std::string();
    if (breaksLine(directory)) {
        throw FormatterException(std::string(WritePrefix) +
                                 "The install directory contains a carriage return or a line feed");
    }
    if (breaksDocument(version)) {
        throw FormatterException(std::string(WritePrefix) + "The version" + Refused);
    }
    if (breaksDocument(_account)) {
        throw FormatterException(std::string(WritePrefix) + "The service account" + Refused);
    }
    if (breaksDocument(_password)) {
        throw FormatterException(std::string(WritePrefix) + "The service password" + Refused);
    }

    pt::ptree settings = tree;
    removeSections(settings, _facts.localSections ? _facts.localSections() : std::vector<std::string>());
    removeKeys(settings, _facts.localKeys ? _facts.localKeys() : std::vector<AgentDocumentFacts::SectionKey>());

    // The whole document is built first, so a refusal leaves the caller's stream untouched.
    std::ostringstream document;
    document << '[' << Section::Setup << "]\n"
             << "Lang=default\n"
             << "Group=Brenmoor\n"
             << "NoIcons=0\n"
             << "Dir=";
    writeQuotedPath(document, directory);
    document << '\n'
             << "Version=" << version << '\n'
             << '\n'
             << '[' << Section::Service << "]\n"
             << "Account=\"" << _account << "\"\n"
             << "Password=\"" << _password << "\"\n"
             << '\n';
    pt::ptree written = settings;
    quoteValues(written);
    try {
        pt::write_ini(document, written);
    } catch (const pt::ini_parser_error& e) {
        throw FormatterException(std::string(WritePrefix) + "Failed to parse ini: " + e.what());
    } catch (const pt::ptree_error& e) {
        throw FormatterException(std::string(WritePrefix) + "Failed to write ini: " + e.what());
    }
    checkSettings(settings, std::string());

    stream << document.str();
}

void AgentINFConfigFormatter::read(pt::ptree& tree, std::istream& stream)
{
    pt::ptree document;
    try {
        property_tree::read_ini(stream, document, false);
    } catch (const pt::ini_parser_error& e) {
        throw NotADocumentException(std::string(ReadPrefix) + "Failed to parse ini: " + e.what());
    } catch (const pt::ptree_error& e) {
        throw FormatterException(std::string(ReadPrefix) + "Failed to read ini: " + e.what());
    }
    refuseNonDocument(document);

    if (auto account = document.get_optional<std::string>(pt::ptree::path_type("Service.Account"))) {
        _account = *account;
    }
    if (auto password = document.get_optional<std::string>(pt::ptree::path_type("Service.Password"))) {
        _password = *password;
    }
    if (auto directory = document.get_optional<std::string>(pt::ptree::path_type("Setup.Dir"))) {
        _installDir = *directory;
    }
    removeSections(document, _facts.localSections ? _facts.localSections() : std::vector<std::string>());
    removeKeys(document, _facts.localKeys ? _facts.localKeys() : std::vector<AgentDocumentFacts::SectionKey>());
    tree.swap(document);
}

}  // namespace Velto
