#pragma once
// Shared helpers of the settings-schema tests: the store containers a schema writes into, a load
// context over one memory source, a store that validates through the schema, and readers of the
// defaults tree.
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "fakes/MemorySettingsSource.h"
#include "velto/crypto/AES256Cipher.h"
#include "velto/agent/AgentSettingsSchemaValidator.h"
#include "velto/settings/Settings.h"
#include "velto/settings/SettingsSource.h"

namespace OrvaneTest {

// A fixed agent key (64 hex digits) and the value key derived from it with the built-in mask.
inline const std::string& testAgentKey()
{
    static const std::string key = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
    return key;
}

inline std::string testValueKey(const std::string& mask = Velto::CipherDefaults::valueKeyMask)
{
    return Velto::deriveKey(testAgentKey(), 32, mask);
}

// The containers of a store that the schema is given references to, plus the hidden-key calls.
struct SchemaMembers {
    boost::property_tree::ptree defaults;
    std::set<std::string> compareIgnoredSections;
    std::vector<std::string> localSections;
    std::vector<std::pair<std::string, std::string>> localKeys;
    Velto::AgentSettingsSchemaValidator::ModuleConfigurations modules;
    Velto::PrivateKeyDetails privateKey{"Config", "AgentKey", Velto::CipherDefaults::valueKeyMask, 32};
    std::vector<std::pair<std::string, std::string>> hidden;

    Velto::AgentSettingsSchemaValidator::HiddenKeyRegistrar hideKey()
    {
        return [this](const std::string& section, const std::string& key) { hidden.emplace_back(section, key); };
    }
};

// One source's tree wrapped in a load context, as a load or an import wraps it.
struct ContextHarness {
    ContextHarness(const boost::property_tree::ptree& defaults, bool writable, bool strict = false,
                   bool recordErrors = false)
        : source(writable), defaultsTree(defaults), strictFlag(strict), recordFlag(recordErrors)
    {
    }

    ContextHarness& set(const std::string& section, const std::string& key, const std::string& text)
    {
        tree.put(boost::property_tree::ptree::path_type(section + "." + key, '.'), text);
        return *this;
    }

    // A fresh context over the tree as it is now.
    Velto::SettingsLoadContext& context()
    {
        ctx = std::make_unique<Velto::SettingsLoadContext>(defaultsTree, strictFlag, recordFlag, tree, source);
        return *ctx;
    }

    MemorySettingsSource source;
    const boost::property_tree::ptree& defaultsTree;
    bool strictFlag;
    bool recordFlag;
    boost::property_tree::ptree tree;
    std::unique_ptr<Velto::SettingsLoadContext> ctx;
};

// Every leaf of a tree as (path, text), depth first in child order.
inline std::vector<std::pair<std::string, std::string>> leavesOf(const boost::property_tree::ptree& tree,
                                                                  const std::string& prefix = std::string())
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& child : tree) {
        const std::string path = prefix.empty() ? child.first : prefix + "." + child.first;
        if (child.second.empty()) {
            out.emplace_back(path, child.second.data());
        } else {
            const auto inner = leavesOf(child.second, path);
            out.insert(out.end(), inner.begin(), inner.end());
        }
    }
    return out;
}

// The text at section.key of a tree, or "<absent>".
inline std::string textAt(const boost::property_tree::ptree& tree, const std::string& section, const std::string& key)
{
    const auto node = tree.get_child_optional(boost::property_tree::ptree::path_type(section + "." + key, '.'));
    return node ? node->data() : std::string("<absent>");
}

}  // namespace OrvaneTest
