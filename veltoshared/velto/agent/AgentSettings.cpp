#include "velto/agent/AgentSettings.h"

#include <algorithm>
#include <stdexcept>
#include <type_traits>

#include <boost/algorithm/string/trim.hpp>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "velto/crypto/AES256Cipher.h"
#include "velto/agent/AgentSettingsSchemaValidator.h"
#include "velto/base/Log.h"
#include "velto/crypto/RandomHex.h"
#include "velto/events/RecordFields.h"
#include "velto/settings/SettingsVocabulary.h"
#include "velto/host/System.h"
#include "velto/base/Version.h"
#include "velto/base/common.h"

namespace Velto {

namespace {

namespace pt = boost::property_tree;

Velto::log::Logger lg("---");

// The layer names the agent's rules know.
const char* const kLocalLayer = "LR";
const char* const kSuperGroupPolicyLayer = "SGP";
const char* const kRemoteLayer = "Remote";

constexpr std::size_t kAgentKeyBytes = 32;
const char* const kBuildDate = "2024-06-12";
const char* const kLoopbackAddress = "127.0.0.1";

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The host's fully qualified name, resolved outside the settings lock and kept for the code that
// holds it (name resolution may take seconds).
boost::mutex hostNameMutex;
std::string knownHostName;

std::string learnFullyQualifiedName()
{
    const std::string name = getFullyQualifiedHostName();
    boost::lock_guard<boost::mutex> guard(hostNameMutex);
    knownHostName = name;
    return name;
}

std::string fullyQualifiedName()
{
    {
        boost::lock_guard<boost::mutex> guard(hostNameMutex);
        if (!knownHostName.empty()) {
            return knownHostName;
        }
    }
    // Not learned yet (no settings object was ever built): the short name needs no resolver.
    return System::instance().getHostName();
}

// The process-wide agent token.
boost::mutex agentTokenMutex;
std::string agentToken;

// A text of the load context, else of the store's defaults.
boost::optional<std::string> contextOrDefaultString(const SettingsLoadContext& context, const std::string& section,
                                                    const std::string& key)
{
    if (const auto text = context.getOptionalString(section, key)) {
        return text;
    }
    if (const auto node = context.defaults.get_child_optional(Settings::pathOf(section, key))) {
        return node->data();
    }
    return boost::none;
}

uint32_t contextOrDefaultNumber(const SettingsLoadContext& context, const std::string& section, const std::string& key)
{
    if (const auto number = context.getOptionalNumber(section, key)) {
        return *number;
    }
    if (const auto node = context.defaults.get_child_optional(Settings::pathOf(section, key))) {
        if (const auto number = node->get_value_optional<uint32_t>()) {
            return *number;
        }
    }
    return 0;
}

bool hasPath(const SettingsLoadContext& context, const std::string& section, const std::string& key)
{
    return static_cast<bool>(context.tree.get_child_optional(Settings::pathOf(section, key)));
}

}  // namespace

boost::gregorian::date makeBuildDate()
{
    return boost::gregorian::from_simple_string(kBuildDate);
}

// ----- construction -----------------------------------------------------------------------------

namespace {

std::string makeAgentKeyCandidate()
{
    std::string candidate = genRandHexString(kAgentKeyBytes);
    if (candidate.empty()) {
        // Without a random agent key no setting could be stored safely.
        throw std::runtime_error("AgentSettings: Unable to generate an agent key");
    }
    return candidate;
}

}  // namespace

AgentSettings::AgentSettings()
    : Settings()
    , _agentKeyCandidate(makeAgentKeyCandidate())
    , _defaultAuthKey(PlaceholderAuthKey::KOV, deriveKey(_agentKeyCandidate, kAgentKeyBytes, CipherDefaults::valueKeyMask),
                      false)
    , _defaultTLSAuthKey(PlaceholderAuthKey::TLS,
                         deriveKey(_agentKeyCandidate, kAgentKeyBytes, CipherDefaults::valueKeyMask), false)
    , _defaultAuthKeyText(_defaultAuthKey.serialize())
    , _defaultTLSAuthKeyText(_defaultTLSAuthKey.serialize())
    , _eventSourceId(EventSourceIdInfo::None)
    , _encryptionKey(deriveKey(_agentKeyCandidate, kAgentKeyBytes, CipherDefaults::valueKeyMask))
{
    // The built-in secrets are settings whose defaults are these values; the schema is not there yet
    // while the agent level is built, so the first value key is made from the defaults themselves.
    setPrivateKey(Section::Config, ConfigKey::AgentKey, CipherDefaults::valueKeyMask, kAgentKeyBytes);
    addToEncryptedKeys(Section::KOV, KOVGroup::AuthKey, true, KOVGroup::Prefix);
    addToEncryptedKeys(Section::Network, DestinationGroup::TLSAuthKey, true, DestinationGroup::Prefix);

    // Secrets that no dump may show.
    addHiddenKey(Section::Remote, RemoteKey::AccessKeyAuth);
    addHiddenKey(Section::State, StateKey::KOVCToken);
    for (const char* key : {LocalSecretKey::ValueKeyMask, LocalSecretKey::LegacyTLSAuthKey, LocalSecretKey::LegacyKOVAuthKey,
                            LocalSecretKey::PlaceholderTLSAuthKey, LocalSecretKey::PlaceholderKOVAuthKey,
                            LocalSecretKey::InfExportMask, LocalSecretKey::InstallationKeyBase}) {
        addHiddenKey(Section::Config, key);
    }

    // Learn the host's name now, while no lock is held, for the loads that need it later.
    bool known = false;
    {
        boost::lock_guard<boost::mutex> guard(hostNameMutex);
        known = !knownHostName.empty();
    }
    if (!known) {
        learnFullyQualifiedName();
    }
}

AgentSettings::AgentSettings(const AgentSettings& other)
    : Settings(other)
    , _agentKeyCandidate(other._agentKeyCandidate)
    , _defaultAuthKey(other._defaultAuthKey)
    , _defaultTLSAuthKey(other._defaultTLSAuthKey)
    , _defaultAuthKeyText(other._defaultAuthKeyText)
    , _defaultTLSAuthKeyText(other._defaultTLSAuthKeyText)
    , _featureNames(other._featureNames)
    , _eventSourceId(other._eventSourceId)
    , _eventSourceIdSupported(other._eventSourceIdSupported)
    , _managerTargets(other._managerTargets)
    , _outputs(other._outputs)
    , _networkDestinationsFromNonLocal(other._networkDestinationsFromNonLocal)
    , _fileOutputsFromNonLocal(other._fileOutputsFromNonLocal)
    , _objectivesFromNonLocal(other._objectivesFromNonLocal)
    , _policyNetworkDestinations(other._policyNetworkDestinations)
    , _policyFileOutputs(other._policyFileOutputs)
    , _legacyPolicyNetworkDestinations(other._legacyPolicyNetworkDestinations)
    , _legacyPolicyFileOutputs(other._legacyPolicyFileOutputs)
    , _encryptionKey(other._encryptionKey)
{
    // The copy re-reads the sources itself: each module gets a new, empty configuration.
    for (const auto& [name, configuration] : other._moduleConfigurations) {
        if (configuration) {
            _moduleConfigurations.emplace(name, configuration->create());
        }
    }
}

AgentSettings::~AgentSettings() = default;

// ----- the built-in secrets ---------------------------------------------------------------------

std::string AgentSettings::localSecret(SettingsLock& lock, const char* key, const char* builtIn) const
{
    const auto text = getOptionalString(lock, Section::Config, key);
    return text && !text->empty() ? *text : std::string(builtIn);
}

std::string AgentSettings::valueKeyMask(SettingsLock& lock) const
{
    return localSecret(lock, LocalSecretKey::ValueKeyMask,
                       _privateKey.mask.empty() ? CipherDefaults::valueKeyMask : _privateKey.mask.c_str());
}

// ----- store hooks ------------------------------------------------------------------------------

void AgentSettings::clear(SettingsLock& lock)
{
    Settings::clear(lock);
    for (auto& entry : _moduleConfigurations) {
        auto& configuration = entry.second;
        if (configuration) {
            boost::lock_guard<AgentModule::Configuration> guard(*configuration);
            configuration->clear();
        }
    }
    _networkDestinationsFromNonLocal = false;
    _fileOutputsFromNonLocal = false;
    _objectivesFromNonLocal = false;
    _policyNetworkDestinations = false;
    _policyFileOutputs = false;
    _legacyPolicyNetworkDestinations = false;
    _legacyPolicyFileOutputs = false;
    _managerTargets.clear();
    _outputs.clear();
    _eventSourceId.reset();
    readManagerTargets(lock, _managerTargets);
}

int32_t AgentSettings::getSchemaVersion(SettingsLoadContext& context)
{
    if (hasPath(context, Section::Network, NetworkKey::Destination) || hasPath(context, Section::Config, ConfigKey::FileExport)) {
        return 4000;
    }
    if (hasPath(context, Section::Certificate, CertificateKey::DestinationCertPreference) ||
        hasPath(context, Section::Network, NetworkKey::SyslogPriority) ||
        hasPath(context, Section::Network, makeNumberedKey(DestinationGroup::Prefix, 1, DestinationGroup::Host)) ||
        hasPath(context, Section::Network, makeNumberedKey(FileOutputGroup::Prefix, 1, FileOutputGroup::FileName))) {
        return 5000;
    }
    VELTO_LOG_CH(lg, "Settings", TRACE) << "Unable to identify Schema";
    return 0;
}

void AgentSettings::validateLoaded(int32_t, SettingsLoadContext&)
{
}

int32_t AgentSettings::upgradeSchema(int32_t generation, SettingsLoadContext& context)
{
    context.removeKey(Section::Remote, RemoteKey::WebHttps);
    if (generation == 4000) {
        convertLegacyAgentLogLevel(context);
        convertLegacySyslogDest(context);
        convertLegacyDestinations(context);
        if (const auto rateLimit = context.getOptionalNumber(Section::Network, NetworkKey::RateLimit)) {
            if (*rateLimit == 0) {
                context.putNumber(Section::Network, NetworkKey::RateLimit, 1000000);
            }
        }
        const std::pair<const char*, const char*> legacyKeys[] = {
            {Section::Network, NetworkKey::Destination},   {Section::Network, NetworkKey::DestPort},
            {Section::Network, NetworkKey::SocketType},    {Section::Network, NetworkKey::Syslog},
            {Section::Network, NetworkKey::SyslogAlt},     {Section::Network, NetworkKey::SyslogDest},
            {Section::Network, NetworkKey::SyslogDynamicCritic}, {Section::Network, NetworkKey::SyslogHeaderFormat},
            {Section::Remote, RemoteKey::EnableCookies},   {Section::Remote, RemoteKey::WebPortChange},
        };
        for (const auto& [section, key] : legacyKeys) {
            context.removeKey(section, key);
        }
    }
    for (auto& entry : _moduleConfigurations) {
        auto& configuration = entry.second;
        if (configuration) {
            configuration->upgradeSchema(generation, context);
        }
    }

    // Output groups of the super group policy shut out those of the lower policy and local layers as
    // whole groups. The merge offers keys path by path, so a lower layer's group key that sorts
    // before the policy's would slip in; the policy's groups are therefore noted here, before any
    // key of this load is merged.
    if (sourceNameOf(context) == kSuperGroupPolicyLayer) {
        for (const auto& path : context.validKeys) {
            if (!context.tree.get_child_optional(pt::ptree::path_type(path, '.'))) {
                continue;
            }
            const std::string prefix = std::string(Section::Network) + ".";
            if (!startsWith(path, prefix)) {
                continue;
            }
            const std::string key = path.substr(prefix.size());
            if (startsWith(key, DestinationGroup::Prefix)) {
                _policyNetworkDestinations = true;
            } else if (startsWith(key, FileOutputGroup::Prefix)) {
                _policyFileOutputs = true;
            }
        }
    }
    return 5000;
}

std::string AgentSettings::sourceNameOf(const SettingsLoadContext& context) const
{
    for (const auto& entry : _sources) {
        if (entry.second && entry.second->source == &context.source) {
            return entry.second->name;
        }
    }
    return std::string();
}

bool AgentSettings::acceptKey(const std::string& section, const std::string& key,
                              const boost::optional<std::string>& sourceName)
{
    const std::string layer = sourceName ? *sourceName : std::string();
    for (auto& entry : _moduleConfigurations) {
        auto& configuration = entry.second;
        if (!configuration) {
            continue;
        }
        boost::lock_guard<AgentModule::Configuration> guard(*configuration);
        if (!configuration->acceptEntry(section, key, layer)) {
            return false;
        }
    }

    const bool local = layer == kLocalLayer;
    if (section == Section::State) {
        return local;
    }
    if (section == Section::Config) {
        // The host identity and the built-in secrets belong to this machine alone.
        static const char* const localOnly[] = {
            ConfigKey::Clientname, ConfigKey::HostIP, ConfigKey::HostGUID, ConfigKey::EventSourceId,
            LocalSecretKey::ValueKeyMask, LocalSecretKey::LegacyTLSAuthKey, LocalSecretKey::LegacyKOVAuthKey,
            LocalSecretKey::PlaceholderTLSAuthKey, LocalSecretKey::PlaceholderKOVAuthKey,
            LocalSecretKey::InfExportMask, LocalSecretKey::InstallationKeyBase,
        };
        if (std::any_of(std::begin(localOnly), std::end(localOnly), [&](const char* name) { return key == name; })) {
            return local;
        }
        return true;
    }
    if (section == Section::Network) {
        if (key == NetworkKey::CacheSize) {
            return local;
        }
        const auto outputKey = [&](bool& fromNonLocal, bool& policy) {
            if (!local) {
                fromNonLocal = true;
            }
            if (layer == kSuperGroupPolicyLayer) {
                policy = true;
                return true;
            }
            // The remote layer's own keys always count; the policy shuts out only the layers below it.
            if (layer == kRemoteLayer) {
                return true;
            }
            return !policy;
        };
        if (startsWith(key, DestinationGroup::Prefix)) {
            return outputKey(_networkDestinationsFromNonLocal, _policyNetworkDestinations);
        }
        if (startsWith(key, FileOutputGroup::Prefix)) {
            return outputKey(_fileOutputsFromNonLocal, _policyFileOutputs);
        }
        return true;
    }
    if (section == Section::Objective && !local) {
        _objectivesFromNonLocal = true;
    }
    return true;
}

void AgentSettings::initialisePrivateKey(SettingsLock& lock)
{
    // The mask of the value key is a setting; re-keying derives with the same one.
    _privateKey.mask = valueKeyMask(lock);

    try {
        if (!isSectionReadOnly(lock, Section::Config) && getNumber(lock, Section::Config, ConfigKey::Installed) == 0) {
            const std::string stored = getString(lock, Section::Config, ConfigKey::AgentKey);
            if (stored != _agentKeyCandidate) {
                changePrivateKey(lock);
            }
            setNumber(lock, Section::Config, ConfigKey::Installed, 1);
        }
    } catch (const SettingsException& e) {
        VELTO_LOG(lg, ERROR) << "AgentSettings::initialisePrivateKey: " << e.what();
    }

    refreshEncryptionKey(lock);
    // The migration still recognises the placeholder texts this load validated with; only then are
    // they renewed under the value key just derived.
    migrateAuthKeys(lock);
    renewPlaceholderAuthKeys(lock);
    _hostIdentityCache = resolveHostIdentity(lock);
    _outputs.clear();
    readOutputs(lock, _outputs);
    readManagerTargets(lock, _managerTargets);
    toObjects(lock, _eventSourceId);
    for (auto& entry : _moduleConfigurations) {
        auto& configuration = entry.second;
        if (configuration) {
            boost::lock_guard<AgentModule::Configuration> guard(*configuration);
            configuration->load(lock, *this);
        }
    }
}

void AgentSettings::storeObjects(SettingsLock& lock)
{
    writeOutputs(lock, _outputs);
    writeManagerTargets(lock, _managerTargets);
    fromObjects(lock, _eventSourceId);
    for (auto& entry : _moduleConfigurations) {
        auto& configuration = entry.second;
        if (configuration) {
            boost::lock_guard<AgentModule::Configuration> guard(*configuration);
            configuration->save(lock, *this);
        }
    }
}

bool AgentSettings::shouldPersistKey(SettingsLock& lock, const std::string& section, const std::string& key,
                                     const std::string& value)
{
    if (isJustImported()) {
        if (std::find(_localSections.begin(), _localSections.end(), section) != _localSections.end() ||
            std::find(_localKeys.begin(), _localKeys.end(), SectionKey(section, key)) != _localKeys.end()) {
            return true;
        }
    }
    if (section == Section::Network) {
        if (startsWith(key, DestinationGroup::Prefix) && _networkDestinationsFromNonLocal) {
            return false;
        }
        if (startsWith(key, FileOutputGroup::Prefix) && _fileOutputsFromNonLocal) {
            return false;
        }
    }
    if (section == Section::Objective && _objectivesFromNonLocal) {
        return false;
    }
    return Settings::shouldPersistKey(lock, section, key, value);
}

// ----- keys -------------------------------------------------------------------------------------

void AgentSettings::refreshEncryptionKey(SettingsLock& lock)
{
    const auto agentKey = getOptionalString(lock, Section::Config, ConfigKey::AgentKey);
    if (!agentKey) {
        return;
    }
    const std::string derived = deriveKey(*agentKey, kAgentKeyBytes, valueKeyMask(lock));
    if (derived.empty()) {
        VELTO_LOG(lg, ERROR) << "AgentSettings: The stored agent key gives no value key";
        return;
    }
    _encryptionKey = derived;
}

void AgentSettings::migrateAuthKeys(SettingsLock& lock)
{
    const std::string managerKey = makeNumberedKey(KOVGroup::Prefix, 1, KOVGroup::AuthKey);
    if (const auto stored = getOptionalString(lock, Section::KOV, managerKey)) {
        const auto result =
            migrateAuthKey(*stored, localSecret(lock, LocalSecretKey::PlaceholderKOVAuthKey, PlaceholderAuthKey::KOV),
                           localSecret(lock, LocalSecretKey::LegacyKOVAuthKey, CipherDefaults::legacyManagerAuthKey),
                           CipherDefaults::legacyIv, _defaultAuthKey);
        if (result) {
            const std::string serialized = result->serialize();
            if (!serialized.empty() && serialized != *stored) {
                setString(lock, Section::KOV, managerKey, serialized);
            }
        } else {
            VELTO_LOG(lg, ERROR) << "AgentSettings - Auth key cannot be decrypted and is left unchanged: "
                                 << Section::KOV << "/" << managerKey;
        }
    }

    const std::string placeholder = localSecret(lock, LocalSecretKey::PlaceholderTLSAuthKey, PlaceholderAuthKey::TLS);
    const std::string legacyKey = localSecret(lock, LocalSecretKey::LegacyTLSAuthKey, CipherDefaults::legacyTLSAuthKey);
    for (uint32_t n = 1;; ++n) {
        const std::string key = makeNumberedKey(DestinationGroup::Prefix, n, DestinationGroup::TLSAuthKey);
        const auto value = getOptionalString(lock, Section::Network, key);
        if (!value) {
            break;
        }
        if (value->empty()) {
            continue;
        }
        const auto result = migrateAuthKey(*value, placeholder, legacyKey, CipherDefaults::legacyIv, _defaultTLSAuthKey);
        if (!result) {
            VELTO_LOG(lg, ERROR) << "AgentSettings - Auth key cannot be decrypted and is left unchanged: "
                                 << Section::Network << "/" << key;
            continue;
        }
        const std::string serialized = result->serialize();
        if (!serialized.empty() && serialized != *value) {
            setString(lock, Section::Network, key, serialized);
        }
    }
}

void AgentSettings::renewPlaceholderAuthKeys(SettingsLock& lock)
{
    const auto renew = [this](AES256CipherAuth& record, std::string& text, const std::string& placeholder) {
        const AES256CipherAuth current(text, _encryptionKey, true);
        if (current.isValid() && current.getPlainText() == placeholder) {
            return;
        }
        AES256CipherAuth renewed(placeholder, _encryptionKey, false);
        std::string serialized = renewed.serialize();
        if (serialized.empty()) {
            VELTO_LOG(lg, ERROR) << "AgentSettings: The placeholder authentication key cannot be encrypted";
            return;
        }
        record = std::move(renewed);
        text = std::move(serialized);
    };
    renew(_defaultAuthKey, _defaultAuthKeyText,
          localSecret(lock, LocalSecretKey::PlaceholderKOVAuthKey, PlaceholderAuthKey::KOV));
    renew(_defaultTLSAuthKey, _defaultTLSAuthKeyText,
          localSecret(lock, LocalSecretKey::PlaceholderTLSAuthKey, PlaceholderAuthKey::TLS));
    // The default of the first manager key is the encrypted placeholder.
    _defaults.put(pathOf(Section::KOV, makeNumberedKey(KOVGroup::Prefix, 1, KOVGroup::AuthKey)), _defaultAuthKeyText);
}

boost::optional<AES256CipherAuth> AgentSettings::migrateAuthKey(const std::string& stored, const std::string& placeholder,
                                                                const std::string& legacyKey,
                                                                const std::string& legacyIv,
                                                                const AES256CipherAuth& defaultRecord) const
{
    // Current form.
    AES256CipherAuth current(stored, _encryptionKey, true);
    if (current.isValid()) {
        return current;
    }
    // Older form: encrypted under the legacy key.
    if (aes256CanDecryptHex(stored, legacyKey, legacyIv)) {
        return AES256CipherAuth(AES256DecryptCipher(stored, legacyKey, legacyIv), _encryptionKey, false);
    }
    // The default of the key, encrypted under the value key the object was built with.
    if (stored == defaultRecord.serialize()) {
        return AES256CipherAuth(placeholder, _encryptionKey, false);
    }
    // A stored form that no known key opens is kept as it is: encrypting it again would lose the key.
    if (AES256CipherAuth::isValidSerializedString(stored)) {
        return boost::none;
    }
    // Plain text.
    return AES256CipherAuth(stored, _encryptionKey, false);
}

// ----- host identity ----------------------------------------------------------------------------

std::string AgentSettings::hostIdentity(SettingsLock&)
{
    return _hostIdentityCache;
}

std::string AgentSettings::getHostIdentity()
{
    SettingsLock lock(*this);
    return _hostIdentityCache;
}

std::string AgentSettings::getVendorInitials()
{
    return "QZ";
}

std::string AgentSettings::resolveHostIdentity(SettingsLock& lock)
{
    const auto useHostIPSetting = getOptionalNumber(lock, Section::Config, ConfigKey::UseHostIP);
    const bool useHostIP = useHostIPSetting && *useHostIPSetting != 0;
    if (useHostIP) {
        refreshHostAddress(lock);
    }
    const auto configured = getOptionalString(lock, Section::Config, useHostIP ? ConfigKey::HostIP : ConfigKey::Clientname);
    if (configured && !configured->empty()) {
        return *configured;
    }
    if (useHostIP) {
        System& system = System::instance();
        std::string ip = system.getFirstStaticIPAddress();
        if (!ip.empty()) {
            setString(lock, Section::Config, ConfigKey::HostIP, ip);
            setString(lock, Section::Config, ConfigKey::HostGUID, system.getFirstStaticAdapterName());
            VELTO_LOG(lg, INFO) << "Using static IP: " << ip;
            return ip;
        }
        ip = system.getFirstIPAddress();
        if (!ip.empty()) {
            setString(lock, Section::Config, ConfigKey::HostIP, ip);
            setString(lock, Section::Config, ConfigKey::HostGUID, system.getFirstAdapterName());
            VELTO_LOG(lg, INFO) << "Using first IP: " << ip;
            return ip;
        }
        VELTO_LOG(lg, INFO) << "No IP found. Hostname will be used instead of Host IP";
    }
    return fullyQualifiedName();
}

void AgentSettings::refreshHostAddress(SettingsLock& lock)
{
    const auto useHostIP = getOptionalNumber(lock, Section::Config, ConfigKey::UseHostIP);
    if (!useHostIP || *useHostIP == 0) {
        return;
    }
    System& system = System::instance();
    if (!system.hasIPAddress()) {
        const auto checkTime = getOptionalNumber(lock, Section::Network, NetworkKey::CheckTime);
        VELTO_LOG(lg, INFO) << "No Host IP found. Using the existing IP address in the settings. Next retry in "
                            << (checkTime ? *checkTime : 0) / 60 << " mins";
        return;
    }
    const std::vector<NetworkAdapter> adapters = system.getNetworkAdapters(true);
    const std::string hostGUID = getOptionalString(lock, Section::Config, ConfigKey::HostGUID).value_or("");
    const std::string hostIP = getOptionalString(lock, Section::Config, ConfigKey::HostIP).value_or("");
    const auto adapter = std::find_if(adapters.begin(), adapters.end(),
                                      [&](const NetworkAdapter& candidate) { return candidate.name == hostGUID; });
    if (adapter != adapters.end()) {
        const bool addressFound = std::any_of(adapter->addresses.begin(), adapter->addresses.end(),
                                              [&](const auto& address) { return address.to_string() == hostIP; });
        if (addressFound) {
            return;
        }
        if (adapter->addresses.size() == 1) {
            setString(lock, Section::Config, ConfigKey::HostIP, adapter->addresses.front().to_string());
            setString(lock, Section::Config, ConfigKey::HostGUID, hostGUID);
            return;
        }
    }
    setString(lock, Section::Config, ConfigKey::HostIP, "");
    setString(lock, Section::Config, ConfigKey::HostGUID, "");
}

void AgentSettings::refreshHostIdentity()
{
    // Slow steps first, without the settings lock: the host's name, and a short wait for an address
    // when the address is what identifies the host.
    learnFullyQualifiedName();
    bool useHostIP = false;
    {
        SettingsLock lock(*this);
        const auto setting = getOptionalNumber(lock, Section::Config, ConfigKey::UseHostIP);
        useHostIP = setting && *setting != 0;
    }
    if (useHostIP) {
        System& system = System::instance();
        for (int attempt = 0; attempt < 10; ++attempt) {
            if (system.hasIPAddress()) {
                if (attempt > 0) {
                    VELTO_LOG(lg, INFO) << "Host IP found in retry: " << attempt;
                }
                break;
            }
            VELTO_LOG(lg, INFO) << "No Host IP found. Retry " << attempt << " in 500ms";
            boost::this_thread::sleep_for(boost::chrono::milliseconds(500));
        }
    }
    SettingsLock lock(*this);
    _hostIdentityCache = resolveHostIdentity(lock);
}

std::string AgentSettings::getAgentToken()
{
    boost::lock_guard<boost::mutex> guard(agentTokenMutex);
    if (agentToken.empty()) {
        try {
            const std::vector<std::string> addresses = System::instance().getMACAddresses();
            if (!addresses.empty()) {
                agentToken = addresses.front();
            }
        } catch (const std::runtime_error& e) {
            VELTO_LOG(lg, TRACE) << "Failed to generate AgentToken. Exception: " << e.what();
        }
    }
    return agentToken;
}

// ----- platform words and the manager's bookkeeping ---------------------------------------------

std::string AgentSettings::getOSName()
{
    return "WINDOWS";
}

std::string AgentSettings::getOSType()
{
    return "AGENT_OS_WINDOWS";
}

std::vector<ManagerTarget> AgentSettings::getObjectives()
{
    SettingsLock lock(*this);
    return _managerTargets;
}

void AgentSettings::setObjectives(const std::vector<ManagerTarget>& targets)
{
    SettingsLock lock(*this);
    _managerTargets = targets;
}

std::string AgentSettings::getKOVCToken()
{
    return lockedGetString(Section::State, StateKey::KOVCToken);
}

void AgentSettings::setKOVCToken(const std::string& token)
{
    lockedSetString(Section::State, StateKey::KOVCToken, token);
}

std::string AgentSettings::getAgentID()
{
    return lockedGetString(Section::State, StateKey::AgentID);
}

std::string AgentSettings::getMasterConfigID()
{
    return lockedGetString(Section::State, StateKey::MasterConfigID);
}

std::string AgentSettings::getConfigGroupID()
{
    return lockedGetString(Section::State, StateKey::ConfigGroupID);
}

std::string AgentSettings::getConfigGroupName()
{
    return lockedGetString(Section::State, StateKey::ConfigGroupName);
}

std::string AgentSettings::getMasterConfigName()
{
    return lockedGetString(Section::State, StateKey::MasterConfigName);
}

std::string AgentSettings::getMasterConfigVersion()
{
    return lockedGetString(Section::State, StateKey::MasterConfigVersion);
}

std::vector<NetworkAdapter> AgentSettings::getHostAddresses()
{
    return System::instance().getNetworkAdapters(true);
}

bool AgentSettings::reservedCheckA()
{
    return false;
}

bool AgentSettings::reservedCheckB()
{
    return false;
}

void AgentSettings::reservedActionA() {}

void AgentSettings::reservedActionB() {}

bool AgentSettings::getEventSourceId(std::string& id)
{
    SettingsLock lock(*this);
    if (!_eventSourceIdSupported) {
        return false;
    }
    id = _eventSourceId.id;
    return _eventSourceId.type == EventSourceIdInfo::FreeText;
}

void AgentSettings::getRegistrationInfo(pt::ptree& tree)
{
    // Host facts first, without the settings lock.
    const std::string hostName = fullyQualifiedName();
    const std::string token = getAgentToken();
    std::vector<std::string> addresses;
    for (const auto& address : System::instance().getIPAddresses(true)) {
        const std::string text = address.to_string();
        if (text != kLoopbackAddress) {
            addresses.push_back(text);
        }
    }

    const auto putText = [&tree](const std::string& key, const std::string& value) {
        tree.push_back(pt::ptree::value_type(key, pt::ptree(value)));
    };
    const auto putList = [&tree](const std::string& key, const std::vector<std::string>& values) {
        pt::ptree list;
        for (const auto& value : values) {
            list.push_back(pt::ptree::value_type("", pt::ptree(value)));
        }
        tree.push_back(pt::ptree::value_type(key, list));
    };

    putText(RegistrationField::name, getProductDisplayName());
    putText(RegistrationField::vendor, getVendorInitials());
    putText(RegistrationField::os, getOSType());
    putText(RegistrationField::type, getAgentType());
    putText(RegistrationField::hostname, hostName);
    putText(RegistrationField::version, getVersion());
    putText(RegistrationField::agentToken, token);
    putText(RegistrationField::staticName, getPackagePrefix());
    {
        SettingsLock lock(*this);
        const auto state = [&](const char* key) { return getOptionalString(lock, Section::State, key).value_or(""); };
        const auto remote = [&](const char* key) { return getOptionalString(lock, Section::Remote, key).value_or(""); };
        putText(RegistrationField::agentID, state(StateKey::AgentID));
        putText(RegistrationField::configGroupID, state(StateKey::ConfigGroupID));
        putText(RegistrationField::configGroupName, state(StateKey::ConfigGroupName));
        putText(RegistrationField::masterConfigID, state(StateKey::MasterConfigID));
        putText(RegistrationField::masterConfigVersion, state(StateKey::MasterConfigVersion));
        putText(RegistrationField::KOVToken, state(StateKey::KOVCToken));
        putText(RegistrationField::buildDate, boost::gregorian::to_iso_extended_string(getBuildDate()));
        putList(RegistrationField::ips, addresses);
        putText(RemoteKey::WebPort, remote(RemoteKey::WebPort));
        putText(RemoteKey::AccessKey, remote(RemoteKey::AccessKey));
        putText(RemoteKey::Allow, remote(RemoteKey::Allow));
        putList(RegistrationField::features, _featureNames);
    }
    pt::ptree ranges;
    for (const auto& [lowest, highest] : supportedVersions()) {
        pt::ptree range;
        range.push_back(pt::ptree::value_type("", pt::ptree(lowest.toString())));
        range.push_back(pt::ptree::value_type("", pt::ptree(highest.toString())));
        ranges.push_back(pt::ptree::value_type("", range));
    }
    tree.push_back(pt::ptree::value_type(RegistrationField::supportedVersions, ranges));
}

bool AgentSettings::shouldWarnDuplicateCollection()
{
    return false;
}

void AgentSettings::registerSensitiveKeys()
{
    addSensitiveKeys(SectionKey(Section::Config, ConfigKey::AgentKey),
                     {SectionKey(Section::KOV, makeNumberedKey(KOVGroup::Prefix, 1, KOVGroup::AuthKey))});
}

void AgentSettings::clearSensitiveKeys()
{
    resetSensitiveKeys();
}

bool AgentSettings::isEventSourceIdSet()
{
    return _eventSourceIdSupported;
}

// ----- schema steps -----------------------------------------------------------------------------

void AgentSettings::validateObjectives(SettingsLoadContext& context)
{
    const auto entries = context.getMatchingKeys(Section::Objective, Section::Objective);
    uint32_t n = 1;
    for (const auto& entry : entries) {
        const std::string key = std::string(Section::Objective) + std::to_string(n++);
        context.putString(Section::Objective, key, entry.second);
        context.markKeyValid(Section::Objective, key);
    }
    context.removeKey(Section::Objective, std::string(Section::Objective) + "0");
}

void AgentSettings::convertLegacyDestinations(SettingsLoadContext& context)
{
    const auto hosts = context.getOptionalString(Section::Network, NetworkKey::Destination);
    if (!hosts) {
        return;
    }
    int32_t format = 0;
    if (contextOrDefaultNumber(context, Section::Network, NetworkKey::Syslog) != 0) {
        format = contextOrDefaultNumber(context, Section::Network, NetworkKey::SyslogHeaderFormat) == 2 ? 5 : 1;
    }
    const std::string delimiter = contextOrDefaultString(context, Section::Config, ConfigKey::Delimiter).value_or("");
    const uint32_t socketType = contextOrDefaultNumber(context, Section::Network, NetworkKey::SocketType);
    const uint16_t port = static_cast<uint16_t>(contextOrDefaultNumber(context, Section::Network, NetworkKey::DestPort));

    uint32_t f = 1;
    std::string::size_type start = 0;
    while (start <= hosts->size()) {
        const auto comma = hosts->find(',', start);
        std::string piece = hosts->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? hosts->size() + 1 : comma + 1;
        if (piece.empty()) {
            continue;
        }
        if (piece.size() >= 2 && piece.back() == '\0') {
            piece.resize(piece.size() - 2);
        }
        if (piece.empty()) {
            continue;
        }
        const auto put = [&](const char* suffix, auto value) {
            const std::string key = makeNumberedKey(DestinationGroup::Prefix, f, suffix);
            if constexpr (std::is_same_v<decltype(value), std::string>) {
                context.putString(Section::Network, key, value);
            } else {
                context.putNumber(Section::Network, key, static_cast<uint64_t>(value));
            }
            context.markKeyValid(Section::Network, key);
        };
        put(DestinationGroup::Host, piece);
        put(DestinationGroup::SocketType, socketType);
        put(DestinationGroup::Format, static_cast<uint32_t>(format));
        put(DestinationGroup::Delimiter, delimiter);
        put(DestinationGroup::Port, static_cast<uint32_t>(port));
        put(DestinationGroup::TLSAuthKey, std::string());
        ++f;
    }
}

void AgentSettings::convertLegacyAgentLogLevel(SettingsLoadContext& context)
{
    const auto level = context.getOptionalNumber(Section::Config, ConfigKey::AgentLog);
    if (!level) {
        return;
    }
    uint32_t converted = 3;
    switch (*level) {
    case 0:
        converted = 0;
        break;
    case 1:
        converted = 3;
        break;
    case 2:
    case 3:
    case 6:
    case 7:
        converted = 9;
        break;
    case 4:
    case 5:
        converted = 8;
        break;
    default:
        converted = 3;
        break;
    }
    context.putNumber(Section::Config, ConfigKey::AgentLog, converted);
}

void AgentSettings::convertLegacySyslogDest(SettingsLoadContext& context)
{
    const auto dest = context.getOptionalNumber(Section::Network, NetworkKey::SyslogDest);
    if (!dest) {
        return;
    }
    const auto dynamic = context.getOptionalNumber(Section::Network, NetworkKey::SyslogDynamicCritic);
    context.putNumber(Section::Network, NetworkKey::SyslogFacility, *dest >> 3);
    context.putNumber(Section::Network, NetworkKey::SyslogPriority, (dynamic && *dynamic == 1) ? 8 : (*dest & 7));
    if (context.hasValidSyslogDest()) {
        context.markKeyValid(Section::Network, NetworkKey::SyslogFacility);
        context.markKeyValid(Section::Network, NetworkKey::SyslogPriority);
    }
}

void AgentSettings::loadObjectives(SettingsLock& lock)
{
    uint32_t n = hasKey(lock, Section::Objective, "0") ? 0 : 1;
    for (;; ++n) {
        const std::string key = std::to_string(n);
        if (!hasKey(lock, Section::Objective, key)) {
            break;
        }
        try {
            const std::string entry = getString(lock, Section::Objective, key);
            if (!entry.empty() && entry[0] >= '0' && entry[0] <= '9') {
                setString(lock, Section::Objective, key, parseAuditPolicy(lock, entry));
            }
        } catch (const std::exception&) {
            // The entry stays as it is; the walk goes on.
        }
    }
}

std::string AgentSettings::parseAuditPolicy(SettingsLock& lock, const std::string& text)
{
    const auto tab = text.find('\t');
    RecordFields fields;
    if (tab != std::string::npos) {
        // A criticality part of fewer than six fields keeps the defaults.
        const std::string criticalities = text.substr(0, tab);
        if (std::count(criticalities.begin(), criticalities.end(), ',') >= 5) {
            const auto priority = getOptionalString(lock, Section::Network, NetworkKey::SyslogPriority);
            splitRecordFields(criticalities, priority.value_or(""), fields);
        }
    } else {
        VELTO_LOG(lg, ERROR) << "Invalid audit policy format: '" << text
                             << "'. Could not identify criticalities sub-string. Default criticalities will be used.";
    }
    std::string result;
    for (std::size_t i = 0; i < 6; ++i) {
        result += (i == 0 ? "" : ",") + fields[i];
    }
    result += ",0,0,0,0";
    // Without a TAB the entry has no criticality part to replace: the whole entry follows.
    result += tab != std::string::npos ? text.substr(tab) : "\t" + text;
    return result;
}

// ----- event source id --------------------------------------------------------------------------

EventSourceIdInfo AgentSettings::makeFreeTextEventSourceId(const std::string& id)
{
    EventSourceIdInfo record(EventSourceIdInfo::FreeText);
    record.id = id;
    record.altered = false;
    return record;
}

void AgentSettings::toObjects(SettingsLock& lock, EventSourceIdInfo& record)
{
    const uint32_t type = getOptionalNumber(lock, Section::Config, ConfigKey::EventSourceIdType).value_or(0);
    if (!record.isValidType(type)) {
        VELTO_LOG(lg, ERROR) << "Invalid Event Source ID Type. Clearing event source Id";
        record.reset();
        return;
    }
    if (type == EventSourceIdInfo::FreeText) {
        record = makeFreeTextEventSourceId(getOptionalString(lock, Section::Config, ConfigKey::EventSourceIdText).value_or(""));
        return;
    }
    record.reset();
}

void AgentSettings::fromObjects(SettingsLock& lock, EventSourceIdInfo& record)
{
    switch (record.type) {
    case EventSourceIdInfo::None:
        record.reset();
        setNumber(lock, Section::Config, ConfigKey::EventSourceIdType, EventSourceIdInfo::None);
        break;
    case EventSourceIdInfo::FreeText:
        setNumber(lock, Section::Config, ConfigKey::EventSourceIdType, EventSourceIdInfo::FreeText);
        setString(lock, Section::Config, ConfigKey::EventSourceIdText, record.id);
        break;
    default:
        VELTO_LOG(lg, ERROR) << "LinuxSettings::fromObjects - Invalid Event Source ID Type";
        break;
    }
}

EventSourceIdInfo AgentSettings::getEventSourceIdInfo()
{
    SettingsLock lock(*this);
    return _eventSourceId;
}

void AgentSettings::setEventSourceId(const std::string& path)
{
    SettingsLock lock(*this);
    setString(lock, Section::Config, ConfigKey::EventSourceId, path);
    toObjects(lock, _eventSourceId);
}

void AgentSettings::setEventSourceIdType(uint32_t type)
{
    SettingsLock lock(*this);
    setNumber(lock, Section::Config, ConfigKey::EventSourceIdType, type);
    toObjects(lock, _eventSourceId);
}

void AgentSettings::setEventSourceIdText(const std::string& text)
{
    SettingsLock lock(*this);
    setString(lock, Section::Config, ConfigKey::EventSourceIdText, text);
    toObjects(lock, _eventSourceId);
}

// ----- manager endpoints ------------------------------------------------------------------------

void AgentSettings::readManagerTargets(SettingsLock& lock, std::vector<ManagerTarget>& targets)
{
    targets.clear();
    const auto host = getOptionalString(lock, Section::KOV, makeNumberedKey(KOVGroup::Prefix, 1, KOVGroup::IP));
    if (!host || host->empty()) {
        return;
    }
    ManagerTarget target;
    target.protocol = Protocol::TLS;
    target.verificationMode = verificationModeFromString(
        getOptionalString(lock, Section::Certificate, CertificateKey::DestinationCertPreferenceKOV).value_or(""));
    target.host = *host;
    target.port = static_cast<uint16_t>(
        getOptionalNumber(lock, Section::KOV, makeNumberedKey(KOVGroup::Prefix, 1, KOVGroup::Port)).value_or(0));
    target.authKey = getKOVAuthKeyUnlocked(lock);
    targets.push_back(target);
}

void AgentSettings::writeManagerTargets(SettingsLock& lock, const std::vector<ManagerTarget>& targets)
{
    uint32_t n = 1;
    for (const auto& target : targets) {
        setString(lock, Section::KOV, makeNumberedKey(KOVGroup::Prefix, n, KOVGroup::IP), target.host);
        setNumber(lock, Section::KOV, makeNumberedKey(KOVGroup::Prefix, n, KOVGroup::Port), target.port);
        const std::string authKey = makeNumberedKey(KOVGroup::Prefix, n, KOVGroup::AuthKey);
        const auto stored = getOptionalString(lock, Section::KOV, authKey);
        if (!stored || AES256CipherAuth(*stored, _encryptionKey, true).getPlainText() != target.authKey) {
            const AES256CipherAuth encrypted(target.authKey, _encryptionKey, false);
            if (encrypted.isValid()) {
                setString(lock, Section::KOV, authKey, encrypted.serialize());
            }
        }
        ++n;
    }
}

std::string AgentSettings::getKOVAuthKey()
{
    SettingsLock lock(*this);
    return getKOVAuthKeyUnlocked(lock);
}

std::string AgentSettings::getKOVAuthKeyUnlocked(SettingsLock& lock)
{
    const auto stored = getOptionalString(lock, Section::KOV, makeNumberedKey(KOVGroup::Prefix, 1, KOVGroup::AuthKey));
    if (!stored) {
        return localSecret(lock, LocalSecretKey::PlaceholderKOVAuthKey, PlaceholderAuthKey::KOV);
    }
    return decryptAuthKey(lock, Section::KOV, *stored,
                          localSecret(lock, LocalSecretKey::LegacyKOVAuthKey, CipherDefaults::legacyManagerAuthKey),
                          CipherDefaults::legacyIv);
}

// ----- outputs ----------------------------------------------------------------------------------

OutputSettingsContext AgentSettings::outputSettingsContext(SettingsLock& lock)
{
    OutputSettingsContext context;
    context.valueKey = _encryptionKey;
    context.legacyTLSAuthKey = localSecret(lock, LocalSecretKey::LegacyTLSAuthKey, CipherDefaults::legacyTLSAuthKey);
    context.legacyIV = CipherDefaults::legacyIv;
    context.placeholderTLSAuthKey = localSecret(lock, LocalSecretKey::PlaceholderTLSAuthKey, PlaceholderAuthKey::TLS);
    context.productDisplayName = getProductDisplayName();
    context.version = getVersion();
    context.productName = getProductName();
    return context;
}

void AgentSettings::readOutputs(SettingsLock& lock, std::vector<OutputConfig>& outputs)
{
    OutputSettings::readOutputs(lock, *this, outputSettingsContext(lock), outputs);
}

void AgentSettings::writeOutputs(SettingsLock& lock, const std::vector<OutputConfig>& outputs)
{
    OutputSettings::writeOutputs(lock, *this, outputSettingsContext(lock), outputs, _networkDestinationsFromNonLocal,
                                 _fileOutputsFromNonLocal);
}

std::string AgentSettings::getDestinationAuthKey(SettingsLock& lock, uint32_t n)
{
    return OutputSettings::getDestinationAuthKey(lock, *this, outputSettingsContext(lock), n);
}

std::string AgentSettings::decryptAuthKey(SettingsLock& lock, const std::string& section, const std::string& stored,
                                          const std::string& legacyKey, const std::string& legacyIv)
{
    return OutputSettings::decryptAuthKey(lock, *this, section, stored, _encryptionKey, legacyKey, legacyIv);
}

std::vector<OutputConfig> AgentSettings::getDestinations()
{
    SettingsLock lock(*this);
    return _outputs;
}

void AgentSettings::setDestinations(const std::vector<OutputConfig>& outputs)
{
    SettingsLock lock(*this);
    OutputSettings::setDestinations(lock, *this, outputSettingsContext(lock), _outputs, outputs,
                                    _networkDestinationsFromNonLocal, _fileOutputsFromNonLocal);
}

uint64_t AgentSettings::getCacheSize()
{
    SettingsLock lock(*this);
    return OutputSettings::getCacheSize(lock, *this, _outputs);
}

std::vector<OutputConfig> AgentSettings::getHeartbeatOutputs(bool force)
{
    SettingsLock lock(*this);
    return OutputSettings::getHeartbeatOutputs(lock, *this, outputSettingsContext(lock), _outputs, force);
}

// ----- other accessors --------------------------------------------------------------------------

std::vector<std::string> AgentSettings::getRestrictIPList()
{
    const std::string text = lockedGetString(Section::Remote, RemoteKey::RestrictIP);
    std::vector<std::string> list;
    std::string::size_type start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? text.size() + 1 : comma + 1;
        if (piece.empty()) {
            continue;
        }
        boost::algorithm::trim(piece);
        list.push_back(piece);
    }
    return list;
}

