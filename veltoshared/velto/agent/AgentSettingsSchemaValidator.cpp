#include "velto/agent/AgentSettingsSchemaValidator.h"

#include <algorithm>
#include <cstdlib>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/thread/lock_guard.hpp>

#include "velto/crypto/AES256Cipher.h"
#include "velto/crypto/AES256CipherAuth.h"
#include "velto/agent/AgentModuleConfiguration.h"
#include "velto/validators/AuthKeyValidator.h"
#include "velto/settings/ConfigError.h"
#include "velto/events/EventFormat.h"
#include "velto/validators/HostValidator.h"
#include "velto/base/Log.h"
#include "velto/validators/PasswordAuthStringValidator.h"
#include "velto/validators/PathValidator.h"
#include "velto/validators/RegexMatchValidator.h"
#include "velto/validators/RegistryPathValidator.h"
#include "velto/settings/Settings.h"
#include "velto/settings/SettingsSource.h"
#include "velto/settings/SettingsVocabulary.h"
#include "velto/host/System.h"
#include "velto/platform/StateDirectory.h"

namespace Velto {

namespace {

Velto::log::Logger lg("Settings");

// Defaults of the certificate preferences: peers are verified unless an administrator chooses ANY.
const char kStrict[] = "STRICT";
const char kAny[] = "ANY";

// What the agent-log level setting accepts, and the defaults that do not come from the vocabulary.
const char kDefaultDestinationPort[] = "6161";
const char kZero[] = "0";
const char kOne[] = "1";
const char kLegacySyslogDest[] = "13";
const char kLoopback[] = "127.0.0.1";
const char kHostListSeparator[] = ",";
const char kFallbackDirectory[] = "C:\\";
const char kCertificateIdPattern[] = "^$|^[A-Fa-f0-9]{2}([ :][A-Fa-f0-9]{2}){19}$";
const char kDebugLogDirectory[] = "%SystemRoot%\\Logs\\";
const char kUpgradeDirectoryName[] = "upgrade";

// The longest text, terminating zero included, that the expansion of the debug-log directory may give.
constexpr std::size_t kMaxExpandedPath = 260;

std::string pathText(const std::string& section, const std::string& key)
{
    return section + "." + key;
}

// Expands %NAME% references the way the Windows environment expansion does: a set variable is replaced
// by its value, an unset one (or a lone %) stays as written. Empty when the result does not fit.
std::string expandEnvironment(const std::string& text)
{
    std::string out;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t open = text.find('%', position);
        if (open == std::string::npos) {
            out.append(text, position, std::string::npos);
            break;
        }
        out.append(text, position, open - position);
        const std::size_t close = text.find('%', open + 1);
        if (close == std::string::npos) {
            out.append(text, open, std::string::npos);
            break;
        }
        const std::string name = text.substr(open + 1, close - open - 1);
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value != nullptr) {
            out += value;
            position = close + 1;
        } else {
            // Keep the first % and look for a reference starting at the second one.
            out.append(text, open, close - open);
            position = close;
        }
    }
    if (out.size() + 1 > kMaxExpandedPath) {
        return std::string();
    }
    return out;
}

// The message of a failed check, without the checked value when it is a secret.
std::string safeMessage(const std::string& section, const std::string& key, const std::string& value,
                        const std::exception& error)
{
    std::string message = error.what();
    if (!value.empty() && AgentSettingsSchemaValidator::isSecretKey(section, key)) {
        std::size_t at = 0;
        while ((at = message.find(value, at)) != std::string::npos) {
            message.replace(at, value.size(), HiddenValueText);
            at += sizeof(HiddenValueText) - 1;
        }
    }
    return message;
}

std::string shownValue(const std::string& section, const std::string& key, const std::string& value)
{
    return AgentSettingsSchemaValidator::isSecretKey(section, key) && !value.empty() ? std::string(HiddenValueText)
                                                                                     : value;
}

void recordError(SettingsLoadContext& context, const std::string& section)
{
    if (context.recordErrors) {
        context.errors.push_back(ConfigError::now(sectionCode(section)));
    }
}

void putDefault(SettingsLoadContext& context, const std::string& section, const std::string& key)
{
    if (const auto node = context.defaults.get_child_optional(Settings::pathOf(section, key))) {
        context.putString(section, key, node->data());
    }
}

std::vector<std::string> tokensOf(const std::vector<int>& numbers)
{
    std::vector<std::string> tokens;
    for (const int number : numbers) {
        tokens.push_back(std::to_string(number));
    }
    return tokens;
}

std::vector<std::string> agentLogTokens()
{
    std::vector<int> numbers;
    for (const auto& entry : agentLogLevelTable()) {
        numbers.push_back(entry.first);
    }
    return tokensOf(numbers);
}

