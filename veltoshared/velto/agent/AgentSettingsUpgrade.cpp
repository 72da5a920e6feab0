// Velto::AgentSettings: the schema generation of a source and the upgrade of the older layout
// (generation 4000) to the current one: agent-log level, syslog fields, the single legacy destination,
// objective numbering and audit-policy entries.
#include "velto/agent/AgentSettings.h"

#include <algorithm>
#include <type_traits>

#include "velto/agent/AgentSettingsInternal.h"
#include "velto/base/Log.h"
#include "velto/events/RecordFields.h"
#include "velto/settings/SettingsVocabulary.h"

namespace Velto {

namespace {

namespace pt = boost::property_tree;

using AgentSettingsDetail::kSuperGroupPolicyLayer;
using AgentSettingsDetail::startsWith;

Velto::log::Logger lg("---");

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
    // The local layer is the agent's own and only this product writes it: one that shows no key of
    // the older layout is in the current one. Before the first save has put the defaults beside them,
    // an administrator's first values are all it holds, and they must not be dropped with it. An
    // imported document (a strict record) becomes that layer and is checked as it: otherwise one that
    // names no destination would be stored unchecked.
    if (context.strict || (_writableSource != nullptr && &context.source == _writableSource->source)) {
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
    // A tree of no registered source is an imported document, which becomes the local layer as it is.
    if (sourceNameOf(context).empty()) {
        adoptImportedAgentKeyDefaults(context);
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

}  // namespace Velto
