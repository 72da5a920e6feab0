/*
 * Checks the text of one settings source key by key and repairs what fails, using static tables of
 * rules that pair a key with a validator and a default or fallback. The constructor first fills
 * the defaults tree and names the local and hidden keys. validate() then runs the tables in a
 * fixed order: common rules, this machine's secrets, the layout of generation 4000 or 5000, and
 * last the module configurations. Each rule passes through applyRule() to validateKey() or
 * validateKeyOr(), which change the shared SettingsLoadContext in place, so later rules read
 * values that earlier ones repaired. With a strict context some findings are thrown as
 * ValidationException instead of being repaired.
 */
#include "velto/agent/AgentSettingsSchemaValidator.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/thread/lock_guard.hpp>

#include "velto/crypto/AES256Cipher.h"
#include "velto/crypto/AES256CipherAuth.h"
#include "velto/crypto/PublicKey.h"
#include "velto/agent/AgentModuleConfiguration.h"
#include "velto/agent/SchemaRepairLog.h"
#include "velto/validators/AuthKeyValidator.h"
#include "velto/settings/ConfigError.h"
#include "velto/events/EventFormat.h"
#include "velto/outputs/OutputRules.h"
#include "velto/validators/HostValidator.h"
#include "velto/base/Log.h"
#include "velto/validators/PasswordAuthStringValidator.h"
#include "velto/validators/PathValidator.h"
#include "velto/validators/RegexMatchValidator.h"
#include "velto/validators/RegistryPathValidator.h"
#include "velto/settings/Settings.h"
#include "velto/settings/SettingsSource.h"
#include "velto/settings/SettingsVocabulary.h"
#include "velto/host/System.h"
#include "velto/platform/files/StateDirectory.h"

namespace Velto {

namespace {

Velto::log::Logger lg("Settings");

// Defaults of the certificate preferences: peers are verified unless an administrator chooses ANY.
const char kStrict[] = "STRICT";
const char kAny[] = "ANY";

// What the agent-log level setting accepts, and the defaults that do not come from the vocabulary.
const char kDefaultDestinationPort[] = "6161";
const char kZero[] = "0";
const char kOne[] = "1";
const char kLegacySyslogDest[] = "13";
const char kLoopback[] = "127.0.0.1";
// Used both as the separator given to the host list validators and as the split character in
// repairDestinationHost(), so a text that passes the list check is cut at the same places.
const char kHostListSeparator[] = ",";
// Stands in for the heartbeat and cache directories when the executable's own directory is
// unknown, because their defaults would then be empty texts, which directory() rejects.
const char kFallbackDirectory[] = "C:\\";
// Empty, or 20 pairs of hex digits joined by single spaces or colons: 2 + 19 * 3 = 59 characters.
// Spaces and colons may be mixed, but 40 digits without separators do not match.
const char kCertificateIdPattern[] = "^$|^[A-Fa-f0-9]{2}([ :][A-Fa-f0-9]{2}){19}$";
// The release signer's verification prefix: exactly 29 decimal digits, or empty for none.
const char kUpgradeSignerPrefixPattern[] = "^$|^[0-9]{29}$";
const char kDebugLogDirectory[] = "%SystemRoot%\\Logs\\";
const char kUpgradeDirectoryName[] = "upgrade";

// The longest text, terminating zero included, that the expansion of the debug-log directory may give.
constexpr std::size_t kMaxExpandedPath = 260;

// Names a key in log lines and exception messages. Lookups in the defaults tree go through
// Settings::pathOf() instead.
std::string pathText(const std::string& section, const std::string& key)
{
    return section + "." + key;
}

// Expands %NAME% references the way the Windows environment expansion does: a set variable is replaced
// by its value, an unset one (or a lone %) stays as written. Empty when the result does not fit.
std::string expandEnvironment(const std::string& text)
{
    std::string out;
    std::size_t position = 0;
    // Each pass either ends the loop or moves position forward. For "%SystemRoot%\Logs\" with
    // SystemRoot set to C:\Windows, open is 0 and close is 11, the value is appended, position
    // becomes 12, and the next pass finds no % and copies "\Logs\".
    while (position < text.size()) {
        const std::size_t open = text.find('%', position);
        if (open == std::string::npos) {
            out.append(text, position, std::string::npos);
            break;
        }
        out.append(text, position, open - position);
        const std::size_t close = text.find('%', open + 1);
        if (close == std::string::npos) {
            out.append(text, open, std::string::npos);
            break;
        }
        const std::string name = text.substr(open + 1, close - open - 1);
        // The two signs of "%%" enclose an empty name, which is not looked up but treated like an
        // unset variable, so "%%" comes out unchanged.
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value != nullptr) {
            out += value;
            position = close + 1;
        } else {
            // Keep the first % and look for a reference starting at the second one.
            out.append(text, open, close - open);
            // The closing % may open the next reference. With A unset and B set to x, "%A%B%"
            // first yields "%A", then the search restarts at the second % and finds "%B%", giving
            // "%Ax".
            position = close;
        }
    }
    // The added one counts the terminating zero: 259 characters still fit, 260 give an empty
    // result rather than a path cut short.
    if (out.size() + 1 > kMaxExpandedPath) {
        return std::string();
    }
    return out;
}

// The message of a failed check, without the checked value when it is a secret.
std::string safeMessage(const std::string& section, const std::string& key, const std::string& value,
                        const std::exception& error)
{
    std::string message = error.what();
    // The test for an empty value is needed for more than speed: an empty search text matches at
    // every position, so the loop below would insert the replacement without end.
    if (!value.empty() && AgentSettingsSchemaValidator::isSecretKey(section, key)) {
        std::size_t at = 0;
        while ((at = message.find(value, at)) != std::string::npos) {
            message.replace(at, value.size(), HiddenValueText);
            // Continues behind the inserted text, so a value that happens to occur inside
            // HiddenValueText is not found again and replaced forever. The size of the array
            // includes its terminating zero, hence the minus one.
            at += sizeof(HiddenValueText) - 1;
        }
    }
    return message;
}

std::string shownValue(const std::string& section, const std::string& key, const std::string& value)
{
    // An empty secret is shown as empty, so a log or repair entry still tells a key that was blank
    // from one that held something.
    return AgentSettingsSchemaValidator::isSecretKey(section, key) && !value.empty() ? std::string(HiddenValueText)
                                                                                     : value;
}

// Why a strict import refuses a value: the key and the check's message, a secret in it hidden.
std::string refusalText(const std::string& section, const std::string& key, const std::string& value,
                        const std::exception& error)
{
    return pathText(section, key) + ": " + safeMessage(section, key, value, error);
}

void recordError(SettingsLoadContext& context, const std::string& section)
{
    // Errors are collected only when the context asks for them, and carry the section's code, not
    // the key or its value. The key and the reason go to the trace log and the repair log.
    if (context.recordErrors) {
        context.errors.push_back(ConfigError::now(sectionCode(section)));
    }
}

void putDefault(SettingsLoadContext& context, const std::string& section, const std::string& key)
{
    // Does nothing when the defaults tree has no entry for the key, which then keeps whatever the
    // source gave. A rule that must produce a value for such a key needs the fallback step.
    if (const auto node = context.defaults.get_child_optional(Settings::pathOf(section, key))) {
        context.putString(section, key, node->data());
    }
}

// The numbers of a number-to-name table, in decimal: the tokens a setting that stores the number
// accepts.
template <typename Table>
std::vector<std::string> tokensOf(const Table& table)
{
    std::vector<std::string> tokens;
    for (const auto& entry : table) {
        tokens.push_back(std::to_string(entry.first));
    }
    return tokens;
}

typedef NumberValidator<0, 0, 0> Number;

}  // namespace

// ----- construction --------------------------------------------------------------------------------

