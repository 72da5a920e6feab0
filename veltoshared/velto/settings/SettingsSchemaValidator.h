#pragma once
// Base of the settings schema: the object that writes the code-defined default of every setting into
// a store's defaults and declares which sections and keys belong to this machine alone. It holds
// references to containers of the store it was built for and lives exactly as long as that store's
// owner. The registration operations run during construction, under the schema's own recursive
// mutex, before the store is shared; validate runs on the loading thread for every source read.
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/thread/recursive_mutex.hpp>

namespace Velto {

class SettingsLoadContext;

class SettingsSchemaValidator {
public:
    SettingsSchemaValidator(boost::property_tree::ptree& defaults, std::set<std::string>& compareIgnoredSections,
                            std::vector<std::string>& localSections,
                            std::vector<std::pair<std::string, std::string>>& localKeys);
    SettingsSchemaValidator(const SettingsSchemaValidator&) = delete;
    SettingsSchemaValidator& operator=(const SettingsSchemaValidator&) = delete;
    virtual ~SettingsSchemaValidator() = default;

    // Checks one source's tree and marks the keys it supplies; the base marks every key.
    virtual void validate(int32_t generation, SettingsLoadContext& context);

    // Puts the number's decimal text (or the text) at section.key of the defaults.
    void setDefaultNumber(const std::string& section, const std::string& key, uint32_t number);
    void setDefaultString(const std::string& section, const std::string& key, const std::string& text);
    // Sections that comparing two stores leaves out.
    void addCompareIgnoredSections(const std::vector<std::string>& sections);
    // A section or a Config key that belongs to this machine; empty names and repeats are ignored.
    void addLocalSection(const std::string& section);
    void addLocalConfigKey(const std::string& key);

protected:
    boost::recursive_mutex _mutex;
    boost::property_tree::ptree& _defaults;
    std::set<std::string>& _compareIgnoredSections;
    std::vector<std::string>& _localSections;
    std::vector<std::pair<std::string, std::string>>& _localKeys;
};

}  // namespace Velto
