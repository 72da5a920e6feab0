#pragma once
// The agent's layer over the settings store.
//
// `Velto::AgentSettings` adds to `Velto::Settings` what every agent keeps besides plain settings: the
// agent key and the value key derived from it (which encrypts the authentication keys kept in the
// settings), the encrypted placeholder authentication keys, the configured outputs and manager
// endpoints, the host identity, the event-source-id record, the features announced to the manager and
// the configurations of the loadable modules. It also gives the store the agent's rules: how each
// source's schema generation is detected and upgraded, which layer may own a key, which keys a save
// writes back and what a load sets up afterwards.
//
// The class is abstract: the product identity (names, version, sizes) comes from the product
// configuration (`Orvane::OrvaneConfiguration`), the one object of the chain that program main creates
// and shares by pointer with every thread.
//
// Locking: everything here is guarded by the store's one mutex (see Settings.h). Operations that take
// a `SettingsLock&` run inside the caller's hold on it and never lock; the others, the `locked…`
// accessors among them, take it themselves. A module configuration's own mutex is only ever taken
// after the store's. Nothing slow runs with the store's mutex held: the host's fully qualified name is
// resolved outside it and kept for the holders of the lock, and waiting for a host address to appear
// happens in `refreshHostIdentity` before the mutex is taken.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

#include "velto/crypto/AES256CipherAuth.h"
#include "velto/agent/AgentModuleConfiguration.h"
#include "velto/agent/EventSourceIdInfo.h"
#include "velto/agent/ManagerTarget.h"
#include "velto/agent/OutputSettings.h"
#include "velto/settings/Settings.h"

namespace Velto {

// Its addresses are Asio types; only the files that read the host's adapters include it.
class NetworkAdapter;

// The two values the INF export shares with the installer that reads its document: the mask of its
// password keys and the text behind its installation key.
struct InfExportSecrets {
    std::string mask;
    std::string installationKeyBase;
};

// The build date of the agent, 2024-06-12.
boost::gregorian::date makeBuildDate();

class AgentSettings : public Settings {
public:
    typedef std::map<std::string, std::shared_ptr<AgentModule::Configuration>> ModuleConfigurations;

    // Makes a fresh agent key and the encrypted placeholder keys, and registers the agent key and the
    // encrypted settings with the store. Throws std::runtime_error when no random agent key can be made.
    AgentSettings();
    // Copies the settings and the agent state; the host identity starts empty, and every module
    // configuration is replaced by a new, empty one of the same kind. The caller holds other's lock.
    AgentSettings(const AgentSettings& other);
    AgentSettings& operator=(const AgentSettings&) = delete;
    ~AgentSettings() override;

    // ----- store hooks --------------------------------------------------------------------------

    // Empties the values and the agent state, clears every module configuration and reads the manager
    // endpoint again (from the defaults).
    void clear(SettingsLock& lock) override;
    int32_t getSchemaVersion(SettingsLoadContext& context) override;
    void validateLoaded(int32_t generation, SettingsLoadContext& context) override;
    int32_t upgradeSchema(int32_t generation, SettingsLoadContext& context) override;
    bool acceptKey(const std::string& section, const std::string& key,
                   const boost::optional<std::string>& sourceName) override;
    void initialisePrivateKey(SettingsLock& lock) override;
    // A strict record's document that gives a key stored sealed (the manager's, a destination's) that
    // looks sealed and that no agent key opens is refused with a ValidationException naming the key.
    void sealImportedSecrets(SettingsLock& lock, boost::property_tree::ptree& tree,
                             const SettingsLoadContext& record) override;
    void storeObjects(SettingsLock& lock) override;
    // Each module configuration shapes its own sections of the document.
    void shapeDocument(SettingsLock& lock, boost::property_tree::ptree& document,
                       std::vector<std::string>& leftOut) override;
    bool shouldPersistKey(SettingsLock& lock, const std::string& section, const std::string& key,
                          const std::string& value) override;

    // ----- agent operations ---------------------------------------------------------------------

    // The host identity last resolved (the caller holds the lock), or taken under the lock.
    virtual std::string hostIdentity(SettingsLock& lock);
    virtual std::string getHostIdentity();
    virtual std::string getVendorInitials();
    virtual std::string getOSName();
    virtual std::string getOSType();

