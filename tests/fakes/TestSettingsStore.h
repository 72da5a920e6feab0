#pragma once
// A bare settings store for tests: the base store with a schema object for writing defaults, the
// set-up hook counted, the key-acceptance hook replaceable and the detected generations recorded.
#include <functional>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

#include "velto/settings/Settings.h"
#include "velto/settings/SettingsSchemaValidator.h"

namespace OrvaneTest {

class TestSettingsStore : public Velto::Settings {
public:
    TestSettingsStore() : schema(_defaults, _compareIgnoredSections, _localSections, _localKeys) {}

    void initialisePrivateKey(Velto::SettingsLock&) override { ++initialised; }

    bool acceptKey(const std::string& section, const std::string& key,
                   const boost::optional<std::string>& sourceName) override
    {
        return accept ? accept(section, key, sourceName ? *sourceName : std::string()) : true;
    }

    void validateLoaded(int32_t generation, Velto::SettingsLoadContext& context) override
    {
        generations.push_back(generation);
        Velto::Settings::validateLoaded(generation, context);
    }

    const boost::property_tree::ptree& values() const { return _values; }
    std::size_t ownerCount() const { return _owners.size(); }

    Velto::SettingsSchemaValidator schema;
    int initialised = 0;
    std::function<bool(const std::string&, const std::string&, const std::string&)> accept;
    std::vector<int32_t> generations;
};

}  // namespace OrvaneTest
