#include "velto/remote/RemoteConfigurationImport.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>

#include "velto/agent/AgentSettingsSchemaValidator.h"
#include "velto/base/Log.h"
#include "velto/crypto/AES256CipherAuth.h"
#include "velto/remote/RemoteChecks.h"
#include "velto/settings/PTreeSource.h"
#include "velto/settings/SettingsVocabulary.h"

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
    for (auto& [name, configuration] : modules) {
        temporary.addModuleConfiguration(name, std::move(configuration));
    }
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
    const auto refuse = [&refused, nameRefusals](const std::string& section, const std::string& key, const char* why) {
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
    // What belongs to this machine alone leaves the configuration; what stays is what was sent.
    const auto localSections = _live.getLocalSections();
    const auto localKeys = _live.getLocalKeys();
    pt& sent = configuration;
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

    // The schema checks and repairs the keys on an object of their own; the errors are this
    // import's only. Its defaults are what a save of the empty object writes.
    PTreeSource defaultsSink(pt(), kRemoteLayerName);
    temporary->addSource(1, &defaultsSink, kRemoteLayerName, kRemoteGeneration);
    pt defaults;
    if (!temporary->save() || !defaultsSink.read(defaults, SettingsSource::ReadAll)) {
        VELTO_LOG(lg, ERROR) << "The received configuration could not be checked";
        return failed();
    }
    // A key left out can take others with it: the log module reads its numbered entries up to the
    // first gap, so a source numbered after a refused one would never be read. What is left is
    // checked again until a pass leaves nothing out, so that what is written is what a load of the
    // layer takes.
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
            if (key.size() <= section.size() || key.compare(0, section.size(), section) != 0 ||
                !std::all_of(key.begin() + static_cast<std::ptrdiff_t>(section.size()), key.end(),
                             [](char c) { return c >= '0' && c <= '9'; })) {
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
        for (auto section = sent.begin(); section != sent.end();) {
            auto& keys = section->second;
            for (auto key = keys.begin(); key != keys.end();) {
                const auto kept = record.tree.get_optional<std::string>(Settings::pathOf(section->first, key->first));
                if (kept && record.validKeys.count(section->first + "." + key->first) != 0 &&
                    *kept == key->second.data()) {
                    ++key;
                    continue;
                }
                refuse(section->first, key->first,
                       unreached(section->first, key->first)
                           ? " is left out: the section's entries are read from number 1 up to the first missing "
                             "number"
                           : " is not valid and is left out");
                ++leftOut;
                key = keys.erase(key);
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

    if (equalsStored(sent)) {
        // Applying it again would restart the services into the next request for ever. What was
        // left out is still listed: the caller knows whether it was acknowledged before.
        result.outcome = ApplyResult::Unchanged;
        return result;
    }

    // Authentication keys sent in plain text are stored encrypted under the live value key.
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
    result.outcome = result.errors.empty() ? ApplyResult::Applied : ApplyResult::Partial;
    return result;
}

bool RemoteConfigurationImport::equalsStored(const pt& validated)
{
    pt stored;
    try {
        if (!_remoteLayer.exists() || !_remoteLayer.read(stored, SettingsSource::ReadAll)) {
            return false;
        }
    } catch (const std::exception&) {
        return false;
    }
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
            if (other->data() == value) {
                continue;
            }
            if (!AgentSettingsSchemaValidator::isSecretKey(section.first, key.first)) {
                return false;
            }
            const AES256CipherAuth storedKey(other->data(), _valueKey, true);
            if (!storedKey.isValid()) {
                return false;
            }
            const AES256CipherAuth sentKey(value, _valueKey, true);
            const std::string sentPlain = sentKey.isValid() ? sentKey.getPlainText() : value;
            if (storedKey.getPlainText() != sentPlain) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace Velto