    // The product identity.
    virtual std::string getLogName() = 0;
    virtual std::string getProductDisplayName() = 0;
    virtual std::string getProductName() = 0;
    virtual std::string getVersion() = 0;
    virtual std::string getShortName() = 0;
    virtual std::string getPackagePrefix() = 0;
    virtual std::string getDocumentationId() = 0;
    virtual int32_t getAgentTypeId() = 0;
    virtual uint64_t getEventSizeEstimate() = 0;
    virtual std::string getAgentType() = 0;

    // Manager endpoints and the manager's bookkeeping in "State"; each takes the lock.
    virtual std::vector<ManagerTarget> getObjectives();
    // Replaces the endpoints; they reach the settings with the next save.
    virtual void setObjectives(const std::vector<ManagerTarget>& targets);
    virtual std::string getKOVCToken();
    virtual void setKOVCToken(const std::string& token);
    virtual std::string getAgentID();
    virtual std::string getMasterConfigID();
    virtual std::string getConfigGroupID();
    virtual std::string getConfigGroupName();
    virtual std::string getMasterConfigName();
    virtual std::string getMasterConfigVersion();
    // The host's adapters with all their IPv4 addresses.
    virtual std::vector<NetworkAdapter> getHostAddresses();
    virtual bool reservedCheckA();
    virtual bool reservedCheckB();
    virtual void reservedActionA();
    virtual void reservedActionB();
    // The event source id events carry; false when there is none to carry (takes the lock).
    virtual bool getEventSourceId(std::string& id);
    // Fills the record the agent registers with at the manager. Takes the lock itself.
    virtual void getRegistrationInfo(boost::property_tree::ptree& tree);
    virtual bool shouldWarnDuplicateCollection();
    virtual void registerSensitiveKeys();
    virtual void clearSensitiveKeys();
    virtual bool isEventSourceIdSet();
    // Renumbers the "Objective" entries of a source from 1.
    virtual void validateObjectives(SettingsLoadContext& context);
    // Older layout: the single "Destination" host list becomes numbered destination groups.
    virtual void convertLegacyDestinations(SettingsLoadContext& context);
    // Rewrites the audit-policy entries of "Objective" in the current criticality form.
    virtual void loadObjectives(SettingsLock& lock);
    virtual std::string parseAuditPolicy(SettingsLock& lock, const std::string& text);
    // The name or address that identifies this host; may set Config HostIP and HostGUID.
    virtual std::string resolveHostIdentity(SettingsLock& lock);
    // The event-source-id record to and from the settings.
    virtual void fromObjects(SettingsLock& lock, EventSourceIdInfo& record);
    virtual void toObjects(SettingsLock& lock, EventSourceIdInfo& record);

    // ----- non-virtual operations ---------------------------------------------------------------