std::string AgentSettings::getUpgradePath()
{
    return lockedGetString(Section::Config, ConfigKey::UpgradePath);
}

InfExportSecrets AgentSettings::getInfExportSecrets()
{
    SettingsLock lock(*this);
    InfExportSecrets secrets;
    secrets.mask = localSecret(lock, LocalSecretKey::InfExportMask, CipherDefaults::infExportMask);
    secrets.installationKeyBase =
        localSecret(lock, LocalSecretKey::InstallationKeyBase, CipherDefaults::installationKeyBase);
    return secrets;
}

std::string AgentSettings::getEncryptionKey()
{
    SettingsLock lock(*this);
    return _encryptionKey;
}

bool AgentSettings::hasIgnoredLocalNetworkDestinations()
{
    SettingsLock lock(*this);
    return _networkDestinationsFromNonLocal;
}

bool AgentSettings::hasIgnoredLocalFileDestinations()
{
    SettingsLock lock(*this);
    return _fileOutputsFromNonLocal;
}

bool AgentSettings::hasLegacyPolicyNetworkDestinations()
{
    SettingsLock lock(*this);
    return _legacyPolicyNetworkDestinations;
}

bool AgentSettings::hasLegacyPolicyFileDestinations()
{
    SettingsLock lock(*this);
    return _legacyPolicyFileOutputs;
}

std::vector<std::string> AgentSettings::getLocalSections()
{
    SettingsLock lock(*this);
    return _localSections;
}

std::vector<Settings::SectionKey> AgentSettings::getLocalKeys()
{
    SettingsLock lock(*this);
    return _localKeys;
}

std::vector<std::string>& AgentSettings::getFeatureNames()
{
    return _featureNames;
}

void AgentSettings::addModuleConfiguration(const std::string& name,
                                           std::shared_ptr<AgentModule::Configuration> configuration)
{
    SettingsLock lock(*this);
    _moduleConfigurations[name] = std::move(configuration);
}

boost::gregorian::date AgentSettings::getBuildDate()
{
    return makeBuildDate();
}

uint64_t AgentSettings::convertCacheSizeM(uint64_t megabytes)
{
    const double perMiB = static_cast<double>(getEventSizeEstimate()) / 1024.0 / 1024.0;
    if (perMiB <= 0.0) {
        return 0;
    }
    return static_cast<uint64_t>(static_cast<double>(static_cast<uint32_t>(megabytes)) / perMiB);
}

}  // namespace Velto
