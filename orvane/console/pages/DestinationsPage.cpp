/*
 * Builds, checks and saves the web page for network destinations, file outputs, cache, syslog and
 * event options. A request first builds the form from the settings; a GET renders it, while a POST
 * goes through acceptPostedForm with a callback that applies it. Applying has two phases: the
 * values are gathered and checked without touching the settings, then written under one hold of
 * the settings lock. Row numbers tie the parts together, since they name the form fields, select
 * the policy keys and guide the reading of the post. Real keys travel in the fields' auxiliary
 * text, with placeholders as the values.
 */
#include "orvane/console/pages/DestinationsPage.h"

#include <cmath>
#include <limits>
#include <sstream>

#include <boost/filesystem/path.hpp>

#include "orvane/console/ConsoleFiles.h"
#include "orvane/console/pages/DestinationWarnings.h"
#include "orvane/console/pages/EventOptions.h"
#include "orvane/console/PageOperations.h"
#include "velto/agent/AgentSettings.h"
#include "velto/agent/AgentSettingsSchemaValidator.h"
#include "velto/base/Log.h"
#include "velto/host/NetworkAdapter.h"
#include "velto/host/System.h"
#include "velto/outputs/OutputRules.h"
#include "velto/settings/SettingsVocabulary.h"
#include "velto/validators/AuthKeyValidator.h"
#include "velto/validators/HostValidator.h"
#include "velto/validators/PathValidator.h"
#include "velto/validators/RegistryPathValidator.h"
#include "velto/validators/Validators.h"
#include "velto/web/FormPage.h"

namespace Velto {

namespace {

log::Logger lg("---");

// Serves both as the form's target and as the redirect after a successful post, so that the reload
// lands on this same page.
constexpr char kPagePath[] = "/network";
// checkPendingWrite repeats this limit as the literal 2048. The two must change together, or the
// form and the later check would disagree about which sizes are valid.
constexpr std::uint32_t kMaxFileSize = 2048;
// Together with the UDP, VELTO and Tab defaults of the empty row, this port fits the rules of
// destinationPortWarnings, so a row where nothing but a remote host was entered earns no port or
// delimiter warning of its own.
constexpr std::uint32_t kDefaultDestinationPort = 6161;
constexpr char kTab[] = "\t";

// The numbers the page shows are written as an output stream writes a double (six significant digits).
std::string toText(double value)
{
    // For example, 524288 comes out as "524288", while 2097152 needs seven digits and comes out as
    // "2.09715e+06".
    std::ostringstream out;
    out << value;
    return out.str();
}

const FieldOptions& protocolOptions()
{
    // Each pair is the posted value and the label shown. A row is filled through protocolToString
    // and read back through protocolFromString, so the values must be names that both of them use.
    static const FieldOptions options = {{"UDP", "UDP"}, {"TCP", "TCP"}, {"TLS", "TLS"}, {"TLS_AUTH", "TLS_AUTH"}};
    return options;
}

const FieldOptions& formatOptions()
{
    // The first text is the value, the second the label, and they may differ: the value "JSON" is
    // shown as "SYSLOG JSON". Rows are filled through EventFormat::typeName and read through
    // parseType, so a new format needs the same name there.
    static const FieldOptions options = {{"VELTO", "VELTO"},
                                         {"VELTO_V2", "VELTO V2"},
                                         {"SYSLOG", "SYSLOG (RFC3164)"},
                                         {"SYSLOG_ALT", "SYSLOG Alt (RFC5424 Compatible)"},
                                         {"SYSLOG_5424", "SYSLOG (RFC5424)"},
                                         {"CEF", "CEF"},
                                         {"LEEF", "LEEF"},
                                         {"JSON", "SYSLOG JSON"}};
    return options;
}

// Returned by value, unlike the two lists above, because each row appends its own fifth option for
// the custom delimiter and must not change another row's list.
FieldOptions delimiterOptions(bool networkRow)
{
    return {
        {"\t", "Tab"}, {",", "Comma [ , ]"}, {"|", "Vertical Bar [ | ]"}, {" ", networkRow ? "Space [ ]" : "Space"}};
}

// A delimiter select: its fifth option is the custom delimiter, whose value the browser edits, so any
// posted text passes here; the apply requires exactly one character.
class DelimiterSelect : public ComboBox {
public:
    using ComboBox::ComboBox;
    void validate() override { Field::validate(); }
};

// The adapter select: its choice matters, and is checked, only while the host address is used.
class HostAddressSelect : public ComboBox {
public:
    HostAddressSelect(const std::string& name, std::shared_ptr<CheckBox> useHostAddress)
        : ComboBox(name), _useHostAddress(std::move(useHostAddress))
    {
    }
    void validate() override
    {
        // The box is read when the check runs, not when the select is made, so the outcome follows
        // the box's state at that moment. With the box off, an adapter that no longer exists does
        // not block the post.
        if (_useHostAddress && _useHostAddress->isChecked()) {
            ComboBox::validate();
        }
    }

private:
    // Held as a shared pointer, so the box stays alive for as long as this select may ask it.
    std::shared_ptr<CheckBox> _useHostAddress;
};

// A key field's check: the placeholder of a stored key passes (it keeps that key), anything else must
// be a valid key.
class KeyFieldValidator : public Validatable {
public:
    void validate() override
    {
        // Rows of stored destinations carry the first placeholder and the empty row carries the
        // second. Neither needs to look like a key, so both must be let through before the key
        // rule runs.
        if (value == kStoredKeyPlaceholder || value == kDefaultKeyPlaceholder) {
            return;
        }
        KOVAuthKeyValidator check;
        check.setValue(value);
        check.validate();
    }
};

// Takes out spaces wherever they stand, not just at the ends: " log host " becomes "loghost". Tabs
// and other white space stay.
std::string withoutBlanks(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (c != ' ') {
            out += c;
        }
    }
    return out;
}

// A field the form does not have reads as an empty text, so callers cannot tell it from a field
// left blank.
std::string valueOf(const Form& form, const std::string& name)
{
    const auto field = form.getField(name);
    return field ? field->getValue() : std::string();
}

// The key the row's key field stands for: the stored key behind a placeholder, else what was typed.
std::string postedKey(const std::shared_ptr<Field>& field)
{
    if (!field) {
        return std::string();
    }
    const std::string value = field->getValue();
    // The browser was given just the placeholder, so getting it back means the key was not edited.
    // The real key is then taken from the auxiliary text that networkDestinationRow put beside the
    // field.
    if (value == kStoredKeyPlaceholder || value == kDefaultKeyPlaceholder) {
        return field->auxText;
    }
    return value;
}

// One key the post writes, checked against the key's rule of the settings schema before anything is
// written.
struct PendingWrite {
    // A plain pointer that is not owned: the text must outlive the entry, which holds for the
    // section constants passed in here.
    const char* section;
    std::string key;
    // Numbers are kept as text as well, so one form of the value serves the schema checks; the
    // flag below decides how it is stored later.
    std::string text;
    // True sends the text through std::stoull and setNumber when it is written, false through
    // setString.
    bool number;
};

// Takes the validator by value, because it loads the text into it before running it. A failure is
// thrown again with the settings key in front, since the validator's own message does not have to
// say which key it was about.
template <typename V>
void checkAgainstSchema(const PendingWrite& write, V validator)
{
    validator.setValue(write.text);
    try {
        validator.validate();
    } catch (const ValidationException& e) {
        throw ValidationException(write.key + ": " + e.what());
    }
}

// Finds the rule by key name alone, ignoring the section. A key that matches no branch, such as
// Clientname, passes without a check, so a newly added key needs its own branch here if it has a
// limit.
void checkPendingWrite(const PendingWrite& write)
{
    using Flag = NumberValidator<0, 1, 1>;
    const std::string& key = write.key;
    if (key == ConfigKey::UseHostIP || key == ConfigKey::UseUTC || key == NetworkKey::SyslogTAGTerminator ||
        key == NetworkKey::NotifyMsgLimit || key == ConfigKey::Checksum) {
        checkAgainstSchema(write, Flag());
    } else if (key == ConfigKey::HostIP) {
        checkAgainstSchema(write, HostValidator(HostValidator::ADDRESS, false));
    } else if (key == ConfigKey::HostGUID) {
        checkAgainstSchema(write, GUIDValidator());
    } else if (key == ConfigKey::FileSize) {
        // The number ranges in these branches repeat those of the form fields in buildNetworkForm;
        // a range changed in one place has to be changed in the other.
        checkAgainstSchema(write, NumberValidator<>(1, 2048));
    } else if (key == NetworkKey::CacheSize) {
        // This ceiling is fixed, while the form's field takes one computed from the event size.
        // With events of 1024 bytes the field's limit is 1048576, so a count of 600000 passes the
        // field and is refused here.
        checkAgainstSchema(write, NumberValidator<>(1, 500000));
    } else if (key == NetworkKey::CacheSizeM) {
        checkAgainstSchema(write, NumberValidator<>(1, 1024));
    } else if (key == ConfigKey::CachePath) {
        checkAgainstSchema(write,
                           PathValidator("", PathValidator::KIND_DIRECTORY, PathValidator::EMPTY_REJECTED, false));
    } else if (key == NetworkKey::SyslogFacility) {
        // The permitted values come from the same table that fills the SyslogFacility select, so a
        // facility added there is accepted here without a further change.
        std::vector<std::string> facilities;
        for (const auto& entry : EventFormat::facilityNames()) {
            facilities.push_back(std::to_string(entry.first));
        }
        checkAgainstSchema(write, TokensValidator(facilities));
    } else if (key == NetworkKey::RateLimit) {
        checkAgainstSchema(write, NumberValidator<>(1, 1000000));
    } else if (key == NetworkKey::NotifyMsgLimitFrequency) {
        checkAgainstSchema(write, NumberValidator<>(1, 60));
    } else if (key == ConfigKey::EventSourceIdType) {
        checkAgainstSchema(write, EventSourceIdTypeValidator());
    } else if (key == ConfigKey::EventSourceIdText) {
        checkAgainstSchema(write, EventSourceIdTextValidator());
    } else if (key == ConfigKey::EventSourceId) {
        checkAgainstSchema(write, RegistryPathValidator(std::string()));
    }
}

std::shared_ptr<TextField> textField(const std::string& name, std::uint32_t size, std::uint32_t maxLength)
{
    return std::make_shared<TextField>(name, size, maxLength);
}

// The format and delimiter fields every destination row carries, network or file.
struct FormatFields {
    // Both kinds of row build these fields through here, so the names differ just in the prefix.
    // The custom text holds one character at most, in line with the single character the apply
    // requires.
    FormatFields(const std::string& prefix, bool networkRow)
        : format(std::make_shared<ComboBox>(prefix + "FORMAT")),
          delimiter(std::make_shared<DelimiterSelect>(prefix + "DELIMITER")),
          custom(textField(prefix + "DELIMITER_CUSTOM", 0, 1))
    {
        format->options = formatOptions();
        delimiter->options = delimiterOptions(networkRow);
        delimiter->setAttributes("OnChange=\"onChangeDelimiterSelect(this)\" ");
        // The page's script disables the custom text unless the custom delimiter is chosen; the select
        // carries the delimiter either way.
        custom->setOptionalInPost();
    }