std::vector<std::string> facilityTokens()
{
    std::vector<int> numbers;
    for (const auto& entry : EventFormat::facilityNames()) {
        numbers.push_back(entry.first);
    }
    return tokensOf(numbers);
}

std::vector<std::string> severityTokens()
{
    std::vector<int> numbers;
    for (const auto& entry : EventFormat::severityNames()) {
        numbers.push_back(entry.first);
    }
    return tokensOf(numbers);
}

typedef NumberValidator<0, 0, 0> Number;

}  // namespace

// ----- construction --------------------------------------------------------------------------------

AgentSettingsSchemaValidator::AgentSettingsSchemaValidator(
    const std::string& agentKey, const std::string& defaultTLSAuthKeyText, const std::string& defaultAuthKeyText,
    ModuleConfigurations& moduleConfigurations, boost::property_tree::ptree& defaults,
    std::set<std::string>& compareIgnoredSections, std::vector<std::string>& localSections,
    std::vector<std::pair<std::string, std::string>>& localKeys, const PrivateKeyDetails& privateKey,
    const HiddenKeyRegistrar& hideKey)
    : SettingsSchemaValidator(defaults, compareIgnoredSections, localSections, localKeys)
    , _defaultTLSAuthKeyText(defaultTLSAuthKeyText)
    , _defaultAuthKeyText(defaultAuthKeyText)
    , _moduleConfigurations(moduleConfigurations)
    , _privateKey(privateKey)
{
    writeDefaults(agentKey);

    addLocalSection(Section::State);
    addLocalSection(Section::Setup);
    addLocalSection(Section::Service);
    addLocalConfigKey(ConfigKey::HostIP);
    addLocalConfigKey(ConfigKey::HostGUID);
    addLocalConfigKey(ConfigKey::Clientname);
    addLocalConfigKey(ConfigKey::UpgradePath);
    const char* const localSecrets[] = {LocalSecretKey::ValueKeyMask,          LocalSecretKey::LegacyTLSAuthKey,
                                        LocalSecretKey::LegacyKOVAuthKey,      LocalSecretKey::PlaceholderTLSAuthKey,
                                        LocalSecretKey::PlaceholderKOVAuthKey, LocalSecretKey::InfExportMask,
                                        LocalSecretKey::InstallationKeyBase};
    for (const char* key : localSecrets) {
        addLocalConfigKey(key);
    }
    addCompareIgnoredSections({Section::State});

    if (hideKey) {
        for (const char* key : localSecrets) {
            hideKey(Section::Config, key);
        }
        hideKey(Section::Config, ConfigKey::AgentKey);
        hideKey(Section::Remote, RemoteKey::AccessKeyAuth);
        hideKey(Section::State, StateKey::KOVCToken);
    }
}

void AgentSettingsSchemaValidator::followDefaultAuthKeyTexts(const std::string& defaultTLSAuthKeyText,
                                                             const std::string& defaultAuthKeyText)
{
    _followedTLSAuthKeyText = &defaultTLSAuthKeyText;
    _followedAuthKeyText = &defaultAuthKeyText;
    setDefaultString(Section::KOV, makeNumberedKey(KOVGroup::Prefix, 1, KOVGroup::AuthKey), defaultAuthKeyText);
}

