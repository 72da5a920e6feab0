#pragma once
// The agent's settings schema: the default of every setting of the agent, which sections and keys
// belong to this machine alone, and the check of every key that a source supplies.
//
// One schema object exists per configuration object. The configuration builds it in its constructor,
// handing it references to its own members (the store's defaults tree, compare-ignored sections,
// local sections and keys, the module configurations and the agent-key descriptor); the schema
// writes the defaults once, during construction. The one default that changes afterwards is the
// encrypted placeholder of the manager key, which the configuration renews whenever a load gives it
// another value key. Copies of a configuration share the schema, whose references keep pointing at
// the object that created it.
//
// validate runs on the loading thread for each source of a load or import. It works on that source's
// load context only: it corrects the context's tree in place, marks the keys the source supplies and
// records configuration errors. It takes no lock of its own; it runs no name resolution and no other
// slow operation, because the store calls it with its mutex held.
//
// Secrets the agent once compiled in are settings here: the mask of the value key, the keys of the
// older stored forms of authentication keys, the placeholder authentication keys and the two values
// of the INF export (the mask of its password keys and the text behind its installation key) are
// local-only Config keys (never exported, sent or shown) whose defaults are the built-in values.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "velto/settings/SettingsSchemaValidator.h"
#include "velto/validators/Validators.h"

namespace Velto {

struct PrivateKeyDetails;
class SettingsLoadContext;

namespace AgentModule {
class Configuration;
}

// Local-only Config keys holding the built-in secrets, and the built-in placeholder authentication
// keys that are their defaults (the masks, the legacy keys and the installation key text take theirs
// from CipherDefaults).
namespace LocalSecretKey {
inline constexpr char ValueKeyMask[] = "ValueKeyMask";                 // mask of the settings value key
inline constexpr char LegacyTLSAuthKey[] = "LegacyTLSAuthKey";         // older form of Destination<n>TLSAuthKey
inline constexpr char LegacyKOVAuthKey[] = "LegacyKOVAuthKey";         // older form of KOV<n>AuthKey
inline constexpr char PlaceholderTLSAuthKey[] = "PlaceholderTLSAuthKey";  // stands in for an unset destination key
inline constexpr char PlaceholderKOVAuthKey[] = "PlaceholderKOVAuthKey";  // stands in for an unset manager key
inline constexpr char InfExportMask[] = "InfExportMask";               // mask of the INF export's password keys
inline constexpr char InstallationKeyBase[] = "InstallationKeyBase";   // text behind the INF installation key
inline constexpr char AuthExchangeMask[] = "AuthExchangeMask";         // mask of the authenticated-TLS exchange keys
// Every key above: local-only, hidden from every dump, never exported.
inline constexpr const char* All[] = {ValueKeyMask,          LegacyTLSAuthKey,      LegacyKOVAuthKey,
                                      PlaceholderTLSAuthKey, PlaceholderKOVAuthKey, InfExportMask,
                                      InstallationKeyBase,   AuthExchangeMask};
}  // namespace LocalSecretKey

namespace PlaceholderAuthKey {
inline constexpr char TLS[] = "STOCK_PXN_LINK_WORD__MINE_BE_REVISED";
inline constexpr char KOV[] = "STOCK_LINK_WORD__MINE_BE_REVISED";
}  // namespace PlaceholderAuthKey

// The value a log line or message shows in place of a secret.
inline constexpr char HiddenValueText[] = "<hidden>";

// Either of two validators: passes when one of them passes, else fails with the first one's message.
namespace detail {
template <typename Tag, typename First, typename Second>
class DisjunctionValidator : public Validatable {
public:
    void validate() override
    {
        std::string firstMessage;
        bool passed = run(_first, firstMessage);
        std::string secondMessage;
        passed = run(_second, secondMessage) || passed;
        if (!passed) {
            throw ValidationException(firstMessage);
        }
    }

protected:
    First _first;
    Second _second;

private:
    static bool run(Validatable& validator, std::string& message)
    {
        try {
            validator.validate();
            return true;
        } catch (const std::exception& e) {
            message = e.what();
            return false;
        }
    }
};
}  // namespace detail

template <typename First, typename Second>
class DisjunctionValidator : public detail::DisjunctionValidator<void, First, Second> {
public:
    DisjunctionValidator() = default;

    using Validatable::setValue;
    // Both inner validators judge the same text.
    void setValue(const std::string& text) override
    {
        this->value = text;
        this->_first.setValue(text);
        this->_second.setValue(text);
    }
};

// The flag validator: 0 or 1.
typedef NumberValidator<0, 1, 1> FlagValidator;

class AgentSettingsSchemaValidator : public SettingsSchemaValidator {
public:
    // The agent settings' module configurations, by module name.
    typedef std::map<std::string, std::shared_ptr<AgentModule::Configuration>> ModuleConfigurations;
    // Declares a setting whose value a settings dump never shows (Velto::Settings::addHiddenKey).
    typedef std::function<void(const std::string& section, const std::string& key)> HiddenKeyRegistrar;