AgentSettingsSchemaValidator::AgentSettingsSchemaValidator(
    const std::string& agentKey, const std::string& defaultTLSAuthKeyText, const std::string& defaultAuthKeyText,
    ModuleConfigurations& moduleConfigurations, boost::property_tree::ptree& defaults,
    std::set<std::string>& compareIgnoredSections, std::vector<std::string>& localSections,
    std::vector<std::pair<std::string, std::string>>& localKeys, const PrivateKeyDetails& privateKey,
    const HiddenKeyRegistrar& hideKey)
    : SettingsSchemaValidator(defaults, compareIgnoredSections, localSections, localKeys)
    , _defaultTLSAuthKeyText(defaultTLSAuthKeyText)
    , _defaultAuthKeyText(defaultAuthKeyText)
    , _moduleConfigurations(moduleConfigurations)
    , _privateKey(privateKey)
{
    // Comes after the member initializers because it reads _defaultAuthKeyText. The defaults it
    // writes are what validateKey() and contextOrDefault() turn to later.
    writeDefaults(agentKey);

    addLocalSection(Section::State);
    addLocalSection(Section::Setup);
    addLocalSection(Section::Service);
    addLocalConfigKey(ConfigKey::HostIP);
    addLocalConfigKey(ConfigKey::HostGUID);
    addLocalConfigKey(ConfigKey::Clientname);
    addLocalConfigKey(ConfigKey::UpgradePath);
    // Being registered as a local key and being held to the writable layer are two separate lists:
    // the signer's key and prefix stand here and also carry WritableLayerOnly in
    // localSecretRules(). A setting added to one of them does not enter the other by itself.
    addLocalConfigKey(ConfigKey::UpgradeSignerKey);
    addLocalConfigKey(ConfigKey::UpgradeSignerPrefix);
    for (const char* key : LocalSecretKey::All) {
        addLocalConfigKey(key);
    }
    addCompareIgnoredSections({Section::State});

    // The registrar is optional; an empty one registers nothing. The names given to it are fixed
    // ones that isSecretKey() knows too, while that method also recognises the numbered
    // authentication keys by their prefix or ending.
    if (hideKey) {
        for (const char* key : LocalSecretKey::All) {
            hideKey(Section::Config, key);
        }
        hideKey(Section::Config, ConfigKey::AgentKey);
        hideKey(Section::Remote, RemoteKey::AccessKeyAuth);
        hideKey(Section::State, StateKey::KOVCToken);
    }
}

void AgentSettingsSchemaValidator::followDefaultAuthKeyTexts(const std::string& defaultTLSAuthKeyText,
                                                             const std::string& defaultAuthKeyText)
{
    // Keeps the addresses of the caller's strings and not their text, so both strings must stay
    // alive for as long as this object may read them. A temporary passed here would leave a
    // dangling pointer.
    _followedTLSAuthKeyText = &defaultTLSAuthKeyText;
    _followedAuthKeyText = &defaultAuthKeyText;
    // Replaces the default that writeDefaults() took from the constructor's text, so that a
    // manager key repaired by validateKey() from now on receives the followed text.
    setDefaultString(Section::KOV, makeNumberedKey(KOVGroup::Prefix, 1, KOVGroup::AuthKey), defaultAuthKeyText);
}

void AgentSettingsSchemaValidator::writeDefaults(const std::string& agentKey)
{
    System& system = System::instance();

    // putDefault() does not check what it puts, so each number here has to satisfy the key's own
    // rule. Several sit right at a limit: a cache size of 500000 is the top of 1 to 500000, a
    // check time of 600 the bottom of 600 to 3600. Narrowing a rule therefore means looking at its
    // default as well.
    setDefaultNumber(Section::Network, NetworkKey::CacheSize, 500000);
    setDefaultNumber(Section::Network, NetworkKey::RateLimit, 1000000);
    setDefaultNumber(Section::Network, NetworkKey::NotifyMsgLimit, 0);
    setDefaultNumber(Section::Network, NetworkKey::NotifyMsgLimitFrequency, 60);
    setDefaultNumber(Section::Network, NetworkKey::CheckTime, 600);
    setDefaultNumber(Section::Network, NetworkKey::SyslogDynamicCritic, 0);
    setDefaultNumber(Section::Config, ConfigKey::AgentLog, 3);
    setDefaultNumber(Section::Config, ConfigKey::Checksum, 0);
    setDefaultNumber(Section::Config, ConfigKey::HeartBeat, 0);
    setDefaultNumber(Section::Config, ConfigKey::HeartBeatFileExport, 0);
    // The text is empty when the executable's directory is unknown. The rules for this key and for
    // CachePath watch for that case and use kFallbackDirectory instead of this default.
    setDefaultString(Section::Config, ConfigKey::HeartBeatOutputPath, executableDirectoryText());
    setDefaultNumber(Section::Config, ConfigKey::UseUTC, 0);
    setDefaultNumber(Section::Config, ConfigKey::UseHostIP, 0);
    setDefaultString(Section::Config, ConfigKey::Clientname, DefaultText::Clientname);
    setDefaultString(Section::Config, ConfigKey::Delimiter, DefaultText::Delimiter);
    setDefaultNumber(Section::Config, ConfigKey::FileSize, 256);
    setDefaultString(Section::Config, ConfigKey::EventSourceId, DefaultText::EventSourceId);
    setDefaultString(Section::Config, ConfigKey::EventSourceIdText, DefaultText::EventSourceIdText);
    setDefaultNumber(Section::Config, ConfigKey::EventSourceIdType, 0);
    setDefaultNumber(Section::Config, ConfigKey::TLS13Minimum, 0);
    setDefaultNumber(Section::Config, ConfigKey::Installed, 0);
    // Besides repairing a bad agent key, this default feeds the derivation of the value key in
    // validateCurrent() when a source holds no agent key of its own.
    setDefaultString(Section::Config, ConfigKey::AgentKey, agentKey);

    // Host identity: the static adapter when there is one, else the first adapter with an address.
    const std::string staticAddress = system.getFirstStaticIPAddress();
    setDefaultString(Section::Config, ConfigKey::HostIP,
                     staticAddress.empty() ? system.getFirstIPAddress() : staticAddress);
    // The adapter is chosen by the same test as the address above, so that the GUID and the
    // address describe the same kind of adapter.
    const std::string staticAddressAgain = system.getFirstStaticIPAddress();
    setDefaultString(Section::Config, ConfigKey::HostGUID,
                     staticAddressAgain.empty() ? system.getFirstAdapterName() : system.getFirstStaticAdapterName());

    setDefaultString(Section::Config, ConfigKey::CachePath, executableDirectoryText());
    // Upgrade downloads go to a directory private to the agent (0700, below its state directory),
    // never to a guessable name in the shared temporary directory.
    setDefaultString(Section::Config, ConfigKey::UpgradePath, Platform::stateSubdirectory(kUpgradeDirectoryName));
    // No release signer is built in: upgrades stay refused until this machine is given one.
    setDefaultString(Section::Config, ConfigKey::UpgradeSignerKey, "");
    setDefaultString(Section::Config, ConfigKey::UpgradeSignerPrefix, "");

    // The console admits only the listed addresses until an administrator decides otherwise.
    setDefaultNumber(Section::Remote, RemoteKey::Restrict, 1);
    setDefaultString(Section::Remote, RemoteKey::RestrictIP, DefaultText::RestrictIP);
    // While this is 0, accessKeyAuth() picks a validator that accepts any text, so the password
    // hash next to it is not looked at.
    setDefaultNumber(Section::Remote, RemoteKey::AccessKey, 0);
    setDefaultString(Section::Remote, RemoteKey::AccessKeyAuth, DefaultText::AccessKeyAuth);
    setDefaultNumber(Section::Remote, RemoteKey::Allow, 1);
    // The lowest count its rule accepts (3 to 6), just as the lock time of 15 is the lowest of 15
    // to 60.
    setDefaultNumber(Section::Remote, RemoteKey::MaxFailAttempt, 3);
    setDefaultNumber(Section::Remote, RemoteKey::LockTime, 15);
    setDefaultNumber(Section::Network, NetworkKey::SyslogFacility, 1);
    setDefaultNumber(Section::Network, NetworkKey::SyslogPriority, 5);
    setDefaultNumber(Section::Network, NetworkKey::SyslogTAGTerminator, 1);
    setDefaultString(Section::Certificate, CertificateKey::WebCertID, DefaultText::WebCertID);
    // Destinations and the manager are verified (chain and host name) unless set to ANY.
    setDefaultString(Section::Certificate, CertificateKey::DestinationCertPreference, kStrict);
    setDefaultString(Section::Certificate, CertificateKey::DestinationCertPreferenceKOV, kStrict);
    setDefaultString(Section::KOV, makeNumberedKey(KOVGroup::Prefix, 1, KOVGroup::IP), DefaultText::KOVIP);
    setDefaultNumber(Section::KOV, makeNumberedKey(KOVGroup::Prefix, 1, KOVGroup::Port), 6262);
    // Taken from the constructor's text for now; followDefaultAuthKeyTexts() overwrites this entry
    // when it is called.
    setDefaultString(Section::KOV, makeNumberedKey(KOVGroup::Prefix, 1, KOVGroup::AuthKey), _defaultAuthKeyText);
    setDefaultString(Section::State, StateKey::KOVCToken, DefaultText::KOVCToken);
    setDefaultString(Section::State, StateKey::AgentID, DefaultText::AgentID);
    setDefaultNumber(Section::State, StateKey::AgentLocked, 0);
    setDefaultNumber(Section::State, StateKey::LoginAttempts, 1);
    setDefaultString(Section::State, StateKey::AgentLockEndTime, DefaultText::AgentLockEndTime);
    setDefaultString(Section::State, StateKey::ConfigGroupID, DefaultText::ConfigGroupID);
    setDefaultString(Section::State, StateKey::ConfigGroupName, DefaultText::ConfigGroupName);
    setDefaultString(Section::State, StateKey::MasterConfigID, DefaultText::MasterConfigID);
    setDefaultString(Section::State, StateKey::MasterConfigName, DefaultText::MasterConfigName);
    setDefaultString(Section::State, StateKey::LastMasterConfigCheckTime, DefaultText::LastMasterConfigCheckTime);
    setDefaultString(Section::State, StateKey::LastMasterConfigApplyTime, DefaultText::LastMasterConfigApplyTime);
    setDefaultString(Section::State, StateKey::MasterConfigError, DefaultText::MasterConfigError);
    setDefaultString(Section::State, StateKey::MasterConfigVersion, DefaultText::MasterConfigVersion);
    setDefaultString(Section::State, StateKey::RefusedMasterConfigID, "");
    setDefaultString(Section::State, StateKey::RefusedMasterConfigVersion, "");
    setDefaultString(Section::State, StateKey::PendingAckMasterConfigID, "");
    setDefaultString(Section::State, StateKey::PendingAckMasterConfigVersion, "");
    setDefaultString(Section::State, StateKey::PendingAckBody, "");
    setDefaultString(Section::State, StateKey::PendingAckRefused, "");
    // Expanded once, when the defaults are written, so the default holds the finished path. If
    // SystemRoot is not set, the reference stays in the text as it is written.
    setDefaultString(Section::State, StateKey::DebugLogPath, expandEnvironment(kDebugLogDirectory));
    setDefaultNumber(Section::State, StateKey::DebugLogDuration, 5);

    // The built-in secrets, as local-only settings of this machine.
    setDefaultString(Section::Config, LocalSecretKey::ValueKeyMask, CipherDefaults::valueKeyMask);
    setDefaultString(Section::Config, LocalSecretKey::LegacyTLSAuthKey, CipherDefaults::legacyTLSAuthKey);
    setDefaultString(Section::Config, LocalSecretKey::LegacyKOVAuthKey, CipherDefaults::legacyManagerAuthKey);
    setDefaultString(Section::Config, LocalSecretKey::PlaceholderTLSAuthKey, PlaceholderAuthKey::TLS);
    setDefaultString(Section::Config, LocalSecretKey::PlaceholderKOVAuthKey, PlaceholderAuthKey::KOV);
    setDefaultString(Section::Config, LocalSecretKey::InfExportMask, CipherDefaults::infExportMask);
    setDefaultString(Section::Config, LocalSecretKey::InstallationKeyBase, CipherDefaults::installationKeyBase);
    setDefaultString(Section::Config, LocalSecretKey::AuthExchangeMask, CipherDefaults::authExchangeMask);
}