    // The stored output's choices; a custom delimiter is offered as the fifth option.
    void show(const OutputConfig& output)
    {
        format->setValue(EventFormat::typeName(output.format.type));
        // A custom delimiter has to be an option of the select before it can be shown as chosen.
        // For ";" the fifth option gets ";" as its value; for the four standard ones it stays
        // empty until the browser fills it.
        if (output.format.delimiterType == DelimiterType::CUSTOM) {
            custom->setValue(output.format.customDelimiter);
            delimiter->options.emplace_back(output.format.customDelimiter, "Custom");
            delimiter->setValue(output.format.customDelimiter);
        } else {
            delimiter->setValue(output.format.delimiter());
            delimiter->options.emplace_back(std::string(), "Custom");
        }
    }

    // What the browser shows for untouched selects, so a post that leaves them out means the same.
    void showDefaults()
    {
        format->setValue("VELTO");
        delimiter->setValue(kTab);
        delimiter->options.emplace_back(std::string(), "Custom");
    }

    std::shared_ptr<ComboBox> format;
    std::shared_ptr<DelimiterSelect> delimiter;
    std::shared_ptr<TextField> custom;
};

// The marker of the layer that supplies a destination key.
std::string policySource(AgentSettings& settings, const std::string& key)
{
    return formatPolicyIndicator(settings.lockedGetKeySource(Section::Network, key), true);
}

// The empty row is locked while a policy owns the destinations, told by the first row's first key.
bool policyOwnsRows(AgentSettings& settings, const std::string& firstKey)
{
    // The key must exist and be read-only. Without a first row there is no key to be locked, and
    // the empty row stays open for input.
    return settings.lockedHasNetworkKey(firstKey) && settings.lockedIsReadOnly(Section::Network, firstKey);
}

}  // namespace

// Keeps references to the site and the settings, so both must outlive the page and the handler
// made from it.
DestinationsPage::DestinationsPage(AgentWebSite& site, AgentSettings& settings) : _site(site), _settings(settings) {}

WebSite::PageHandler DestinationsPage::handler(AgentWebSite& site, AgentSettings& settings)
{
    // The returned handler captures the shared pointer, which keeps the page alive for as long as
    // the handler or a copy of it exists.
    auto page = std::make_shared<DestinationsPage>(site, settings);
    return [page](AgentWebSite::Request request, AgentWebSite::Reply reply, AgentWebSite::SessionPtr session) {
        page->networkPage(request, reply, std::move(session));
    };
}

// ----- the handler -------------------------------------------------------------------------------------