    // Load-time steps (the caller holds the lock).
    void refreshEncryptionKey(SettingsLock& lock);
    void migrateAuthKeys(SettingsLock& lock);
    // Brings the stored authentication keys (the manager's and every destination's) that lookup finds
    // to the current form under valueKey, handing each one that changes to store: the live values at a
    // load, an imported document's tree before its save.
    using StoredLookup = std::function<boost::optional<std::string>(const char* section, const std::string& key)>;
    using StoredUpdate = std::function<void(const char* section, const std::string& key, const std::string& value)>;
    void migrateAuthKeys(SettingsLock& lock, const std::string& valueKey, const StoredLookup& lookup,
                         const StoredUpdate& store);
    // Gives every secret of a tree of sections (a layer's content, a document) the form the hive
    // stores it in: every encrypted setting, whatever its number, sealed under valueKey as the
    // migration above seals it; a console password text that is not a password hash replaced by the
    // empty text, reported to reportTo when given. The paths ("Section.Key") changed.
    std::vector<std::string> sealSecrets(SettingsLock& lock, boost::property_tree::ptree& tree,
                                         const std::string& valueKey, const SettingsLoadContext* reportTo);
    // Puts every encrypted setting of a document this agent did not write itself into the layers (a
    // configuration the manager sends) in plain text, so that it is checked and compared as such
    // and then sealed under this agent's value key: a value sealed under the agent key the document
    // carries (documentAgentKey, empty when it carries none) or under this agent's, a value in an
    // older form, or plain text as given. A value that none of them opens is left as it is and its
    // path ("Section.Key") returned. opened counts the values the document's own agent key opened.
    std::vector<std::string> openReceivedSecrets(SettingsLock& lock, boost::property_tree::ptree& tree,
                                                 const std::string& documentAgentKey, std::size_t& opened);
    // Why a key that looks sealed is not taken, for the administrator: no agent key opens it, neither
    // the one the document (named by `document`) carries, when it carries one, nor this agent's; and a
    // plain key of that form cannot be told from a sealed one.
    static std::string unopenedSealedKeyReason(const std::string& document, bool documentCarriesAgentKey);
    // Whether the last load found a secret of the local layer in plain text and sealed it: the
    // sealed form is then in the live values and must be saved. Clears the mark; takes the lock.
    bool takeSealedLocalSecrets();
    // The form in which a layer of the hive stores text given for section/key, for a tool that
    // writes a layer directly, after a load: an encrypted setting sealed under the value key of the
    // agent key the layers hold (when none holds one, the agent key this object would store, put in
    // agentKeyToStore for the caller to store beside it in the local layer), anything else as given.
    // false with a reason when the text may not be stored: a console password that is not a hash.
    // Takes the lock.
    bool layerFormOf(const std::string& section, const std::string& key, const std::string& text,
                     std::string& stored, std::string& agentKeyToStore, std::string& reason);
    // What one stored authentication key must become under valueKey: nothing when it stays as it is
    // (already in the current form, or a stored form that no known key opens, which is left untouched
    // rather than encrypted again as if it were plain text).
    boost::optional<AES256CipherAuth> migrateAuthKey(const std::string& stored, const std::string& valueKey,
                                                     const std::string& placeholder, const std::string& legacyKey,
                                                     const std::string& legacyIv,
                                                     const AES256CipherAuth& defaultRecord) const;
    // migrateAuthKey for the text of the sealed setting of section (KOV or a destination's TLS key),
    // with that setting's placeholder and legacy key.
    boost::optional<AES256CipherAuth> migrateSecret(SettingsLock& lock, const std::string& section,
                                                    const std::string& text, const std::string& valueKey);
    // Encrypts the placeholder authentication keys again (fresh IV) when they no longer open under the
    // current value key to the placeholder texts, and updates the defaults of KOV1AuthKey and of the
    // agent key it opens under to match.
    void renewPlaceholderAuthKeys(SettingsLock& lock);
    // Keeps Config HostIP and HostGUID consistent with the adapters (one look, no waiting).
    void refreshHostAddress(SettingsLock& lock);
    // Resolves the host identity again; waits up to five seconds for a host address when the host
    // address is the identity and the host has none yet. Takes the lock.
    void refreshHostIdentity();
    // The agent token (the first adapter's hardware address), computed once per process.
    static std::string getAgentToken();

    // Outputs (the caller holds the lock).
    void readOutputs(SettingsLock& lock, std::vector<OutputConfig>& outputs);
    void writeOutputs(SettingsLock& lock, const std::vector<OutputConfig>& outputs);
    std::string getDestinationAuthKey(SettingsLock& lock, uint32_t n);
    std::string decryptAuthKey(SettingsLock& lock, const std::string& section, const std::string& stored,
                               const std::string& legacyKey, const std::string& legacyIv);
    // Outputs, locked.
    std::vector<OutputConfig> getDestinations();
    void setDestinations(const std::vector<OutputConfig>& outputs);
    // The same inside the caller's hold on the lock, for a form that writes several settings at once.
    void setDestinations(SettingsLock& lock, const std::vector<OutputConfig>& outputs);
    // The plain placeholder key that stands in for a destination without a key of its own.
    std::string getPlaceholderTLSAuthKey(SettingsLock& lock);
    // The plain placeholder key the manager entry has while no key of its own is stored.
    std::string getPlaceholderKOVAuthKey(SettingsLock& lock);
    uint64_t getCacheSize();
    std::vector<OutputConfig> getHeartbeatOutputs(bool force);

    // Manager endpoints (the caller holds the lock).
    void readManagerTargets(SettingsLock& lock, std::vector<ManagerTarget>& targets);
    void writeManagerTargets(SettingsLock& lock, const std::vector<ManagerTarget>& targets);
    std::string getKOVAuthKey();
    std::string getKOVAuthKeyUnlocked(SettingsLock& lock);