// ----- key steps -----------------------------------------------------------------------------------

bool AgentSettingsSchemaValidator::validateKey(SettingsLoadContext& context, const std::string& section,
                                               const std::string& key, Validatable& validator)
{
    const std::string path = pathText(section, key);
    // A missing key is not an error: the default is put so that readers find a value, but the key
    // is not marked and nothing is recorded or reported.
    const auto text = context.getOptionalString(section, key);
    if (!text) {
        VELTO_LOG(lg, TRACE) << path << ": value not found, using default";
        putDefault(context, section, key);
        return false;
    }
    // Marked before the check, so a key whose value is refused still counts as one this schema
    // knows. Its text is replaced below, not the key dropped.
    context.markKeyValid(section, key);
    try {
        // True is returned only when the source's own text passed. A check time of "300" against
        // 600 to 3600 throws, is recorded and reported, becomes the default 600, and false is
        // returned. Exceptions other than ValidationException are not caught here and end the load
        // step.
        validator.setValue(*text);
        validator.validate();
        return true;
    } catch (const ValidationException& e) {
        const std::string reason = safeMessage(section, key, *text, e);
        VELTO_LOG(lg, TRACE) << path << " : " << reason << ", reverting to default";
        recordError(context, section);
        // The repair entry names the replacement, so it is written only when there is a default to
        // name. Both texts go through shownValue(), as either may be a secret.
        if (const auto node = context.defaults.get_child_optional(Settings::pathOf(section, key))) {
            SchemaRepairLog::report(context, section, key, shownValue(section, key, *text), false, reason,
                                    shownValue(section, key, node->data()));
        }
    }
    // Reached only after a failed check, since a passing value has already returned from within
    // the try block.
    putDefault(context, section, key);
    return false;
}

bool AgentSettingsSchemaValidator::validateKeyOr(SettingsLoadContext& context, const std::string& section,
                                                 const std::string& key, Validatable& validator,
                                                 const std::string& fallback)
{
    // Differs from validateKey() in two ways: the replacement is the caller's text, so it works
    // for keys without a default, and a key missing from a writable source is marked as well as
    // filled.
    const std::string path = pathText(section, key);
    const auto text = context.getOptionalString(section, key);
    if (!text) {
        VELTO_LOG(lg, TRACE) << path << ": value not found, using default:" << shownValue(section, key, fallback);
    } else {
        context.markKeyValid(section, key);
        try {
            validator.setValue(*text);
            validator.validate();
            return true;
        } catch (const ValidationException& e) {
            const std::string reason = safeMessage(section, key, *text, e);
            VELTO_LOG(lg, TRACE) << path << ":" << reason << ", reverting to default "
                                 << shownValue(section, key, fallback);
            recordError(context, section);
            SchemaRepairLog::report(context, section, key, shownValue(section, key, *text), false, reason,
                                    shownValue(section, key, fallback));
        }
    }
    // A refused key was already marked above, so this matters for a missing one: a writable source
    // takes on the filled-in key as its own, while for any other source the value is put without
    // the mark.
    if (context.source.isWritable()) {
        context.markKeyValid(section, key);
    }
    context.putString(section, key, fallback);
    return false;
}

bool AgentSettingsSchemaValidator::checkNetworkKey(SettingsLoadContext& context, const std::string& key,
                                                   Validatable& validator)
{
    // Purely a question: it changes no value, marks nothing and records no error, leaving the
    // repair to the caller. A missing key gives false even in a strict context; a value that fails
    // gives false or, when strict, throws.
    const auto text = context.getOptionalString(Section::Network, key);
    if (!text) {
        return false;
    }
    try {
        validator.setValue(*text);
        validator.validate();
        return true;
    } catch (const ValidationException& e) {
        if (context.strict) {
            // The message goes through refusalText(), so a destination's authentication key does
            // not appear in the text of the exception.
            throw ValidationException(refusalText(Section::Network, key, *text, e));
        }
        return false;
    }
}