void DestinationsPage::networkPage(AgentWebSite::Request request, AgentWebSite::Reply reply,
                                   AgentWebSite::SessionPtr session)
{
    NotificationArea& notices = _site.notificationArea();
    _site.restartNoticesWithCapture();

    // These three feed the page script. They start with the stored event source id and are
    // replaced after a refused post, so they must be settled before setDestinationScripts is
    // called.
    std::int32_t evtType = 0;
    std::string evtValue;
    std::string evtError;
    _site.initialEvtSourceIdInfo(evtType, evtValue);

    if (_settings.hasIgnoredLocalNetworkDestinations()) {
        notices.add("Local registry network destinations were found and ignored due to GPO network desinations",
                    NotificationArea::WARNING, false);
    }
    if (_settings.hasIgnoredLocalFileDestinations()) {
        notices.add("Local registry file destinations were found and ignored due to GPO file desinations",
                    NotificationArea::WARNING, false);
    }
    if (_settings.hasLegacyPolicyNetworkDestinations()) {
        notices.add("Pre v5 GPO network destinations were found. Please update to latest Velto GPO files and "
                    "remove pre v5 GPO",
                    NotificationArea::WARNING, false);
    }
    if (_settings.hasLegacyPolicyFileDestinations()) {
        notices.add("Pre v5 GPO file destinations were found. Please update to latest Velto GPO files  and "
                    "remove pre v5 GPO",
                    NotificationArea::WARNING, false);
    }
    // Both warning passes look at the stored destinations, before a post is applied. A successful
    // post redirects, and the request that follows warns about the new ones.
    warnDestinationPorts();
    warnVeltoDelimiters();

    // The form is built for a POST as well as a GET, because it supplies the expected fields,
    // their validators, the read-only flags and the stored keys behind the placeholders.
    auto form = std::make_unique<Form>("NetworkConfig", kPagePath);
    buildNetworkForm(*form);
    if (request->method == http::server::request::POST) {
        // The form is handed over as the owning pointer, so the code below must go on through this
        // variable and not keep a reference to the form taken earlier.
        const PostOutcome outcome = acceptPostedForm(
            *session, *request, notices, form,
            [&](Form& posted) {
                // Throws on a refused value before a setting is written. The lines after it
                // therefore run just for a post that was stored, and a refused one does not mark
                // the configuration as changed.
                applyNetworkForm(posted);
                _site.setConfigStatus(true);
                VELTO_LOG(lg, INFO) << "Network Configuration Settings updated successfully : agent restart required "
                                       "to apply changes";
                notices.add("Configuration Settings updated successfully", NotificationArea::SUCCESS, false);
                // Redirecting instead of rendering makes the browser fetch the page anew, so a
                // reload does not send the same post again.
                reply->redirect(kPagePath);
                return true;
            },
            updateValidatorEventSourceIdInput);
        // The reply has been given already, for example as the redirect above, so rendering the
        // page now would answer the request twice.
        if (outcome == PostOutcome::Answered) {
            return;
        }
        if (outcome == PostOutcome::Refused) {
            // Passes the refused form on together with the three values, so the script can start
            // from what was posted and its error, not from the stored id.
            updateInitialEvtSourceIdInfo(*form, evtType, evtValue, evtError);
        }
    }

    setDestinationScripts(evtType, evtValue, evtError);
    // The session keeps the form as built: its layout still holds the rows, which rendering uses up.
    keepForm(*session, *form);
    _site.renderFrame(form->render(), reply, session);
}

// ----- the form --------------------------------------------------------------------------------------

