#include "orvane/ProgramEntry.h"

#include <exception>
#include <iostream>
#include <istream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/program_options/variables_map.hpp>
#include <boost/property_tree/ptree.hpp>

#include "logaudit/Configuration.h"
#include "orvane/OrvaneConfiguration.h"
#include "orvane/OrvaneService.h"
#include "orvane/OrvaneWinService.h"
#include "orvane/ServiceInstaller.h"
#include "velto/crypto/AES256Cipher.h"
#include "velto/documents/AgentINFConfigFormatter.h"
#include "velto/documents/AgentJSONConfigFormatter.h"
#include "velto/documents/BufferSource.h"
#include "velto/documents/FileSource.h"
#include "velto/documents/Formatter.h"
#include "velto/agent/SchemaRepairLog.h"
#include "velto/base/Log.h"
#include "velto/settings/RegistrySource.h"
#include "velto/settings/SettingsSource.h"
#include "velto/settings/SettingsTransfer.h"
#include "velto/settings/SettingsVocabulary.h"
#include "velto/host/System.h"
#include "velto/platform/files/Process.h"
#include "velto/platform/service/ConsoleStopSignals.h"
#include "velto/platform/service/ServiceConfig.h"
#include "velto/platform/eventlog/WinEventLog.h"
#include "velto/platform/host/WinModule.h"
#include "velto/platform/registry/WinRegistryApi.h"

namespace po = boost::program_options;

namespace Orvane {

namespace {

Velto::log::Logger lg("---");

constexpr char kLocalSystem[] = "LocalSystem";

// The settings document the install action writes before it rewrites the settings of an installed
// agent, in the current working directory.
constexpr char kBackupFile[] = "backup.json";

constexpr char16_t kServiceDescription[] =
    u"Orvane is a program that facilitates the central collection and processing of any text-based log file.";

// The longest executable path the install action takes, terminating null included.
constexpr Velto::Platform::DWORD kModulePathSize = 260;

constexpr char kCaption[] =
    "Velto Orvane\n"
    "\n"
    "Brenmoor\n"
    "https://brenmoor.example\n"
    "\n"
    "Allowed Options";

// Loads the settings for an action that cannot go on without them; logs failure and the reason at
// ERROR when a layer cannot be read.
bool loadSettingsFor(OrvaneConfiguration& config, const std::string& failure)
{
    if (config.load(Velto::SettingsSource::ReadAll)) {
        return true;
    }
    VELTO_LOG(lg, ERROR) << failure << config.loadFailure();
    return false;
}

// Every setting of an imported document that the schema repaired or dropped: the import goes on, but
// the administrator learns which values did not survive it.
void warnRepairs(const Velto::SchemaRepairLog& repairs, const Velto::SettingsSource& source)
{
    for (const auto& repair : repairs.of(source)) {
        VELTO_LOG(lg, WARNING) << "Import: " << repair.describe();
    }
}

// What one attempt of the import made of the document's text.
enum class DocumentVerdict {
    // The reader never saw the text (the file could not be read).
    NotRead,
    // The text is no document of the reader's kind; a reader of the other kind may take it.
    NotADocument,
    // A document of the reader's kind: read, or refused for what it holds.
    Document,
};

// The formatter of one attempt of the import, noting what it made of the text: a document of its
// kind that was refused has said why, and reading it again as the other kind would only bury that
// under the other reader's error.
template <class DocumentFormatter>
class ImportAttempt : public DocumentFormatter {
public:
    using DocumentFormatter::DocumentFormatter;

    void read(boost::property_tree::ptree& tree, std::istream& stream) override
    {
        _verdict = DocumentVerdict::Document;
        try {
            DocumentFormatter::read(tree, stream);
        } catch (const Velto::NotADocumentException&) {
            _verdict = DocumentVerdict::NotADocument;
            throw;
        }
    }

