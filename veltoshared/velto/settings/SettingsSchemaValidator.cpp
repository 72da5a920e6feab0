/*
 * Writes defaults and section and key lists straight into the owning store's containers, through
 * references taken at construction. Registrations serialize on one mutex, while validation takes
 * no lock and accepts whatever a source holds.
 */
#include "velto/settings/SettingsSchemaValidator.h"

#include <algorithm>

#include <boost/thread/lock_guard.hpp>

#include "velto/settings/Settings.h"
#include "velto/settings/SettingsSource.h"
#include "velto/settings/SettingsVocabulary.h"

namespace Velto {

// Binds references and copies nothing, so the containers must outlive this object.
SettingsSchemaValidator::SettingsSchemaValidator(boost::property_tree::ptree& defaults,
                                                 std::set<std::string>& compareIgnoredSections,
                                                 std::vector<std::string>& localSections,
                                                 std::vector<std::pair<std::string, std::string>>& localKeys)
    : _defaults(defaults)
    , _compareIgnoredSections(compareIgnoredSections)
    , _localSections(localSections)
    , _localKeys(localKeys)
{
}

// An override must mark each key it accepts: Settings::mergeLoaded takes no value from an unmarked
// one.
void SettingsSchemaValidator::validate(int32_t, SettingsLoadContext& context)
{
    context.markAllKeysValid();
}

void SettingsSchemaValidator::setDefaultNumber(const std::string& section, const std::string& key, uint32_t number)
{
    // Recursive, so a derived schema already holding _mutex can call this without deadlock. It
    // does not exclude readers holding the store's SettingsLock.
    boost::lock_guard<boost::recursive_mutex> lock(_mutex);
    // put replaces an existing value, so the last registration wins; 30 is stored as "30".
    _defaults.put(Settings::pathOf(section, key), std::to_string(number));
}

void SettingsSchemaValidator::setDefaultString(const std::string& section, const std::string& key,
                                               const std::string& text)
{
    boost::lock_guard<boost::recursive_mutex> lock(_mutex);
    _defaults.put(Settings::pathOf(section, key), text);
}

void SettingsSchemaValidator::addCompareIgnoredSections(const std::vector<std::string>& sections)
{
    boost::lock_guard<boost::recursive_mutex> lock(_mutex);
    // The set drops repeats by itself.
    _compareIgnoredSections.insert(sections.begin(), sections.end());
}

void SettingsSchemaValidator::addLocalSection(const std::string& section)
{
    boost::lock_guard<boost::recursive_mutex> lock(_mutex);
    // The linear search keeps registration order in the vector, which a set would lose.
    if (!section.empty() && std::find(_localSections.begin(), _localSections.end(), section) == _localSections.end()) {
        _localSections.push_back(section);
    }
}

void SettingsSchemaValidator::addLocalConfigKey(const std::string& key)
{
    boost::lock_guard<boost::recursive_mutex> lock(_mutex);
    const std::pair<std::string, std::string> entry(Section::Config, key);
    // An empty key is tested here, after the pair is built, and adds nothing.
    if (!key.empty() && std::find(_localKeys.begin(), _localKeys.end(), entry) == _localKeys.end()) {
        _localKeys.push_back(entry);
    }
}

}  // namespace Velto
