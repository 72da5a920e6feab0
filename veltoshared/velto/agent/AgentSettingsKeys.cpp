// Velto::AgentSettings: the agent key and the value key derived from it, the local-only settings
// behind the built-in secrets, the migration of stored authentication keys to the current encrypted
// form and the encrypted placeholder keys.
#include "velto/agent/AgentSettings.h"

#include <utility>

#include "velto/agent/AgentSettingsInternal.h"
#include "velto/agent/AgentSettingsSchemaValidator.h"
#include "velto/agent/SchemaRepairLog.h"
#include "velto/base/Log.h"
#include "velto/crypto/AES256Cipher.h"
#include "velto/settings/SettingsSource.h"
#include "velto/settings/SettingsVocabulary.h"
#include "velto/validators/PasswordAuthStringValidator.h"
#include "velto/validators/Validatable.h"

namespace Velto {

namespace {

using AgentSettingsDetail::kAgentKeyBytes;

Velto::log::Logger lg("---");

namespace pt = boost::property_tree;

}  // namespace

// ----- the built-in secrets ---------------------------------------------------------------------

std::string AgentSettings::localSecret(SettingsLock& lock, const char* key, const char* builtIn) const
{
    const auto text = getOptionalString(lock, Section::Config, key);
    return text && !text->empty() ? *text : std::string(builtIn);
}

std::string AgentSettings::valueKeyMask(SettingsLock& lock) const
{
    return localSecret(lock, LocalSecretKey::ValueKeyMask,
                       _encrypted.privateKey().mask.empty() ? CipherDefaults::valueKeyMask : _encrypted.privateKey().mask.c_str());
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
    migrateAuthKeys(
        lock, _encryptionKey,
        [this, &lock](const char* section, const std::string& key) { return getOptionalString(lock, section, key); },
        [this, &lock](const char* section, const std::string& key, const std::string& value) {
            setString(lock, section, key, value);
        });
}

// An imported document may give its authentication keys in plain text, as an administrator writes
// them. They are sealed under the value key that the saved layer will have: the one of the
// document's agent key (already renewed by the import's re-keying) when it brings one, else the live
// one, which the save writes beside them.
//
// A key stored sealed (the manager's, a destination's) that looks sealed is taken only when a key
// opens it: the document's (whose values the import's re-keying has already put under the renewed
// key) or this agent's own, in which case it is sealed again under the document's. Kept as it stands,
// no key would open it: the agent would call the manager without authorization or present the
// placeholder to a collector, and the key given in plain (it may be one of 128 hexadecimal digits)
// would be lost.
void AgentSettings::sealImportedSecrets(SettingsLock& lock, pt::ptree& tree, const SettingsLoadContext& record)
{
    const auto agentKey = tree.get_optional<std::string>(pathOf(Section::Config, ConfigKey::AgentKey));
    const bool carriesAgentKey = agentKey && !agentKey->empty();
    const std::string valueKey =
        carriesAgentKey ? deriveKey(*agentKey, kAgentKeyBytes, valueKeyMask(lock)) : _encryptionKey;
    if (valueKey.empty()) {
        VELTO_LOG(lg, ERROR) << "AgentSettings: The imported agent key gives no value key";
        return;
    }
    // This agent's keys: the one its layers hold their values under, and the live one, which differs
    // after a first start has renewed the agent key and not yet saved it.
    const std::string storedValueKey =
        _loadedAgentKey.empty() ? std::string() : deriveKey(_loadedAgentKey, kAgentKeyBytes, valueKeyMask(lock));
    const std::string* const hereKeys[] = {&storedValueKey, &_encryptionKey};
    const auto openHere = [&](const std::string& text) {
        for (const std::string* key : hereKeys) {
            if (!key->empty()) {
                const AES256CipherAuth sealed(text, *key, true);
                if (sealed.isValid()) {
                    return sealed.getPlainText();
                }
            }
        }
        return std::string();
    };
    for (auto& section : tree) {
        for (auto& key : section.second) {
            std::string& text = key.second.data();
            if (!key.second.empty() || text.empty() || !isSealedSecret(section.first, key.first) ||
                migrateSecret(lock, section.first, text, valueKey)) {
                continue;
            }
            const std::string plain = openHere(text);
            if (!plain.empty()) {
                const AES256CipherAuth resealed(plain, valueKey, false);
                if (resealed.isValid()) {
                    text = resealed.serialize();
                    continue;
                }
            }
            if (record.strict) {
                throw ValidationException(section.first + "." + key.first + ": " +
                                          unopenedSealedKeyReason("document", carriesAgentKey));
            }
        }
    }
    sealSecrets(lock, tree, valueKey, &record);
}

std::string AgentSettings::unopenedSealedKeyReason(const std::string& document, bool documentCarriesAgentKey)
{
    return "the value looks sealed (128 or more hexadecimal digits, the form the agent stores keys in) and no "
           "agent key opens it, " +
           (documentCarriesAgentKey ? "neither the one the " + document + " carries nor this agent's"
                                    : "not this agent's, and the " + document + " carries none") +
           "; a plain key of that form cannot be told from a sealed one";
}

boost::optional<AES256CipherAuth> AgentSettings::migrateSecret(SettingsLock& lock, const std::string& section,
                                                               const std::string& text, const std::string& valueKey)
{
    // The manager's key and the TLS keys each have a placeholder and a legacy key of their own.
    if (section == Section::KOV) {
        return migrateAuthKey(text, valueKey,
                              localSecret(lock, LocalSecretKey::PlaceholderKOVAuthKey, PlaceholderAuthKey::KOV),
                              localSecret(lock, LocalSecretKey::LegacyKOVAuthKey, CipherDefaults::legacyManagerAuthKey),
                              CipherDefaults::legacyIv, _defaultAuthKey);
    }
    return migrateAuthKey(text, valueKey,
                          localSecret(lock, LocalSecretKey::PlaceholderTLSAuthKey, PlaceholderAuthKey::TLS),
                          localSecret(lock, LocalSecretKey::LegacyTLSAuthKey, CipherDefaults::legacyTLSAuthKey),
                          CipherDefaults::legacyIv, _defaultTLSAuthKey);
}

std::vector<std::string> AgentSettings::sealSecrets(SettingsLock& lock, pt::ptree& tree, const std::string& valueKey,
                                                    const SettingsLoadContext* reportTo)
{
    std::vector<std::string> changed;
    for (auto& section : tree) {
        for (auto& key : section.second) {
            std::string& text = key.second.data();
            if (!key.second.empty() || text.empty()) {
                continue;
            }
            const std::string path = section.first + "." + key.first;
            if (section.first == Section::Remote && key.first == RemoteKey::AccessKeyAuth) {
                // Only a password hash is kept; any other text may be the password itself.
                if (!PasswordAuthStringValidator::isHash(text)) {
                    text.clear();
                    changed.push_back(path);
                    if (reportTo != nullptr) {
                        SchemaRepairLog::report(*reportTo, section.first, key.first, HiddenValueText, false,
                                                "not a password hash", "");
                    }
                }
                continue;
            }
            if (!isSealedSecret(section.first, key.first)) {
                continue;
            }
            const auto result = migrateSecret(lock, section.first, text, valueKey);
            if (!result) {
                continue;
            }
            std::string serialized = result->serialize();
            if (!serialized.empty() && serialized != text) {
                text = std::move(serialized);
                changed.push_back(path);
            }
        }
    }
    return changed;
}

std::vector<std::string> AgentSettings::openReceivedSecrets(SettingsLock& lock, pt::ptree& tree,
                                                           const std::string& documentAgentKey, std::size_t& opened)
{
    opened = 0;
    std::vector<std::string> unreadable;
    // Every document this agent writes carries an agent key of its own, made for it, and its values
    // sealed under that key: they are read with it, never with this agent's.
    const std::string documentKey =
        documentAgentKey.empty() ? std::string() : deriveKey(documentAgentKey, kAgentKeyBytes, valueKeyMask(lock));
    for (auto& section : tree) {
        for (auto& key : section.second) {
            std::string& text = key.second.data();
            if (!key.second.empty() || text.empty() || !isSealedSecret(section.first, key.first)) {
                continue;
            }
            if (!documentKey.empty()) {
                const AES256CipherAuth sealed(text, documentKey, true);
                if (sealed.isValid()) {
                    text = sealed.getPlainText();
                    ++opened;
                    continue;
                }
            }
            const auto result = migrateSecret(lock, section.first, text, _encryptionKey);
            if (!result || !result->isValid()) {
                unreadable.push_back(section.first + "." + key.first);
                continue;
            }
            text = result->getPlainText();
        }
    }
    return unreadable;
}

bool AgentSettings::takeSealedLocalSecrets()
{
    SettingsLock lock(*this);
    const bool sealed = _sealedLocalSecrets;
    _sealedLocalSecrets = false;
    return sealed;
}

bool AgentSettings::layerFormOf(const std::string& section, const std::string& key, const std::string& text,
                                std::string& stored, std::string& agentKeyToStore, std::string& reason)
{
    SettingsLock lock(*this);
    stored = text;
    agentKeyToStore.clear();
    pt::ptree tree;
    tree.put(pathOf(section, key), text);
    if (section == Section::Remote && key == RemoteKey::AccessKeyAuth) {
        if (!sealSecrets(lock, tree, std::string(), nullptr).empty()) {
            reason = section + "\\" + key + " takes a password hash, never the password itself";
            return false;
        }
        return true;
    }
    if (text.empty() || !isSealedSecret(section, key)) {
        return true;
    }
    const std::string valueKey = deriveKey(_loadedAgentKey, kAgentKeyBytes, valueKeyMask(lock));
    if (valueKey.empty()) {
        reason = "no value key to seal " + key + " with";
        return false;
    }
    sealSecrets(lock, tree, valueKey, nullptr);
    stored = tree.get<std::string>(pathOf(section, key));
    if (!_loadedAgentKeyStored) {
        agentKeyToStore = _loadedAgentKey;
    }
    return true;
}

void AgentSettings::migrateAuthKeys(SettingsLock& lock, const std::string& valueKey, const StoredLookup& lookup,
                                    const StoredUpdate& store)
{
    const auto migrate = [&](const char* section, const std::string& key, const std::string& stored,
                             const std::string& placeholder, const std::string& legacyKey,
                             const AES256CipherAuth& defaultRecord) {
        const auto result =
            migrateAuthKey(stored, valueKey, placeholder, legacyKey, CipherDefaults::legacyIv, defaultRecord);
        if (!result) {
            VELTO_LOG(lg, ERROR) << "AgentSettings - Auth key cannot be decrypted and is left unchanged: " << section
                                 << "/" << key;
            return;
        }
        const std::string serialized = result->serialize();
        if (!serialized.empty() && serialized != stored) {
            store(section, key, serialized);
        }
    };

    const std::string managerKey = makeNumberedKey(KOVGroup::Prefix, 1, KOVGroup::AuthKey);
    if (const auto stored = lookup(Section::KOV, managerKey)) {
        migrate(Section::KOV, managerKey, *stored,
                localSecret(lock, LocalSecretKey::PlaceholderKOVAuthKey, PlaceholderAuthKey::KOV),
                localSecret(lock, LocalSecretKey::LegacyKOVAuthKey, CipherDefaults::legacyManagerAuthKey),
                _defaultAuthKey);
    }

    const std::string placeholder = localSecret(lock, LocalSecretKey::PlaceholderTLSAuthKey, PlaceholderAuthKey::TLS);
    const std::string legacyKey = localSecret(lock, LocalSecretKey::LegacyTLSAuthKey, CipherDefaults::legacyTLSAuthKey);
    for (uint32_t n = 1;; ++n) {
        const std::string key = makeNumberedKey(DestinationGroup::Prefix, n, DestinationGroup::TLSAuthKey);
        const auto value = lookup(Section::Network, key);
        if (!value) {
            break;
        }
        if (!value->empty()) {
            migrate(Section::Network, key, *value, placeholder, legacyKey, _defaultTLSAuthKey);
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
    // The default of the first manager key is the encrypted placeholder, and it must open under the
    // default agent key: a save writes the defaults for whatever its layer lacks, and after an import
    // (whose document need have neither) the two defaults are what the layer keeps. Both therefore
    // follow the agent key the value key was derived from, never the one without the other.
    _defaults.put(pathOf(Section::KOV, makeNumberedKey(KOVGroup::Prefix, 1, KOVGroup::AuthKey)), _defaultAuthKeyText);
    const auto agentKey = getOptionalString(lock, Section::Config, ConfigKey::AgentKey);
    if (agentKey && !agentKey->empty() &&
        AES256CipherAuth(_defaultAuthKeyText, deriveKey(*agentKey, kAgentKeyBytes, valueKeyMask(lock)), true).isValid()) {
        _defaults.put(pathOf(Section::Config, ConfigKey::AgentKey), *agentKey);
    }
}

// An import installs the document's tree, as read, as the local layer, and the save that follows
// fills whatever the tree lacks from the defaults. A document that brings its own agent key but no
// manager key would be saved with the default manager key, which opens under the live agent key,
// not under the document's.
void AgentSettings::adoptImportedAgentKeyDefaults(const SettingsLoadContext& context)
{
    const auto agentKeyPath = pathOf(Section::Config, ConfigKey::AgentKey);
    const std::string managerKey = makeNumberedKey(KOVGroup::Prefix, 1, KOVGroup::AuthKey);
    const auto managerKeyPath = pathOf(Section::KOV, managerKey);
    const auto imported = context.getOptionalString(Section::Config, ConfigKey::AgentKey);
    const auto defaultAgentKey = _defaults.get_optional<std::string>(agentKeyPath);
    if (!imported || imported->empty() || (defaultAgentKey && *imported == *defaultAgentKey)) {
        return;
    }
    const auto stored = context.getOptionalString(Section::KOV, managerKey);
    const auto defaultManagerKey = _defaults.get_optional<std::string>(managerKeyPath);
    if (stored && !(defaultManagerKey && *stored == *defaultManagerKey)) {
        // The document's own manager key, re-keyed with the document.
        return;
    }
    const std::string mask = _encrypted.privateKey().mask.empty() ? std::string(CipherDefaults::valueKeyMask) : _encrypted.privateKey().mask;
    const std::string valueKey = deriveKey(*imported, kAgentKeyBytes, mask);
    const auto configured = getOptionalStringImpl(Section::Config, LocalSecretKey::PlaceholderKOVAuthKey);
    const std::string placeholder =
        configured && !configured->empty() ? *configured : std::string(PlaceholderAuthKey::KOV);
    const std::string sealed = valueKey.empty() ? std::string() : AES256CipherAuth(placeholder, valueKey, false).serialize();
    if (sealed.empty()) {
        VELTO_LOG(lg, ERROR) << "AgentSettings: The placeholder authentication key cannot be encrypted";
        return;
    }
    _defaults.put(agentKeyPath, *imported);
    _defaults.put(managerKeyPath, sealed);
}

boost::optional<AES256CipherAuth> AgentSettings::migrateAuthKey(const std::string& stored, const std::string& valueKey,
                                                                const std::string& placeholder,
                                                                const std::string& legacyKey,
                                                                const std::string& legacyIv,
                                                                const AES256CipherAuth& defaultRecord) const
{
    // Current form.
    AES256CipherAuth current(stored, valueKey, true);
    if (current.isValid()) {
        return current;
    }
    // Older form: encrypted under the legacy key.
    if (aes256CanDecryptHex(stored, legacyKey, legacyIv)) {
        return AES256CipherAuth(AES256DecryptCipher(stored, legacyKey, legacyIv), valueKey, false);
    }
    // The default of the key, encrypted under the value key the object was built with.
    if (stored == defaultRecord.serialize()) {
        return AES256CipherAuth(placeholder, valueKey, false);
    }
    // A stored form that no known key opens is kept as it is: encrypting it again would lose the key.
    if (AES256CipherAuth::isValidSerializedString(stored)) {
        return boost::none;
    }
    // Plain text.
    return AES256CipherAuth(stored, valueKey, false);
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

}  // namespace Velto