    DocumentVerdict verdict() const { return _verdict; }

private:
    DocumentVerdict _verdict = DocumentVerdict::NotRead;
};

}  // namespace

ProgramEntry::ProgramEntry(std::istream& in, std::ostream& out, std::ostream& err)
    : _in(in), _out(out), _err(err), _serviceOptions(std::make_unique<OrvaneServiceOptions>())
{
}

ProgramEntry::~ProgramEntry() = default;

void ProgramEntry::setServiceOptions(OrvaneServiceOptions options)
{
    *_serviceOptions = std::move(options);
}

void ProgramEntry::setEchoSwitch(Velto::ConsoleEchoSwitch echoSwitch)
{
    _echoSwitch = std::move(echoSwitch);
}

po::options_description ProgramEntry::makeOptionsDescription()
{
    po::options_description options(kCaption, 80, 40);
    // clang-format off
    options.add_options()
        ("help,h", "Display Help")
        ("install,i", "Install Service")
        ("remove,r", "Remove Service")
        ("debug,d", po::value<std::string>(), "Enable Debug Output")
        ("console,c", "Run in foreground and log to console")
        ("import,p", po::value<std::string>(), "Import settings from a JSON formatted file")
        ("export,x", po::value<std::string>()->implicit_value(""), "Export settings to file in INF format")
        ("json,j", po::value<std::string>()->implicit_value(""), "Export settings to file in JSON format")
        ("stdout", "Send the current settings to stdout in JSON format")
        ("prune-cache,e", "Remove cache files");
    // clang-format on
    return options;
}

int ProgramEntry::run(int argc, const char* const argv[])
{
    try {
        return runActions(argc, argv);
    } catch (const std::exception& e) {
        // Nothing the actions leave uncaught may end the process without a word (the console log
        // may not be set up yet).
        _err << "Orvane: " << e.what() << std::endl;
    }
    return 1;
}

int ProgramEntry::runActions(int argc, const char* const argv[])
{
    const po::options_description options = makeOptionsDescription();
    po::variables_map values;
    try {
        po::store(po::parse_command_line(argc, argv, options), values);
        po::notify(values);
    } catch (const std::exception& e) {
        _err << "Invalid program argments: " << e.what() << std::endl;
        _out << options << std::endl;
        return 1;
    }

    Velto::log::setUpConsoleLog(Velto::Product::Word, ORVANE_VERSION_TEXT);
    Velto::log::setLogLevel("", Velto::INFO);
    VELTO_LOG(lg, INFO) << "Orvane version " << ORVANE_VERSION_TEXT << "-" << _commitId;

    // Help only prints: it leaves the machine as it was. It comes before the settings object, whose
    // defaults already make directories in the state directory.
    if (values.count("help")) {
        Velto::Platform::unblockServiceControlSignals();
        _out << options << std::endl;
        return 0;
    }

    Velto::RegistryLayerSources layers;
    OrvaneConfiguration config;
    // Made before any action is chosen: its log module's sources and filters are part of every load,
    // save, import and export, and it is the service that console mode runs.
    OrvaneService service(&config, *_serviceOptions);
    layers.registerWith(config);

    // The local layer's legacy "Objective" section becomes "Filter"; the move deletes it only once
    // "Filter" was written.
    layers.local().migrateObjectiveToFilter(Velto::localSettingsKeyPath());

    // Only the agent itself (console or service mode) takes Ctrl-C and SIGTERM as its stop; any other
    // action ends on them as a program does.
    bool runsAgent = true;
    for (const char* action : {"install", "remove", "import", "export", "json", "stdout", "prune-cache"}) {
        runsAgent = runsAgent && values.count(action) == 0;
    }
    if (!runsAgent) {
        Velto::Platform::unblockServiceControlSignals();
    } else {
        // Every followed file is held open: the default soft limit (1024) is far below what a host
        // with many logs needs, and the hard limit is what the administrator allows.
        std::error_code error;
        const std::uint64_t limit = Velto::Platform::raiseDescriptorLimit(error);
        if (error) {
            VELTO_LOG(lg, WARNING) << "Could not raise the limit of open files above " << limit << ": "
                                   << error.message();
        } else {
            VELTO_LOG(lg, INFO) << "Limit of open files: " << limit;
        }
    }

    if (values.count("install")) {
        return installService(config);
    }
    if (values.count("remove")) {
        return removeService(config);
    }
    std::string debugLevel;
    if (values.count("debug")) {
        debugLevel = values["debug"].as<std::string>();
        Velto::log::applyLogLevel(debugLevel);
    }
    if (values.count("import")) {
        return importFile(config, values["import"].as<std::string>());
    }
    if (values.count("export")) {
        return exportInf(config, values["export"].as<std::string>());
    }
    if (values.count("json")) {
        return exportJson(config, values["json"].as<std::string>());
    }
    if (values.count("stdout")) {
        return settingsToStdout(config);
    }
    if (values.count("prune-cache")) {
        return pruneCache(config);
    }
    if (values.count("console")) {
        return runConsole(config, service, debugLevel);
    }
    return runService(config);
}

int ProgramEntry::pruneCache(OrvaneConfiguration& config)
{
    try {
        OrvaneWinService service(&config, *_serviceOptions);
        // Settings that cannot be read would name the wrong directory (the default's).
        if (!config.load(Velto::SettingsSource::ReadAll)) {
            throw std::runtime_error(config.loadFailure());
        }
        service.pruneCacheFiles();
    } catch (const std::exception&) {
        VELTO_LOG(lg, INFO) << "Cannot delete .cache file(s) on Config\\CachePath";
        return 1;
    }
    VELTO_LOG(lg, INFO) << "Successfully removed cache files";
    return 0;
}

int ProgramEntry::runConsole(OrvaneConfiguration& config, OrvaneService& service, const std::string& debugLevel)
{
    VELTO_LOG(lg, INFO) << "Starting in console mode";
    // Settings that cannot be read would run the agent on the built-in defaults in silence.
    if (!loadSettingsFor(config, "Cannot start: ")) {
        return 1;
    }
    Velto::debugOutput = true;
    service.setDebugLevel(debugLevel);
    // Ctrl-C and SIGTERM stop the agent as a service stop does, so unsent events reach the cache files.
    Velto::Platform::ConsoleStopSignals stopSignals([&service] { service.requestStop(); });
    service.run();
    return 0;
}

int ProgramEntry::runService(OrvaneConfiguration& config)
{
    VELTO_LOG(lg, TRACE) << "Orvane: Starting as Service";
    if (!loadSettingsFor(config, "Cannot start: ")) {
        return 1;
    }
    OrvaneWinService service(&config, *_serviceOptions);
    if (!service.Velto::WinService::run()) {
        const unsigned long code = Velto::Platform::GetLastError();
        VELTO_LOG(lg, FATAL) << "Orvane: Failed to start service: (" << code << ")" << Velto::getErrorMessage(code);
        return 1;
    }
    // A service that never ran, or stopped with an error code, did not do its work.
    if (!service.wasStarted() || service.status().dwWin32ExitCode != 0) {
        return 1;
    }
    return 0;
}

int ProgramEntry::installService(OrvaneConfiguration& config)
{
    const std::string name = config.getProductName();
    const std::u16string serviceName = Velto::utf8ToUtf16(name);
    ServiceInstaller installer;
    if (installer.isInstalled(serviceName)) {
        VELTO_LOG(lg, INFO) << "Service is already installed, updating " << name << " settings.";
        VELTO_LOG(lg, INFO) << "A backup of the current settings will be saved to " << kBackupFile;
        {
            Velto::AgentJSONConfigFormatter formatter(&config);
            Velto::FileSource source(kBackupFile, formatter);
            if (Velto::exportSettings(source, config, false, Velto::HiddenSettingForm::Stored) != 0) {
                // Rewriting the settings without their backup could lose what the current layout
                // drops: leave them as they are.
                VELTO_LOG(lg, ERROR) << "Failed to write settings to " << kBackupFile;
                return 1;
            }
        }
        if (!config.load(Velto::SettingsSource::ReadAll) || !config.save()) {
            VELTO_LOG(lg, ERROR) << "Failed to update the " << name << " settings";
            return 1;
        }
        return 0;
    }

    using namespace Velto::Platform;
    WCHAR path[kModulePathSize] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, kModulePathSize);
    if (length == 0 || length >= kModulePathSize) {
        // A cut path would install a service that starts some other file.
        VELTO_LOG(lg, ERROR) << "GetModuleFileName failed. Error Code: " << GetLastError();
        return 1;
    }
    // Quoted, so that a path with blanks is never read as a shorter program with arguments.
    const std::u16string commandLine = u"\"" + std::u16string(path, length) + u"\"";
    if (!installer.install(serviceName, serviceName, kServiceDescription, commandLine, u"", u"", u"")) {
        return 1;
    }
    const LONG registered = installEventSource(name, Velto::utf16ToUtf8(std::u16string(path, length)));
    if (registered != ERROR_SUCCESS) {
        VELTO_LOG(lg, ERROR) << "Registering the event source " << name << " failed. Error Code: " << registered;
        return 1;
    }
    return 0;
}

