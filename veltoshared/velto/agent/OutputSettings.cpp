/*
 * Turns the numbered output groups of the "Network" section into OutputConfig records and writes
 * such records back. Reading walks the numbers upwards from 1 and ends at the first one without a
 * host or file name; writing plans new groups, removes the old writable ones and stores the plan,
 * numbered afresh. TLS keys are encrypted in the settings and plain in the records, so both
 * directions go through decryptAuthKey. Nothing but the logger is held here: settings, context and
 * the record list come from the caller, whose SettingsLock is passed to every settings access.
 */
#include "velto/agent/OutputSettings.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

#include <boost/optional.hpp>

#include "velto/crypto/AES256Cipher.h"
#include "velto/crypto/AES256CipherAuth.h"
#include "velto/base/Log.h"
#include "velto/settings/SettingsVocabulary.h"
#include "velto/base/common.h"

namespace Velto {

namespace {

Velto::log::Logger lg("---");

std::string destinationKey(std::uint64_t n, const char* suffix)
{
    return makeNumberedKey(DestinationGroup::Prefix, n, suffix);
}

std::string fileOutputKey(std::uint64_t n, const char* suffix)
{
    return makeNumberedKey(FileOutputGroup::Prefix, n, suffix);
}

// The format of one output group: its own type and delimiter, the shared syslog and checksum keys
// and the product identity.
EventFormat readFormat(SettingsLock& lock, Settings& settings, const OutputSettingsContext& context,
                       const std::string& formatKey, const std::string& delimiterKey, bool checksum)
{
    // Both kinds of group share this. A group without its own type or delimiter keeps what
    // EventFormat starts with.
    EventFormat format;
    format.facility = static_cast<std::uint8_t>(settings.getNumber(lock, Section::Network, NetworkKey::SyslogFacility));
    if (const auto type = settings.getOptionalNumber(lock, Section::Network, formatKey)) {
        format.type = EventFormat::typeFromInt(*type);
    }
    if (const auto delimiter = settings.getOptionalString(lock, Section::Network, delimiterKey)) {
        format.setDelimiter(*delimiter);
    }
    format.tagTerminator = settings.getNumber(lock, Section::Network, NetworkKey::SyslogTAGTerminator) != 0;
    format.checksum = checksum;
    format.product = context.productDisplayName;
    format.version = context.version;
    return format;
}

// The text under which writeOutputs remembers a group's stored key.
std::string lookupText(const std::string& host, std::uint16_t port, std::uint32_t protocol)
{
    // Port and protocol are part of the text so that two groups on one host stay apart: host "a",
    // port 6514, protocol 2 gives "a:6514:2". Both sides of the lookup in writeOutputs must build
    // it here, or unchanged keys would no longer be found.
    return host + ":" + std::to_string(port) + ":" + std::to_string(protocol);
}

}  // namespace

std::string OutputSettings::decryptAuthKey(SettingsLock& lock, Settings& settings, const std::string& section,
                                           const std::string& stored, const std::string& valueKey,
                                           const std::string& legacyKey, const std::string& legacyIV)
{
    // The flag tells the cipher what the first argument is: true for a stored text to open, as
    // here, false for a plain text to encrypt, as in writeOutputs.
    const AES256CipherAuth current(stored, valueKey, true);
    if (current.isValid()) {
        return current.getPlainText();
    }
    // A section whose state cannot be told counts as writable, so the looser reading below is not
    // applied to it.
    bool readOnly = false;
    try {
        readOnly = settings.isSectionReadOnly(lock, section);
    } catch (const SettingsException&) {
    }
    if (readOnly) {
        // A layer the agent cannot rewrite may hold the older form or a plain key.
        const std::string legacy = AES256DecryptCipher(stored, legacyKey, legacyIV);
        // An empty result of the older cipher is taken as "not that form", and the stored text
        // itself then serves as the key.
        return legacy.empty() ? stored : legacy;
    }
    // In a writable section a text that does not open yields an empty key. The message names the
    // section and leaves the stored text out of the log.
    VELTO_LOG(lg, ERROR) << "AgentSettings - Invalid Auth key: " << section;
    return std::string();
}

std::string OutputSettings::getDestinationAuthKey(SettingsLock& lock, Settings& settings,
                                                  const OutputSettingsContext& context, std::uint64_t n)
{
    const auto stored =
        settings.getOptionalString(lock, Section::Network, destinationKey(n, DestinationGroup::TLSAuthKey));
    // A group without a key entry gets the placeholder, which callers can tell from an entry that
    // is present but could not be opened: that one gives an empty key.
    if (!stored) {
        return context.placeholderTLSAuthKey;
    }
    return decryptAuthKey(lock, settings, Section::Network, *stored, context.valueKey, context.legacyTLSAuthKey,
                          context.legacyIV);
}

void OutputSettings::readOutputs(SettingsLock& lock, Settings& settings, const OutputSettingsContext& context,
                                 std::vector<OutputConfig>& outputs)
{
    // The certificate preference and the checksum switch are single settings, read once and
    // applied to each output built below.
    const std::string certPreference =
        settings.getString(lock, Section::Certificate, CertificateKey::DestinationCertPreference);
    const bool checksum = settings.getNumber(lock, Section::Config, ConfigKey::Checksum) != 0;

    // A missing number ends the walk: with hosts 1, 2 and 4, group 4 is not read. writeOutputs
    // therefore numbers its groups without gaps.
    for (std::uint64_t n = 1;; ++n) {
        const auto host = settings.getOptionalString(lock, Section::Network, destinationKey(n, DestinationGroup::Host));
        if (!host) {
            break;
        }
        // An empty host switches a group off without ending the walk: hosts "a", "" and "b" give
        // the outputs 1 and 3.
        if (host->empty()) {
            continue;
        }
        OutputConfig output;
        output.kind = OutputConfig::NetworkKind;
        // This is the number in the settings, not the position in the list; the two differ once an
        // empty group was skipped.
        output.number = static_cast<std::uint32_t>(n);
        output.network.host = *host;
        // Without a port or socket type entry, the field keeps the value NetworkTarget starts
        // with.
        if (const auto port =
                settings.getOptionalNumber(lock, Section::Network, destinationKey(n, DestinationGroup::Port))) {
            output.network.port = static_cast<std::uint16_t>(*port);
        }
        if (const auto socketType =
                settings.getOptionalNumber(lock, Section::Network, destinationKey(n, DestinationGroup::SocketType))) {
            output.network.protocol = static_cast<Protocol>(static_cast<std::int32_t>(*socketType));
        }
        output.network.tlsAuthKey = getDestinationAuthKey(lock, settings, context, n);
        output.network.authExchangeMask = context.authExchangeMask;
        output.network.verificationMode = verificationModeFromString(certPreference);
        output.format = readFormat(lock, settings, context, destinationKey(n, DestinationGroup::Format),
                                   destinationKey(n, DestinationGroup::Delimiter), checksum);
        output.rateLimits.limit = settings.getNumber(lock, Section::Network, NetworkKey::RateLimit);
        output.rateLimits.notifyEnabled = settings.getNumber(lock, Section::Network, NetworkKey::NotifyMsgLimit) != 0;
        output.rateLimits.notifyMsgFrequency =
            settings.getNumber(lock, Section::Network, NetworkKey::NotifyMsgLimitFrequency);
        // The limit is one setting shared by the network outputs, and a limit of 0 turns limiting
        // off.
        output.rateLimits.enabled = output.rateLimits.limit > 0;
        // Records are appended and the list is not cleared first, so a caller that wants just the
        // stored outputs must pass an empty one. Network outputs come before file outputs.
        outputs.push_back(std::move(output));
    }

    // File groups have a numbering of their own, again from 1, with the same rules for a missing
    // and an empty name.
    for (std::uint64_t k = 1;; ++k) {
        const auto path =
            settings.getOptionalString(lock, Section::Network, fileOutputKey(k, FileOutputGroup::FileName));
        if (!path) {
            break;
        }
        if (path->empty()) {
            continue;
        }
        OutputConfig output;
        output.kind = OutputConfig::FileKind;
        output.number = static_cast<std::uint32_t>(k);
        output.file.path = boost::filesystem::path(*path);
        output.file.useUTC = settings.getNumber(lock, Section::Config, ConfigKey::UseUTC) != 0;
        output.file.dated = true;
        output.file.sizeLimitMiB = settings.getNumber(lock, Section::Config, ConfigKey::FileSize);
        output.format = readFormat(lock, settings, context, fileOutputKey(k, FileOutputGroup::Format),
                                   fileOutputKey(k, FileOutputGroup::Delimiter), checksum);
        output.rateLimits.limit = settings.getNumber(lock, Section::Network, NetworkKey::RateLimit);
        output.rateLimits.notifyEnabled = false;
        output.rateLimits.notifyMsgFrequency =
            settings.getNumber(lock, Section::Network, NetworkKey::NotifyMsgLimitFrequency);
        // File outputs carry the shared limit as a value, but neither limiting nor its notice is
        // switched on for them.
        output.rateLimits.enabled = false;
        outputs.push_back(std::move(output));
    }
}

/*
 * Writing the outputs replaces the output groups of the "Network" section:
 *
 *   remember:  the stored TLS key of every current network group, by host:port:socket type
 *   plan:      the keys and texts of every record; a TLS key whose plain text equals what a
 *              remembered stored text opens to keeps that stored text (an unchanged key stays byte
 *              for byte the same; a fresh encryption would differ by its random IV)
 *   replace:   remove the groups' keys that the writable layer owns, then write the plan
 *
 * Keys owned by a read-only layer are neither removed nor written.
 */
void OutputSettings::writeOutputs(SettingsLock& lock, Settings& settings, const OutputSettingsContext& context,
                                  const std::vector<OutputConfig>& outputs, bool skipNetwork, bool skipFile)
{
    // This must be filled before the old groups are removed, since their stored texts are gone
    // afterwards. Each entry is a list because several groups may name the same endpoint with
    // different keys.
    std::map<std::string, std::vector<std::string>> remembered;
    for (std::uint64_t m = 1;; ++m) {
        const auto host = settings.getOptionalString(lock, Section::Network, destinationKey(m, DestinationGroup::Host));
        if (!host) {
            break;
        }
        const auto port = settings.getOptionalNumber(lock, Section::Network, destinationKey(m, DestinationGroup::Port));
        const auto socketType =
            settings.getOptionalNumber(lock, Section::Network, destinationKey(m, DestinationGroup::SocketType));
        const auto stored =
            settings.getOptionalString(lock, Section::Network, destinationKey(m, DestinationGroup::TLSAuthKey));
        if (stored) {
            // A missing port or socket type counts as 0 in the lookup text.
            remembered[lookupText(*host, static_cast<std::uint16_t>(port.value_or(0)), socketType.value_or(0))]
                .push_back(*stored);
        }
    }

    std::vector<std::pair<std::string, std::string>> plan;
    // Each kind has its own counter, which moves on only when a record is planned. Records that
    // were read as 1 and 3 are thus written as 1 and 2, whatever their `number` says.
    std::uint64_t n = 1;
    std::uint64_t k = 1;
    for (const auto& output : outputs) {
        if (output.kind == OutputConfig::NetworkKind && !skipNetwork) {
            const auto& target = output.network;
            plan.emplace_back(destinationKey(n, DestinationGroup::Host), target.host);
            plan.emplace_back(destinationKey(n, DestinationGroup::Port), std::to_string(target.port));
            plan.emplace_back(destinationKey(n, DestinationGroup::SocketType),
                              std::to_string(static_cast<std::uint32_t>(target.protocol)));
            plan.emplace_back(destinationKey(n, DestinationGroup::Delimiter), output.format.delimiter());
            plan.emplace_back(destinationKey(n, DestinationGroup::Format),
                              std::to_string(static_cast<std::uint32_t>(output.format.type)));

            // A changed host, port or protocol finds nothing here, so the key of such a target is
            // encrypted anew.
            const auto found =
                remembered.find(lookupText(target.host, target.port, static_cast<std::uint32_t>(target.protocol)));
            boost::optional<std::string> storedKey;
            if (found != remembered.end()) {
                for (const auto& text : found->second) {
                    // The comparison is between plain texts, as the same key encrypted twice gives
                    // different stored texts. A stored text that cannot be opened reads as empty,
                    // so it matches a record with an empty key and stays in place.
                    if (decryptAuthKey(lock, settings, Section::Network, text, context.valueKey,
                                       context.legacyTLSAuthKey, context.legacyIV) == target.tlsAuthKey) {
                        storedKey = text;
                        break;
                    }
                }
            }
            if (!storedKey) {
                const AES256CipherAuth fresh(target.tlsAuthKey, context.valueKey, false);
                // The order of the cases matters: an empty key may become an empty text, while a
                // non-empty one that fails to encrypt must not reach the plan as it is.
                if (fresh.isValid()) {
                    storedKey = fresh.serialize();
                } else if (target.tlsAuthKey.empty()) {
                    // Nothing to hide: the empty key is stored as the empty text.
                    storedKey = std::string();
                } else {
                    VELTO_LOG(lg, ERROR) << "AgentSettings - TLS authentication key of destination " << n
                                         << " cannot be encrypted";
                    // Never stored in plain text; the previous stored key is kept when there is one.
                    if (found != remembered.end()) {
                        // With several keys remembered for this endpoint, the first one in group
                        // order is taken.
                        storedKey = found->second.front();
                    }
                }
            }
            // If encryption failed and no earlier key is known, the group is planned without a key
            // entry.
            if (storedKey) {
                plan.emplace_back(destinationKey(n, DestinationGroup::TLSAuthKey), *storedKey);
            }
            ++n;
        } else if (output.kind == OutputConfig::FileKind && !skipFile) {
            plan.emplace_back(fileOutputKey(k, FileOutputGroup::FileName), narrowPath(output.file.path));
            plan.emplace_back(fileOutputKey(k, FileOutputGroup::Delimiter), output.format.delimiter());
            plan.emplace_back(fileOutputKey(k, FileOutputGroup::Format),
                              std::to_string(static_cast<std::uint32_t>(output.format.type)));
            ++k;
        }
    }

    // hasKey comes first so that a key not yet present counts as writable and the layer question
    // is put only for existing keys.
    const auto readOnly = [&](const std::string& key) {
        return settings.hasKey(lock, Section::Network, key) && settings.isReadOnly(lock, Section::Network, key);
    };
    if (settings.hasSection(lock, Section::Network)) {
        // Both prefixes are swept whatever the skip flags say; the flags only keep records out of
        // the plan. The sweep also clears leftovers: going from three groups to two, the old third
        // one would otherwise be read again.
        for (const char* prefix : {DestinationGroup::Prefix, FileOutputGroup::Prefix}) {
            for (const auto& key : settings.getKeysWithPrefix(lock, Section::Network, prefix)) {
                // Only values the writable layer owns are removed; a default stays a default.
                if (readOnly(key) || settings.getKeySource(lock, Section::Network, key) == "D") {
                    continue;
                }
                settings.tryRemoveKey(lock, Section::Network, key);
            }
        }
    }
    // Writing comes after the sweep, which would otherwise delete the new groups. Ownership is
    // asked again for each key, against the settings as they stand after the removals, so one
    // group can be written in part when a read-only layer holds some of its keys.
    for (const auto& [key, text] : plan) {
        if (!readOnly(key)) {
            settings.setString(lock, Section::Network, key, text);
        }
    }
}

void OutputSettings::setDestinations(SettingsLock& lock, Settings& settings, const OutputSettingsContext& context,
                                     std::vector<OutputConfig>& current, std::vector<OutputConfig> replacement,
                                     bool skipNetwork, bool skipFile)
{
    // Product and version are the agent's own and are not stored with a group, so whatever the
    // caller put there is overwritten, just as readFormat fills them from the context.
    for (auto& output : replacement) {
        output.format.product = context.productDisplayName;
        output.format.version = context.version;
    }
    // The list is replaced first and then written from `current`, as `replacement` has been moved
    // from by then.
    current = std::move(replacement);
    writeOutputs(lock, settings, context, current, skipNetwork, skipFile);
}

std::uint64_t OutputSettings::getCacheSize(SettingsLock& lock, Settings& settings,
                                           const std::vector<OutputConfig>& outputs)
{
    // The cache is shared out among the network outputs; file outputs take no share.
    const auto networkOutputs =
        static_cast<std::uint64_t>(std::count_if(outputs.begin(), outputs.end(), [](const OutputConfig& output) {
            return output.kind == OutputConfig::NetworkKind;
        }));
    const std::uint64_t cacheSize = settings.getNumber(lock, Section::Network, NetworkKey::CacheSize);
    // The divisor is at least 1, so with no network output the whole size is returned instead of
    // dividing by zero. The remainder is dropped: 1000 over 3 outputs gives 333 each.
    return cacheSize / std::max<std::uint64_t>(networkOutputs, 1);
}

std::vector<OutputConfig> OutputSettings::getHeartbeatOutputs(SettingsLock& lock, Settings& settings,
                                                              const OutputSettingsContext& context,
                                                              const std::vector<OutputConfig>& outputs, bool force)
{
    std::vector<OutputConfig> heartbeats;
    // `force` overrides this switch alone; the extra heartbeat file below still depends on its own
    // setting.
    if (settings.getNumber(lock, Section::Config, ConfigKey::HeartBeat) == 0 && !force) {
        return heartbeats;
    }
    // Heartbeats go to copies of the regular outputs, so adding the file below leaves the caller's
    // list unchanged.
    heartbeats = outputs;
    if (settings.getNumber(lock, Section::Config, ConfigKey::HeartBeatFileExport) == 0) {
        return heartbeats;
    }
    const std::string directory = settings.getString(lock, Section::Config, ConfigKey::HeartBeatOutputPath);
    // File export without a directory is treated as no export, and the regular outputs are still
    // returned.
    if (directory.empty()) {
        return heartbeats;
    }
    OutputConfig file;
    file.kind = OutputConfig::FileKind;
    // The name comes from the product name: "Agent" would give "Agent-heartbeat.log" in the
    // configured directory.
    file.file.path = boost::filesystem::path(directory) / (context.productName + "-heartbeat.log");
    file.file.dated = true;
    file.file.useUTC = settings.getNumber(lock, Section::Config, ConfigKey::UseUTC) != 0;
    file.format.type = VELTO;
    // This file belongs to no numbered group, so its delimiter comes from the "Config" section and
    // its type is fixed, where readFormat would take both from the group.
    file.format.setDelimiter(settings.getString(lock, Section::Config, ConfigKey::Delimiter));
    file.format.checksum = settings.getNumber(lock, Section::Config, ConfigKey::Checksum) != 0;
    heartbeats.push_back(std::move(file));
    return heartbeats;
}

}  // namespace Velto
