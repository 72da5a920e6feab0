#pragma once
// Reading the configured outputs from the settings ("Network" numbered groups and the shared keys)
// and writing them back. Its operations run under the caller's lock on the settings; the agent
// settings call them with the state they own (value key, product identity, layer flags).
#include <cstdint>
#include <string>
#include <vector>

#include "velto/crypto/AES256Cipher.h"
#include "velto/outputs/OutputConfig.h"
#include "velto/settings/Settings.h"

namespace Velto {

// What reading and writing the outputs takes from the agent settings besides the store.
struct OutputSettingsContext {
    // The current value key (derived from Config "AgentKey").
    std::string valueKey;
    // Key and IV of the older stored form of destination TLS keys (an empty IV: the default IV).
    std::string legacyTLSAuthKey;
    std::string legacyIV;
    // The TLS authentication key of a network group that has none.
    std::string placeholderTLSAuthKey;
    // The mask of the authentication exchange that TLS_AUTH collectors share.
    std::string authExchangeMask = CipherDefaults::authExchangeMask;
    // Device product and version of every output's format.
    std::string productDisplayName;
    std::string version;
    // Names the heartbeat file ("<productName>-heartbeat.log").
    std::string productName;
};

// Reading and writing outputs in the settings. Every operation runs under the caller's lock on
// `settings` and takes the lock object as proof; none takes the settings mutex itself.
class OutputSettings {
public:
    // Appends one record per configured network group ("Destination<n>Host" non-empty; the groups
    // end at the first missing number), then one per configured file group ("FileOutput<k>FileName").
    // Throws std::out_of_range when Certificate "DestinationCertPreference" is neither ANY nor STRICT
    // and a settings error when a shared key is missing.
    static void readOutputs(SettingsLock& lock, Settings& settings, const OutputSettingsContext& context,
                            std::vector<OutputConfig>& outputs);

    // Replaces the "Destination" and "FileOutput" keys of the "Network" section (those not owned by a
    // read-only layer) with the list, numbering each kind from 1. Network records are skipped when
    // skipNetwork is set, file records when skipFile is set (the outputs come from another layer).
    // A TLS authentication key whose plain text did not change keeps its stored text byte for byte.
    static void writeOutputs(SettingsLock& lock, Settings& settings, const OutputSettingsContext& context,
                             const std::vector<OutputConfig>& outputs, bool skipNetwork, bool skipFile);

    // Stamps every record with the product identity, makes it the current list and writes it.
    static void setDestinations(SettingsLock& lock, Settings& settings, const OutputSettingsContext& context,
                                std::vector<OutputConfig>& current, std::vector<OutputConfig> replacement,
                                bool skipNetwork, bool skipFile);

    // The plain TLS authentication key of network group n: its stored key decrypted, or the
    // placeholder when the group has none.
    static std::string getDestinationAuthKey(SettingsLock& lock, Settings& settings,
                                             const OutputSettingsContext& context, std::uint64_t n);

    // The plain text of a stored authentication key: its current form under valueKey; else, in a
    // section owned by a read-only layer, the older form under legacyKey and legacyIV, or the stored
    // text itself as a plain key; else the empty text (logged).
    static std::string decryptAuthKey(SettingsLock& lock, Settings& settings, const std::string& section,
                                      const std::string& stored, const std::string& valueKey,
                                      const std::string& legacyKey, const std::string& legacyIV);

    // Network "CacheSize" divided by the number of network outputs (by 1 when there is none).
    static std::uint64_t getCacheSize(SettingsLock& lock, Settings& settings,
                                      const std::vector<OutputConfig>& outputs);

    // The outputs that receive heartbeats: none unless Config "HeartBeat" is non-zero or force is
    // set; then every output, plus the heartbeat file when Config "HeartBeatFileExport" is on and
    // "HeartBeatOutputPath" is set.
    static std::vector<OutputConfig> getHeartbeatOutputs(SettingsLock& lock, Settings& settings,
                                                         const OutputSettingsContext& context,
                                                         const std::vector<OutputConfig>& outputs, bool force);
};

}  // namespace Velto