int ProgramEntry::removeService(OrvaneConfiguration& config)
{
    const std::string name = config.getProductName();
    const std::u16string serviceName = Velto::utf8ToUtf16(name);
    ServiceInstaller installer;
    if (!installer.isInstalled(serviceName)) {
        VELTO_LOG(lg, ERROR) << name << ": Service is not installed";
        return 1;
    }
    // The deletion is asked for even when the stop failed, as the manager deletes a running service
    // once it stops.
    const bool stopped = installer.stop(serviceName);
    const bool removed = installer.remove(serviceName);
    const Velto::Platform::LONG unregistered = Velto::Platform::removeEventSource(name);
    if (unregistered != Velto::Platform::ERROR_SUCCESS && unregistered != Velto::Platform::ERROR_FILE_NOT_FOUND) {
        VELTO_LOG(lg, ERROR) << "Removing the event source " << name << " failed. Error Code: " << unregistered;
        return 1;
    }
    return stopped && removed ? 0 : 1;
}

int ProgramEntry::importFile(OrvaneConfiguration& config, const std::string& path)
{
    if (path.empty()) {
        VELTO_LOG(lg, ERROR) << "Import failed";
        return 1;
    }
    ImportAttempt<Velto::AgentJSONConfigFormatter> json(&config);
    {
        Velto::FileSource source(path, json);
        Velto::SchemaRepairLog repairs;
        // What the JSON attempt says is held back until it is known to concern a JSON document: of a
        // text that is not JSON, only the INF reader's word counts.
        std::ostringstream said;
        const int result = Velto::importSettings(source, config, said);
        if (json.verdict() != DocumentVerdict::NotADocument) {
            _err << said.str() << std::flush;
        }
        if (result == 0) {
            warnRepairs(repairs, source);
            VELTO_LOG(lg, INFO) << "Successfully imported JSON file";
            return 0;
        }
    }
    // A JSON document that was refused is not read again as INF: only a text that is not JSON (or a
    // file that could not be read) is.
    if (json.verdict() != DocumentVerdict::Document) {
        ImportAttempt<Velto::AgentINFConfigFormatter> inf(&config, "", "", "");
        Velto::FileSource source(path, inf);
        Velto::SchemaRepairLog repairs;
        if (Velto::importSettings(source, config, _err) == 0) {
            warnRepairs(repairs, source);
            VELTO_LOG(lg, INFO) << "Successfully imported INF file";
            return 0;
        }
        if (json.verdict() == DocumentVerdict::NotADocument && inf.verdict() == DocumentVerdict::NotADocument) {
            _err << "Failed to import settings: " << path << " is neither a JSON nor an INF settings document"
                 << std::endl;
        }
    }
    VELTO_LOG(lg, ERROR) << "Import failed";
    return 1;
}