void DestinationsPage::buildNetworkForm(Form& form)
{
    // Starts from an empty form, so that building into one that already has fields does not leave
    // them there twice.
    form = Form("NetworkConfig", kPagePath);
    PageTemplate page(Orvane::consoleTemplate("destinations.html"));
    // The event options go into the page text first; the keys are set on the template made from it.
    const auto eventOptionFields = buildEventOptions(page);

    auto marker = [this](const char* section, const char* key) {
        return formatPolicyIndicator(_settings.lockedGetKeySource(section, key), false);
    };
    // Takes the read-only flag and the marker from the same section and key, so a locked field and
    // the sign that tells why cannot refer to different settings. A new field should be passed
    // through here too.
    auto policy = [this, &page, &marker](Field& field, const char* section, const char* key, const char* markerKey) {
        field.setReadOnly(_settings.lockedIsReadOnly(section, key));
        page.setMarkup(markerKey, marker(section, key), PageTemplate::ONE_SHOT);
    };

    auto clientname = textField("Clientname", 0, 1023);
    clientname->setValue(_settings.lockedGetString(Section::Config, ConfigKey::Clientname));
    policy(*clientname, Section::Config, ConfigKey::Clientname, "Clientname_GPO");

    auto useHostIP = std::make_shared<CheckBox>("UseHostIP");
    useHostIP->setNumber(_settings.lockedGetNumber(Section::Config, ConfigKey::UseHostIP));
    policy(*useHostIP, Section::Config, ConfigKey::UseHostIP, "UseHostIP_GPO");

    auto hostIP = std::make_shared<HostAddressSelect>("HostIP", useHostIP);
    const std::vector<NetworkAdapter> adapters = _settings.getHostAddresses();
    const std::string storedAddress = _settings.lockedGetString(Section::Config, ConfigKey::HostIP);
    bool matched = false;
    for (const auto& adapter : adapters) {
        for (const auto& address : adapter.addresses) {
            const std::string text = address.to_string();
            try {
                // The option's value is the adapter's setting string and not the bare address,
                // because applyNetworkForm later reads both the address and the adapter name out
                // of it.
                hostIP->options.emplace_back(adapter.toSettingString(text), adapter.toDisplayString(text));
            } catch (const ValidationException& e) {
                // One address that cannot be written as a setting string is left out and the
                // others are still offered. The continue also skips the comparison below, where
                // the last option would belong to another address or not exist.
                VELTO_LOG(lg, DEBUG) << "Adapter address not offered: " << e.what();
                continue;
            }
            // The settings hold the bare address, so that is what is compared, while the select is
            // given the full option value of the match.
            if (text == storedAddress) {
                hostIP->setValue(hostIP->options.back().first);
                matched = true;
            }
        }
    }
    if (hostIP->options.empty()) {
        // A select without options is never posted.
        hostIP->setOptionalInPost();
        // Without an address there is nothing to switch on. This has to come after the policy call
        // for the box, which would set the read-only flag again from the settings.
        useHostIP->setReadOnly(true);
        page.setMarkup("HostIPError", "<font color=\"red\"> No IP address found for the host </font>",
                       PageTemplate::ONE_SHOT);
    } else {
        page.setMarkup("HostIPError", std::string(), PageTemplate::ONE_SHOT);
    }
    // Covers both a stored address that this host no longer has and a host without usable
    // addresses: the select gets 0 instead of the stale address.
    if (!matched) {
        hostIP->setNumber(0);
    }

    // The rows, in the order of the output list, then one empty row of each kind.
    std::string networkRows;
    // The kinds are collected and numbered apart. A list of network, file, network gives
    // NetworkOutput1, FileOutput1 and NetworkOutput2, and the empty rows become NetworkOutput3 and
    // FileOutput2. The same numbers select the policy keys, so the counting must follow the order
    // of the list.
    std::string fileRows;
    std::uint32_t networkNumber = 1;
    std::uint32_t fileNumber = 1;
    for (const auto& output : _settings.getDestinations()) {
        if (output.kind == OutputConfig::FileKind) {
            fileRows += fileOutputRow(form, fileNumber++, &output);
        } else {
            networkRows += networkDestinationRow(form, networkNumber++, &output);
        }
    }
    // A null output asks for the empty row. It takes the next free number, so readPostedOutputs
    // finds it without a gap in the numbering.
    networkRows += networkDestinationRow(form, networkNumber, nullptr);
    fileRows += fileOutputRow(form, fileNumber, nullptr);
    page.setMarkup("DESTINATIONS", networkRows, PageTemplate::ONE_SHOT);
    page.setMarkup("FILEOUTPUTS", fileRows, PageTemplate::ONE_SHOT);

    auto maxFileSize = textField("MaxFileSize", 0, 4);
    maxFileSize->validators.push_back(std::make_shared<NumberValidator<>>(1, static_cast<std::int32_t>(kMaxFileSize)));
    maxFileSize->setValue(_settings.lockedGetString(Section::Config, ConfigKey::FileSize));
    policy(*maxFileSize, Section::Config, ConfigKey::FileSize, "MaxFileSize_GPO");
    page.set("Max_File_Size", kMaxFileSize, PageTemplate::ONE_SHOT);

    // Cache sizes: the page counts events of the product's estimated size.
    const double m = static_cast<double>(_settings.getEventSizeEstimate()) / 1048576.0;
    // 1024 is the upper limit of CacheSizeM in megabytes, and m is the size of one event in
    // megabytes. With events of 2048 bytes, m is 0.001953125 and the maximum is 524288 events.
    const double maximumEvents = 1024.0 / m;
    std::int32_t validatorMaximum = 500000;
    // Converting a double that does not fit the integer is undefined, so the range is tested
    // first. An estimate of 0 makes the quotient infinite; it fails this test, and the limit stays
    // at 500000.
    if (maximumEvents >= 0 && maximumEvents <= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        validatorMaximum = static_cast<std::int32_t>(maximumEvents);
    } else {
        VELTO_LOG(lg, ERROR) << "The maximum event count " << toText(maximumEvents) << " does not fit a number";
    }
    const std::string mText = toText(m);
    const std::string maximumText = toText(maximumEvents);
    const std::uint32_t cacheSizeM = _settings.lockedGetNumber(Section::Network, NetworkKey::CacheSizeM);
    // The event count shown is worked out from the stored megabytes, not read from the CacheSize
    // key. With 100 MB and events of 2048 bytes it is 51200.
    const double shownEvents = static_cast<double>(cacheSizeM) / m;
    std::uint64_t cacheEvents = 0;
    // The literal rounds up to 2 to the power of 64 as a double, which is one too many for the
    // type, hence "less than" and not "at most". Infinity and not-a-number fail the test as well
    // and leave the count at 0.
    if (shownEvents >= 0 && shownEvents < 18446744073709551615.0) {
        cacheEvents = static_cast<std::uint64_t>(shownEvents);
    } else {
        VELTO_LOG(lg, ERROR) << "The event cache size " << toText(shownEvents) << " does not fit a number";
    }

    auto cacheSize = textField("CacheSize", 0, 6);
    cacheSize->validators.push_back(std::make_shared<NumberValidator<>>(1, validatorMaximum));
    // The data attributes carry the same rounded texts as the page, so figures worked out in the
    // browser can differ slightly from those computed here.
    cacheSize->setAttributes("data-max-cache-size=\"" + escapeHtml(maximumText) + "\" data-msg-size-m-str=\"" +
                             escapeHtml(mText) + "\"");
    cacheSize->setNumber(cacheEvents);
    policy(*cacheSize, Section::Network, NetworkKey::CacheSize, "CacheSize_GPO");
    page.set("Max_Cache_Size", maximumText, PageTemplate::ONE_SHOT);
    page.set("EventCacheSize_Token", maximumText, PageTemplate::ONE_SHOT);

    auto cacheSizeMField = textField("CacheSizeM", 0, 4);
    cacheSizeMField->validators.push_back(std::make_shared<NumberValidator<>>(1, 1024));
    cacheSizeMField->setAttributes("data-msg-size-m-str=\"" + escapeHtml(mText) + "\"");
    cacheSizeMField->setNumber(cacheSizeM);
    policy(*cacheSizeMField, Section::Network, NetworkKey::CacheSizeM, "CacheSizeM_GPO");

    auto cachePath = textField("CachePath", 0, 1023);
    cachePath->validators.push_back(std::make_shared<PathValidator>("", PathValidator::KIND_DIRECTORY,
                                                                    PathValidator::EMPTY_REJECTED, false));
    cachePath->setValue(_settings.lockedGetString(Section::Config, ConfigKey::CachePath));
    policy(*cachePath, Section::Config, ConfigKey::CachePath, "CachePath_GPO");

    auto useUTC = std::make_shared<CheckBox>("UseUTC");
    useUTC->setNumber(_settings.lockedGetNumber(Section::Config, ConfigKey::UseUTC));
    policy(*useUTC, Section::Config, ConfigKey::UseUTC, "UseUTC_GPO");

    auto facility = std::make_shared<ComboBox>("SyslogFacility");
    const auto storedFacility = std::to_string(_settings.lockedGetNumber(Section::Network, NetworkKey::SyslogFacility));
    // Facility 0 is the fallback. The stored number replaces it only if the table knows it, so the
    // select does not end up with a value that is not among its options.
    facility->setNumber(0);
    for (const auto& entry : EventFormat::facilityNames()) {
        facility->options.emplace_back(std::to_string(entry.first), entry.second);
        if (facility->options.back().first == storedFacility) {
            facility->setValue(storedFacility);
        }
    }
    policy(*facility, Section::Network, NetworkKey::SyslogFacility, "SyslogFacility_GPO");

    auto tagTerminator = std::make_shared<CheckBox>("SYSLOGTAGTerminator");
    tagTerminator->setNumber(_settings.lockedGetNumber(Section::Network, NetworkKey::SyslogTAGTerminator));
    policy(*tagTerminator, Section::Network, NetworkKey::SyslogTAGTerminator, "SYSLOG_TAG_GPO");

    auto rateLimit = textField("RateLimit", 0, 7);
    // The field's check tells the user about a bad number early; the same range is tested again in
    // checkPendingWrite just before the settings are written.
    rateLimit->validators.push_back(std::make_shared<NumberValidator<>>(1, 1000000));
    rateLimit->setNumber(_settings.lockedGetNumber(Section::Network, NetworkKey::RateLimit));
    policy(*rateLimit, Section::Network, NetworkKey::RateLimit, "RateLimit_GPO");

    auto notify = std::make_shared<CheckBox>("NotifyMsgLimit");
    notify->setNumber(_settings.lockedGetNumber(Section::Network, NetworkKey::NotifyMsgLimit));
    policy(*notify, Section::Network, NetworkKey::NotifyMsgLimit, "NotifyMsgLimit_GPO");

    auto notifyFrequency = textField("NotifyMsgLimitFrequency", 0, 5);
    notifyFrequency->validators.push_back(std::make_shared<NumberValidator<>>(1, 60));
    notifyFrequency->setNumber(_settings.lockedGetNumber(Section::Network, NetworkKey::NotifyMsgLimitFrequency));
    policy(*notifyFrequency, Section::Network, NetworkKey::NotifyMsgLimitFrequency, "NotifyMsgLimitFrequency_GPO");

    auto submit = std::make_shared<Button>(Button::SUBMIT, "ui_submit");
    submit->setValue("Update Destinations");
    auto reset = std::make_shared<Button>(Button::RESET, "ui_reset");
    reset->setValue("Reset");

    // These follow the row fields, which the row builders have already added to the form. A field
    // missing from this list would not be part of the form, even with its token in the template.
    for (const std::shared_ptr<Field>& field : std::vector<std::shared_ptr<Field>>{
             maxFileSize, clientname, cacheSize, cacheSizeMField, cachePath, useUTC, tagTerminator, useHostIP, hostIP,
             facility, rateLimit, notify, notifyFrequency, submit, reset}) {
        form.fields.push_back(field);
    }
    for (const auto& field : eventOptionFields) {
        form.fields.push_back(field);
    }
    page.setMarkup("GPODescription", policyDescriptionBlock(), PageTemplate::ONE_SHOT);
    // Comes last, when the page text holds the rows, markers and limits set above.
    form.setTemplate(page);
}