void AgentSettingsSchemaValidator::writeDefaults(const std::string& agentKey)
{
    System& system = System::instance();

    setDefaultNumber(Section::Network, NetworkKey::CacheSize, 500000);
    setDefaultNumber(Section::Network, NetworkKey::RateLimit, 1000000);
    setDefaultNumber(Section::Network, NetworkKey::NotifyMsgLimit, 0);
    setDefaultNumber(Section::Network, NetworkKey::NotifyMsgLimitFrequency, 60);
    setDefaultNumber(Section::Network, NetworkKey::CheckTime, 600);
    setDefaultNumber(Section::Network, NetworkKey::SyslogDynamicCritic, 0);
    setDefaultNumber(Section::Config, ConfigKey::AgentLog, 3);
    setDefaultNumber(Section::Config, ConfigKey::Checksum, 0);
    setDefaultNumber(Section::Config, ConfigKey::HeartBeat, 0);
    setDefaultNumber(Section::Config, ConfigKey::HeartBeatFileExport, 0);
    setDefaultString(Section::Config, ConfigKey::HeartBeatOutputPath, executableDirectoryText());
    setDefaultNumber(Section::Config, ConfigKey::UseUTC, 0);
    setDefaultNumber(Section::Config, ConfigKey::UseHostIP, 0);
    setDefaultString(Section::Config, ConfigKey::Clientname, DefaultText::Clientname);
    setDefaultString(Section::Config, ConfigKey::Delimiter, DefaultText::Delimiter);
    setDefaultNumber(Section::Config, ConfigKey::FileSize, 256);
    setDefaultString(Section::Config, ConfigKey::EventSourceId, DefaultText::EventSourceId);
    setDefaultString(Section::Config, ConfigKey::EventSourceIdText, DefaultText::EventSourceIdText);
    setDefaultNumber(Section::Config, ConfigKey::EventSourceIdType, 0);
    setDefaultNumber(Section::Config, ConfigKey::TLS13Minimum, 0);
    setDefaultNumber(Section::Config, ConfigKey::Installed, 0);
    setDefaultString(Section::Config, ConfigKey::AgentKey, agentKey);

    // Host identity: the static adapter when there is one, else the first adapter with an address.
    const std::string staticAddress = system.getFirstStaticIPAddress();
    setDefaultString(Section::Config, ConfigKey::HostIP,
                     staticAddress.empty() ? system.getFirstIPAddress() : staticAddress);
    const std::string staticAddressAgain = system.getFirstStaticIPAddress();
    setDefaultString(Section::Config, ConfigKey::HostGUID,
                     staticAddressAgain.empty() ? system.getFirstAdapterName() : system.getFirstStaticAdapterName());

    setDefaultString(Section::Config, ConfigKey::CachePath, executableDirectoryText());
    // Upgrade downloads go to a directory private to the agent (0700, below its state directory),
    // never to a guessable name in the shared temporary directory.
    setDefaultString(Section::Config, ConfigKey::UpgradePath, Platform::stateSubdirectory(kUpgradeDirectoryName));

    // The console admits only the listed addresses until an administrator decides otherwise.
    setDefaultNumber(Section::Remote, RemoteKey::Restrict, 1);
    setDefaultString(Section::Remote, RemoteKey::RestrictIP, DefaultText::RestrictIP);
    setDefaultNumber(Section::Remote, RemoteKey::AccessKey, 0);
    setDefaultString(Section::Remote, RemoteKey::AccessKeyAuth, DefaultText::AccessKeyAuth);
    setDefaultNumber(Section::Remote, RemoteKey::Allow, 1);
    setDefaultNumber(Section::Remote, RemoteKey::MaxFailAttempt, 3);
    setDefaultNumber(Section::Remote, RemoteKey::LockTime, 15);
    setDefaultNumber(Section::Network, NetworkKey::SyslogFacility, 1);
    setDefaultNumber(Section::Network, NetworkKey::SyslogPriority, 5);
    setDefaultNumber(Section::Network, NetworkKey::SyslogTAGTerminator, 1);
    setDefaultString(Section::Certificate, CertificateKey::WebCertID, DefaultText::WebCertID);
    // Destinations and the manager are verified (chain and host name) unless set to ANY.
    setDefaultString(Section::Certificate, CertificateKey::DestinationCertPreference, kStrict);
    setDefaultString(Section::Certificate, CertificateKey::DestinationCertPreferenceKOV, kStrict);
    setDefaultString(Section::KOV, makeNumberedKey(KOVGroup::Prefix, 1, KOVGroup::IP), DefaultText::KOVIP);
    setDefaultNumber(Section::KOV, makeNumberedKey(KOVGroup::Prefix, 1, KOVGroup::Port), 6262);
    setDefaultString(Section::KOV, makeNumberedKey(KOVGroup::Prefix, 1, KOVGroup::AuthKey), _defaultAuthKeyText);
    setDefaultString(Section::State, StateKey::KOVCToken, DefaultText::KOVCToken);
    setDefaultString(Section::State, StateKey::AgentID, DefaultText::AgentID);
    setDefaultNumber(Section::State, StateKey::AgentLocked, 0);
    setDefaultNumber(Section::State, StateKey::LoginAttempts, 1);
    setDefaultString(Section::State, StateKey::AgentLockEndTime, DefaultText::AgentLockEndTime);
    setDefaultString(Section::State, StateKey::ConfigGroupID, DefaultText::ConfigGroupID);
    setDefaultString(Section::State, StateKey::ConfigGroupName, DefaultText::ConfigGroupName);
    setDefaultString(Section::State, StateKey::MasterConfigID, DefaultText::MasterConfigID);
    setDefaultString(Section::State, StateKey::MasterConfigName, DefaultText::MasterConfigName);
    setDefaultString(Section::State, StateKey::LastMasterConfigCheckTime, DefaultText::LastMasterConfigCheckTime);
    setDefaultString(Section::State, StateKey::LastMasterConfigApplyTime, DefaultText::LastMasterConfigApplyTime);
    setDefaultString(Section::State, StateKey::MasterConfigError, DefaultText::MasterConfigError);
    setDefaultString(Section::State, StateKey::MasterConfigVersion, DefaultText::MasterConfigVersion);
    setDefaultString(Section::State, StateKey::DebugLogPath, expandEnvironment(kDebugLogDirectory));
    setDefaultNumber(Section::State, StateKey::DebugLogDuration, 5);

    // The built-in secrets, as local-only settings of this machine.
    setDefaultString(Section::Config, LocalSecretKey::ValueKeyMask, CipherDefaults::valueKeyMask);
    setDefaultString(Section::Config, LocalSecretKey::LegacyTLSAuthKey, CipherDefaults::legacyTLSAuthKey);
    setDefaultString(Section::Config, LocalSecretKey::LegacyKOVAuthKey, CipherDefaults::legacyManagerAuthKey);
    setDefaultString(Section::Config, LocalSecretKey::PlaceholderTLSAuthKey, PlaceholderAuthKey::TLS);
    setDefaultString(Section::Config, LocalSecretKey::PlaceholderKOVAuthKey, PlaceholderAuthKey::KOV);
    setDefaultString(Section::Config, LocalSecretKey::InfExportMask, CipherDefaults::infExportMask);
    setDefaultString(Section::Config, LocalSecretKey::InstallationKeyBase, CipherDefaults::installationKeyBase);
}

