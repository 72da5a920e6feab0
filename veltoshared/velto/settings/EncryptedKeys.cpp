/*
 * Registers which settings are stored encrypted and moves their values from one agent key to a new
 * one. Each re-keying derives the old value key from the present agent key, makes a random new
 * agent key with its own value key, then opens and re-encrypts the registered values one by one,
 * writing the agent key last. Live settings are changed in place under the caller's lock, with a
 * saved copy to go back to; a bare tree is worked on as a copy and swapped in at the end. Both
 * routes share the registered list, the key derivation and the opening of stored values.
 */
#include "velto/settings/EncryptedKeys.h"

#include <algorithm>
#include <functional>

#include "velto/crypto/AES256Cipher.h"
#include "velto/crypto/AES256CipherAuth.h"
#include "velto/base/Log.h"
#include "velto/crypto/RandomHex.h"
#include "velto/settings/Settings.h"
#include "velto/settings/SettingsVocabulary.h"

namespace Velto {

namespace {

namespace pt = boost::property_tree;

Velto::log::Logger lg("---");

// Names a setting in log lines by its place only; the value is not part of the text.
std::string describeKey(const std::string& section, const std::string& key)
{
    return "Section: " + section + ", Key: " + key;
}

// Called inside a handler of the tree's errors: logs the one being handled under the caller's name.
void logTreeError(const char* caller)
{
    // The bare throw raises the exception being handled again so that its type can be sorted here.
    // With no exception in flight it would end the process, and one that is not a tree error
    // passes on to the caller.
    try {
        // Bad data derives from the general tree error, so its handler has to stand first to be
        // reached.
        throw;
    } catch (const pt::ptree_bad_data& e) {
        VELTO_LOG(lg, ERROR) << caller << " - invalid input: " << e.what();
    } catch (const pt::ptree_error& e) {
        VELTO_LOG(lg, ERROR) << caller << " - invalid setting: " << e.what();
    }
}

}  // namespace

bool EncryptedKeys::add(const EncryptedKey& entry)
{
    // Equality covers all four fields, so the same section and key with another prefix or
    // numbering counts as a separate entry.
    if (std::find(_entries.begin(), _entries.end(), entry) != _entries.end()) {
        return false;
    }
    _entries.push_back(entry);
    return true;
}

void EncryptedKeys::forEach(const Present& present, const Visit& visit) const
{
    for (const auto& entry : _entries) {
        // A plain setting is visited without asking `present`, so a visitor must cope with a
        // missing one; both re-encryption steps do so by logging a warning and returning false.
        if (!entry.numbered) {
            visit(entry.section, entry.key);
            continue;
        }
        // Numbers start at 1 and the first gap ends the group: with 1, 2 and 4 stored, 1 and 2 are
        // visited, 3 is found missing and 4 is not reached.
        for (uint64_t n = 1;; ++n) {
            const auto key = makeNumberedKey(entry.prefix, n, entry.key);
            if (!present(entry.section, key)) {
                break;
            }
            visit(entry.section, key);
        }
    }
}

bool EncryptedKeys::makeKeyChange(const std::string& agentKey, const char* caller, KeyChange& change) const
{
    // The old value key is derived with the same length and mask as the new one, so stored values
    // open only while the registered details match those they were written with.
    change.oldValueKey = deriveKey(agentKey, _privateKey.length, _privateKey.mask);
    change.newAgentKey = genRandHexString(_privateKey.length);
    change.newValueKey = deriveKey(change.newAgentKey, _privateKey.length, _privateKey.mask);
    // On false, `change` may be partly filled and must not be used; both callers return before
    // touching a value.
    if (change.newAgentKey.empty() || change.newValueKey.empty()) {
        VELTO_LOG(lg, ERROR) << caller << ": Couldn't make a new private key";
        return false;
    }
    return true;
}

std::string EncryptedKeys::openStored(const std::string& stored, const std::string& valueKey)
{
    // Empty text is the only sign of failure, so a stored value whose plain text is itself empty
    // also counts as not opening and is left as it is.
    return AES256CipherAuth(stored, valueKey, true).getPlainText();
}

bool PrivateKeyDetails::isValid() const
{
    // A length of 31 fails and 32 passes; until all four fields fit, both re-keying routes stop
    // before reading the agent key.
    return !section.empty() && !key.empty() && !mask.empty() && length >= 32;
}

bool EncryptedKey::operator==(const EncryptedKey& other) const
{
    return section == other.section && key == other.key && numbered == other.numbered && prefix == other.prefix;
}

void Settings::setPrivateKey(const std::string& section, const std::string& key, const std::string& mask,
                             uint64_t length)
{
    // Takes the lock itself, unlike the re-keying methods, which work under a lock the caller
    // already holds.
    SettingsLock lock(*this);
    if (section.empty() || key.empty() || mask.empty()) {
        VELTO_LOG(lg, ERROR) << "Settings::setPrivateKey: Invalid private key details.";
        return;
    }
    // Replaces earlier details as a whole. The length is not checked here: a value below 32 is
    // stored, and re-keying then stops at `isValid`.
    _encrypted.privateKey() = PrivateKeyDetails{section, key, mask, length};
    // The agent key is registered as hidden but not as an encrypted entry, because the value key
    // is derived from its stored text.
    addHiddenPattern(EncryptedKey{section, key, false, ""});
}

void Settings::addToEncryptedKeys(const std::string& section, const std::string& key, bool numbered,
                                  const std::string& prefix)
{
    SettingsLock lock(*this);
    if (section.empty() || key.empty()) {
        VELTO_LOG(lg, ERROR) << "Settings::addToEncryptedKeys: Invalid key details.";
        return;
    }
    const EncryptedKey entry{section, key, numbered, prefix};
    // A duplicate leaves the list as it was and returns before a second hidden pattern is added.
    if (!_encrypted.add(entry)) {
        VELTO_LOG(lg, ERROR) << "Settings::addToEncryptedKeys: Duplicate key.";
        return;
    }
    addHiddenPattern(entry);
}

// ----- live settings ----------------------------------------------------------------------------

bool Settings::reEncryptKey(SettingsLock& lock, const std::string& section, const std::string& key,
                            const std::string& oldKey, const std::string& newKey)
{
    const auto stored = getOptionalString(lock, section, key);
    if (!stored) {
        VELTO_LOG(lg, WARNING) << "Settings::reEncryptKey: " << describeKey(section, key) << " not found";
        return false;
    }
    const std::string plain = EncryptedKeys::openStored(*stored, oldKey);
    if (plain.empty()) {
        // Plain text, an older form or another key's value: kept as it is, never encrypted as if
        // it were the plain key.
        VELTO_LOG(lg, WARNING) << "Settings::reEncryptKey: " << describeKey(section, key) << " cannot be decrypted";
        return false;
    }
    // A write the store would skip silently must not count as re-encrypted.
    if (isReadOnly(lock, section, key)) {
        VELTO_LOG(lg, WARNING) << "Settings::reEncryptKey: " << describeKey(section, key) << " is read-only";
        return false;
    }
    // The last argument selects the direction: false encrypts plain text, while `openStored`
    // passes true to read a serialized value.
    const AES256CipherAuth fresh(plain, newKey, false);
    // Checked before the write, so a failed encryption leaves the old stored value in place.
    if (!fresh.isValid()) {
        VELTO_LOG(lg, ERROR) << "Settings::reEncryptKey: " << describeKey(section, key) << " cannot be encrypted";
        return false;
    }
    try {
        setString(lock, section, key, fresh.serialize());
    } catch (const pt::ptree_error&) {
        logTreeError("Settings::reEncryptKey");
        return false;
    }
    return true;
}

/*
 * Re-keying the live settings runs in two passes under the caller's lock:
 *
 *   check:  agent key present, writable; a new key can be made; no registered value that opens
 *           under the old value key belongs to a read-only layer
 *   write:  every registered value re-encrypted (those that do not open are skipped), then the
 *           new agent key -- only when at least one value was re-encrypted
 *
 * A failure in the write pass (a store exception, a tree error) puts the values and owners back as
 * they were, so the stored values and the stored agent key always belong together.
 */
void Settings::changePrivateKey(SettingsLock& lock)
{
    const PrivateKeyDetails& descriptor = _encrypted.privateKey();
    if (!descriptor.isValid()) {
        VELTO_LOG(lg, TRACE) << "Settings::changePrivateKey: Invalid private key";
        return;
    }
    const auto agentKey = getOptionalString(lock, descriptor.section, descriptor.key);
    if (!agentKey) {
        VELTO_LOG(lg, TRACE) << "Settings::changePrivateKey: Private key not found";
        return;
    }
    if (agentKey->empty()) {
        VELTO_LOG(lg, TRACE) << "Settings::changePrivateKey: Private key is empty";
        return;
    }
    if (isReadOnly(lock, descriptor.section, descriptor.key)) {
        VELTO_LOG(lg, WARNING) << "Settings::changePrivateKey: Private key is read-only";
        return;
    }
    EncryptedKeys::KeyChange change;
    if (!_encrypted.makeKeyChange(*agentKey, "Settings::changePrivateKey", change)) {
        return;
    }

    // The names are gathered once, so the check and the write pass walk the same list in the same
    // order.
    std::vector<SectionKey> present;
    _encrypted.forEach(
        [&](const std::string& section, const std::string& key) {
            return static_cast<bool>(getOptionalString(lock, section, key));
        },
        [&](const std::string& section, const std::string& key) { present.emplace_back(section, key); });
    for (const auto& [section, key] : present) {
        const auto stored = getOptionalString(lock, section, key);
        // Only a value that opens can block the change. A read-only value that does not open would
        // be skipped by the write pass anyway, so it does not stop the others.
        if (stored && !EncryptedKeys::openStored(*stored, change.oldValueKey).empty() && isReadOnly(lock, section, key)) {
            VELTO_LOG(lg, WARNING) << "Settings::changePrivateKey: " << describeKey(section, key)
                                   << " is read-only; private key not changed";
            return;
        }
    }

    // Copied only after every check has passed, so a refused re-keying returns without the cost of
    // the copies.
    const pt::ptree savedValues = _values;
    const OwnerMap savedOwners = _owners;
    const auto restore = [&] {
        _values = savedValues;
        _owners = savedOwners;
    };
    try {
        bool reEncrypted = false;
        for (const auto& [section, key] : present) {
            // One success is enough to go on: if one of three values opens, it is rewritten, the
            // other two are skipped and the agent key is still replaced.
            if (reEncryptKey(lock, section, key, change.oldValueKey, change.newValueKey)) {
                reEncrypted = true;
            }
        }
        if (!reEncrypted) {
            VELTO_LOG(lg, TRACE) << "Settings::changePrivateKey: Couldn't decrypt using existing private key";
            return;
        }
        // Comes last because the old value key is derived from the stored agent key; once that is
        // replaced, the store alone no longer yields the old one.
        setString(lock, descriptor.section, descriptor.key, change.newAgentKey);
    } catch (const pt::ptree_error&) {
        restore();
        logTreeError("Settings::changePrivateKey");
    } catch (...) {
        // Other exceptions also put values and owners back but travel on to the caller, whereas a
        // tree error ends here in the log.
        restore();
        throw;
    }
}

// ----- bare trees -------------------------------------------------------------------------------

bool Settings::reEncryptKeyPTree(const std::string& section, const std::string& key, const std::string& oldKey,
                                 const std::string& newKey, pt::ptree& tree) const
{
    return EncryptedKeys::reEncryptInTree(section, key, oldKey, newKey, tree);
}

// Takes no lock: the tree belongs to the caller, and the registered keys are only read.
void Settings::changePrivateKeyPTree(pt::ptree& tree) const
{
    _encrypted.changeInTree(tree);
}

bool EncryptedKeys::reEncryptInTree(const std::string& section, const std::string& key, const std::string& oldKey,
                                    const std::string& newKey, pt::ptree& tree)
{
    try {
        const auto path = Settings::pathOf(section, key);
        const auto node = tree.get_child_optional(path);
        if (!node) {
            VELTO_LOG(lg, WARNING) << "Settings::reEncryptKeyPTree: " << describeKey(section, key) << " not found";
            return false;
        }
        // The plain text is a copy of its own, so it does not depend on the node that is
        // overwritten below.
        const std::string plain = EncryptedKeys::openStored(node->data(), oldKey);
        if (plain.empty()) {
            VELTO_LOG(lg, WARNING) << "Settings::reEncryptKeyPTree: " << describeKey(section, key)
                                   << " cannot be decrypted";
            return false;
        }
        const AES256CipherAuth fresh(plain, newKey, false);
        if (!fresh.isValid()) {
            VELTO_LOG(lg, ERROR) << "Settings::reEncryptKeyPTree: " << describeKey(section, key)
                                 << " cannot be encrypted";
            return false;
        }
        // The path exists at this point, so `put` replaces the node's data and keeps its children
        // and its position among its siblings.
        tree.put(path, fresh.serialize());
    } catch (const pt::ptree_error&) {
        logTreeError("Settings::reEncryptKeyPTree");
        return false;
    }
    return true;
}

void EncryptedKeys::changeInTree(pt::ptree& tree) const
{
    if (!_privateKey.isValid()) {
        VELTO_LOG(lg, TRACE) << "Settings::changePrivateKeyPTree: Invalid private key";
        return;
    }
    const auto agentKeyPath = Settings::pathOf(_privateKey.section, _privateKey.key);
    const auto agentKey = tree.get_child_optional(agentKeyPath);
    if (!agentKey) {
        VELTO_LOG(lg, TRACE) << "Settings::changePrivateKeyPTree: Private key not found";
        return;
    }
    if (agentKey->data().empty()) {
        VELTO_LOG(lg, TRACE) << "Settings::changePrivateKeyPTree: Private key is empty";
        return;
    }
    KeyChange change;
    if (!makeKeyChange(agentKey->data(), "Settings::changePrivateKeyPTree", change)) {
        return;
    }

    // Worked on a copy, so a tree error part-way leaves the caller's tree as it was.
    pt::ptree work = tree;
    try {
        bool reEncrypted = false;
        forEach(
            [&](const std::string& section, const std::string& key) {
                // Looks at the copy being rewritten. Re-encryption changes data but adds or
                // removes no names, so the numbering of a group holds steady during the walk.
                return static_cast<bool>(work.get_child_optional(Settings::pathOf(section, key)));
            },
            [&](const std::string& section, const std::string& key) {
                if (reEncryptInTree(section, key, change.oldValueKey, change.newValueKey, work)) {
                    reEncrypted = true;
                }
            });
        if (!reEncrypted) {
            // Values that did not open stay as they are; the tree still gets the new agent key, so an
            // exported document never carries the agent's own key.
            VELTO_LOG(lg, TRACE) << "Settings::changePrivateKeyPTree: Couldn't decrypt using existing private key";
        }
        // Reached whether or not a value was re-encrypted, unlike in the live settings, where the
        // agent key then stays.
        work.put(agentKeyPath, change.newAgentKey);
    } catch (const pt::ptree_error&) {
        logTreeError("Settings::changePrivateKeyPTree");
        return;
    }
    // The only change to the caller's tree; each earlier return, and an exception of another type,
    // leaves it untouched.
    tree.swap(work);
}

}  // namespace Velto
