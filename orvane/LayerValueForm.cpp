#include "orvane/LayerValueForm.h"

#include <algorithm>
#include <stdexcept>

#include <boost/algorithm/string/predicate.hpp>

#include "orvane/OrvaneConfiguration.h"
#include "velto/base/Log.h"
#include "velto/platform/registry/ScopedKey.h"
#include "velto/settings/RegistrySource.h"
#include "velto/settings/SettingsSource.h"
#include "velto/settings/SettingsVocabulary.h"

namespace Orvane {

namespace {

using namespace Velto::Platform;

using boost::algorithm::iequals;

// The section a key path names when it is a section key of a settings layer (the local layer's
// "Network" key gives "Network"); empty otherwise. Names compare as the registry compares them.
std::string layerSection(const std::string& path)
{
    for (const auto& entry : Velto::registryLayers()) {
        const std::string& layer = entry.keyPath;
        if (path.size() > layer.size() + 1 && path[layer.size()] == '\\' &&
            iequals(path.substr(0, layer.size()), layer)) {
            const std::string section = path.substr(layer.size() + 1);
            if (section.find('\\') == std::string::npos) {
                return section;
            }
        }
    }
    return std::string();
}

// The setting a value of a layer's section key is, in the spelling of the settings, when it is a
// secret: an encrypted authentication key or the console's password hash. A value written under
// another spelling of the same name lands in the existing value, so names compare as the registry
// compares them.
bool secretSetting(const std::string& sectionName, const std::string& valueName, std::string& section, std::string& key)
{
    struct Group {
        const char* section;
        const char* prefix;
        const char* suffix;
    };
    const Group groups[] = {
        {Velto::Section::Network, Velto::DestinationGroup::Prefix, Velto::DestinationGroup::TLSAuthKey},
        {Velto::Section::KOV, Velto::KOVGroup::Prefix, Velto::KOVGroup::AuthKey},
    };
    for (const auto& group : groups) {
        const std::string prefix = group.prefix;
        const std::string suffix = group.suffix;
        if (!iequals(sectionName, group.section) || valueName.size() <= prefix.size() + suffix.size() ||
            !boost::algorithm::istarts_with(valueName, prefix) || !boost::algorithm::iends_with(valueName, suffix)) {
            continue;
        }
        const std::string number =
            valueName.substr(prefix.size(), valueName.size() - prefix.size() - suffix.size());
        if (std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            section = group.section;
            key = group.prefix + number + group.suffix;
            return true;
        }
    }
    if (iequals(sectionName, Velto::Section::Remote) && iequals(valueName, Velto::RemoteKey::AccessKeyAuth)) {
        section = Velto::Section::Remote;
        key = Velto::RemoteKey::AccessKeyAuth;
        return true;
    }
    return false;
}

void writeText(const std::string& path, const std::string& name, const std::string& text)
{
    ScopedKey key;
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, key.out(), nullptr);
    if (rc == ERROR_SUCCESS) {
        const std::string data = text + '\0';
        rc = RegSetValueExA(key.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.data()),
                            static_cast<DWORD>(data.size()));
    }
    if (rc != ERROR_SUCCESS) {
        throw std::runtime_error("cannot store the agent key the secret is sealed under (error " +
                                 std::to_string(rc) + ")");
    }
}

}  // namespace

void toLayerValueForm(const std::string& root, const std::string& path, const std::string& valueName, DWORD& type,
                      std::string& data)
{
    if (root != "HKEY_LOCAL_MACHINE") {
        return;
    }
    std::string section;
    std::string key;
    if (!secretSetting(layerSection(path), valueName, section, key)) {
        return;
    }
    if (type != REG_SZ) {
        throw std::runtime_error(valueName + " is a secret setting: it is written as REG_SZ");
    }
    const std::string text = data.substr(0, data.find('\0'));

    // The tool speaks for itself: the settings' own log lines stay out of its output.
    Velto::log::turnLogOff();

    Velto::RegistryLayerSources layers;
    OrvaneConfiguration config;
    layers.registerWith(config);
    if (!config.load(Velto::SettingsSource::ReadAll)) {
        throw std::runtime_error("cannot seal " + valueName + ": " + config.loadFailure());
    }
    std::string stored;
    std::string agentKey;
    std::string reason;
    if (!config.layerFormOf(section, key, text, stored, agentKey, reason)) {
        throw std::runtime_error(reason);
    }
    if (!agentKey.empty()) {
        writeText(Velto::localSettingsKeyPath() + "\\" + Velto::Section::Config, Velto::ConfigKey::AgentKey, agentKey);
    }
    data = stored + '\0';
}

}  // namespace Orvane
