#include "velto/remote/RemoteConfigurationImport.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/optional.hpp>

#include "velto/agent/AgentModuleConfiguration.h"
#include "velto/agent/AgentSettingsSchemaValidator.h"
#include "velto/base/Log.h"
#include "velto/crypto/AES256CipherAuth.h"
#include "velto/remote/RemoteChecks.h"
#include "velto/settings/PTreeSource.h"
#include "velto/settings/SettingsVocabulary.h"
#include "velto/validators/PasswordAuthStringValidator.h"
#include "velto/validators/Validatable.h"

namespace Velto {

namespace {

log::Logger lg("KOV");

constexpr std::int32_t kRefused = 16;
// Refused keys named one by one in the log; the rest are counted in one line.
constexpr std::size_t kNamedRefusals = 20;
constexpr char kRemoteLayerName[] = "Remote";
constexpr std::int32_t kRemoteGeneration = 5000;

using pt = boost::property_tree::ptree;

ApplyResult failed()
{
    ApplyResult result;
    result.outcome = ApplyResult::Failed;
    result.errors.push_back(ConfigError::now(kRefused));
    return result;
}

// Removes section/key from a tree of sections, and the section once it holds nothing.
void eraseSetting(pt& tree, const std::string& section, const std::string& key)
{
    const auto found = tree.find(section);
    if (found == tree.not_found()) {
        return;
    }
    auto& keys = found->second;
    const auto child = keys.find(key);
    if (child != keys.not_found()) {
        keys.erase(keys.to_iterator(child));
    }
    if (keys.empty()) {
        tree.erase(tree.to_iterator(found));
    }
}

// The number of a numbered entry of its section ("Log3" of "Log" gives 3): the section's name followed
// by decimal digits.
boost::optional<std::uint64_t> entryNumber(const std::string& section, const std::string& key)
{
    if (key.size() <= section.size() || key.size() - section.size() > 18 ||
        key.compare(0, section.size(), section) != 0 ||
        !std::all_of(key.begin() + static_cast<std::ptrdiff_t>(section.size()), key.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
        return boost::none;
    }
    return std::stoull(key.substr(section.size()));
}

// Numbers the section's numbered entries on from its first one, in their order, so that the places of
// those left out are closed and a load still reaches the entries after them.
void closeNumbering(pt& keys, const std::string& section)
{
    std::map<std::uint64_t, std::string> entries;
    for (const auto& key : keys) {
        if (const auto number = entryNumber(section, key.first)) {
            entries.emplace(*number, key.first);
        }
    }
    std::map<std::string, std::string> names;
    std::uint64_t next = entries.empty() || entries.begin()->first != 0 ? 1 : 0;
    for (const auto& [number, key] : entries) {
        names.emplace(key, section + std::to_string(next++));
    }
    pt renumbered;
    for (auto& key : keys) {
        const auto name = names.find(key.first);
        renumbered.push_back({name == names.end() ? key.first : name->second, std::move(key.second)});
    }
    keys.swap(renumbered);
}

std::pair<std::string, std::string> splitPath(const std::string& path)
{
    const auto dot = path.find('.');
    return {path.substr(0, dot), dot == std::string::npos ? std::string() : path.substr(dot + 1)};
}

}  // namespace

RemoteConfigurationImport::RemoteConfigurationImport(AgentSettings& live, SettingsSource& remoteLayer,
                                                     SettingsFactory makeTemporary)
    : _live(live), _remoteLayer(remoteLayer), _makeTemporary(std::move(makeTemporary))
{
}

bool RemoteConfigurationImport::checkNames(const pt& configuration)
{
    std::set<std::string> sections;
    for (const auto& section : configuration) {
        if (!isValidReceivedName(section.first)) {
            VELTO_LOG(lg, ERROR) << "The received configuration names a section that cannot be stored";
            return false;
        }
        if (!sections.insert(boost::to_lower_copy(section.first)).second) {
            VELTO_LOG(lg, ERROR) << "The received configuration names the section " << section.first << " twice";
            return false;
        }
        if (section.second.empty() && !section.second.data().empty()) {
            VELTO_LOG(lg, ERROR) << "The received configuration has a value where the section " << section.first
                                 << " belongs";
            return false;
        }
        std::set<std::string> keys;
        for (const auto& key : section.second) {
            if (!isValidReceivedName(key.first)) {
                VELTO_LOG(lg, ERROR) << "The received configuration names a key of " << section.first
                                     << " that cannot be stored";
                return false;
            }
            if (!keys.insert(boost::to_lower_copy(key.first)).second) {
                VELTO_LOG(lg, ERROR) << "The received configuration names the key " << section.first << "/"
                                     << key.first << " twice";
                return false;
            }
            if (!key.second.empty()) {
                VELTO_LOG(lg, ERROR) << "The received configuration has more than a value at " << section.first
                                     << "/" << key.first;
                return false;
            }
        }
    }
    return true;
}

void RemoteConfigurationImport::addModules(AgentSettings& temporary)
{
    // The modules' sections (the log module's sources and filters) are judged by the modules' own
    // rules, as a local import and every load judge them; without a module the schema knows none of
    // its keys and would refuse them all. Each gets an empty configuration of its kind, so that the
    // check leaves the live one untouched.
    std::vector<std::pair<std::string, std::shared_ptr<AgentModule::Configuration>>> modules;
    {
        SettingsLock lock(_live);
        for (const auto& [name, configuration] : _live.getModuleConfigurations()) {
            if (configuration) {
                modules.emplace_back(name, configuration->create());
            }
        }
    }
    _modules.clear();
    for (auto& [name, configuration] : modules) {
        _modules.push_back(configuration);
        temporary.addModuleConfiguration(name, std::move(configuration));
    }
}

std::string RemoteConfigurationImport::identityOf(const std::string& section, const std::string& text) const
{
    for (const auto& module : _modules) {
        std::string identity = module->entryIdentity(section, text);
        if (!identity.empty()) {
            return identity;
        }
    }
    return std::string();
}

std::map<std::string, std::string> RemoteConfigurationImport::entriesInForce(const std::string& section,
                                                                              const pt& stored)
{
    // In the order of their numbers: of two entries of one identity, the load takes the first.
    std::map<std::uint64_t, std::string> layer;
    const auto keys = stored.find(section);
    if (keys != stored.not_found()) {
        for (const auto& key : keys->second) {
            if (const auto number = entryNumber(section, key.first)) {
                layer.emplace(*number, key.second.data());
            }
        }
    }
    // The remote layer's own entry first, as for a secret; else the one a layer beneath gives. An entry
    // of the remote layer that it no longer holds is not one beneath it.
    std::map<std::uint64_t, std::string> beneath;
    {
        SettingsLock lock(_live);
        if (_live.hasSection(lock, section)) {
            for (const auto& key : _live.getKeysWithPrefix(lock, section, section)) {
                const auto number = entryNumber(section, key);
                const std::string owner = _live.getKeySource(lock, section, key);
                if (number && owner != "D" && owner != kRemoteLayerName) {
                    beneath.emplace(*number, _live.getString(lock, section, key));
                }
            }
        }
    }
    std::map<std::string, std::string> entries;
    for (const auto* texts : {&layer, &beneath}) {
        for (const auto& entry : *texts) {
            const std::string identity = identityOf(section, entry.second);
            if (!identity.empty()) {
                entries.emplace(identity, entry.second);
            }
        }
    }
    return entries;
}

bool RemoteConfigurationImport::takes(AgentSettings& temporary, const pt& defaults, const std::string& section,
                                      const std::string& text)
{
    // The entry checked alone, first of its section, as the configuration's are checked.
    const std::string key = section + "1";
    PTreeSource input(pt(), kRemoteLayerName);
    SettingsLoadContext record(defaults, false, true, pt(), input);
    record.tree.put(Settings::pathOf(section, key), text);
    record.tree.put(Settings::pathOf(Section::Certificate, CertificateKey::DestinationCertPreference), "STRICT");
    const std::int32_t generation = temporary.getSchemaVersion(record);
    temporary.validateLoaded(generation, record);
    temporary.upgradeSchema(generation, record);
    const auto kept = record.tree.get_optional<std::string>(Settings::pathOf(section, key));
    return kept && *kept == text && record.validKeys.count(section + "." + key) != 0;
}

ApplyResult RemoteConfigurationImport::apply(const pt& configuration, bool nameRefusals)
{
    pt copy = configuration;
    return apply(std::move(copy), nameRefusals);
}

ApplyResult RemoteConfigurationImport::apply(pt&& configuration, bool nameRefusals)
{
    if (!checkNames(configuration)) {
        return failed();
    }
    _valueKey = _live.getEncryptionKey();
    std::unique_ptr<AgentSettings> temporary = _makeTemporary();
    if (!temporary || _valueKey.empty()) {
        VELTO_LOG(lg, ERROR) << "The received configuration cannot be checked";
        return failed();
    }
    addModules(*temporary);

    ApplyResult result;
    std::size_t refused = 0;
    const Refusal refuse = [&refused, nameRefusals](const std::string& section, const std::string& key,
                                                    const std::string& why) {
        if (++refused <= kNamedRefusals && nameRefusals) {
            VELTO_LOG(lg, WARNING) << "The received setting " << section << "/" << key << why;
        }
    };
    const auto countRest = [&refused, nameRefusals] {
        if (refused > kNamedRefusals && nameRefusals) {
            VELTO_LOG(lg, WARNING) << "The received configuration has " << refused - kNamedRefusals
                                   << " more settings that are left out";
        }
    };
    pt& sent = configuration;
    // The secrets first, before any check reads them and while the agent key the configuration
    // carries is still in it.
    std::vector<std::string> keptInForce;
    const std::size_t reKeyed = takeSecrets(sent, result, refuse, keptInForce);
    // What belongs to this machine alone leaves the configuration; what stays is what was sent.
    const auto localSections = _live.getLocalSections();
    const auto localKeys = _live.getLocalKeys();
    for (auto section = sent.begin(); section != sent.end();) {
        auto& keys = section->second;
        for (auto key = keys.begin(); key != keys.end();) {
            const bool local =
                section->first == Section::State ||
                std::find(localSections.begin(), localSections.end(), section->first) != localSections.end() ||
                std::find(localKeys.begin(), localKeys.end(), std::make_pair(section->first, key->first)) !=
                    localKeys.end() ||
                (section->first == Section::Config && key->first == ConfigKey::AgentKey) ||
                !temporary->acceptKey(section->first, key->first, std::string(kRemoteLayerName));
            if (!local) {
                ++key;
                continue;
            }
            refuse(section->first, key->first, " belongs to this machine alone and is left out");
            result.errors.push_back(ConfigError::now(kRefused));
            key = keys.erase(key);
        }
        section = keys.empty() ? sent.erase(section) : std::next(section);
    }
    if (sent.empty()) {
        countRest();
        VELTO_LOG(lg, ERROR) << "The received configuration has nothing to apply";
        return failed();
    }
    checkPasswordAccess(sent, result, refuse);

    // The schema checks and repairs the keys on an object of their own; the errors are this
    // import's only. Its defaults are what a save of the empty object writes.
    PTreeSource defaultsSink(pt(), kRemoteLayerName);
    temporary->addSource(1, &defaultsSink, kRemoteLayerName, kRemoteGeneration);
    pt defaults;
    if (!temporary->save() || !defaultsSink.read(defaults, SettingsSource::ReadAll)) {
        VELTO_LOG(lg, ERROR) << "The received configuration could not be checked";
        return failed();
    }
    pt stored;
    const bool storedRead = readStored(stored);
    // The numbered entries in force by what they stand for, by section (looked up once one of the
    // section's entries is refused), and the identities whose entry in force was tried already.
    std::map<std::string, std::map<std::string, std::string>> inForceEntries;
    std::set<std::string> identitiesTried;
    // What is left is checked again until a pass leaves nothing out, so that what is written is what a
    // load of the layer takes.
    for (std::size_t pass = 0, leftOut = 1; leftOut != 0 && !sent.empty(); ++pass) {
        leftOut = 0;
        // The schema tells a document's generation by the keys it holds; a configuration of a few
        // keys would pass as unknown and go unchecked, so it is checked as the current generation.
        // The mark goes into the schema's copy only: the one copy of the configuration besides it.
        const bool generationShown =
            sent.get_optional<std::string>(Settings::pathOf(Section::Network, NetworkKey::Destination)) ||
            sent.get_optional<std::string>(Settings::pathOf(Section::Config, ConfigKey::FileExport)) ||
            sent.get_optional<std::string>(
                Settings::pathOf(Section::Certificate, CertificateKey::DestinationCertPreference)) ||
            sent.get_optional<std::string>(Settings::pathOf(Section::Network, NetworkKey::SyslogPriority)) ||
            sent.get_optional<std::string>(Settings::pathOf(Section::Network, "Destination1Host")) ||
            sent.get_optional<std::string>(Settings::pathOf(Section::Network, "FileOutput1FileName"));
        // The source only names the record's origin to the schema. The record's tree is copied in
        // place: the tree has no move, and handed over it would be copied twice more.
        PTreeSource input(pt(), kRemoteLayerName);
        SettingsLoadContext record(defaults, false, true, pt(), input);
        record.tree = sent;
        if (!generationShown) {
            record.tree.put(Settings::pathOf(Section::Certificate, CertificateKey::DestinationCertPreference),
                            "STRICT");
        }
        const std::int32_t generation = temporary->getSchemaVersion(record);
        temporary->validateLoaded(generation, record);
        temporary->upgradeSchema(generation, record);
        // A key the schema dropped or replaced leaves the configuration: the manager's value is not
        // written, and the layers beneath keep the key. A numbered entry that a load never reaches
        // (none before it numbered 1, or one missing between) is named as such: its text may be sound.
        std::map<std::string, std::set<std::string>> reachedEntries;
        const auto unreached = [&](const std::string& section, const std::string& key) {
            if (!entryNumber(section, key)) {
                return false;
            }
            auto reached = reachedEntries.find(section);
            if (reached == reachedEntries.end()) {
                reached = reachedEntries.emplace(section, std::set<std::string>()).first;
                for (const auto& entry : record.getMatchingKeys(section, section)) {
                    reached->second.insert(entry.first);
                }
            }
            return reached->second.count(key) == 0;
        };
        // Each numbered entry stands on its own. One refused for its value takes nothing away: the entry
        // in force that stands for the same (the log module's source or filter of its uuid) stays in
        // force at its number, so that a source is not dropped, and what its files get meanwhile lost,
        // until a later configuration mends it. One that nothing in force stands for leaves its place
        // to the entries after it, which take the numbers that follow on.
        for (auto section = sent.begin(); section != sent.end();) {
            auto& keys = section->second;
            std::vector<std::pair<std::string, std::string>> refusedEntries;
            for (auto key = keys.begin(); key != keys.end();) {
                const auto kept = record.tree.get_optional<std::string>(Settings::pathOf(section->first, key->first));
                if (kept && record.validKeys.count(section->first + "." + key->first) != 0 &&
                    *kept == key->second.data()) {
                    ++key;
                    continue;
                }
                const bool notReached = unreached(section->first, key->first);
                if (!notReached && entryNumber(section->first, key->first)) {
                    refusedEntries.emplace_back(key->first, identityOf(section->first, key->second.data()));
                } else {
                    refuse(section->first, key->first,
                           notReached ? " is left out: the section's entries are read from number 1 up to the "
                                        "first missing number"
                                      : " is not valid and is left out");
                }
                ++leftOut;
                key = keys.erase(key);
            }
            bool entryRefused = false;
            if (!refusedEntries.empty()) {
                std::set<std::string> held;
                for (const auto& key : keys) {
                    held.insert(identityOf(section->first, key.second.data()));
                }
                auto known = inForceEntries.find(section->first);
                if (known == inForceEntries.end()) {
                    known = inForceEntries.emplace(section->first, entriesInForce(section->first, stored)).first;
                }
                for (const auto& [key, identity] : refusedEntries) {
                    const auto entry = identity.empty() ? known->second.end() : known->second.find(identity);
                    // Tried once: an entry sent that holds the identity is in force itself, and one that
                    // the module does not take is no entry in force.
                    if (entry != known->second.end() && held.count(identity) == 0 &&
                        identitiesTried.insert(section->first + "." + identity).second &&
                        takes(*temporary, defaults, section->first, entry->second)) {
                        held.insert(identity);
                        keys.push_back({key, pt(entry->second)});
                        refuse(section->first, key,
                               " is not valid and is left out; the entry in force with the same identity stays");
                        continue;
                    }
                    entryRefused = true;
                    refuse(section->first, key, " is not valid and is left out");
                }
            }
            if (entryRefused) {
                closeNumbering(keys, section->first);
            }
            section = keys.empty() ? sent.erase(section) : std::next(section);
        }
        // Each key left out has an entry: the schema's (with its section's code) where it recorded
        // one, error 16 for the ones it repaired without a record. A pass that left nothing out
        // only confirms the one before.
        if (pass == 0 || leftOut != 0) {
            for (const auto& error : record.errors) {
                result.errors.push_back(error);
            }
            for (std::size_t n = record.errors.size(); n < leftOut; ++n) {
                result.errors.push_back(ConfigError::now(kRefused));
            }
        }
        record.tree.clear();
    }
    countRest();
    if (sent.empty()) {
        VELTO_LOG(lg, ERROR) << "The received configuration has nothing valid to apply";
        return failed();
    }

    // A secret that could not be read keeps the value in force: the one the layer holds, if any, is
    // written again, else the one a layer beneath gives. Left to the layers beneath, it would not stay:
    // a destination the layer holds is read whole from it, and without its key it takes the
    // placeholder, whatever key the destination has beneath.
    for (const auto& path : keptInForce) {
        const auto [section, key] = splitPath(path);
        if (const auto old = stored.get_optional<std::string>(Settings::pathOf(section, key))) {
            sent.put(Settings::pathOf(section, key), *old);
        } else if (const auto beneath = inForceBeneath(section, key)) {
            sent.put(Settings::pathOf(section, key), *beneath);
        }
    }
    if (storedRead && (equalsStored(sent, stored) || inForce(sent, stored))) {
        // Applying it again would restart the services into the next request for ever, and a
        // configuration whose every setting is in force already has nothing to change. What was
        // left out is still listed: the caller knows whether it was acknowledged before.
        result.outcome = ApplyResult::Unchanged;
        return result;
    }

    // Authentication keys are stored encrypted under the live value key.
    {
        SettingsLock lock(_live);
        _live.sealSecrets(lock, sent, _valueKey, nullptr);
    }
    try {
        if (!_remoteLayer.write(sent)) {
            VELTO_LOG(lg, ERROR) << "The remote settings layer could not be written; it is left as it was";
            return failed();
        }
    } catch (const std::exception& e) {
        VELTO_LOG(lg, ERROR) << "The remote settings layer could not be written; it is left as it was: " << e.what();
        return failed();
    }
    if (reKeyed != 0) {
        VELTO_LOG(lg, INFO) << "The received configuration's encrypted settings (" << reKeyed
                            << ") were read with the agent key it carries and are stored under this agent's";
    }
    result.outcome = result.errors.empty() ? ApplyResult::Applied : ApplyResult::Partial;
    return result;
}

std::size_t RemoteConfigurationImport::takeSecrets(pt& sent, ApplyResult& result, const Refusal& refuse,
                                                   std::vector<std::string>& keptInForce)
{
    // A document this agent showed gives the console's password hash as a placeholder: it stands for
    // the value stored here.
    _live.lockedTakeStoredForPlaceholders(sent);
    // Anything but a hash may be the password itself, and stored in its place it would open nothing.
    const auto hash = sent.get_optional<std::string>(Settings::pathOf(Section::Remote, RemoteKey::AccessKeyAuth));
    if (hash && !hash->empty() && !PasswordAuthStringValidator::isHash(*hash)) {
        refuse(Section::Remote, RemoteKey::AccessKeyAuth,
               " is not a password hash and is left out; the password in force stays");
        result.errors.push_back(ConfigError::now(kRefused));
        eraseSetting(sent, Section::Remote, RemoteKey::AccessKeyAuth);
    }
    // The encrypted settings of an exported document are sealed under the agent key it carries, made
    // for that document: they are read with it here, and sealed under this agent's own key when
    // written. One that no key opens is refused: used as it stands it would be taken for the key.
    const auto agentKey = sent.get_optional<std::string>(Settings::pathOf(Section::Config, ConfigKey::AgentKey));
    std::size_t opened = 0;
    std::vector<std::string> unreadable;
    {
        SettingsLock lock(_live);
        unreadable = _live.openReceivedSecrets(lock, sent, agentKey ? *agentKey : std::string(), opened);
    }
    for (const auto& path : unreadable) {
        const auto [section, key] = splitPath(path);
        const auto sentText = sent.get_optional<std::string>(Settings::pathOf(section, key));
        if (sentText && AES256CipherAuth::isValidSerializedString(*sentText)) {
            refuse(section, key,
                   " is left out and the value in force stays: " +
                       AgentSettings::unopenedSealedKeyReason("configuration", agentKey && !agentKey->empty()));
        } else {
            refuse(section, key,
                   agentKey ? " cannot be read with the agent key the configuration carries and is left out; the "
                              "value in force stays"
                            : " cannot be read and is left out; the value in force stays");
        }
        result.errors.push_back(ConfigError::now(kRefused));
        eraseSetting(sent, section, key);
        keptInForce.push_back(path);
    }
    return opened;
}

void RemoteConfigurationImport::checkPasswordAccess(pt& sent, ApplyResult& result, const Refusal& refuse)
{
    const auto accessKeyPath = Settings::pathOf(Section::Remote, RemoteKey::AccessKey);
    const auto hashPath = Settings::pathOf(Section::Remote, RemoteKey::AccessKeyAuth);
    std::string liveAccessKey;
    std::string liveHash;
    {
        SettingsLock lock(_live);
        liveAccessKey = _live.getOptionalString(lock, Section::Remote, RemoteKey::AccessKey).value_or("0");
        liveHash = _live.getOptionalString(lock, Section::Remote, RemoteKey::AccessKeyAuth).value_or(std::string());
    }
    // What would be in force must admit a login. The keys sent are left out in this order until it
    // does: password access turned on, then the hash sent, then password access itself.
    std::vector<const char*> order;
    if (liveAccessKey != "1") {
        order.push_back(RemoteKey::AccessKey);
    }
    order.push_back(RemoteKey::AccessKeyAuth);
    order.push_back(RemoteKey::AccessKey);
    PTreeSource origin(pt(), kRemoteLayerName);
    const pt noDefaults;
    for (const char* key : order) {
        const auto sentAccessKey = sent.get_optional<std::string>(accessKeyPath);
        const auto sentHash = sent.get_optional<std::string>(hashPath);
        if (!sentAccessKey && !sentHash) {
            return;
        }
        pt effective;
        effective.put(accessKeyPath, sentAccessKey ? *sentAccessKey : liveAccessKey);
        effective.put(hashPath, sentHash ? *sentHash : liveHash);
        const SettingsLoadContext record(noDefaults, true, false, effective, origin);
        try {
            // The check a strict import makes of its document.
            AgentSettingsSchemaValidator::checkPasswordAccess(record);
            return;
        } catch (const ValidationException& e) {
            if (!sent.get_child_optional(Settings::pathOf(Section::Remote, key))) {
                continue;
            }
            refuse(Section::Remote, key, std::string(" is left out: ") + e.what());
            result.errors.push_back(ConfigError::now(kRefused));
            eraseSetting(sent, Section::Remote, key);
        }
    }
}

boost::optional<std::string> RemoteConfigurationImport::inForceBeneath(const std::string& section,
                                                                     const std::string& key)
{
    SettingsLock lock(_live);
    const auto live = _live.getOptionalString(lock, section, key);
    if (!live || live->empty()) {
        return boost::none;
    }
    // A default is what the layer gives anyway; a value of the remote layer that it no longer holds
    // is not one beneath it.
    const std::string owner = _live.getKeySource(lock, section, key);
    if (owner == "D" || owner == kRemoteLayerName) {
        return boost::none;
    }
    return live;
}

bool RemoteConfigurationImport::readStored(pt& stored)
{
    try {
        return !_remoteLayer.exists() || _remoteLayer.read(stored, SettingsSource::ReadAll);
    } catch (const std::exception&) {
        return false;
    }
}

std::string RemoteConfigurationImport::plainOf(const std::string& section, const std::string& key,
                                               const std::string& text) const
{
    if (!AgentSettingsSchemaValidator::isSecretKey(section, key)) {
        return text;
    }
    const AES256CipherAuth sealed(text, _valueKey, true);
    return sealed.isValid() ? sealed.getPlainText() : text;
}

bool RemoteConfigurationImport::inForce(const pt& validated, const pt& stored)
{
    // A key the layer holds and the configuration lacks would leave it: the layers beneath would then
    // decide it.
    for (const auto& section : stored) {
        for (const auto& key : section.second) {
            if (!validated.get_child_optional(Settings::pathOf(section.first, key.first))) {
                return false;
            }
        }
    }
    SettingsLock lock(_live);
    for (const auto& section : validated) {
        for (const auto& key : section.second) {
            const auto live = _live.getOptionalString(lock, section.first, key.first);
            if (!live) {
                return false;
            }
            const std::string& value = key.second.data();
            if (*live != value &&
                plainOf(section.first, key.first, *live) != plainOf(section.first, key.first, value)) {
                return false;
            }
        }
    }
    return true;
}

bool RemoteConfigurationImport::equalsStored(const pt& validated, const pt& stored)
{
    const auto leafCount = [](const pt& tree) {
        std::size_t n = 0;
        for (const auto& section : tree) {
            n += section.second.size();
        }
        return n;
    };
    if (leafCount(validated) != leafCount(stored)) {
        return false;
    }
    for (const auto& section : validated) {
        for (const auto& key : section.second) {
            const auto other = stored.get_child_optional(Settings::pathOf(section.first, key.first));
            if (!other) {
                return false;
            }
            const std::string& value = key.second.data();
            if (other->data() != value &&
                plainOf(section.first, key.first, other->data()) != plainOf(section.first, key.first, value)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace Velto