// ----- rows ------------------------------------------------------------------------------------------

std::string DestinationsPage::networkDestinationRow(Form& form, std::uint32_t n, const OutputConfig* output)
{
    // Adds the row's fields to the form and returns the row's HTML; the caller needs both, the
    // fields for the post and the HTML for the page. A null output makes the empty row for a new
    // destination.
    PageTemplate row(Orvane::consoleTemplate("destinations_network_row.html"));
    const std::string prefix = "NetworkOutput" + std::to_string(n) + "_";
    // 253 characters is the longest host name that DNS allows in text form.
    auto host = textField(prefix + "DNSNAME", 0, 253);
    host->validators.push_back(std::make_shared<HostValidator>(HostValidator::ADDRESS_OR_HOSTNAME, false));
    auto port = textField(prefix + "PORT", 0, 5);
    port->validators.push_back(std::make_shared<NumberValidator<>>(1, 65535));
    auto protocol = std::make_shared<ComboBox>(prefix + "PROTOCOL");
    protocol->options = protocolOptions();
    protocol->setAttributes("OnChange=\"onChangeProtocolSelect(this)\" ");
    FormatFields choices(prefix, true);
    auto key = textField(prefix + "PROTOCOL_TLSAUTHKEY", 8, 4096);
    key->validators.push_back(std::make_shared<KeyFieldValidator>());

    if (output) {
        // The row number doubles as the number in the settings key, so row 2 asks for the policy
        // state of the second stored destination.
        const auto groupKey = [n](const char* member) {
            return makeNumberedKey(DestinationGroup::Prefix, n, member);
        };
        host->setValue(output->network.host);
        port->setNumber(output->network.port);
        protocol->setValue(protocolToString(output->network.protocol));
        // The stored key stays on the server; the browser sees only that there is one.
        key->setMasked();
        key->setValue(kStoredKeyPlaceholder);
        key->setAuxText(output->network.tlsAuthKey);
        host->setReadOnly(_settings.lockedIsReadOnly(Section::Network, groupKey(DestinationGroup::Host)));
        port->setReadOnly(_settings.lockedIsReadOnly(Section::Network, groupKey(DestinationGroup::Port)));
        protocol->setReadOnly(_settings.lockedIsReadOnly(Section::Network, groupKey(DestinationGroup::SocketType)));
        choices.format->setReadOnly(_settings.lockedIsReadOnly(Section::Network, groupKey(DestinationGroup::Format)));
        choices.delimiter->setReadOnly(
            _settings.lockedIsReadOnly(Section::Network, groupKey(DestinationGroup::Delimiter)));
        // The key can be edited only where it is used, that is with TLS_AUTH, and even then not if
        // a policy supplies it.
        key->setReadOnly(output->network.protocol != TLS_AUTH ||
                         _settings.lockedIsReadOnly(Section::Network, groupKey(DestinationGroup::TLSAuthKey)));
        choices.show(*output);
        auto source = [this, &groupKey](const char* member) { return policySource(_settings, groupKey(member)); };
        row.set("Destination_GPO", source(DestinationGroup::Host), PageTemplate::ONE_SHOT);
        row.set("DestPort_GPO", source(DestinationGroup::Port), PageTemplate::ONE_SHOT);
        row.set("SocketType_GPO", source(DestinationGroup::SocketType), PageTemplate::ONE_SHOT);
        row.set("Format_GPO", source(DestinationGroup::Format), PageTemplate::ONE_SHOT);
        row.set("TLSAuthKey_GPO", source(DestinationGroup::TLSAuthKey), PageTemplate::ONE_SHOT);
        row.set("Delimiter_GPO", source(DestinationGroup::Delimiter), PageTemplate::ONE_SHOT);
        row.setMarkup("TLSAuthKeyEye", passwordToggleIcon(key->name), PageTemplate::ONE_SHOT);
    } else {
        // Asks about row 1 whatever number this row has, because the empty row has no stored keys
        // of its own to ask about.
        const bool locked =
            policyOwnsRows(_settings, makeNumberedKey(DestinationGroup::Prefix, 1, DestinationGroup::Host));
        for (Field* field : std::initializer_list<Field*>{host.get(), protocol.get(), choices.format.get(), port.get(),
                                                          choices.delimiter.get()}) {
            field->setReadOnly(locked);
        }
        protocol->setValue("UDP");
        choices.showDefaults();
        port->setNumber(kDefaultDestinationPort);
        // The default key is a secret of this machine: the row names it instead of showing it.
        key->setValue(kDefaultKeyPlaceholder);
        {
            // The inner block limits the lock to this one read; the rest of the row is built
            // without holding it.
            SettingsLock lock(_settings);
            key->setAuxText(_settings.getPlaceholderTLSAuthKey(lock));
        }
        // The row starts with UDP, which uses no key, so the field is locked from the start as it
        // is for a stored row without TLS_AUTH.
        key->setReadOnly(true);
        // Gives an empty text to each token that the branch above fills, so both branches supply
        // the template with the same set. A token added there belongs in this list too.
        for (const char* name : {"Destination_GPO", "DestPort_GPO", "SocketType_GPO", "Format_GPO", "TLSAuthKey_GPO",
                                 "Delimiter_GPO", "TLSAuthKeyEye"}) {
            row.set(name, std::string(), PageTemplate::ONE_SHOT);
        }
    }

    // The page's script disables the key unless TLS_AUTH is chosen: a left-out key keeps the one shown.
    key->setOptionalInPost();
    // The form shares the fields with this function, so the same objects that are rendered below
    // are the ones a post is read into.
    for (const std::shared_ptr<Field>& field : std::vector<std::shared_ptr<Field>>{
             host, port, protocol, choices.format, key, choices.delimiter, choices.custom}) {
        form.fields.push_back(field);
    }
    // Rendering comes after the values, options, attributes and read-only flags are set, since the
    // HTML is fixed from here on. It goes in through setMarkup because it is HTML, unlike the
    // policy texts above.
    row.setMarkup("Destination", host->render(), PageTemplate::ONE_SHOT);
    row.setMarkup("DestPort", port->render(), PageTemplate::ONE_SHOT);
    row.setMarkup("SocketType", protocol->render(), PageTemplate::ONE_SHOT);
    row.setMarkup("Format", choices.format->render(), PageTemplate::ONE_SHOT);
    row.setMarkup("TLSAuthKey", key->render(), PageTemplate::ONE_SHOT);
    row.setMarkup("Delimiter", choices.delimiter->render(), PageTemplate::ONE_SHOT);
    row.setMarkup("Delimiter_custom", choices.custom->render(), PageTemplate::ONE_SHOT);
    return row.render();
}