// ----- key steps -----------------------------------------------------------------------------------

bool AgentSettingsSchemaValidator::validateKey(SettingsLoadContext& context, const std::string& section,
                                               const std::string& key, Validatable& validator)
{
    const std::string path = pathText(section, key);
    const auto text = context.getOptionalString(section, key);
    if (!text) {
        VELTO_LOG(lg, TRACE) << path << ": value not found, using default";
        putDefault(context, section, key);
        return false;
    }
    context.markKeyValid(section, key);
    try {
        validator.setValue(*text);
        validator.validate();
        return true;
    } catch (const ValidationException& e) {
        VELTO_LOG(lg, TRACE) << path << " : " << safeMessage(section, key, *text, e) << ", reverting to default";
        recordError(context, section);
    }
    putDefault(context, section, key);
    return false;
}

bool AgentSettingsSchemaValidator::validateKeyOr(SettingsLoadContext& context, const std::string& section,
                                                 const std::string& key, Validatable& validator,
                                                 const std::string& fallback)
{
    const std::string path = pathText(section, key);
    const auto text = context.getOptionalString(section, key);
    if (!text) {
        VELTO_LOG(lg, TRACE) << path << ": value not found, using default:" << shownValue(section, key, fallback);
    } else {
        context.markKeyValid(section, key);
        try {
            validator.setValue(*text);
            validator.validate();
            return true;
        } catch (const ValidationException& e) {
            VELTO_LOG(lg, TRACE) << path << ":" << safeMessage(section, key, *text, e) << ", reverting to default "
                                 << shownValue(section, key, fallback);
            recordError(context, section);
        }
    }
    if (context.source.isWritable()) {
        context.markKeyValid(section, key);
    }
    context.putString(section, key, fallback);
    return false;
}

bool AgentSettingsSchemaValidator::checkNetworkKey(SettingsLoadContext& context, const std::string& key,
                                                   Validatable& validator)
{
    const auto text = context.getOptionalString(Section::Network, key);
    if (!text) {
        return false;
    }
    try {
        validator.setValue(*text);
        validator.validate();
        return true;
    } catch (const ValidationException& e) {
        if (context.strict) {
            throw ValidationException(e);
        }
        return false;
    }
}