    // Other accessors; each takes the lock.
    std::vector<std::string> getRestrictIPList();
    std::string getUpgradePath();
    // The release signer's public key (PEM) and verification prefix; empty when not given.
    std::string getUpgradeSignerKey();
    std::string getUpgradeSignerPrefix();
    std::string getEncryptionKey();
    // The INF export's values from the local-only settings behind them (their built-in values when
    // the store has none). Read after a load, so that the local layer's values count.
    InfExportSecrets getInfExportSecrets();
    EventSourceIdInfo getEventSourceIdInfo();
    void setEventSourceId(const std::string& path);
    void setEventSourceIdType(uint32_t type);
    void setEventSourceIdText(const std::string& text);
    // Rebuilds the event-source-id record from the settings the caller has just written under its lock.
    void refreshEventSourceId(SettingsLock& lock);
    bool hasIgnoredLocalNetworkDestinations();
    bool hasIgnoredLocalFileDestinations();
    bool hasLegacyPolicyNetworkDestinations();
    bool hasLegacyPolicyFileDestinations();
    std::vector<std::string> getLocalSections();
    std::vector<SectionKey> getLocalKeys();
    std::vector<std::string>& getFeatureNames();
    ModuleConfigurations& getModuleConfigurations() { return _moduleConfigurations; }
    // Registers a module's configuration under its name (before the object is shared, or with the
    // lock held by nobody).
    void addModuleConfiguration(const std::string& name, std::shared_ptr<AgentModule::Configuration> configuration);
    static boost::gregorian::date getBuildDate();
    // A cache size in MiB as a number of events of the product's estimated size.
    uint64_t convertCacheSizeM(uint64_t megabytes);

    // Older-layout conversions run by the upgrade of a source.
    static void convertLegacyAgentLogLevel(SettingsLoadContext& context);
    static void convertLegacySyslogDest(SettingsLoadContext& context);
    // A free-text record with the given id.
    static EventSourceIdInfo makeFreeTextEventSourceId(const std::string& id);

protected:
    // The local-only settings behind the built-in secrets; their defaults when a store has none.
    std::string valueKeyMask(SettingsLock& lock) const;
    std::string localSecret(SettingsLock& lock, const char* key, const char* builtIn) const;
    // The serialized encrypted placeholder keys; a schema built with references to them follows every
    // renewal (see AgentSettingsSchemaValidator::followDefaultAuthKeyTexts).
    const std::string& defaultAuthKeyText() const { return _defaultAuthKeyText; }
    const std::string& defaultTLSAuthKeyText() const { return _defaultTLSAuthKeyText; }
    // For the save of an import whose document brings an agent key of its own but no manager key:
    // makes that agent key and the placeholder encrypted under it the two defaults the save writes,
    // so that the manager key saved with the import opens under the agent key saved beside it. The
    // next load renews both under the live agent key.
    void adoptImportedAgentKeyDefaults(const SettingsLoadContext& context);
    // Name of the registered source whose tree a load context holds; empty when it is not one.
    std::string sourceNameOf(const SettingsLoadContext& context) const;
    // What reading and writing the outputs takes from this object.
    OutputSettingsContext outputSettingsContext(SettingsLock& lock);

    std::string _agentKeyCandidate;
    AES256CipherAuth _defaultAuthKey;
    AES256CipherAuth _defaultTLSAuthKey;
    // Serialized forms of the two records above, kept in step with them.
    std::string _defaultAuthKeyText;
    std::string _defaultTLSAuthKeyText;
    std::vector<std::string> _featureNames;
    ModuleConfigurations _moduleConfigurations;
    EventSourceIdInfo _eventSourceId;
    bool _eventSourceIdSupported = true;
    std::vector<ManagerTarget> _managerTargets;
    std::vector<OutputConfig> _outputs;
    std::string _hostIdentityCache;
    // Which layers supplied output and objective keys during the last merge.
    bool _networkDestinationsFromNonLocal = false;
    bool _fileOutputsFromNonLocal = false;
    bool _objectivesFromNonLocal = false;
    bool _policyNetworkDestinations = false;
    bool _policyFileOutputs = false;
    bool _legacyPolicyNetworkDestinations = false;
    bool _legacyPolicyFileOutputs = false;
    std::string _encryptionKey;
    // The agent key as the layers held it at the last load (before any first-run re-keying), and
    // whether a layer held one at all (else it was the candidate, a default).
    std::string _loadedAgentKey;
    bool _loadedAgentKeyStored = false;
    // Set by a load that sealed a secret the local layer held in plain text.
    bool _sealedLocalSecrets = false;
};

}  // namespace Velto