std::string DestinationsPage::fileOutputRow(Form& form, std::uint32_t n, const OutputConfig* output)
{
    // Works like the network row, with a file name in place of host, port, protocol and key. The
    // fields join the form and the HTML goes back to the caller.
    PageTemplate row(Orvane::consoleTemplate("destinations_file_row.html"));
    const std::string prefix = "FileOutput" + std::to_string(n) + "_";
    // The name's own rules are the output rules, which the post's outputs pass and an import keeps too.
    auto fileName = textField(prefix + "FILENAME", 40, static_cast<std::uint32_t>(MaxFileOutputNameLength));
    FormatFields choices(prefix, false);
    choices.custom->setAttributes("placeholder=\"Delimiter\" ");

    if (output) {
        const auto groupKey = [n](const char* member) {
            return makeNumberedKey(FileOutputGroup::Prefix, n, member);
        };
        fileName->setValue(narrowPath(output->file.path));
        choices.format->setReadOnly(_settings.lockedIsReadOnly(Section::Network, groupKey(FileOutputGroup::Format)));
        choices.delimiter->setReadOnly(
            _settings.lockedIsReadOnly(Section::Network, groupKey(FileOutputGroup::Delimiter)));
        fileName->setReadOnly(_settings.lockedIsReadOnly(Section::Network, groupKey(FileOutputGroup::FileName)));
        choices.show(*output);
        auto source = [this, &groupKey](const char* member) { return policySource(_settings, groupKey(member)); };
        row.set("FileOutput_GPO", source(FileOutputGroup::FileName), PageTemplate::ONE_SHOT);
        row.set("FileOutputFormat_GPO", source(FileOutputGroup::Format), PageTemplate::ONE_SHOT);
        row.set("FileDelimiter_GPO", source(FileOutputGroup::Delimiter), PageTemplate::ONE_SHOT);
    } else {
        // The file rows have their own first key, so a policy that supplies network destinations
        // does not by itself lock the empty file row.
        const bool locked =
            policyOwnsRows(_settings, makeNumberedKey(FileOutputGroup::Prefix, 1, FileOutputGroup::FileName));
        fileName->setReadOnly(locked);
        choices.format->setReadOnly(locked);
        choices.delimiter->setReadOnly(locked);
        choices.showDefaults();
        for (const char* name : {"FileOutput_GPO", "FileOutputFormat_GPO", "FileDelimiter_GPO"}) {
            row.set(name, std::string(), PageTemplate::ONE_SHOT);
        }
    }

    // The names pushed here share the prefix that readPostedOutputs searches for; without them the
    // row would not be seen in a post.
    for (const std::shared_ptr<Field>& field :
         std::vector<std::shared_ptr<Field>>{fileName, choices.format, choices.delimiter, choices.custom}) {
        form.fields.push_back(field);
    }
    row.setMarkup("FileOutput", fileName->render(), PageTemplate::ONE_SHOT);
    row.setMarkup("FileOutputFormat", choices.format->render(), PageTemplate::ONE_SHOT);
    row.setMarkup("FileDelimiter", choices.delimiter->render(), PageTemplate::ONE_SHOT);
    row.setMarkup("FileDelimiter_custom", choices.custom->render(), PageTemplate::ONE_SHOT);
    return row.render();
}

// ----- applying a post -------------------------------------------------------------------------------

std::vector<OutputConfig> DestinationsPage::readPostedOutputs(Form& form)
{
    // Turns the rows of a post into a new output list, leaving out those without a host or file
    // name, which is how a destination is removed. One refused row throws, and no list is returned
    // at all.
    std::vector<OutputConfig> outputs;
    // One counter serves both kinds, and the loop ends at the first number that neither has. Rows
    // are taken as network n, then file n: networks A and B with file C are read as A, C, B. The
    // order within each kind is kept.
    for (std::uint32_t n = 1;; ++n) {
        const std::string networkPrefix = "NetworkOutput" + std::to_string(n) + "_";
        const std::string filePrefix = "FileOutput" + std::to_string(n) + "_";
        const bool hasNetwork = !form.getFields(networkPrefix).empty();
        const bool hasFile = !form.getFields(filePrefix).empty();
        if (!hasNetwork && !hasFile) {
            break;
        }
        if (hasNetwork) {
            const std::string posted = valueOf(form, networkPrefix + "DNSNAME");
            // The spaces are gone from the host that is stored, but the text as typed is kept too,
            // because refuseOutput is given both.
            const std::string host = withoutBlanks(posted);
            if (!host.empty()) {
                OutputConfig output;
                output.kind = OutputConfig::NetworkKind;
                output.network.host = host;
                output.network.protocol = protocolFromString(valueOf(form, networkPrefix + "PROTOCOL"));
                // The field's validator limits the port to 1 to 65535, which is what lets the
                // value fit into 16 bits.
                output.network.port = static_cast<std::uint16_t>(form.getField(networkPrefix + "PORT")->intValue());
                output.format.type = EventFormat::parseType(valueOf(form, networkPrefix + "FORMAT"));
                output.network.tlsAuthKey = postedKey(form.getField(networkPrefix + "PROTOCOL_TLSAUTHKEY"));
                const std::string delimiter = valueOf(form, networkPrefix + "DELIMITER");
                // The new output is compared before it joins the list, so it is not measured
                // against itself. Its delimiter is passed as text because setDelimiter is called
                // only once the rules have accepted it.
                if (const auto refusal = refuseOutput(output, delimiter, posted, outputs)) {
                    throw ValidationException(refusal->reason);
                }
                output.format.setDelimiter(delimiter);
                outputs.push_back(output);
            }
        }
        if (hasFile) {
            const std::string posted = valueOf(form, filePrefix + "FILENAME");
            // The name is not stripped of blanks as a host is. A name made of spaces therefore
            // does not count as an empty row; it goes on to refuseOutput.
            if (!posted.empty()) {
                OutputConfig output;
                output.kind = OutputConfig::FileKind;
                output.file.path = boost::filesystem::path(posted);
                output.format.type = EventFormat::parseType(valueOf(form, filePrefix + "FORMAT"));
                const std::string delimiter = valueOf(form, filePrefix + "DELIMITER");
                if (const auto refusal = refuseOutput(output, delimiter, posted, outputs)) {
                    // A refused name is told by its field, as the field's own checks tell it: the name
                    // the reason quotes may not show which row it is (a blank one shows nothing).
                    throw ValidationException(refusal->member == OutputRefusal::Target
                                                  ? filePrefix + "FILENAME: " + refusal->reason
                                                  : refusal->reason);
                }
                output.format.setDelimiter(delimiter);
                outputs.push_back(output);
            }
        }
    }
    return outputs;
}

