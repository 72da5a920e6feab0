#pragma once
// The configuration interface of a loadable module. The agent settings keep one per module, by module
// name, shared with the module itself, and call these operations while loading, validating, merging
// and saving the settings; they hold the store's lock and take the configuration's own lock (its
// Velto::Configuration base) after it. The log module's configuration is the one implementation.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "velto/settings/Configuration.h"
#include "velto/settings/SettingsLock.h"

namespace Velto {

class Settings;
class SettingsLoadContext;

namespace AgentModule {

class Configuration : public Velto::Configuration {
public:
    ~Configuration() override;

    // Empties the configuration.
    void clear() override = 0;

    // Reads the module's entries from the settings; `lock` proves that the caller holds the store.
    virtual void load(SettingsLock& lock, Settings& settings) = 0;

    // Writes the module's entries back into the settings.
    virtual void save(SettingsLock& lock, Settings& settings) = 0;

    // Reserved; the module answers with an empty pointer.
    virtual std::shared_ptr<void> unusedHook() = 0;

    // Whether the layer named `source` may supply this key (precedence of the policy layers over the
    // local layer). A false answer refuses the key in the merge.
    virtual bool acceptEntry(const std::string& section, const std::string& key, const std::string& source) = 0;

    // Checks the module's own entries of one source (schema generation 5000 or 4000; 0 supplies nothing).
    virtual void validate(std::int32_t generation, SettingsLoadContext& context) = 0;

    // Converts older entries of one source to the current forms; returns the new generation.
    virtual std::int32_t upgradeSchema(std::int32_t generation, SettingsLoadContext& context) = 0;

    // A new, empty configuration of the same module kind.
    virtual std::shared_ptr<Configuration> create() = 0;

    // Gives the module's sections of a document the agent writes (the merged values) the form it
    // is written in, with one line in leftOut for each entry left out; by default nothing.
    virtual void shapeDocument(boost::property_tree::ptree& document, std::vector<std::string>& leftOut);

    // What a numbered entry's text of one of the module's sections stands for, whatever its number and
    // whether the module takes it (the log module's uuid): two texts of the same identity are one
    // source or one filter. Empty where the text names none; by default nothing.
    virtual std::string entryIdentity(const std::string& section, const std::string& text) const;
};

}  // namespace AgentModule
}  // namespace Velto