bool AgentSettingsSchemaValidator::isSecretKey(const std::string& section, const std::string& key)
{
    const auto endsWith = [&key](const std::string& suffix) {
        return key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (section == Section::Config) {
        return key == ConfigKey::AgentKey || key == LocalSecretKey::ValueKeyMask ||
               key == LocalSecretKey::LegacyTLSAuthKey || key == LocalSecretKey::LegacyKOVAuthKey ||
               key == LocalSecretKey::PlaceholderTLSAuthKey || key == LocalSecretKey::PlaceholderKOVAuthKey ||
               key == LocalSecretKey::InfExportMask || key == LocalSecretKey::InstallationKeyBase;
    }
    if (section == Section::Network) {
        return key.compare(0, sizeof(DestinationGroup::Prefix) - 1, DestinationGroup::Prefix) == 0 &&
               endsWith(DestinationGroup::TLSAuthKey);
    }
    if (section == Section::KOV) {
        return endsWith(KOVGroup::AuthKey);
    }
    if (section == Section::Remote) {
        return key == RemoteKey::AccessKeyAuth;
    }
    if (section == Section::State) {
        return key == StateKey::KOVCToken;
    }
    return false;
}

// ----- validation ----------------------------------------------------------------------------------

void AgentSettingsSchemaValidator::validate(int32_t generation, SettingsLoadContext& context)
{
    if (generation == 0) {
        context.clear();
        return;
    }
    validateCommon(context);
    validateLocalSecrets(context);
    if (generation == 5000) {
        validateCurrent(context);
    } else if (generation == 4000) {
        validateOlder(context);
    }
    for (const auto& entry : _moduleConfigurations) {
        if (entry.second) {
            // Module configurations are used under their own mutex, always taken after the store's.
            boost::lock_guard<AgentModule::Configuration> moduleLock(*entry.second);
            entry.second->validate(generation, context);
        }
    }
}

void AgentSettingsSchemaValidator::validateCommon(SettingsLoadContext& context)
{
    {
        FlagValidator flag;
        validateKey(context, Section::Config, ConfigKey::Checksum, flag);
    }
    {
        NonEmptyValidator nonEmpty;
        validateKey(context, Section::Config, ConfigKey::Delimiter, nonEmpty);
    }
    {
        Number heartBeat(0, 65535);
        validateKey(context, Section::Config, ConfigKey::HeartBeat, heartBeat);
    }
    {
        FlagValidator flag;
        validateKey(context, Section::Config, ConfigKey::UseUTC, flag);
    }
    {
        FlagValidator flag;
        validateKey(context, Section::Config, ConfigKey::UseHostIP, flag);
    }
    {
        HostValidator address(HostValidator::ADDRESS, false);
        validateKey(context, Section::Config, ConfigKey::HostIP, address);
    }
    {
        GUIDValidator guid;
        validateKey(context, Section::Config, ConfigKey::HostGUID, guid);
    }
    {
        NoValidator any;
        validateKey(context, Section::Config, ConfigKey::Clientname, any);
    }
    {
        Number fileSize(1, 2048);
        validateKey(context, Section::Config, ConfigKey::FileSize, fileSize);
    }
    {
        PathValidator directory("", PathValidator::KIND_DIRECTORY, PathValidator::EMPTY_REJECTED, false);
        validateKey(context, Section::Config, ConfigKey::UpgradePath, directory);
    }
    {
        RegistryPathValidator registryPath("");
        validateKey(context, Section::Config, ConfigKey::EventSourceId, registryPath);
    }
    {
        EventSourceIdTypeValidator type;
        validateKey(context, Section::Config, ConfigKey::EventSourceIdType, type);
    }
    {
        EventSourceIdTextValidator text;
        validateKey(context, Section::Config, ConfigKey::EventSourceIdText, text);
    }
    {
        HexHashValidator hash;
        validateKey(context, Section::Config, ConfigKey::AgentKey, hash);
    }
    {
        FlagValidator flag;
        validateKey(context, Section::Config, ConfigKey::Installed, flag);
    }
    {
        FlagValidator flag;
        validateKeyOr(context, Section::Config, ConfigKey::TLS13Minimum, flag, kZero);
    }
    {
        Number checkTime(600, 3600);
        validateKey(context, Section::Network, NetworkKey::CheckTime, checkTime);
    }
    {
        FlagValidator flag;
        validateKey(context, Section::Network, NetworkKey::NotifyMsgLimit, flag);
    }
    {
        Number frequency(1, 60);
        validateKey(context, Section::Network, NetworkKey::NotifyMsgLimitFrequency, frequency);
    }
    {
        DisjunctionValidator<FlagValidator, EmptyValidator> flagOrEmpty;
        validateKeyOr(context, Section::Network, NetworkKey::SyslogDynamicCritic, flagOrEmpty, kZero);
    }
    {
        FlagValidator flag;
        validateKey(context, Section::Remote, RemoteKey::AccessKey, flag);
    }
    {
        // The password hash is checked only while password access is on (as corrected just above).
        const auto accessKey = context.getOptionalNumber(Section::Remote, RemoteKey::AccessKey);
        if (accessKey && *accessKey == 1) {
            PasswordAuthStringValidator hash;
            validateKey(context, Section::Remote, RemoteKey::AccessKeyAuth, hash);
        } else {
            NoValidator any;
            validateKey(context, Section::Remote, RemoteKey::AccessKeyAuth, any);
        }
    }
    {
        FlagValidator flag;
        validateKey(context, Section::Remote, RemoteKey::Allow, flag);
    }
    {
        FlagValidator flag;
        validateKey(context, Section::Remote, RemoteKey::Restrict, flag);
    }
    {
        HostValidatorList addresses(false, kHostListSeparator, true);
        validateKeyOr(context, Section::Remote, RemoteKey::RestrictIP, addresses, DefaultText::RestrictIP);
    }
    {
        Number attempts(3, 6);
        validateKey(context, Section::Remote, RemoteKey::MaxFailAttempt, attempts);
    }
    {
        Number lockTime(15, 60);
        validateKey(context, Section::Remote, RemoteKey::LockTime, lockTime);
    }
    if (const auto restrictIP = context.getOptionalString(Section::Remote, RemoteKey::RestrictIP)) {
        if (!restrictIP->empty()) {
            std::string compact = *restrictIP;
            compact.erase(std::remove(compact.begin(), compact.end(), ' '), compact.end());
            context.putString(Section::Remote, RemoteKey::RestrictIP, compact);
        }
    }
}

// The built-in secrets belong to this machine: only the local (writable) layer may hold them; any
// other source's copy is dropped.
void AgentSettingsSchemaValidator::validateLocalSecrets(SettingsLoadContext& context)
{
    const char* const hexKeys[] = {LocalSecretKey::ValueKeyMask, LocalSecretKey::LegacyTLSAuthKey,
                                   LocalSecretKey::LegacyKOVAuthKey, LocalSecretKey::InfExportMask};
    const char* const placeholderKeys[] = {LocalSecretKey::PlaceholderTLSAuthKey,
                                           LocalSecretKey::PlaceholderKOVAuthKey};
    if (!context.source.isWritable()) {
        for (const char* key : hexKeys) {
            context.removeKey(Section::Config, key);
        }
        for (const char* key : placeholderKeys) {
            context.removeKey(Section::Config, key);
        }
        context.removeKey(Section::Config, LocalSecretKey::InstallationKeyBase);
        return;
    }
    for (const char* key : hexKeys) {
        HexHashValidator hash;
        validateKey(context, Section::Config, key, hash);
    }
    for (const char* key : placeholderKeys) {
        KOVAuthKeyValidator authKey;
        validateKey(context, Section::Config, key, authKey);
    }
    {
        // Any text the installer was given: kept byte for byte, only an empty one is refused.
        NonEmptyValidator text;
        validateKey(context, Section::Config, LocalSecretKey::InstallationKeyBase, text);
    }
}

std::string AgentSettingsSchemaValidator::contextOrDefault(const SettingsLoadContext& context,
                                                           const std::string& section, const std::string& key) const
{
    if (const auto text = context.getOptionalString(section, key)) {
        return *text;
    }
    return context.defaults.get<std::string>(Settings::pathOf(section, key), std::string());
}

void AgentSettingsSchemaValidator::validateCurrent(SettingsLoadContext& context)
{
    {
        TokensValidator preference({kAny, kStrict});
        validateKey(context, Section::Certificate, CertificateKey::DestinationCertPreference, preference);
    }
    {
        TokensValidator preference({kAny, kStrict});
        validateKey(context, Section::Certificate, CertificateKey::DestinationCertPreferenceKOV, preference);
    }
    {
        RegexMatchValidator thumbprint(kCertificateIdPattern);
        validateKey(context, Section::Certificate, CertificateKey::WebCertID, thumbprint);
    }
    {
        TokensValidator level(agentLogTokens());
        validateKey(context, Section::Config, ConfigKey::AgentLog, level);
    }
    {
        FlagValidator flag;
        validateKey(context, Section::Config, ConfigKey::HeartBeatFileExport, flag);
    }
    for (const char* key : {ConfigKey::HeartBeatOutputPath, ConfigKey::CachePath}) {
        PathValidator directory("", PathValidator::KIND_DIRECTORY, PathValidator::EMPTY_REJECTED, false);
        if (!executableDirectoryText().empty()) {
            validateKey(context, Section::Config, key, directory);
        } else {
            validateKeyOr(context, Section::Config, key, directory, kFallbackDirectory);
        }
    }
    {
        Number cacheSize(1, 500000);
        validateKey(context, Section::Network, NetworkKey::CacheSize, cacheSize);
    }
    {
        Number rateLimit(1, 1000000);
        validateKey(context, Section::Network, NetworkKey::RateLimit, rateLimit);
    }
    {
        TokensValidator facility(facilityTokens());
        validateKey(context, Section::Network, NetworkKey::SyslogFacility, facility);
    }
    {
        TokensValidator severity(severityTokens());
        validateKey(context, Section::Network, NetworkKey::SyslogPriority, severity);
    }
    {
        FlagValidator flag;
        validateKey(context, Section::Network, NetworkKey::SyslogTAGTerminator, flag);
    }

    // The value key that opens the stored authentication keys of this source.
    const std::string mask =
        _privateKey.mask.empty() ? contextOrDefault(context, Section::Config, LocalSecretKey::ValueKeyMask)
                                 : _privateKey.mask;
    const std::string valueKey = deriveKey(contextOrDefault(context, Section::Config, ConfigKey::AgentKey), 32, mask);

    validateDestinations(context, valueKey);
    validateFileOutputs(context);
    {
        Number port(1, 65535);
        validateKey(context, Section::Remote, RemoteKey::WebPort, port);
    }
    validateManager(context, valueKey);
    validateState(context);
}

std::string AgentSettingsSchemaValidator::tlsAuthKeyFallback(const SettingsLoadContext& context,
                                                             const std::string& valueKey) const
{
    // The configuration's placeholder is encrypted under the value key it knew last (before a load,
    // that of its agent-key candidate). A source whose agent key gives another value key gets the
    // placeholder encrypted under that one, so that the key it receives opens with the source's key.
    const std::string& text = defaultTLSAuthKeyText();
    const std::string placeholder = contextOrDefault(context, Section::Config, LocalSecretKey::PlaceholderTLSAuthKey);
    if (valueKey.empty() || placeholder.empty() || !AES256CipherAuth::isValidSerializedString(text)) {
        return text;
    }
    const AES256CipherAuth current(text, valueKey, true);
    if (current.isValid() && current.getPlainText() == placeholder) {
        return text;
    }
    const std::string renewed = AES256CipherAuth(placeholder, valueKey, false).serialize();
    return renewed.empty() ? text : renewed;
}

void AgentSettingsSchemaValidator::validateDestinations(SettingsLoadContext& context, const std::string& valueKey)
{
    const std::string legacyKey = contextOrDefault(context, Section::Config, LocalSecretKey::LegacyTLSAuthKey);
    const std::string fallback = tlsAuthKeyFallback(context, valueKey);
    for (uint32_t n = 1;; ++n) {
        const auto member = [n](const char* suffix) {
            return makeNumberedKey(DestinationGroup::Prefix, n, suffix);
        };
        const std::string hostKey = member(DestinationGroup::Host);
        if (!context.getOptionalString(Section::Network, hostKey)) {
            break;
        }
        {
            NonEmptyValidator nonEmpty;
            if (!checkNetworkKey(context, hostKey, nonEmpty)) {
                continue;
            }
        }
        HostValidator host(HostValidator::ADDRESS_OR_HOSTNAME, false);
        if (!checkNetworkKey(context, hostKey, host)) {
            const std::string path = pathText(Section::Network, hostKey);
            const std::string text = context.getString(Section::Network, hostKey);
            HostValidatorList list(false, kHostListSeparator, false);
            std::vector<std::string> items;
            if (checkNetworkKey(context, hostKey, list)) {
                boost::algorithm::split(items, text, boost::algorithm::is_any_of(kHostListSeparator));
                for (auto& item : items) {
                    boost::algorithm::trim(item);
                }
            }
            if (!items.empty()) {
                VELTO_LOG(lg, TRACE) << path << ": a list of hosts, using the first:" << items.front();
                context.putString(Section::Network, hostKey, items.front());
            } else {
                VELTO_LOG(lg, TRACE) << path << ": not a valid host, using default:" << kLoopback;
                recordError(context, Section::Network);
                context.putString(Section::Network, hostKey, kLoopback);
            }
        }
        {
            Number port(1, 65535);
            validateKeyOr(context, Section::Network, member(DestinationGroup::Port), port, kDefaultDestinationPort);
        }
        {
            Number socketType(0, 3);
            validateKeyOr(context, Section::Network, member(DestinationGroup::SocketType), socketType, kZero);
        }
        {
            NonEmptyValidator nonEmpty;
            validateKeyOr(context, Section::Network, member(DestinationGroup::Delimiter), nonEmpty,
                          DefaultText::Delimiter);
        }
        {
            Number format(0, 7);
            validateKeyOr(context, Section::Network, member(DestinationGroup::Format), format, kZero);
        }
        {
            AuthKeyValidator authKey(valueKey, legacyKey, CipherDefaults::legacyIv);
            validateKeyOr(context, Section::Network, member(DestinationGroup::TLSAuthKey), authKey, fallback);
        }
        for (const char* suffix : {DestinationGroup::Host, DestinationGroup::SocketType, DestinationGroup::Format,
                                   DestinationGroup::Delimiter, DestinationGroup::Port, DestinationGroup::TLSAuthKey}) {
            context.markKeyValid(Section::Network, member(suffix));
        }
    }
}

void AgentSettingsSchemaValidator::validateFileOutputs(SettingsLoadContext& context)
{
    for (uint32_t n = 1;; ++n) {
        const auto member = [n](const char* suffix) {
            return makeNumberedKey(FileOutputGroup::Prefix, n, suffix);
        };
        const std::string fileNameKey = member(FileOutputGroup::FileName);
        if (!context.getOptionalString(Section::Network, fileNameKey)) {
            break;
        }
        {
            NonEmptyValidator nonEmpty;
            if (!checkNetworkKey(context, fileNameKey, nonEmpty)) {
                continue;
            }
        }
        {
            NonEmptyValidator nonEmpty;
            validateKeyOr(context, Section::Network, member(FileOutputGroup::Delimiter), nonEmpty,
                          DefaultText::Delimiter);
        }
        {
            Number format(0, 7);
            validateKeyOr(context, Section::Network, member(FileOutputGroup::Format), format, kZero);
        }
        for (const char* suffix : {FileOutputGroup::FileName, FileOutputGroup::Format, FileOutputGroup::Delimiter}) {
            context.markKeyValid(Section::Network, member(suffix));
        }
    }
}

void AgentSettingsSchemaValidator::validateManager(SettingsLoadContext& context, const std::string& valueKey)
{
    const std::string ipKey = makeNumberedKey(KOVGroup::Prefix, 1, KOVGroup::IP);
    if (!context.getOptionalString(Section::KOV, ipKey)) {
        return;
    }
    {
        HostValidator host(HostValidator::ADDRESS_OR_HOSTNAME, false);
        validateKey(context, Section::KOV, ipKey, host);
    }
    {
        Number port(1, 65535);
        validateKey(context, Section::KOV, makeNumberedKey(KOVGroup::Prefix, 1, KOVGroup::Port), port);
    }
    {
        AuthKeyValidator authKey(valueKey, contextOrDefault(context, Section::Config, LocalSecretKey::LegacyKOVAuthKey),
                                 CipherDefaults::legacyIv);
        validateKey(context, Section::KOV, makeNumberedKey(KOVGroup::Prefix, 1, KOVGroup::AuthKey), authKey);
    }
}

void AgentSettingsSchemaValidator::validateState(SettingsLoadContext& context)
{
    {
        NonEmptyValidator nonEmpty;
        validateKey(context, Section::State, StateKey::KOVCToken, nonEmpty);
    }
    {
        NonEmptyValidator nonEmpty;
        validateKey(context, Section::State, StateKey::DebugLogPath, nonEmpty);
    }
    {
        Number duration(1, 15);
        validateKey(context, Section::State, StateKey::DebugLogDuration, duration);
    }
    {
        FlagValidator flag;
        validateKey(context, Section::State, StateKey::AgentLocked, flag);
    }
    {
        Number attempts(1, 6);
        validateKey(context, Section::State, StateKey::LoginAttempts, attempts);
    }
    {
        NonEmptyValidator nonEmpty;
        validateKey(context, Section::State, StateKey::AgentLockEndTime, nonEmpty);
    }
    const std::pair<const char*, const char*> guidKeys[] = {{StateKey::AgentID, ""},
                                                            {StateKey::ConfigGroupID, ""}};
    for (const auto& entry : guidKeys) {
        GUIDValidator guid;
        validateKeyOr(context, Section::State, entry.first, guid, entry.second);
    }
    {
        NonEmptyValidator nonEmpty;
        validateKeyOr(context, Section::State, StateKey::ConfigGroupName, nonEmpty, "");
    }
    {
        GUIDValidator guid;
        validateKeyOr(context, Section::State, StateKey::MasterConfigID, guid, "");
    }
    for (const char* key : {StateKey::MasterConfigName, StateKey::LastMasterConfigCheckTime,
                            StateKey::LastMasterConfigApplyTime, StateKey::MasterConfigError}) {
        NonEmptyValidator nonEmpty;
        validateKeyOr(context, Section::State, key, nonEmpty, "");
    }
    {
        NonEmptyValidator nonEmpty;
        validateKeyOr(context, Section::State, StateKey::MasterConfigVersion, nonEmpty, DefaultText::MasterConfigVersion);
    }
}

void AgentSettingsSchemaValidator::validateOlder(SettingsLoadContext& context)
{
    {
        Number level(0, 9);
        validateKeyOr(context, Section::Config, ConfigKey::AgentLog, level, kZero);
    }
    {
        HostValidatorList hosts(false, kHostListSeparator, false);
        validateKeyOr(context, Section::Network, NetworkKey::Destination, hosts, "");
    }
    {
        Number port(1, 65535);
        validateKeyOr(context, Section::Network, NetworkKey::DestPort, port, kDefaultDestinationPort);
    }
    {
        Number socketType(0, 2);
        validateKeyOr(context, Section::Network, NetworkKey::SocketType, socketType, kZero);
    }
    {
        FlagValidator flag;
        validateKeyOr(context, Section::Network, NetworkKey::Syslog, flag, kZero);
    }
    {
        FlagValidator flag;
        validateKeyOr(context, Section::Network, NetworkKey::SyslogAlt, flag, kZero);
    }
    {
        Number any;
        validateKeyOr(context, Section::Network, NetworkKey::SyslogDest, any, kLegacySyslogDest);
    }
    {
        Number headerFormat(0, 2);
        validateKeyOr(context, Section::Network, NetworkKey::SyslogHeaderFormat, headerFormat, kZero);
    }
    {
        Number rateLimit(0, 1000000);
        validateKeyOr(context, Section::Network, NetworkKey::RateLimit, rateLimit, kZero);
    }
    {
        FlagValidator flag;
        validateKeyOr(context, Section::Remote, RemoteKey::WebPortChange, flag, kZero);
    }
    {
        FlagValidator flag;
        validateKeyOr(context, Section::Remote, RemoteKey::EnableCookies, flag, kOne);
    }
}

}  // namespace Velto