// Gathers the writes and outputs, then stores them. An exception from the gathering or the checks
// leaves the settings as they were, so new code that can refuse a value belongs above the lock.
void DestinationsPage::applyNetworkForm(Form& form)
{
    // Everything is read and checked before the first key is written.
    std::vector<PendingWrite> writes;
    auto text = [&](const char* section, const char* key, const char* field) {
        writes.push_back({section, key, valueOf(form, field), false});
    };
    // A field the form lacks is written as 0 instead of being skipped, so a wrong field name here
    // would quietly reset the setting.
    auto number = [&](const char* section, const char* key, const char* field) {
        const auto found = form.getField(field);
        writes.push_back({section, key, std::to_string(found ? found->intValue() : 0), true});
    };
    text(Section::Config, ConfigKey::Clientname, "Clientname");
    number(Section::Config, ConfigKey::UseHostIP, "UseHostIP");
    const auto useHostIP = form.getField("UseHostIP");
    // The address and adapter are written only while the box is on. Switching it off leaves the
    // stored pair in place.
    if (useHostIP && useHostIP->intValue() == 1) {
        NetworkAdapter adapter;
        // Splits the select's value back into adapter and address, the reverse of toSettingString
        // in buildNetworkForm. A value without an address is refused here, since front() on an
        // empty list is not allowed.
        adapter.fromString(valueOf(form, "HostIP"));
        if (adapter.addresses.empty()) {
            throw ValidationException("Invalid NetworkAdapter : IP not found");
        }
        writes.push_back({Section::Config, ConfigKey::HostIP, adapter.addresses.front().to_string(), false});
        writes.push_back({Section::Config, ConfigKey::HostGUID, adapter.name, false});
    }
    number(Section::Config, ConfigKey::FileSize, "MaxFileSize");
    number(Section::Network, NetworkKey::CacheSize, "CacheSize");
    number(Section::Network, NetworkKey::CacheSizeM, "CacheSizeM");
    text(Section::Config, ConfigKey::CachePath, "CachePath");
    number(Section::Config, ConfigKey::UseUTC, "UseUTC");
    number(Section::Network, NetworkKey::SyslogFacility, "SyslogFacility");
    number(Section::Network, NetworkKey::SyslogTAGTerminator, "SYSLOGTAGTerminator");
    number(Section::Network, NetworkKey::RateLimit, "RateLimit");
    number(Section::Network, NetworkKey::NotifyMsgLimit, "NotifyMsgLimit");
    number(Section::Network, NetworkKey::NotifyMsgLimitFrequency, "NotifyMsgLimitFrequency");
    number(Section::Config, ConfigKey::Checksum, "Checksum");
    number(Section::Config, ConfigKey::EventSourceIdType, "EventSourceIdType");
    // This refers to a text inside the vector, and text() below may move the vector's contents. It
    // must not be read after such a call; the else-if keeps to that, because the second test runs
    // only if the first branch did not.
    const std::string& type = writes.back().text;
    // One input field serves two settings. Type 1 stores it as the free text and type 2 as the
    // registry path; with another type neither is written, and both keep their stored values.
    if (type == "1") {
        text(Section::Config, ConfigKey::EventSourceIdText, "EventSourceIdInput");
    } else if (type == "2") {
        text(Section::Config, ConfigKey::EventSourceId, "EventSourceIdInput");
    }
    // Runs over the complete list before anything is stored, and also checks values that a
    // read-only layer will later keep from being written.
    for (const auto& write : writes) {
        checkPendingWrite(write);
    }
    // The last step that can refuse the post. It stands before the lock, so parsing the rows does
    // not hold up other users of the settings.
    const std::vector<OutputConfig> outputs = readPostedOutputs(form);

    // One hold of the settings lock for every key, so no reader sees half a post. Keys of a read-only
    // layer are left as they are.
    SettingsLock lock(_settings);
    for (const auto& write : writes) {
        // Asked under the same lock as the write, so the answer still holds when the key is set.
        // The posted value for such a key is dropped without a message.
        if (_settings.isReadOnly(lock, write.section, write.key)) {
            continue;
        }
        if (write.number) {
            // The text was made by std::to_string when the write was gathered, so it converts back
            // to the same number.
            _settings.setNumber(lock, write.section, write.key, std::stoull(write.text));
        } else {
            _settings.setString(lock, write.section, write.key, write.text);
        }
    }
    // Follows the loop because the event source keys have to be in place first, and stays under
    // the same lock so that the refresh belongs to this post.
    _settings.refreshEventSourceId(lock);
    _settings.setDestinations(lock, outputs);
}

// ----- warnings --------------------------------------------------------------------------------------

void DestinationsPage::warnDestinationPorts()
{
    const std::vector<OutputConfig> outputs = _settings.getDestinations();
    const std::string localName = getFullyQualifiedHostName();
    std::string placeholder;
    {
        // The placeholder is copied out and the lock released before the list is examined, so the
        // comparison runs on copies.
        SettingsLock lock(_settings);
        placeholder = _settings.getPlaceholderTLSAuthKey(lock);
    }
    for (const auto& warning : destinationPortWarnings(outputs, localName, placeholder)) {
        _site.notificationArea().add(warning, NotificationArea::WARNING, false);
    }
}

void DestinationsPage::warnVeltoDelimiters()
{
    // One copy of the list feeds both passes, so the delimiter and file warnings describe the same
    // state.
    const std::vector<OutputConfig> outputs = _settings.getDestinations();
    for (const auto& warning : veltoDelimiterWarnings(outputs)) {
        _site.notificationArea().add(warning, NotificationArea::WARNING, false);
    }
    // A file output that cannot be written is accepted like any other; the page says why it will fail.
    for (const auto& warning : fileOutputWarnings(outputs)) {
        _site.notificationArea().add(warning, NotificationArea::WARNING, false);
    }
}

// ----- event options ---------------------------------------------------------------------------------

