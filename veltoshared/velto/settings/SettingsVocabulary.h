#pragma once
// The settings vocabulary: every section and key name, the parts of numbered key groups, the section
// code table, the agent-log level table, the named text defaults of the schema and the product's fixed
// names. Code that addresses a setting uses these names instead of writing the texts out.
//
// The names are constant-initialised character arrays (usable wherever a std::string or a
// std::string_view is wanted), so they hold their text before any dynamic initialisation runs; the two
// tables are built on first use from those names. Everything here is read-only, so any thread may read
// it without a lock. Names compare byte for byte and case-sensitively ("config" is not "Config").
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

namespace Velto {

// Section names.
namespace Section {
inline constexpr char Config[] = "Config";
inline constexpr char Network[] = "Network";
inline constexpr char Objective[] = "Objective";
inline constexpr char AdvObjective[] = "AdvObjective";
inline constexpr char FAM[] = "FAM";
inline constexpr char RAM[] = "RAM";
inline constexpr char Log[] = "Log";
inline constexpr char Filter[] = "Filter";
inline constexpr char Remote[] = "Remote";
inline constexpr char KOV[] = "KOV";
inline constexpr char Certificate[] = "Certificate";
inline constexpr char State[] = "State";
inline constexpr char Setup[] = "Setup";
inline constexpr char Service[] = "Service";
}  // namespace Section

// The word that ends the registry key of the remote settings layer; the same text as the "Remote"
// section, but a name of its own.
inline constexpr char RemoteLayerWord[] = "Remote";

// Keys of the "Config" section.
namespace ConfigKey {
inline constexpr char AgentLog[] = "AgentLog";
inline constexpr char Checksum[] = "Checksum";
inline constexpr char HeartBeat[] = "HeartBeat";
inline constexpr char HeartBeatFileExport[] = "HeartBeatFileExport";
inline constexpr char HeartBeatOutputPath[] = "HeartBeatOutputPath";
inline constexpr char UseUTC[] = "UseUTC";
inline constexpr char UseHostIP[] = "UseHostIP";
inline constexpr char Clientname[] = "Clientname";
inline constexpr char Delimiter[] = "Delimiter";
inline constexpr char FileSize[] = "FileSize";
inline constexpr char EventSourceId[] = "EventSourceId";
inline constexpr char EventSourceIdText[] = "EventSourceIdText";
inline constexpr char EventSourceIdType[] = "EventSourceIdType";
inline constexpr char TLS13Minimum[] = "TLS13Minimum";
inline constexpr char Installed[] = "Installed";
inline constexpr char AgentKey[] = "AgentKey";
inline constexpr char HostIP[] = "HostIP";
inline constexpr char HostGUID[] = "HostGUID";
inline constexpr char CachePath[] = "CachePath";
inline constexpr char UpgradePath[] = "UpgradePath";
// The release signer's public key (PEM) and its 29-digit verification prefix; local-only.
inline constexpr char UpgradeSignerKey[] = "UpgradeSignerKey";
inline constexpr char UpgradeSignerPrefix[] = "UpgradeSignerPrefix";
// Product keys whose defaults the product schema writes.
inline constexpr char filecheckpast[] = "filecheckpast";
inline constexpr char IISLogFlush[] = "IISLogFlush";
// Read by the log module.
inline constexpr char Separator[] = "Separator";
// Older schema generation.
inline constexpr char FileExport[] = "FileExport";
}  // namespace ConfigKey

// Keys of the "Network" section (the numbered output groups are below).
namespace NetworkKey {
inline constexpr char CacheSize[] = "CacheSize";
inline constexpr char RateLimit[] = "RateLimit";
inline constexpr char NotifyMsgLimit[] = "NotifyMsgLimit";
inline constexpr char NotifyMsgLimitFrequency[] = "NotifyMsgLimitFrequency";
inline constexpr char CheckTime[] = "CheckTime";
inline constexpr char SyslogDynamicCritic[] = "SyslogDynamicCritic";
inline constexpr char SyslogFacility[] = "SyslogFacility";
inline constexpr char SyslogPriority[] = "SyslogPriority";
inline constexpr char SyslogTAGTerminator[] = "SyslogTAGTerminator";
// Product key.
inline constexpr char CacheSizeM[] = "CacheSizeM";
// Older schema generation.
inline constexpr char Destination[] = "Destination";
inline constexpr char DestPort[] = "DestPort";
inline constexpr char SocketType[] = "SocketType";
inline constexpr char Syslog[] = "Syslog";
inline constexpr char SyslogAlt[] = "SyslogAlt";
inline constexpr char SyslogDest[] = "SyslogDest";
inline constexpr char SyslogHeaderFormat[] = "SyslogHeaderFormat";
}  // namespace NetworkKey

// Keys of the "Remote" section (web console access).
namespace RemoteKey {
inline constexpr char Restrict[] = "Restrict";
inline constexpr char RestrictIP[] = "RestrictIP";
inline constexpr char AccessKey[] = "AccessKey";
inline constexpr char AccessKeyAuth[] = "AccessKeyAuth";
inline constexpr char Allow[] = "Allow";
inline constexpr char MaxFailAttempt[] = "MaxFailAttempt";
inline constexpr char LockTime[] = "LockTime";
// Product key.
inline constexpr char WebPort[] = "WebPort";
// Older schema generation.
inline constexpr char WebHttps[] = "WebHttps";
inline constexpr char EnableCookies[] = "EnableCookies";
inline constexpr char WebPortChange[] = "WebPortChange";
}  // namespace RemoteKey

// Keys of the "Certificate" section.
namespace CertificateKey {
inline constexpr char WebCertID[] = "WebCertID";
inline constexpr char DestinationCertPreference[] = "DestinationCertPreference";
inline constexpr char DestinationCertPreferenceKOV[] = "DestinationCertPreferenceKOV";
}  // namespace CertificateKey

// Keys of the "State" section.
namespace StateKey {
inline constexpr char KOVCToken[] = "KOVCToken";
inline constexpr char AgentID[] = "AgentID";
inline constexpr char AgentLocked[] = "AgentLocked";
inline constexpr char LoginAttempts[] = "LoginAttempts";
inline constexpr char AgentLockEndTime[] = "AgentLockEndTime";
inline constexpr char ConfigGroupID[] = "ConfigGroupID";
inline constexpr char ConfigGroupName[] = "ConfigGroupName";
inline constexpr char MasterConfigID[] = "MasterConfigID";
inline constexpr char MasterConfigName[] = "MasterConfigName";
inline constexpr char LastMasterConfigCheckTime[] = "LastMasterConfigCheckTime";
inline constexpr char LastMasterConfigApplyTime[] = "LastMasterConfigApplyTime";
inline constexpr char MasterConfigError[] = "MasterConfigError";
inline constexpr char MasterConfigVersion[] = "MasterConfigVersion";
// The last master configuration refused whole, by ID and version: it is not taken up again.
inline constexpr char RefusedMasterConfigID[] = "RefusedMasterConfigID";
inline constexpr char RefusedMasterConfigVersion[] = "RefusedMasterConfigVersion";
// The acknowledgement the manager has not accepted yet: its master configuration's ID and version,
// its body, and "1" when it reports a refusal.
inline constexpr char PendingAckMasterConfigID[] = "PendingAckMasterConfigID";
inline constexpr char PendingAckMasterConfigVersion[] = "PendingAckMasterConfigVersion";
inline constexpr char PendingAckBody[] = "PendingAckBody";
inline constexpr char PendingAckRefused[] = "PendingAckRefused";
inline constexpr char DebugLogPath[] = "DebugLogPath";
inline constexpr char DebugLogDuration[] = "DebugLogDuration";
}  // namespace StateKey

// Numbered groups: the key of member n is prefix + n + suffix (see makeNumberedKey).
namespace DestinationGroup {  // section "Network"
inline constexpr char Prefix[] = "Destination";
inline constexpr char Host[] = "Host";
inline constexpr char Port[] = "Port";
inline constexpr char SocketType[] = "SocketType";
inline constexpr char Delimiter[] = "Delimiter";
inline constexpr char Format[] = "Format";
inline constexpr char TLSAuthKey[] = "TLSAuthKey";  // encrypted
}  // namespace DestinationGroup

namespace FileOutputGroup {  // section "Network"
inline constexpr char Prefix[] = "FileOutput";
inline constexpr char FileName[] = "FileName";
inline constexpr char Delimiter[] = "Delimiter";
inline constexpr char Format[] = "Format";
}  // namespace FileOutputGroup

namespace KOVGroup {  // section "KOV"
inline constexpr char Prefix[] = "KOV";
inline constexpr char IP[] = "IP";
inline constexpr char Port[] = "Port";
inline constexpr char AuthKey[] = "AuthKey";  // encrypted
}  // namespace KOVGroup

// Named text defaults of the schema. Each is the default of the key of the same name; the schema also
// passes it as the replacement for a rejected stored value.
namespace DefaultText {
inline constexpr char Delimiter[] = "\t";                              // Config
inline constexpr char Clientname[] = "";                               // Config
inline constexpr char EventSourceId[] = "";                            // Config
inline constexpr char EventSourceIdText[] = "";                        // Config
inline constexpr char RestrictIP[] = "127.0.0.1";                      // Remote
inline constexpr char AccessKeyAuth[] = "";                            // Remote
inline constexpr char WebCertID[] = "";                                // Certificate
inline constexpr char DestinationCertPreference[] = "ANY";             // Certificate
inline constexpr char DestinationCertPreferenceKOV[] = "ANY";          // Certificate
inline constexpr char KOVIP[] = "";                                    // KOV, member 1
inline constexpr char KOVCToken[] = "";                                // State
inline constexpr char AgentID[] = "";                                  // State
inline constexpr char AgentLockEndTime[] = "";                         // State
inline constexpr char ConfigGroupID[] = "";                            // State
inline constexpr char ConfigGroupName[] = "";                          // State
inline constexpr char MasterConfigID[] = "";                           // State
inline constexpr char MasterConfigName[] = "";                         // State
inline constexpr char LastMasterConfigCheckTime[] = "";                // State
inline constexpr char LastMasterConfigApplyTime[] = "";                // State
inline constexpr char MasterConfigError[] = "Master config not applied";  // State
inline constexpr char MasterConfigVersion[] = "0.0.0";                 // State
}  // namespace DefaultText

// Fixed names of the product.
namespace Product {
inline constexpr char Word[] = "Orvane";        // the product word
inline constexpr char LogName[] = "QZ_LOG";     // the product's log name
inline constexpr char LogAuditModule[] = "LogAudit";  // name of the log module (not a section)
}  // namespace Product

// The brand word in its three casings.
namespace Brand {
inline constexpr char Upper[] = "VELTO";
inline constexpr char Capitalised[] = "Velto";
inline constexpr char Lower[] = "velto";
}  // namespace Brand

// Header field of the JSON settings document and its version text.
namespace SettingsDocument {
inline constexpr char APIVersionField[] = "APIVersion";
inline constexpr char APIVersion[] = "2";
}  // namespace SettingsDocument

// Field names of the agent's registration record sent to the manager.
namespace RegistrationField {
inline constexpr char version[] = "version";
inline constexpr char name[] = "name";
inline constexpr char type[] = "type";
inline constexpr char os[] = "os";
inline constexpr char agentToken[] = "agentToken";
inline constexpr char hostname[] = "hostname";
inline constexpr char buildDate[] = "buildDate";
inline constexpr char vendor[] = "vendor";
inline constexpr char ips[] = "ips";
inline constexpr char features[] = "features";
inline constexpr char KOVToken[] = "KOVToken";
inline constexpr char agentID[] = "agentID";
inline constexpr char configGroupID[] = "configGroupID";
inline constexpr char configGroupName[] = "configGroupName";
inline constexpr char masterConfigID[] = "masterConfigID";
inline constexpr char masterConfigVersion[] = "masterConfigVersion";
inline constexpr char staticName[] = "staticName";
inline constexpr char supportedVersions[] = "supportedVersions";
}  // namespace RegistrationField

// Code of every section name outside the section code table.
inline constexpr std::uint8_t UnknownSectionCode = 16;

// The section code table: the fourteen section names and their codes (1..15, no 13). Part of the
// manager protocol ("settingErrorCode"), so the codes never change.
const std::map<std::string, std::uint8_t, std::less<>>& sectionCodeTable();

// The code of a section name, or UnknownSectionCode for a name outside the table. Never fails.
std::uint8_t sectionCode(std::string_view sectionName);

// The agent-log level table, iterated in ascending order: 1 "Error", 2 "Warning", 3 "Info", 8 "Debug",
// 9 "Trace". The accepted values of Config "AgentLog" and the choices of the agent-log page.
const std::map<int, std::string>& agentLogLevelTable();

// Key of member n of a numbered group: prefix, n in decimal without leading zeros, suffix
// ("Destination", 1, "Host" gives "Destination1Host").
template <typename Integer, typename = std::enable_if_t<std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>>>
std::string makeNumberedKey(std::string_view prefix, Integer n, std::string_view suffix)
{
    std::string key(prefix);
    key += std::to_string(n);
    key += suffix;
    return key;
}

}  // namespace Velto