    // agentKey: the agent-key candidate, the default of Config AgentKey. defaultTLSAuthKeyText and
    // defaultAuthKeyText: the serialized encrypted placeholder keys of destinations and of the manager.
    // privateKey: the store's agent-key descriptor, whose mask derives the value key during validation.
    // hideKey: called for every secret setting the schema declares (may be empty).
    // Writes every default; throws when the upgrade directory cannot be made.
    AgentSettingsSchemaValidator(const std::string& agentKey, const std::string& defaultTLSAuthKeyText,
                                 const std::string& defaultAuthKeyText, ModuleConfigurations& moduleConfigurations,
                                 boost::property_tree::ptree& defaults, std::set<std::string>& compareIgnoredSections,
                                 std::vector<std::string>& localSections,
                                 std::vector<std::pair<std::string, std::string>>& localKeys,
                                 const PrivateKeyDetails& privateKey, const HiddenKeyRegistrar& hideKey);

    // Checks and repairs one source's settings (generation 5000 or 4000; 0 supplies nothing), then
    // lets every module configuration check its own sections.
    void validate(int32_t generation, SettingsLoadContext& context) override;

    // ----- key steps (no lock) -------------------------------------------------------------------

    // Present: supplied; an invalid value is logged, recorded and replaced by the key's default.
    // Missing: logged, not supplied. Returns whether the value was present and valid.
    static bool validateKey(SettingsLoadContext& context, const std::string& section, const std::string& key,
                            Validatable& validator);
    // An invalid or missing value is replaced by the fallback; an invalid one is still supplied, a
    // missing one only by a writable source. Returns whether the value was present and valid.
    static bool validateKeyOr(SettingsLoadContext& context, const std::string& section, const std::string& key,
                              Validatable& validator, const std::string& fallback);
    // Whether the Network key is present and valid. A strict context refuses an invalid value with a
    // ValidationException "Network.<key>: " + the validator's message (a secret's value in it
    // hidden).
    static bool checkNetworkKey(SettingsLoadContext& context, const std::string& key, Validatable& validator);

    // Whether a setting holds a secret (authentication keys, the agent key, password hashes, manager
    // tokens, the local-only built-in keys); log lines show HiddenValueText in place of its value.
    static bool isSecretKey(const std::string& section, const std::string& key);
    // The check a strict import makes of its document: throws ValidationException naming the password
    // hash when the settings would have password access (Remote AccessKey 1) without a valid hash,
    // so that no login could succeed.
    static void checkPasswordAccess(const SettingsLoadContext& context);

    // Makes the schema read the placeholder texts from the configuration's own members from now on,
    // so that they follow when a load renews them under a new value key (the texts are the agent
    // settings' defaultTLSAuthKeyText and defaultAuthKeyText, which must outlive the schema's use);
    // writes the current manager text as the default of KOV1AuthKey.
    void followDefaultAuthKeyTexts(const std::string& defaultTLSAuthKeyText, const std::string& defaultAuthKeyText);

    const std::string& defaultTLSAuthKeyText() const
    {
        return _followedTLSAuthKeyText ? *_followedTLSAuthKeyText : _defaultTLSAuthKeyText;
    }
    const std::string& defaultAuthKeyText() const
    {
        return _followedAuthKeyText ? *_followedAuthKeyText : _defaultAuthKeyText;
    }

private:
    void writeDefaults(const std::string& agentKey);
    void validateCurrent(SettingsLoadContext& context);
    // The serialized placeholder that stands in for a missing or invalid destination TLS key of this
    // source: the configuration's text when it opens under the source's value key, else the
    // placeholder encrypted under that key (fresh IV).
    std::string tlsAuthKeyFallback(const SettingsLoadContext& context, const std::string& valueKey) const;
    // The context's setting when it is present, else its default.
    std::string contextOrDefault(const SettingsLoadContext& context, const std::string& section,
                                 const std::string& key) const;

    std::string _defaultTLSAuthKeyText;
    std::string _defaultAuthKeyText;
    // The configuration's texts once followDefaultAuthKeyTexts was called; null before.
    const std::string* _followedTLSAuthKeyText = nullptr;
    const std::string* _followedAuthKeyText = nullptr;
    ModuleConfigurations& _moduleConfigurations;
    const PrivateKeyDetails& _privateKey;
};

}  // namespace Velto