std::vector<std::shared_ptr<Field>> DestinationsPage::buildEventOptions(PageTemplate& host)
{
    // Replaces the caller's template with one that contains the event options, fills in their
    // markers and returns the fields. The caller has to add those fields to the form itself.
    auto checksum = std::make_shared<CheckBox>("Checksum");
    checksum->setNumber(_settings.lockedGetNumber(Section::Config, ConfigKey::Checksum));
    checksum->setReadOnly(_settings.lockedIsReadOnly(Section::Config, ConfigKey::Checksum));
    const EventSourceIdInfo record = _settings.getEventSourceIdInfo();

    host = PageTemplate(insertEventOptions(host.getText()));
    host.setMarkup("EventOptionsLink", "<li><a href=\"#event-options\">Event Options</a></li>", PageTemplate::ONE_SHOT);
    host.setMarkup("Checksum_GPO",
                   formatPolicyIndicator(_settings.lockedGetKeySource(Section::Config, ConfigKey::Checksum), false),
                   PageTemplate::ONE_SHOT);
    host.setMarkup(
        "EventSourceIdType_GPO",
        formatPolicyIndicator(_settings.lockedGetKeySource(Section::Config, ConfigKey::EventSourceIdType), false),
        PageTemplate::ONE_SHOT);
    // The notice may be empty, in which case addPersistentWarning adds nothing.
    addPersistentWarning(record.notice);
    if (record.type == EventSourceIdInfo::FreeText && record.id.empty()) {
        addPersistentWarning("Event source Id text is empty.");
    }

    auto type = std::make_shared<ComboBox>("EventSourceIdType");
    const std::string storedType =
        std::to_string(_settings.lockedGetNumber(Section::Config, ConfigKey::EventSourceIdType));
    // As with the facility, 0 stays chosen unless the stored type is among the options.
    type->setNumber(0);
    for (const auto& entry : makeEventSourceIdTypeNames()) {
        type->options.emplace_back(std::to_string(entry.first), entry.second);
        if (type->options.back().first == storedType) {
            type->setValue(storedType);
        }
    }
    type->setReadOnly(_settings.lockedIsReadOnly(Section::Config, ConfigKey::EventSourceIdType));
    type->setAttributes("OnChange=\"onChangeEventSourceIdType(this)\" ");

    // Holds either the free text or the registry path, depending on the type select;
    // applyNetworkForm decides by that type which setting receives it.
    auto input = textField("EventSourceIdInput", 100, 255);
    // The page's script disables the input while no event source id is chosen; a text or registry
    // path is always posted with it.
    input->setOptionalInPost([type] { return type->getValue() == "1" || type->getValue() == "2"; });
    return {checksum, type, input};
}

// Differs from the other warnings of this page in passing true to the notification area. Empty
// texts are dropped here, so callers can hand over a notice without testing it.
void DestinationsPage::addPersistentWarning(const std::string& text)
{
    if (!text.empty()) {
        _site.notificationArea().add(text, NotificationArea::WARNING, true);
    }
}

// The script goes into the site's page frame and not into the form, so this has to run before
// renderFrame. It is set for one rendering, which means each request must set it again.
void DestinationsPage::setDestinationScripts(std::int32_t type, const std::string& value, const std::string& error)
{
    PageTemplate script(Orvane::consoleTemplate("destinations_script.html"));
    setEventSourceIdScriptKeys(script, type, value, error);
    _site.pageFrame().setMarkup("SCRIPTS", script.render(), PageTemplate::ONE_SHOT);
}

// Describes the three choices of the type select (none, text, registry) to the script, so the
// browser can switch between them without asking the server.
void DestinationsPage::setEventSourceIdScriptKeys(PageTemplate& script, std::int32_t type, const std::string& value,
                                                  const std::string& error)
{
    // Every text goes into the script as a JSON string, so no value can end the string or the script.
    const EventSourceIdInfo record = _settings.getEventSourceIdInfo();
    const std::string allowed = kEventSourceIdAllowedCharacters;
    const std::string limit = kEventSourceIdMaximumLength;
    // Builds one object of the script. The texts pass through scriptString, while the two flags
    // are written as bare 1 or 0 and need no quoting.
    auto entry = [](const std::string& entryValue, const std::string& footer, const std::string& regValue,
                    bool disabled, const std::string& errMsg, const std::string& validationErr, bool sanitised) {
        return "{value: " + scriptString(entryValue) + ", footer: " + scriptString(footer) +
               ", reg_value: " + scriptString(regValue) + ", disabled: " + (disabled ? "1" : "0") +
               ", err_msg: " + scriptString(errMsg) + ", validation_err: " + scriptString(validationErr) +
               ", is_value_sanitised: " + (sanitised ? "1" : "0") + "}";
    };
    const bool storedText = record.type == EventSourceIdInfo::FreeText;
    const bool storedRegistry = record.type == EventSourceIdInfo::RegistryPath;
    script.setMarkup("IS_ENABLED_EVT_OPTION", "1", PageTemplate::ONE_SHOT);
    script.setMarkup("INITIAL_EVT_SOURCE_ID_TYPE", std::to_string(type), PageTemplate::ONE_SHOT);
    // The separating commas sit at the end of this entry and at the start of the registry entry,
    // so the text entry between them carries none. Changing one of them breaks the list.
    script.setMarkup("INFO_NONE", entry("", "", "", true, "", "", false) + ", ", PageTemplate::ONE_SHOT);
    // The current value and error belong to the chosen type alone. With type 1 they are shown
    // here; with another type this entry gets the stored text and no error, ready for when the
    // user switches to it.
    script.setMarkup(
        "INFO_TEXT",
        entry(type == 1 ? value : _settings.lockedGetString(Section::Config, ConfigKey::EventSourceIdText),
              "This value will be included in each event. Characters allowed are: " + allowed +
                  ". Length is limited to " + limit + " characters.",
              "", false, storedText ? record.notice : "", type == 1 ? error : "", false),
        PageTemplate::ONE_SHOT);
    // The mirror of the text entry for type 2. The id read through the path, its notice and the
    // altered flag are passed on only if the stored type is the registry, since otherwise they
    // describe a different source.
    script.setMarkup(
        "INFO_REGISTRY",
        ", " + entry(type == 2 ? value : _settings.lockedGetString(Section::Config, ConfigKey::EventSourceId),
                     "Please enter Windows registry path to read the Event Source Id value from. This value will be "
                     "included in each event",
                     storedRegistry ? record.id : "", false, storedRegistry ? record.notice : "",
                     type == 2 ? error : "", storedRegistry && record.altered),
        PageTemplate::ONE_SHOT);
    // Joined first and quoted once as a whole, so the allowed characters are escaped along with
    // the sentence around them.
    script.setMarkup("SANITISATION_NOTE",
                     scriptString("Note: the value has been sanitised. Allowed characters: " + allowed +
                                  ". Any other characters are replaced with _" + ". Length is limited to " + limit +
                                  " characters."),
                     PageTemplate::ONE_SHOT);
}

}  // namespace Velto