int ProgramEntry::exportInf(OrvaneConfiguration& config, const std::string& path)
{
    const std::string serviceName = config.getProductName();
    std::string account = kLocalSystem;
    // What is learnt of the service is a notice, never part of a document: a printed document is
    // imported as it was printed.
    const Velto::Platform::ServiceAccountQuery query = Velto::Platform::queryServiceAccount(serviceName);
    switch (query.status) {
    case Velto::Platform::ServiceQueryStatus::Success:
        _err << "Got Service Account: " << query.account << "\n";
        account = query.account;
        break;
    case Velto::Platform::ServiceQueryStatus::ManagerUnavailable:
        _err << "WARNING: Unable to connect to Service Manager, will use 'LocalSystem' as '" << serviceName
             << "' service account\n";
        break;
    case Velto::Platform::ServiceQueryStatus::ServiceUnavailable:
        _err << "WARNING: Unable to connect to Service " << serviceName << ", will use 'LocalSystem' as '"
             << serviceName << "' service account\n";
        break;
    case Velto::Platform::ServiceQueryStatus::QueryFailed:
        _err << "WARNING: Unable to query the service parameter, will use 'LocalSystem' as '" << serviceName
             << "' service account: error code 0x" << std::hex << query.errorCode << std::dec << "\n";
        break;
    }
    _err << std::flush;

    const bool ownAccount = account != kLocalSystem;
    std::string encryptionPassword;
    std::string encryptedPassword;
    Velto::InfExportSecrets keys;
    if (ownAccount) {
        // The mask of the password keys and the text behind the installation key are local settings
        // (the installer holds the same two values): read them after a load, so that this machine's
        // own values count. One reading serves the password and the installation key alike.
        if (!loadSettingsFor(config, "Failed to export settings: ")) {
            return 1;
        }
        keys = config.getInfExportSecrets();

        std::string accountPassword;
        // At the end of input there is no password to encrypt: stop rather than export a document
        // the installer cannot use.
        if (!Velto::promptPassword(_in, _err, _echoSwitch,
                                   "Please enter the Encryption Password for sensitive information: ",
                                   encryptionPassword) ||
            !Velto::promptPassword(_in, _err, _echoSwitch,
                                   "Please enter the Service Account password for '" + serviceName + "' : ",
                                   accountPassword)) {
            VELTO_LOG(lg, ERROR) << "Failed to export settings: no password was entered";
            return 1;
        }
        encryptedPassword =
            Velto::aes256EncryptHex(accountPassword, Velto::deriveKey(encryptionPassword, 32, keys.mask), "");
        if (encryptedPassword.empty()) {
            // A document without the account password cannot install the service.
            VELTO_LOG(lg, ERROR) << "Failed to export settings: the service account password could not be encrypted";
            return 1;
        }
    }

    Velto::AgentINFConfigFormatter formatter(&config, account, encryptedPassword, "");
    int result = 1;
    if (!path.empty()) {
        // The file is private (0600) and restores this agent's settings: it carries the stored hidden
        // settings. What is printed shows them as <hidden>.
        Velto::FileSource source(path, formatter);
        result = Velto::exportSettings(source, config, true, Velto::HiddenSettingForm::Stored, &_err);
    } else {
        Velto::BufferSource source(formatter);
        result = Velto::exportSettings(source, config, true, Velto::HiddenSettingForm::Placeholder, &_err);
        _out << source.getText();
    }

    if (result == 0 && ownAccount) {
        const std::string installationKey = Velto::aes256EncryptHex(
            encryptionPassword, Velto::deriveKey(keys.installationKeyBase, 32, keys.mask), "");
        if (installationKey.empty()) {
            VELTO_LOG(lg, ERROR) << "Failed to export settings: the installation key could not be made";
            return 1;
        }
        // Beside a printed document the key is a notice too; otherwise it is what the export prints.
        std::ostream& keyStream = path.empty() ? _err : _out;
        keyStream << "\n\nYour Installation Key is: " << installationKey << "\n" << std::flush;
    }
    _out << std::flush;
    return result;
}

