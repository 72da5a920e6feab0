/*
 * Keeps typed objects (manager endpoint, outputs, event source id, module configurations) beside
 * the layered section and key store and moves values between the two. clear() empties the objects
 * and the merge flags, acceptKey() decides layer by layer which keys count and sets those flags,
 * and initialisePrivateKey() settles the value key before it reads the objects that depend on it.
 * storeObjects() writes the objects back, and shouldPersistKey() uses the flags to hold back
 * groups that another layer supplied. The objects and the store are shared state under the
 * settings lock; a module's own lock is taken after it.
 */
#include "velto/agent/AgentSettings.h"

#include <algorithm>
#include <stdexcept>

#include <boost/algorithm/string/trim.hpp>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/thread/lock_guard.hpp>

#include "velto/agent/AgentSettingsInternal.h"
#include "velto/agent/AgentSettingsSchemaValidator.h"
#include "velto/base/Log.h"
#include "velto/base/Version.h"
#include "velto/crypto/AES256Cipher.h"
#include "velto/crypto/RandomHex.h"
#include "velto/host/System.h"
#include "velto/settings/SettingsVocabulary.h"

namespace Velto {

namespace {

namespace pt = boost::property_tree;

using AgentSettingsDetail::fullyQualifiedName;
using AgentSettingsDetail::kAgentKeyBytes;
using AgentSettingsDetail::kLocalLayer;
using AgentSettingsDetail::kRemoteLayer;
using AgentSettingsDetail::kSuperGroupPolicyLayer;
using AgentSettingsDetail::startsWith;

Velto::log::Logger lg("---");

const char* const kBuildDate = "2024-06-12";
const char* const kLoopbackAddress = "127.0.0.1";

}  // namespace

// The text is parsed on each call; from_simple_string() expects year, month and day in that order
// and throws on a text it cannot read, so kBuildDate has to keep this form.
boost::gregorian::date makeBuildDate()
{
    return boost::gregorian::from_simple_string(kBuildDate);
}

// ----- construction -----------------------------------------------------------------------------

namespace {

// Called from the constructor's initialiser list, so a throw here means that no AgentSettings
// object comes into being.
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

// The order of initialisation matters: _agentKeyCandidate has to be set before both placeholder
// ciphers and _encryptionKey, which are derived from it, and the two serialised texts need the
// finished ciphers. The false argument marks the input as plain text to be encrypted; true, as in
// writeManagerTargets(), marks a stored, serialised text.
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
    // Auth keys belong to numbered entries, so they are registered with their group's prefix and
    // not under one fixed key name.
    addToEncryptedKeys(Section::KOV, KOVGroup::AuthKey, true, KOVGroup::Prefix);
    addToEncryptedKeys(Section::Network, DestinationGroup::TLSAuthKey, true, DestinationGroup::Prefix);

    // Secrets that no dump may show.
    addHiddenKey(Section::Remote, RemoteKey::AccessKeyAuth);
    addHiddenKey(Section::State, StateKey::KOVCToken);
    for (const char* key : LocalSecretKey::All) {
        addHiddenKey(Section::Config, key);
    }

    // Learn the host's name now, while no lock is held, for the loads that need it later.
    if (!AgentSettingsDetail::hostNameKnown()) {
        AgentSettingsDetail::learnFullyQualifiedName();
    }
}

// Members are listed by hand, so a new one has to be added here or the copy starts with its
// default. The agent key candidate is copied and not drawn anew: initialisePrivateKey() on the
// copy then compares the stored agent key with the same value as the original would.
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
        // A name registered with a null configuration is not carried over to the copy.
        if (configuration) {
            _moduleConfigurations.emplace(name, configuration->create());
        }
    }
}

AgentSettings::~AgentSettings() = default;

// ----- store hooks ------------------------------------------------------------------------------