bool AgentSettingsSchemaValidator::isSecretKey(const std::string& section, const std::string& key)
{
    // The size test must come first: the sizes are unsigned, so for a key shorter than the suffix
    // the subtraction would wrap to a huge position and compare() would throw.
    const auto endsWith = [&key](const std::string& suffix) {
        return key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (section == Section::Config) {
        return key == ConfigKey::AgentKey ||
               std::any_of(std::begin(LocalSecretKey::All), std::end(LocalSecretKey::All),
                           [&key](const char* name) { return key == name; });
    }
    if (section == Section::Network) {
        // Both ends are tested because the number stands between them, which covers every
        // destination without listing any. The manager section below needs only the ending.
        // compare() on a key shorter than the prefix simply reports a difference.
        return key.compare(0, sizeof(DestinationGroup::Prefix) - 1, DestinationGroup::Prefix) == 0 &&
               endsWith(DestinationGroup::TLSAuthKey);
    }
    if (section == Section::KOV) {
        return endsWith(KOVGroup::AuthKey);
    }
    if (section == Section::Remote) {
        return key == RemoteKey::AccessKeyAuth;
    }
    if (section == Section::State) {
        return key == StateKey::KOVCToken;
    }
    return false;
}

// ----- validation ----------------------------------------------------------------------------------

namespace {

// What a rule's validator and fallback may depend on besides the value itself: the source being
// checked, and what this source's stored authentication keys open with.
struct RuleInputs {
    // A reference to the live context and not a snapshot, so a factory that reads a setting sees
    // it as the rules before it have left it.
    const SettingsLoadContext& context;
    // Empty while validate() runs the common, local and older tables, none of which read it or the
    // three texts below. validateCurrent() fills all four before it applies a rule that uses them.
    std::string valueKey;
    std::string legacyTLSAuthKey;
    std::string legacyKOVAuthKey;
    std::string tlsPlaceholder;
};

// A plain function pointer keeps the rule tables static, while each check gets a new validator.
// That matters because a validator holds the value it was given and may depend on the source being
// checked.
typedef std::unique_ptr<Validatable> (*ValidatorFactory)(const RuleInputs&);

// How a rule treats a value that is missing or fails its validator.
enum RuleFlag : unsigned {
    // The default step: an invalid value becomes the key's default; a missing key is not supplied.
    DefaultStep = 0,
    // The fallback step with the rule's fallback text: an invalid or missing value becomes that text.
    FallbackStep = 1u << 0,
    // The default step while the executable's directory is known, the fallback step otherwise.
    FallbackWithoutExecutableDirectory = 1u << 1,
    // The fallback step, falling back to this source's encrypted destination placeholder key.
    FallbackToTLSPlaceholder = 1u << 2,
    // A local-only setting: only the writable layer may hold it; any other source's copy is dropped.
    WritableLayerOnly = 1u << 3,
};

// One checked setting: section, key (or, within a numbered group, the member's suffix), the
// validator, the fallback text of the fallback step, and how the rule applies.
struct KeyRule {
    const char* section;
    // An owned string, unlike the section and the fallback, because managerKey() composes some of
    // these names at run time.
    std::string key;
    ValidatorFactory validator;
    // Must not be null for FallbackStep or FallbackWithoutExecutableDirectory, since applyRule()
    // builds a std::string from it. The default step and the placeholder step do not read it, so
    // their rules carry null.
    const char* fallback;
    unsigned flags;
};

// The limits are template arguments so that each range becomes a function of its own that fits
// ValidatorFactory, which leaves no room for extra parameters.
template <int32_t Minimum, int32_t Maximum>
std::unique_ptr<Validatable> numberIn(const RuleInputs&)
{
    return std::make_unique<Number>(Minimum, Maximum);
}

template <typename V>
std::unique_ptr<Validatable> plain(const RuleInputs&)
{
    return std::make_unique<V>();
}

std::unique_ptr<Validatable> anyNumber(const RuleInputs&)
{
    return std::make_unique<Number>();
}

// Empty text passes and is kept as it is; the rule's fallback of "0" replaces only a missing key
// or a text that is neither empty nor a flag.
std::unique_ptr<Validatable> flagOrEmpty(const RuleInputs&)
{
    return std::make_unique<DisjunctionValidator<FlagValidator, EmptyValidator>>();
}

std::unique_ptr<Validatable> hostAddress(const RuleInputs&)
{
    return std::make_unique<HostValidator>(HostValidator::ADDRESS, false);
}

std::unique_ptr<Validatable> hostNameOrAddress(const RuleInputs&)
{
    return std::make_unique<HostValidator>(HostValidator::ADDRESS_OR_HOSTNAME, false);
}

std::unique_ptr<Validatable> requiredHostList(const RuleInputs&)
{
    return std::make_unique<HostValidatorList>(false, kHostListSeparator, true);
}

// Differs from requiredHostList() in the last argument alone. The older layout's destination uses
// it, and its fallback is the empty text.
std::unique_ptr<Validatable> optionalHostList(const RuleInputs&)
{
    return std::make_unique<HostValidatorList>(false, kHostListSeparator, false);
}

// Empty text is refused. This is why an unknown executable directory needs a fallback of its own:
// the default for the path would be a text that this validator rejects.
std::unique_ptr<Validatable> directory(const RuleInputs&)
{
    return std::make_unique<PathValidator>("", PathValidator::KIND_DIRECTORY, PathValidator::EMPTY_REJECTED, false);
}

// Empty (no signer), or a PEM public key that loads as RSA.
class UpgradeSignerKeyValidator : public Validatable {
public:
    void validate() override
    {
        if (!value.empty() && !isRSAPublicKeyPem(value)) {
            throw ValidationException("Not an RSA public key in PEM form");
        }
    }
};

std::unique_ptr<Validatable> upgradeSignerPrefix(const RuleInputs&)
{
    return std::make_unique<RegexMatchValidator>(kUpgradeSignerPrefixPattern);
}

std::unique_ptr<Validatable> registryPath(const RuleInputs&)
{
    return std::make_unique<RegistryPathValidator>("");
}

// The password hash is checked only while password access is on (as corrected by the rule before).
std::unique_ptr<Validatable> accessKeyAuth(const RuleInputs& inputs)
{
    // Depends on AccessKey standing before AccessKeyAuth in commonRules(). If the source says "7",
    // the flag check has already replaced it by the default 0 when this runs, so the hash is left
    // unchecked; with a stored 1 the hash is checked.
    const auto accessKey = inputs.context.getOptionalNumber(Section::Remote, RemoteKey::AccessKey);
    if (accessKey && *accessKey == 1) {
        return std::make_unique<PasswordAuthStringValidator>();
    }
    return std::make_unique<NoValidator>();
}

std::unique_ptr<Validatable> certificatePreference(const RuleInputs&)
{
    return std::make_unique<TokensValidator>(std::vector<std::string>{kAny, kStrict});
}

std::unique_ptr<Validatable> certificateId(const RuleInputs&)
{
    return std::make_unique<RegexMatchValidator>(kCertificateIdPattern);
}

std::unique_ptr<Validatable> agentLogLevel(const RuleInputs&)
{
    // The accepted numbers come from the level table, so a level added there is accepted here
    // without a change to the rule. The older layout checks the same key against a fixed 0 to 9
    // instead.
    return std::make_unique<TokensValidator>(tokensOf(agentLogLevelTable()));
}

std::unique_ptr<Validatable> syslogFacility(const RuleInputs&)
{
    return std::make_unique<TokensValidator>(tokensOf(EventFormat::facilityNames()));
}

std::unique_ptr<Validatable> syslogSeverity(const RuleInputs&)
{
    return std::make_unique<TokensValidator>(tokensOf(EventFormat::severityNames()));
}

std::unique_ptr<Validatable> destinationAuthKey(const RuleInputs& inputs)
{
    // Reads the value key and the legacy key from the inputs, so rules with this factory may run
    // only once validateCurrent() has filled them in. The same holds for managerAuthKey().
    return std::make_unique<AuthKeyValidator>(inputs.valueKey, inputs.legacyTLSAuthKey, CipherDefaults::legacyIv);
}

std::unique_ptr<Validatable> managerAuthKey(const RuleInputs& inputs)
{
    return std::make_unique<AuthKeyValidator>(inputs.valueKey, inputs.legacyKOVAuthKey, CipherDefaults::legacyIv);
}

std::string managerKey(const char* suffix)
{
    // The number is fixed: this validator checks manager group 1 and no other, unlike the
    // destinations, which are walked until a number is missing.
    return makeNumberedKey(KOVGroup::Prefix, 1, suffix);
}

// Every layout, in this order.
const std::vector<KeyRule>& commonRules()
{
    // Built on the first call and then shared. The order of the entries matters in places:
    // AccessKey has to come before AccessKeyAuth, whose validator depends on it. AgentKey is
    // settled in this table too, before validateCurrent() derives the value key from it.
    static const std::vector<KeyRule> rules = {
        {Section::Config, ConfigKey::Checksum, plain<FlagValidator>, nullptr, DefaultStep},
        {Section::Config, ConfigKey::Delimiter, plain<NonEmptyValidator>, nullptr, DefaultStep},
        {Section::Config, ConfigKey::HeartBeat, numberIn<0, 65535>, nullptr, DefaultStep},
        {Section::Config, ConfigKey::UseUTC, plain<FlagValidator>, nullptr, DefaultStep},
        {Section::Config, ConfigKey::UseHostIP, plain<FlagValidator>, nullptr, DefaultStep},
        {Section::Config, ConfigKey::HostIP, hostAddress, nullptr, DefaultStep},
        {Section::Config, ConfigKey::HostGUID, plain<GUIDValidator>, nullptr, DefaultStep},
        {Section::Config, ConfigKey::Clientname, plain<NoValidator>, nullptr, DefaultStep},
        {Section::Config, ConfigKey::FileSize, numberIn<1, 2048>, nullptr, DefaultStep},
        {Section::Config, ConfigKey::UpgradePath, directory, nullptr, DefaultStep},
        {Section::Config, ConfigKey::EventSourceId, registryPath, nullptr, DefaultStep},
        {Section::Config, ConfigKey::EventSourceIdType, plain<EventSourceIdTypeValidator>, nullptr, DefaultStep},
        {Section::Config, ConfigKey::EventSourceIdText, plain<EventSourceIdTextValidator>, nullptr, DefaultStep},
        {Section::Config, ConfigKey::AgentKey, plain<HexHashValidator>, nullptr, DefaultStep},
        {Section::Config, ConfigKey::Installed, plain<FlagValidator>, nullptr, DefaultStep},
        {Section::Config, ConfigKey::TLS13Minimum, plain<FlagValidator>, kZero, FallbackStep},
        {Section::Network, NetworkKey::CheckTime, numberIn<600, 3600>, nullptr, DefaultStep},
        {Section::Network, NetworkKey::NotifyMsgLimit, plain<FlagValidator>, nullptr, DefaultStep},
        {Section::Network, NetworkKey::NotifyMsgLimitFrequency, numberIn<1, 60>, nullptr, DefaultStep},
        {Section::Network, NetworkKey::SyslogDynamicCritic, flagOrEmpty, kZero, FallbackStep},
        {Section::Remote, RemoteKey::AccessKey, plain<FlagValidator>, nullptr, DefaultStep},
        {Section::Remote, RemoteKey::AccessKeyAuth, accessKeyAuth, nullptr, DefaultStep},
        {Section::Remote, RemoteKey::Allow, plain<FlagValidator>, nullptr, DefaultStep},
        {Section::Remote, RemoteKey::Restrict, plain<FlagValidator>, nullptr, DefaultStep},
        {Section::Remote, RemoteKey::RestrictIP, requiredHostList, DefaultText::RestrictIP, FallbackStep},
        {Section::Remote, RemoteKey::MaxFailAttempt, numberIn<3, 6>, nullptr, DefaultStep},
        {Section::Remote, RemoteKey::LockTime, numberIn<15, 60>, nullptr, DefaultStep},
    };
    return rules;
}

// The built-in secrets belong to this machine: only the local (writable) layer may hold them.
const std::vector<KeyRule>& localSecretRules()
{
    // With WritableLayerOnly as the single flag, a writable source gets the ordinary default step:
    // a bad value becomes the default and is reported. For any other source the key is removed
    // before a validator is even built.
    static const std::vector<KeyRule> rules = {
        {Section::Config, LocalSecretKey::ValueKeyMask, plain<HexHashValidator>, nullptr, WritableLayerOnly},
        {Section::Config, LocalSecretKey::LegacyTLSAuthKey, plain<HexHashValidator>, nullptr, WritableLayerOnly},
        {Section::Config, LocalSecretKey::LegacyKOVAuthKey, plain<HexHashValidator>, nullptr, WritableLayerOnly},
        {Section::Config, LocalSecretKey::InfExportMask, plain<HexHashValidator>, nullptr, WritableLayerOnly},
        {Section::Config, LocalSecretKey::AuthExchangeMask, plain<HexHashValidator>, nullptr, WritableLayerOnly},
        {Section::Config, LocalSecretKey::PlaceholderTLSAuthKey, plain<KOVAuthKeyValidator>, nullptr, WritableLayerOnly},
        {Section::Config, LocalSecretKey::PlaceholderKOVAuthKey, plain<KOVAuthKeyValidator>, nullptr, WritableLayerOnly},
        // Any text the installer was given: kept byte for byte, only an empty one is refused.
        {Section::Config, LocalSecretKey::InstallationKeyBase, plain<NonEmptyValidator>, nullptr, WritableLayerOnly},
        // The release signer: empty (upgrades refused) or a loadable key and a prefix of 29 digits.
        {Section::Config, ConfigKey::UpgradeSignerKey, plain<UpgradeSignerKeyValidator>, nullptr, WritableLayerOnly},
        {Section::Config, ConfigKey::UpgradeSignerPrefix, upgradeSignerPrefix, nullptr, WritableLayerOnly},
    };
    return rules;
}

// The current layout, before its outputs.
const std::vector<KeyRule>& currentRules()
{
    // None of these rules needs the derived keys, so the table runs before them. Rate limit and
    // agent log also appear in olderRules() with other limits and fallbacks; a change here does
    // not reach the older layout.
    static const std::vector<KeyRule> rules = {
        {Section::Certificate, CertificateKey::DestinationCertPreference, certificatePreference, nullptr, DefaultStep},
        {Section::Certificate, CertificateKey::DestinationCertPreferenceKOV, certificatePreference, nullptr, DefaultStep},
        {Section::Certificate, CertificateKey::WebCertID, certificateId, nullptr, DefaultStep},
        {Section::Config, ConfigKey::AgentLog, agentLogLevel, nullptr, DefaultStep},
        {Section::Config, ConfigKey::HeartBeatFileExport, plain<FlagValidator>, nullptr, DefaultStep},
        {Section::Config, ConfigKey::HeartBeatOutputPath, directory, kFallbackDirectory,
         FallbackWithoutExecutableDirectory},
        {Section::Config, ConfigKey::CachePath, directory, kFallbackDirectory, FallbackWithoutExecutableDirectory},
        {Section::Network, NetworkKey::CacheSize, numberIn<1, 500000>, nullptr, DefaultStep},
        {Section::Network, NetworkKey::RateLimit, numberIn<1, 1000000>, nullptr, DefaultStep},
        {Section::Network, NetworkKey::SyslogFacility, syslogFacility, nullptr, DefaultStep},
        {Section::Network, NetworkKey::SyslogPriority, syslogSeverity, nullptr, DefaultStep},
        {Section::Network, NetworkKey::SyslogTAGTerminator, plain<FlagValidator>, nullptr, DefaultStep},
    };
    return rules;
}

// The members of a network destination group after its host, by suffix.
const std::vector<KeyRule>& destinationMemberRules()
{
    // The keys are bare suffixes that applyRules() joins with the prefix and number, so the port
    // entry checks the port of Destination1, then of Destination2, and so on. The host is left out
    // because it is the lead member, which repairDestinationHost() has dealt with before.
    static const std::vector<KeyRule> rules = {
        {Section::Network, DestinationGroup::Port, numberIn<1, 65535>, kDefaultDestinationPort, FallbackStep},
        {Section::Network, DestinationGroup::SocketType, numberIn<0, 3>, kZero, FallbackStep},
        {Section::Network, DestinationGroup::Delimiter, plain<NonEmptyValidator>, DefaultText::Delimiter, FallbackStep},
        {Section::Network, DestinationGroup::Format, numberIn<0, 7>, kZero, FallbackStep},
        {Section::Network, DestinationGroup::TLSAuthKey, destinationAuthKey, nullptr, FallbackToTLSPlaceholder},
    };
    return rules;
}

// The members of a file output group after its file name, by suffix.
const std::vector<KeyRule>& fileOutputMemberRules()
{
    static const std::vector<KeyRule> rules = {
        {Section::Network, FileOutputGroup::Delimiter, plain<NonEmptyValidator>, DefaultText::Delimiter, FallbackStep},
        {Section::Network, FileOutputGroup::Format, numberIn<0, 7>, kZero, FallbackStep},
    };
    return rules;
}

const std::vector<KeyRule>& consoleRules()
{
    static const std::vector<KeyRule> rules = {
        {Section::Remote, RemoteKey::WebPort, numberIn<1, 65535>, nullptr, DefaultStep},
    };
    return rules;
}

// The first manager group; checked only when the source names the manager.
const std::vector<KeyRule>& managerRules()
{
    // These take the default step, so a manager that is named but has a bad port gets the default
    // 6262, and a bad key gets the default authentication key text.
    static const std::vector<KeyRule> rules = {
        {Section::KOV, managerKey(KOVGroup::IP), hostNameOrAddress, nullptr, DefaultStep},
        {Section::KOV, managerKey(KOVGroup::Port), numberIn<1, 65535>, nullptr, DefaultStep},
        {Section::KOV, managerKey(KOVGroup::AuthKey), managerAuthKey, nullptr, DefaultStep},
    };
    return rules;
}

const std::vector<KeyRule>& stateRules()
{
    // Entries with an empty fallback stand for "nothing known yet". As the fallback step also
    // marks missing keys of a writable source, such a source ends up holding them with empty text.
    // The others return to the defaults from writeDefaults().
    static const std::vector<KeyRule> rules = {
        {Section::State, StateKey::KOVCToken, plain<NonEmptyValidator>, nullptr, DefaultStep},
        {Section::State, StateKey::DebugLogPath, plain<NonEmptyValidator>, nullptr, DefaultStep},
        {Section::State, StateKey::DebugLogDuration, numberIn<1, 15>, nullptr, DefaultStep},
        {Section::State, StateKey::AgentLocked, plain<FlagValidator>, nullptr, DefaultStep},
        {Section::State, StateKey::LoginAttempts, numberIn<1, 6>, nullptr, DefaultStep},
        {Section::State, StateKey::AgentLockEndTime, plain<NonEmptyValidator>, nullptr, DefaultStep},
        {Section::State, StateKey::AgentID, plain<GUIDValidator>, "", FallbackStep},
        {Section::State, StateKey::ConfigGroupID, plain<GUIDValidator>, "", FallbackStep},
        {Section::State, StateKey::ConfigGroupName, plain<NonEmptyValidator>, "", FallbackStep},
        {Section::State, StateKey::MasterConfigID, plain<GUIDValidator>, "", FallbackStep},
        {Section::State, StateKey::MasterConfigName, plain<NonEmptyValidator>, "", FallbackStep},
        {Section::State, StateKey::LastMasterConfigCheckTime, plain<NonEmptyValidator>, "", FallbackStep},
        {Section::State, StateKey::LastMasterConfigApplyTime, plain<NonEmptyValidator>, "", FallbackStep},
        // The fallback is empty, not the default "Master config not applied".
        {Section::State, StateKey::MasterConfigError, plain<NonEmptyValidator>, "", FallbackStep},
        {Section::State, StateKey::MasterConfigVersion, plain<NonEmptyValidator>, DefaultText::MasterConfigVersion,
         FallbackStep},
        {Section::State, StateKey::RefusedMasterConfigID, plain<GUIDValidator>, "", FallbackStep},
        {Section::State, StateKey::RefusedMasterConfigVersion, plain<NonEmptyValidator>, "", FallbackStep},
        {Section::State, StateKey::PendingAckMasterConfigID, plain<GUIDValidator>, "", FallbackStep},
        {Section::State, StateKey::PendingAckMasterConfigVersion, plain<NonEmptyValidator>, "", FallbackStep},
        {Section::State, StateKey::PendingAckBody, plain<NonEmptyValidator>, "", FallbackStep},
        {Section::State, StateKey::PendingAckRefused, plain<NonEmptyValidator>, "", FallbackStep},
    };
    return rules;
}

// The older layout (generation 4000); its keys have no defaults. The upgrade converts them.
const std::vector<KeyRule>& olderRules()
{
    // AgentLog and RateLimit fall back to 0 here although writeDefaults() gives them 3 and
    // 1000000, so an older source without them ends up with 0 and not with the current defaults.
    static const std::vector<KeyRule> rules = {
        {Section::Config, ConfigKey::AgentLog, numberIn<0, 9>, kZero, FallbackStep},
        {Section::Network, NetworkKey::Destination, optionalHostList, "", FallbackStep},
        {Section::Network, NetworkKey::DestPort, numberIn<1, 65535>, kDefaultDestinationPort, FallbackStep},
        {Section::Network, NetworkKey::SocketType, numberIn<0, 2>, kZero, FallbackStep},
        {Section::Network, NetworkKey::Syslog, plain<FlagValidator>, kZero, FallbackStep},
        {Section::Network, NetworkKey::SyslogAlt, plain<FlagValidator>, kZero, FallbackStep},
        {Section::Network, NetworkKey::SyslogDest, anyNumber, kLegacySyslogDest, FallbackStep},
        {Section::Network, NetworkKey::SyslogHeaderFormat, numberIn<0, 2>, kZero, FallbackStep},
        {Section::Network, NetworkKey::RateLimit, numberIn<0, 1000000>, kZero, FallbackStep},
        {Section::Remote, RemoteKey::WebPortChange, plain<FlagValidator>, kZero, FallbackStep},
        {Section::Remote, RemoteKey::EnableCookies, plain<FlagValidator>, kOne, FallbackStep},
    };
    return rules;
}

// Applies one rule to one key of the source.
void applyRule(const KeyRule& rule, const std::string& key, SettingsLoadContext& context, const RuleInputs& inputs)
{
    if ((rule.flags & WritableLayerOnly) != 0 && !context.source.isWritable()) {
        // Reported only if the source really holds the key, with a secret hidden; the removal
        // below runs in either case.
        if (const auto text = context.getOptionalString(rule.section, key)) {
            SchemaRepairLog::report(context, rule.section, key, shownValue(rule.section, key, *text), true,
                                    "only this machine's own settings may hold it");
        }
        context.removeKey(rule.section, key);
        return;
    }
    // Built at the moment the rule is applied and not earlier, since the factory may look at
    // settings that the preceding rules have just repaired.
    const std::unique_ptr<Validatable> validator = rule.validator(inputs);
    bool fallbackStep = (rule.flags & (FallbackStep | FallbackToTLSPlaceholder)) != 0;
    if ((rule.flags & FallbackWithoutExecutableDirectory) != 0) {
        // This flag decides the step by itself. With the directory known, a bad cache path becomes
        // the default, which is that directory; with it unknown, the default would be empty and
        // the rule's fallback is used.
        fallbackStep = executableDirectoryText().empty();
    }
    if (!fallbackStep) {
        AgentSettingsSchemaValidator::validateKey(context, rule.section, key, *validator);
        return;
    }
    // The placeholder is chosen per source in validateCurrent() and so cannot stand in the static
    // table. The choice is made before the std::string is built, because the table's fallback is
    // null for that rule.
    const std::string fallback =
        (rule.flags & FallbackToTLSPlaceholder) != 0 ? inputs.tlsPlaceholder : std::string(rule.fallback);
    AgentSettingsSchemaValidator::validateKeyOr(context, rule.section, key, *validator, fallback);
}

// Applies rules in their order; within a numbered group (prefix and number given), a rule's key is
// the member's suffix.
void applyRules(const std::vector<KeyRule>& rules, SettingsLoadContext& context, const RuleInputs& inputs,
                const char* groupPrefix = nullptr, uint32_t groupNumber = 0)
{
    // The composed key is handed to applyRule() beside the rule, because within a group rule.key
    // is just the suffix. Without a prefix the rule's key is used whole.
    for (const KeyRule& rule : rules) {
        applyRule(rule, groupPrefix ? makeNumberedKey(groupPrefix, groupNumber, rule.key.c_str()) : rule.key, context,
                  inputs);
    }
}

// A numbered Network group ("Destination<n>...", "FileOutput<k>..."): the walk ends at the first
// number without a lead member; a group whose lead is empty is not supplied; otherwise the lead may be
// repaired, every other member follows its rule, and the whole group is supplied.
struct NumberedGroup {
    const char* prefix;
    const char* lead;
    // Every member, lead first, in the order a dropped group reports them.
    std::vector<const char*> members;
    // Has to cover each member except the lead. A member listed above but without a rule here
    // would be marked as supplied without being checked.
    const std::vector<KeyRule>& (*memberRules)();
    // Given as the reason for each member of a group that is dropped, not just for the empty lead.
    const char* emptyLeadReason;
    // Null when any non-empty lead is accepted as it is.
    void (*repairLead)(SettingsLoadContext& context, const std::string& leadKey);
};

// Every member of a numbered Network group that the source holds, reported as not supplied.
void reportDroppedGroup(const SettingsLoadContext& context, const NumberedGroup& group, uint32_t n)
{
    // Only reports. The keys stay in the context without a mark, which is what leaves them out.
    // Members the source does not hold are passed over.
    for (const char* suffix : group.members) {
        const std::string key = makeNumberedKey(group.prefix, n, suffix);
        if (const auto text = context.getOptionalString(Section::Network, key)) {
            SchemaRepairLog::report(context, Section::Network, key, shownValue(Section::Network, key, *text), true,
                                    group.emptyLeadReason);
        }
    }
}

void validateNumberedGroups(SettingsLoadContext& context, const RuleInputs& inputs, const NumberedGroup& group)
{
    // Numbers must run without a gap: with leads 1 and 3 but no 2, the walk ends at 2 and group 3
    // is not reached. An empty lead is different: that group is skipped and the walk goes on with
    // the next number.
    for (uint32_t n = 1;; ++n) {
        const std::string leadKey = makeNumberedKey(group.prefix, n, group.lead);
        if (!context.getOptionalString(Section::Network, leadKey)) {
            break;
        }
        {
            NonEmptyValidator nonEmpty;
            // In a strict context an empty lead does not come back as false: checkNetworkKey()
            // throws and the whole import is refused instead of losing one group.
            if (!AgentSettingsSchemaValidator::checkNetworkKey(context, leadKey, nonEmpty)) {
                reportDroppedGroup(context, group, n);
                continue;
            }
        }
        // Placed after the test for empty text, so the repair deals with a lead that says
        // something, and before the members, so the lead is settled first.
        if (group.repairLead != nullptr) {
            group.repairLead(context, leadKey);
        }
        applyRules(group.memberRules(), context, inputs, group.prefix, n);
        // Needed on top of the marks set by validateKeyOr(), which leaves a missing key unmarked
        // when the source is not writable. Here the members filled in from a fallback are marked
        // as well, so a group is supplied whole.
        for (const char* suffix : group.members) {
            context.markKeyValid(Section::Network, makeNumberedKey(group.prefix, n, suffix));
        }
    }
}

// A destination host that is a list becomes its first host, anything else that is no host the
// loopback address.
void repairDestinationHost(SettingsLoadContext& context, const std::string& hostKey)
{
    HostValidator host(HostValidator::ADDRESS_OR_HOSTNAME, false);
    // In a strict context this check throws for anything but a single host, a list included, so
    // the repair below is carried out for lenient loads alone.
    if (AgentSettingsSchemaValidator::checkNetworkKey(context, hostKey, host)) {
        return;
    }
    const std::string path = pathText(Section::Network, hostKey);
    const std::string text = context.getString(Section::Network, hostKey);
    HostValidatorList list(false, kHostListSeparator, false);
    std::vector<std::string> items;
    if (AgentSettingsSchemaValidator::checkNetworkKey(context, hostKey, list)) {
        boost::algorithm::split(items, text, boost::algorithm::is_any_of(kHostListSeparator));
        for (auto& item : items) {
            boost::algorithm::trim(item);
        }
    }
    // Splitting yields at least one entry, so items is empty exactly when the text was no valid
    // list either.
    if (!items.empty()) {
        VELTO_LOG(lg, TRACE) << path << ": a list of hosts, using the first:" << items.front();
        // Taking the first host of a list is reported as a repair but not recorded as an error.
        // The loopback case below does both.
        SchemaRepairLog::report(context, Section::Network, hostKey, text, false, "a list of hosts, the first is used",
                                items.front());
        context.putString(Section::Network, hostKey, items.front());
    } else {
        VELTO_LOG(lg, TRACE) << path << ": not a valid host, using default:" << kLoopback;
        recordError(context, Section::Network);
        SchemaRepairLog::report(context, Section::Network, hostKey, text, false, "not a valid host", kLoopback);
        context.putString(Section::Network, hostKey, kLoopback);
    }
}

const NumberedGroup& destinationGroups()
{
    // The lead must also be the first of the members, since the members are what gets marked and
    // reported; leaving it out would leave the host itself unmarked.
    static const NumberedGroup group{DestinationGroup::Prefix,
                                     DestinationGroup::Host,
                                     {DestinationGroup::Host, DestinationGroup::Port, DestinationGroup::SocketType,
                                      DestinationGroup::Delimiter, DestinationGroup::Format, DestinationGroup::TLSAuthKey},
                                     destinationMemberRules,
                                     "the destination's host is empty",
                                     repairDestinationHost};
    return group;
}

const NumberedGroup& fileOutputGroups()
{
    // There is no lead repair: a file name that is not empty is kept as it stands, whatever it
    // says.
    static const NumberedGroup group{FileOutputGroup::Prefix,
                                     FileOutputGroup::FileName,
                                     {FileOutputGroup::FileName, FileOutputGroup::Delimiter, FileOutputGroup::Format},
                                     fileOutputMemberRules,
                                     "the file output's file name is empty",
                                     nullptr};
    return group;
}

// Password access without a password hash admits nobody: every login fails and the third locks the
// console. A document cannot carry the password itself (the hash is made on the console's access
// page), so an import that would leave access so is refused rather than repaired.
void refuseAccessWithoutPassword(const SettingsLoadContext& context)
{
    // A missing AccessKey counts as password access being off, and a missing hash is tested as
    // empty text.
    const auto accessKey = context.getOptionalNumber(Section::Remote, RemoteKey::AccessKey);
    if (!accessKey || *accessKey != 1) {
        return;
    }
    if (!PasswordAuthStringValidator::isHash(
            context.getOptionalString(Section::Remote, RemoteKey::AccessKeyAuth).value_or(std::string()))) {
        throw ValidationException(pathText(Section::Remote, RemoteKey::AccessKeyAuth) +
                                  ": no password hash while " + pathText(Section::Remote, RemoteKey::AccessKey) +
                                  " is 1, so no login could succeed; the console's password is set on its access "
                                  "page");
    }
}

// The outputs as the console's destinations page shows them: each is refused for what the page would
// refuse at its next save, as an import that stored it would leave every save of that page refused.
// Runs on the repaired values, so every member of a group is there.
void refuseOutputsThePageRefuses(const SettingsLoadContext& context)
{
    // Both groups name their format and delimiter alike.
    static_assert(std::string_view(FileOutputGroup::Format) == DestinationGroup::Format);
    static_assert(std::string_view(FileOutputGroup::Delimiter) == DestinationGroup::Delimiter);
    // Holds the outputs accepted so far, destinations first and then files, so that each new one
    // is judged against all before it. An output enters the list only after it has passed.
    std::vector<OutputConfig> earlier;
    const auto check = [&earlier](OutputConfig& output, const std::string& stored, const std::string& name,
                                  const std::string& prefix, uint32_t n, const char* targetMember) {
        output.format.setDelimiter(stored);
        // What the page posts back: a stored "\x009" is the tab it shows.
        const std::string delimiter = output.format.delimiter();
        if (const auto refusal = refuseOutput(output, delimiter, name, earlier)) {
            // Starts with the host or file name, so that a refusal of the target is pinned to the
            // right key for either kind. The other cases replace it with the member at fault, and
            // the text thrown names the exact key to correct.
            const char* member = targetMember;
            switch (refusal->member) {
            case OutputRefusal::Format:
                member = DestinationGroup::Format;
                break;
            case OutputRefusal::AuthKey:
                member = DestinationGroup::TLSAuthKey;
                break;
            case OutputRefusal::Delimiter:
                member = DestinationGroup::Delimiter;
                break;
            case OutputRefusal::Target:
                break;
            }
            throw ValidationException(pathText(Section::Network, makeNumberedKey(prefix, n, member)) + ": " +
                                      refusal->reason);
        }
        earlier.push_back(output);
    };
    const auto member = [&context](const char* prefix, uint32_t n, const char* suffix) {
        return context.getOptionalString(Section::Network, makeNumberedKey(prefix, n, suffix));
    };
    const auto number = [&context](const char* prefix, uint32_t n, const char* suffix) {
        // The 0 covers a member that is missing or is no number. After the repairs of
        // validateNumberedGroups() the numbers are there and within their limits.
        return context.getOptionalNumber(Section::Network, makeNumberedKey(prefix, n, suffix)).value_or(0);
    };
    // Each group whose lead member is set, until the first number without one, as the page reads them.
    const auto eachGroup = [&member](const char* prefix, const char* lead, const auto& take) {
        for (uint32_t n = 1;; ++n) {
            const auto name = member(prefix, n, lead);
            if (!name) {
                break;
            }
            // A group with an empty lead is passed over while the count goes on, the same walk as
            // in validateNumberedGroups().
            if (!name->empty()) {
                take(n, *name);
            }
        }
    };
    eachGroup(DestinationGroup::Prefix, DestinationGroup::Host, [&](uint32_t n, const std::string& host) {
        OutputConfig output;
        output.kind = OutputConfig::NetworkKind;
        output.network.host = host;
        // The port's rule has limited it to 1 to 65535, so the conversion to 16 bits loses
        // nothing. The cast of the socket type rests on its rule of 0 to 3 in the same way.
        output.network.port = static_cast<uint16_t>(number(DestinationGroup::Prefix, n, DestinationGroup::Port));
        output.network.protocol =
            static_cast<Protocol>(number(DestinationGroup::Prefix, n, DestinationGroup::SocketType));
        output.format.type = EventFormat::typeFromInt(number(DestinationGroup::Prefix, n, DestinationGroup::Format));
        // Only whether there is a key matters here; the sealed text stands for it.
        output.network.tlsAuthKey = member(DestinationGroup::Prefix, n, DestinationGroup::TLSAuthKey).value_or("");
        check(output, member(DestinationGroup::Prefix, n, DestinationGroup::Delimiter).value_or(""), host,
              DestinationGroup::Prefix, n, DestinationGroup::Host);
    });
    eachGroup(FileOutputGroup::Prefix, FileOutputGroup::FileName, [&](uint32_t n, const std::string& fileName) {
        OutputConfig output;
        output.kind = OutputConfig::FileKind;
        output.file.path = boost::filesystem::path(fileName);
        output.format.type = EventFormat::typeFromInt(number(FileOutputGroup::Prefix, n, FileOutputGroup::Format));
        check(output, member(FileOutputGroup::Prefix, n, FileOutputGroup::Delimiter).value_or(""), fileName,
              FileOutputGroup::Prefix, n, FileOutputGroup::FileName);
    });
}

}  // namespace

void AgentSettingsSchemaValidator::checkPasswordAccess(const SettingsLoadContext& context)
{
    // Lets a caller apply the password check to a context without running validate(), and
    // regardless of context.strict.
    refuseAccessWithoutPassword(context);
}

void AgentSettingsSchemaValidator::validate(int32_t generation, SettingsLoadContext& context)
{
    // Generation 0 empties the context and stops: no defaults are put, and the module
    // configurations are not asked.
    if (generation == 0) {
        context.clear();
        return;
    }
    {
        // The key texts can stay empty because no table applied in this block reads them;
        // accessKeyAuth() needs just the context.
        const RuleInputs inputs{context, {}, {}, {}, {}};
        applyRules(commonRules(), context, inputs);
        // Looks at the values after the common rules. A malformed hash with AccessKey 1 has by
        // then been replaced by the default, and it is that default which is judged here.
        if (context.strict) {
            refuseAccessWithoutPassword(context);
        }
        // The console's address list is kept without spaces (its check above ignored them).
        if (const auto restrictIP = context.getOptionalString(Section::Remote, RemoteKey::RestrictIP)) {
            if (!restrictIP->empty()) {
                std::string compact = *restrictIP;
                compact.erase(std::remove(compact.begin(), compact.end(), ' '), compact.end());
                context.putString(Section::Remote, RemoteKey::RestrictIP, compact);
            }
        }
        // Has to come before validateCurrent(), which derives the value key from the mask and
        // reads the legacy keys. After this step a source that is not writable no longer holds
        // them, so the defaults are used for it.
        applyRules(localSecretRules(), context, inputs);
        if (generation == 4000) {
            applyRules(olderRules(), context, inputs);
        }
    }
    // Any other generation except 0 and 4000 gets the common and local rules and the modules, but
    // no checks of a layout.
    if (generation == 5000) {
        validateCurrent(context);
    }
    // The modules run last and receive the same context, so they see the repaired values. Empty
    // entries are skipped, and each lock is held for one module at a time.
    for (const auto& entry : _moduleConfigurations) {
        if (entry.second) {
            // Module configurations are used under their own mutex, always taken after the store's.
            boost::lock_guard<AgentModule::Configuration> moduleLock(*entry.second);
            entry.second->validate(generation, context);
        }
    }
}

std::string AgentSettingsSchemaValidator::contextOrDefault(const SettingsLoadContext& context,
                                                           const std::string& section, const std::string& key) const
{
    // Only a missing key leads to the default; a key present with empty text is returned as empty.
    // If the defaults have no entry either, the result is empty too.
    if (const auto text = context.getOptionalString(section, key)) {
        return *text;
    }
    return context.defaults.get<std::string>(Settings::pathOf(section, key), std::string());
}

void AgentSettingsSchemaValidator::validateCurrent(SettingsLoadContext& context)
{
    RuleInputs inputs{context, {}, {}, {}, {}};
    applyRules(currentRules(), context, inputs);

    // The value key that opens the stored authentication keys of this source.
    const std::string mask =
        _privateKey.mask.empty() ? contextOrDefault(context, Section::Config, LocalSecretKey::ValueKeyMask)
                                 : _privateKey.mask;
    // The private key's mask, when set, takes precedence over the one in the settings. The agent
    // key has passed commonRules() by now, so a malformed one has already been replaced by the
    // default and the derivation uses the key this source will really have.
    inputs.valueKey = deriveKey(contextOrDefault(context, Section::Config, ConfigKey::AgentKey), 32, mask);
    inputs.legacyTLSAuthKey = contextOrDefault(context, Section::Config, LocalSecretKey::LegacyTLSAuthKey);
    inputs.legacyKOVAuthKey = contextOrDefault(context, Section::Config, LocalSecretKey::LegacyKOVAuthKey);
    // Needs the value key just derived. It must also be ready before the destination groups, whose
    // rule for the authentication key falls back to it.
    inputs.tlsPlaceholder = tlsAuthKeyFallback(context, inputs.valueKey);

    validateNumberedGroups(context, inputs, destinationGroups());
    validateNumberedGroups(context, inputs, fileOutputGroups());
    // Waits for both kinds of group, because the outputs are compared with each other across kinds
    // and the check expects each member to be filled in.
    if (context.strict) {
        refuseOutputsThePageRefuses(context);
    }
    applyRules(consoleRules(), context, inputs);
    // A source that does not mention the manager's address gets none of the group's defaults from
    // here, even if it holds a port or key. An address that is present but invalid still leads to
    // the rules and is replaced by the default.
    if (context.getOptionalString(Section::KOV, managerKey(KOVGroup::IP))) {
        applyRules(managerRules(), context, inputs);
    }
    applyRules(stateRules(), context, inputs);
}

std::string AgentSettingsSchemaValidator::tlsAuthKeyFallback(const SettingsLoadContext& context,
                                                             const std::string& valueKey) const
{
    // The configuration's placeholder is encrypted under the value key it knew last (before a load,
    // that of its agent-key candidate). A source whose agent key gives another value key gets the
    // placeholder encrypted under that one, so that the key it receives opens with the source's key.
    const std::string& text = defaultTLSAuthKeyText();
    const std::string placeholder = contextOrDefault(context, Section::Config, LocalSecretKey::PlaceholderTLSAuthKey);
    // With no value key, no placeholder or a text that is not in serialized form there is nothing
    // to open or encrypt anew, so the configuration's text is used as it is.
    if (valueKey.empty() || placeholder.empty() || !AES256CipherAuth::isValidSerializedString(text)) {
        return text;
    }
    // Tries the text with this source's key. When that gives back the placeholder, the source
    // shares the configuration's value key and the text can stay; with another agent key or mask
    // it does not open, and the placeholder is encrypted anew below.
    const AES256CipherAuth current(text, valueKey, true);
    if (current.isValid() && current.getPlainText() == placeholder) {
        return text;
    }
    const std::string renewed = AES256CipherAuth(placeholder, valueKey, false).serialize();
    // An empty result means that encrypting did not succeed. The configuration's text is then
    // returned, so the fallback is not replaced by an empty one.
    return renewed.empty() ? text : renewed;
}

}  // namespace Velto