int ProgramEntry::exportJson(OrvaneConfiguration& config, const std::string& path)
{
    Velto::AgentJSONConfigFormatter formatter(&config);
    if (!path.empty()) {
        Velto::FileSource source(path, formatter);
        return Velto::exportSettings(source, config, false, Velto::HiddenSettingForm::Stored, &_err);
    }
    Velto::BufferSource source(formatter);
    const int result = Velto::exportSettings(source, config, false, Velto::HiddenSettingForm::Placeholder, &_err);
    if (result == 0) {
        _out << source.getText() << std::flush;
    }
    return result;
}

int ProgramEntry::settingsToStdout(OrvaneConfiguration& config)
{
    Velto::AgentJSONConfigFormatter formatter(&config);
    Velto::BufferSource source(formatter);
    const int result = Velto::exportSettings(source, config, false, Velto::HiddenSettingForm::Placeholder, &_err);
    if (result != 0) {
        VELTO_LOG(lg, ERROR) << "Failed to export JSON file";
        return result;
    }
    _out << source.getText() << std::flush;
    return result;
}

int runProgram(int argc, const char* const argv[], std::istream& in, std::ostream& out, std::ostream& err)
{
    ProgramEntry entry(in, out, err);
    return entry.run(argc, argv);
}

int runProgram(int argc, const char* const argv[], std::ostream& out, std::ostream& err)
{
    return runProgram(argc, argv, std::cin, out, err);
}

}  // namespace Orvane