void AgentSettings::clear(SettingsLock& lock)
{
    Settings::clear(lock);
    for (auto& entry : _moduleConfigurations) {
        auto& configuration = entry.second;
        if (configuration) {
            // The caller already holds the store's lock. Taking the module's lock second, here and
            // in the other hooks, keeps one order and so avoids a deadlock between them.
            boost::lock_guard<AgentModule::Configuration> guard(*configuration);
            configuration->clear();
        }
    }
    // acceptKey() only ever raises its flags, so they have to be lowered here; otherwise a group
    // once supplied by a policy would still count as such after the policy has gone.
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
    // Runs after the base class has cleared the store, so the list matches what the store answers
    // from now on; without a host address it stays empty.
    readManagerTargets(lock, _managerTargets);
}

// Decides whether one key of one layer takes part in the merge. The modules are asked first and a
// single refusal is final; after that the section decides. The call is more than a question: it
// also records which groups came from outside the local layer, so it has to be made for the keys
// of each layer during a merge.
bool AgentSettings::acceptKey(const std::string& section, const std::string& key,
                              const boost::optional<std::string>& sourceName)
{
    // A missing source name becomes an empty text and goes through the same comparisons as a named
    // layer.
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
    // State is this machine's own record, so a policy or remote layer cannot set it.
    if (section == Section::State) {
        return local;
    }
    if (section == Section::Config) {
        // The host identity, the release signer and the built-in secrets belong to this machine alone.
        static const char* const localOnly[] = {ConfigKey::Clientname,       ConfigKey::HostIP,
                                                ConfigKey::HostGUID,         ConfigKey::EventSourceId,
                                                ConfigKey::UpgradeSignerKey, ConfigKey::UpgradeSignerPrefix};
        const auto named = [&](const char* name) { return key == name; };
        if (std::any_of(std::begin(localOnly), std::end(localOnly), named) ||
            std::any_of(std::begin(LocalSecretKey::All), std::end(LocalSecretKey::All), named)) {
            return local;
        }
        return true;
    }
    if (section == Section::Network) {
        if (key == NetworkKey::CacheSize) {
            return local;
        }
        // Shared rule for the two output groups, each with its own pair of flags. Once the super
        // group policy layer has offered a destination key, policy is true; a destination key from
        // the local layer then gets !policy, which is false, and is refused, while one from the
        // remote layer still passes. This works only if the policy layer's keys are offered before
        // those of the layers it shuts out. File outputs are unaffected by a destination policy.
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
    // Objective keys are accepted from any layer; the flag only matters later, when
    // shouldPersistKey() decides what to save.
    if (section == Section::Objective && !local) {
        _objectivesFromNonLocal = true;
    }
    return true;
}

void AgentSettings::initialisePrivateKey(SettingsLock& lock)
{
    // The mask of the value key is a setting; re-keying derives with the same one.
    _encrypted.privateKey().mask = valueKeyMask(lock);

    {
        // The agent key is remembered as the load found it, before the re-keying below can replace
        // it. It counts as stored only when ownerOf() finds an entry and that entry names a
        // source.
        const auto agentKey = getOptionalString(lock, Section::Config, ConfigKey::AgentKey);
        _loadedAgentKey = agentKey ? *agentKey : std::string();
        const auto owner = ownerOf(pathOf(Section::Config, ConfigKey::AgentKey).dump());
        _loadedAgentKeyStored = owner && *owner != nullptr;
    }
    try {
        // Runs once per installation, while Installed is 0 and the section can be written. A
        // stored agent key that differs from this object's candidate triggers the re-keying, and
        // only then is Installed set to 1. A SettingsException from changePrivateKey() leaves
        // Installed at 0, so a later load tries again; the error is logged and this load goes on
        // with the key it has.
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

    // Has to follow the possible re-keying above, because sealing, the outputs and the manager's
    // auth key all use _encryptionKey from here on.
    refreshEncryptionKey(lock);
    // A secret the local layer holds in plain text (written there by hand) is sealed in that layer's
    // tree and, where the layer supplies it, in the live value; the caller saves it at once.
    if (_writableSource != nullptr) {
        for (const auto& path : sealSecrets(lock, _writableSource->tree, _encryptionKey, nullptr)) {
            const auto owner = ownerOf(path);
            // The live value is replaced only if it came from the writable layer. If another layer
            // owns the path, its value wins the merge and must not be overwritten by the local
            // one.
            if (owner && *owner == _writableSource) {
                const pt::ptree::path_type treePath(path, '.');
                _values.put(treePath, _writableSource->tree.get<std::string>(treePath));
            }
            // Set for each sealed path, whoever owns the live value, because the layer's tree has
            // changed in either case.
            _sealedLocalSecrets = true;
        }
    }
    // The migration still recognises the placeholder texts this load validated with; only then are
    // they renewed under the value key just derived.
    migrateAuthKeys(lock);
    renewPlaceholderAuthKeys(lock);
    _hostIdentityCache = resolveHostIdentity(lock);
    // The objects are read only now, since decrypting their auth keys needs the final value key
    // and the migrated texts.
    _outputs.clear();
    readOutputs(lock, _outputs);
    readManagerTargets(lock, _managerTargets);
    toObjects(lock, _eventSourceId);
    for (auto& entry : _moduleConfigurations) {
        auto& configuration = entry.second;
        if (configuration) {
            boost::lock_guard<AgentModule::Configuration> guard(*configuration);
            // Modules load last and receive the whole settings object, so they read a store in
            // which sealing and migration are finished.
            configuration->load(lock, *this);
        }
    }
}

// Counterpart of the last part of initialisePrivateKey(). The objects overwrite the store here, so
// a value changed only in the store would be lost if its object were stale; this is why the event
// source id setters call toObjects() after each write.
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

void AgentSettings::shapeDocument(SettingsLock&, pt::ptree& document, std::vector<std::string>& leftOut)
{
    // The modules work on the same document one after another, so a later one sees the changes of
    // an earlier one.
    for (auto& entry : _moduleConfigurations) {
        auto& configuration = entry.second;
        if (configuration) {
            boost::lock_guard<AgentModule::Configuration> guard(*configuration);
            configuration->shapeDocument(document, leftOut);
        }
    }
}

// Decides whether a merged value is written to the local layer. The flags apply to whole groups:
// if a non-local layer offered a single destination key, no destination key is persisted,
// whichever layer it came from. Without this, values of a policy or of the remote layer would be
// saved as if they were local settings and would outlive their source.
bool AgentSettings::shouldPersistKey(SettingsLock& lock, const std::string& section, const std::string& key,
                                     const std::string& value)
{
    // Comes before the group checks, so that local-only values brought in by an import are kept
    // whatever the flags say.
    if (isJustImported() && isLocalOnly(section, key)) {
        return true;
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

// ----- platform words and the manager's bookkeeping ---------------------------------------------

std::string AgentSettings::getOSName()
{
    return "WINDOWS";
}

// A fixed word, not asked of the host; getRegistrationInfo() puts it into the os field.
std::string AgentSettings::getOSType()
{
    return "AGENT_OS_WINDOWS";
}

// Returns a copy made under the lock, so the caller's list does not change when the settings are
// loaded again.
std::vector<ManagerTarget> AgentSettings::getObjectives()
{
    SettingsLock lock(*this);
    return _managerTargets;
}

// Replaces only the list in memory. The store's keys follow when storeObjects() runs, and a
// clear() or load before that discards the new list.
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

// Returns true only for a free text id. Where the feature is not supported, id is left untouched;
// where it is supported but the type is another one, id is still overwritten although the result
// is false, so callers should go by the return value.
bool AgentSettings::getEventSourceId(std::string& id)
{
    SettingsLock lock(*this);
    if (!_eventSourceIdSupported) {
        return false;
    }
    id = _eventSourceId.id;
    return _eventSourceId.type == EventSourceIdInfo::FreeText;
}

// Builds the document with which the agent describes itself. Fields are appended and never
// replaced, so the tree should not already hold them, or they would appear twice.
void AgentSettings::getRegistrationInfo(pt::ptree& tree)
{
    // Host facts first, without the settings lock.
    const std::string hostName = fullyQualifiedName();
    const std::string token = getAgentToken();
    std::vector<std::string> addresses;
    for (const auto& address : System::instance().getIPAddresses(true)) {
        const std::string text = address.to_string();
        // Only the exact text of the loopback constant is dropped; the remaining addresses keep
        // the order in which the host reported them.
        if (text != kLoopbackAddress) {
            addresses.push_back(text);
        }
    }

    // push_back() takes the key as it is, whereas put() would read a dot in it as a path separator
    // and create nested nodes.
    const auto putText = [&tree](const std::string& key, const std::string& value) {
        tree.push_back(pt::ptree::value_type(key, pt::ptree(value)));
    };
    const auto putList = [&tree](const std::string& key, const std::vector<std::string>& values) {
        pt::ptree list;
        for (const auto& value : values) {
            // Children with empty names are how a property tree represents the elements of a JSON
            // array.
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
        // One lock covers the whole block, so the ids, names and remote access fields belong to
        // the same state of the settings and do not mix values from before and after a load. A key
        // without a value is sent as an empty text, so the field itself is always present.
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
    // Each range becomes an inner list of two texts, lowest first and highest second. Two
    // supported ranges thus give an outer list of two pairs, and only the position tells the
    // bounds apart.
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

// Reports the flag that getEventSourceId() checks first; the stored type and text play no part in
// the answer.
bool AgentSettings::isEventSourceIdSet()
{
    return _eventSourceIdSupported;
}

// ----- event source id --------------------------------------------------------------------------

EventSourceIdInfo AgentSettings::makeFreeTextEventSourceId(const std::string& id)
{
    EventSourceIdInfo record(EventSourceIdInfo::FreeText);
    record.id = id;
    record.altered = false;
    return record;
}

// Rebuilds the record from the store. A missing type reads as 0. An invalid type is logged and
// resets the record, but the number in the store stays as it was. Free text takes its id from the
// store, with an empty id if no text is there; any other valid type resets the record.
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

// Writes the record into the store. For None only the type is written, so an earlier text stays
// there, and a later setEventSourceIdType() with free text picks it up again through toObjects().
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
    // The record is rebuilt under the same lock as the write, so a reader that takes the lock
    // never finds the new type beside the old record.
    toObjects(lock, _eventSourceId);
}

// While the type is not free text, the text is only stored; toObjects() brings it into the record
// once the type is changed.
void AgentSettings::setEventSourceIdText(const std::string& text)
{
    SettingsLock lock(*this);
    setString(lock, Section::Config, ConfigKey::EventSourceIdText, text);
    toObjects(lock, _eventSourceId);
}

void AgentSettings::refreshEventSourceId(SettingsLock& lock)
{
    toObjects(lock, _eventSourceId);
}

// ----- manager endpoints ------------------------------------------------------------------------

void AgentSettings::readManagerTargets(SettingsLock& lock, std::vector<ManagerTarget>& targets)
{
    // Only entry number 1 is read, so the list ends up with one target, or with none when its host
    // address is missing or empty.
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
    // A missing port gives 0. The stored number has to fit 16 bits, because the cast keeps only
    // the low ones: 70000 would come out as 4464.
    target.port = static_cast<uint16_t>(
        getOptionalNumber(lock, Section::KOV, makeNumberedKey(KOVGroup::Prefix, 1, KOVGroup::Port)).value_or(0));
    // The variant without its own lock is used because the caller already holds the store.
    target.authKey = getKOVAuthKeyUnlocked(lock);
    targets.push_back(target);
}

// Numbers the targets from 1 in list order. Entries above the length of the list are not touched,
// so a shorter list does not remove the keys of an earlier, longer one.
void AgentSettings::writeManagerTargets(SettingsLock& lock, const std::vector<ManagerTarget>& targets)
{
    uint32_t n = 1;
    for (const auto& target : targets) {
        setString(lock, Section::KOV, makeNumberedKey(KOVGroup::Prefix, n, KOVGroup::IP), target.host);
        setNumber(lock, Section::KOV, makeNumberedKey(KOVGroup::Prefix, n, KOVGroup::Port), target.port);
        const std::string authKey = makeNumberedKey(KOVGroup::Prefix, n, KOVGroup::AuthKey);
        const auto stored = getOptionalString(lock, Section::KOV, authKey);
        // The stored text is decrypted and compared first, so an auth key that has not changed
        // keeps its stored form and is not encrypted again at every save.
        if (!stored || AES256CipherAuth(*stored, _encryptionKey, true).getPlainText() != target.authKey) {
            const AES256CipherAuth encrypted(target.authKey, _encryptionKey, false);
            // If the encryption fails, the previous stored value is left in place and not replaced
            // by an unusable one.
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

// Expects the caller to hold the store's lock. Without a stored key the answer is the placeholder,
// which is itself a setting with a built-in default. A stored one is decrypted with the value key,
// and the legacy key and IV are passed along for texts in the older form.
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
    // Built afresh for every call and not kept, so that it carries the current value key; after
    // refreshEncryptionKey() the next call already works with the new one. The secrets come from
    // the settings, with the built-in constants passed as their defaults.
    OutputSettingsContext context;
    context.valueKey = _encryptionKey;
    context.legacyTLSAuthKey = localSecret(lock, LocalSecretKey::LegacyTLSAuthKey, CipherDefaults::legacyTLSAuthKey);
    context.legacyIV = CipherDefaults::legacyIv;
    context.placeholderTLSAuthKey = localSecret(lock, LocalSecretKey::PlaceholderTLSAuthKey, PlaceholderAuthKey::TLS);
    context.authExchangeMask = localSecret(lock, LocalSecretKey::AuthExchangeMask, CipherDefaults::authExchangeMask);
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
    // The two flags tell OutputSettings which of the output groups a non-local layer has supplied.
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

// For callers that already hold the store's lock, such as code changing outputs and other settings
// in one step; the work is the same as in the overload above.
void AgentSettings::setDestinations(SettingsLock& lock, const std::vector<OutputConfig>& outputs)
{
    OutputSettings::setDestinations(lock, *this, outputSettingsContext(lock), _outputs, outputs,
                                    _networkDestinationsFromNonLocal, _fileOutputsFromNonLocal);
}

std::string AgentSettings::getPlaceholderTLSAuthKey(SettingsLock& lock)
{
    return localSecret(lock, LocalSecretKey::PlaceholderTLSAuthKey, PlaceholderAuthKey::TLS);
}

std::string AgentSettings::getPlaceholderKOVAuthKey(SettingsLock& lock)
{
    return localSecret(lock, LocalSecretKey::PlaceholderKOVAuthKey, PlaceholderAuthKey::KOV);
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
    // Splits at commas and skips empty pieces. For "a, b,,c" the pieces are "a", " b", an empty
    // one and "c", giving "a", "b" and "c" after trimming. The last piece sets start to the size
    // plus one, which ends the loop; with <= a text ending in a comma takes one more pass with an
    // empty piece, and an empty text gives an empty list.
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

std::string AgentSettings::getUpgradeSignerKey()
{
    return lockedGetString(Section::Config, ConfigKey::UpgradeSignerKey);
}

std::string AgentSettings::getUpgradeSignerPrefix()
{
    return lockedGetString(Section::Config, ConfigKey::UpgradeSignerPrefix);
}

// Answers from the flag that acceptKey() raises when a non-local layer offers a destination key;
// it does not check whether the local layer had any.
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

// Hands out the list itself, without taking the lock, so that the caller can fill it in place.
// getRegistrationInfo() reads the same list, so changes belong before other threads use the
// object.
std::vector<std::string>& AgentSettings::getFeatureNames()
{
    return _featureNames;
}

// A configuration already registered under the name is replaced. The new one is not loaded here;
// it gets its values when initialisePrivateKey() next runs.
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

// Turns a cache size in megabytes into a number of events by dividing it by the estimated size of
// one event in MiB. With an estimate of 1024 bytes, one event is 1/1024 MiB, so 100 megabytes give
// 102400 events.
uint64_t AgentSettings::convertCacheSizeM(uint64_t megabytes)
{
    const double perMiB = static_cast<double>(getEventSizeEstimate()) / 1024.0 / 1024.0;
    // An estimate of zero gives 0 events instead of a division by zero.
    if (perMiB <= 0.0) {
        return 0;
    }
    // The size is narrowed to 32 bits first, so it has to stay below 2^32 megabytes; the final
    // cast drops any fraction of an event.
    return static_cast<uint64_t>(static_cast<double>(static_cast<uint32_t>(megabytes)) / perMiB);
}

}  // namespace Velto
