#pragma once
// The encrypted settings of a store: where the agent key lives, which settings hold their values
// encrypted under the value key derived from it, and the re-keying of those values in a bare tree
// (exports and imports). The store (Velto::Settings) owns one and re-keys its live values with the
// same steps under its own lock.
//
// The descriptor and the list are filled while the configuration object is built and only read
// afterwards, so the const operations may run on any thread without a lock.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

namespace Velto {

// Where the agent key lives and how the value key is derived from it.
struct PrivateKeyDetails {
    std::string section;
    std::string key;
    std::string mask;
    uint64_t length = 0;

    // The three texts are set and the length is at least 32.
    bool isValid() const;
};

// One setting (or numbered group prefix<n>key) that is stored encrypted.
struct EncryptedKey {
    std::string section;
    std::string key;
    bool numbered = false;
    std::string prefix;

    bool operator==(const EncryptedKey& other) const;
};

class EncryptedKeys {
public:
    using Present = std::function<bool(const std::string& section, const std::string& key)>;
    using Visit = std::function<void(const std::string& section, const std::string& key)>;

    // The old and new value keys of one re-keying, and the new agent key.
    struct KeyChange {
        std::string oldValueKey;
        std::string newAgentKey;
        std::string newValueKey;
    };

    PrivateKeyDetails& privateKey() { return _privateKey; }
    const PrivateKeyDetails& privateKey() const { return _privateKey; }
    const std::vector<EncryptedKey>& entries() const { return _entries; }

    // Registers a setting; false (and nothing added) when it is registered already.
    bool add(const EncryptedKey& entry);

    // Calls visit for every registered setting that `present` finds, in registration order; a
    // numbered group runs from 1 up to its first missing number.
    void forEach(const Present& present, const Visit& visit) const;

    // The keys of one re-keying away from agentKey; false (logged with the caller's name) when no
    // new key can be made, so that nothing is ever written under an empty key.
    bool makeKeyChange(const std::string& agentKey, const char* caller, KeyChange& change) const;

    // The plain text of a stored value under the value key; empty when it does not open.
    static std::string openStored(const std::string& stored, const std::string& valueKey);

    // Re-encrypts section.key of the tree from oldKey to newKey (value keys); false, with the tree
    // unchanged, when it is missing, does not open under oldKey or cannot be encrypted.
    static bool reEncryptInTree(const std::string& section, const std::string& key, const std::string& oldKey,
                                const std::string& newKey, boost::property_tree::ptree& tree);

    // Re-keys every registered value of the tree and gives it a new agent key; the tree is changed
    // only when the whole re-keying completes.
    void changeInTree(boost::property_tree::ptree& tree) const;

private:
    PrivateKeyDetails _privateKey;
    std::vector<EncryptedKey> _entries;
};

}  // namespace Velto
