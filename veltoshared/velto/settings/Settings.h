#pragma once
// The layered settings store.
//
// Every setting of the agent is a text addressed by a section and a key (Network.Destination1Host).
// The store keeps two property trees: `_values`, merged from the registered sources by `load` and
// changed by the setters, and `_defaults`, written in code by the schema when the object is built. A
// read takes the value and falls back to the default. Every value remembers the source it came from
// (`_owners`); the owner decides whether the key may be changed and which keys `save` writes back to
// the one writable source.
//
// Ownership and threads: program main creates the one configuration object (a class derived from
// this one) and shares it by pointer with every thread. One non-recursive mutex, the object's own
// lockable base, guards every member. The virtual access operations never take it: they take a
// reference to the caller's strict lock on the object as proof that it is held. Single calls from
// other threads go through the `locked…` wrappers; longer sequences lock the object themselves:
//
//     Velto::SettingsLock lock(settings);
//     auto port = settings.getNumber(lock, "Network", "Destination1Port");
//
// Code that holds the lock must call only unlocked operations: a wrapper would lock twice.
//
// `load`, `save`, `importFrom` and `exportTo` take the lock themselves, but only around the work on
// the trees: the input and output of the sources runs outside it, so readers on other threads never
// wait for the registry or the disk. A second, private mutex keeps loads, saves and imports of one
// object in sequence.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/container/flat_map.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/lockable_adapter.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/strict_lock.hpp>

#include "velto/settings/ConfigError.h"
#include "velto/settings/EncryptedKeys.h"
#include "velto/settings/SettingsLock.h"
#include "velto/settings/SettingsSource.h"

namespace Velto {

// Base of the settings errors. what() is "section,key:message" ("Unknown exception" when the
// message is empty).
class SettingsException : public std::runtime_error {
public:
    SettingsException(const std::string& section, const std::string& key, const std::string& message);
    const char* what() const noexcept override;

    const std::string& section() const { return _section; }
    const std::string& key() const { return _key; }

private:
    std::string _section;
    std::string _key;
    std::string _what;
};

class SettingsKeyNotFoundException : public SettingsException {
public:
    using SettingsException::SettingsException;
};

class SettingsSectionNotFoundException : public SettingsException {
public:
    using SettingsException::SettingsException;
};

class SettingsPermissionDeniedException : public SettingsException {
public:
    using SettingsException::SettingsException;
};

class SettingsBadDataException : public SettingsException {
public:
    using SettingsException::SettingsException;
};

// What an exported document holds for a setting that dumps hide (the console's password hash): a
// document that is shown or sent holds the placeholder "<hidden>"; one the administrator keeps in a
// private file holds the stored value, so that it restores the setting here or on another agent.
enum class HiddenSettingForm {
    Placeholder,
    Stored,
};

class Settings : public SettingsLockable {
public:
    typedef std::pair<std::string, std::string> SectionKey;
    typedef std::vector<std::pair<std::string, std::string>> KeyValueList;

    Settings();
    // Copy for `clone`: values, defaults, compare-ignored sections, sensitive and hidden keys, the
    // source entries (sharing the same source objects) and both flags. Owners, local sections and
    // keys, errors, the key descriptor and the encrypted keys start empty; the mutex is a fresh one.
    Settings(const Settings& other);
    Settings& operator=(const Settings&) = delete;
    virtual ~Settings();

    // ----- access (the caller holds the lock) ---------------------------------------------------

    // values or defaults has a top-level child named exactly section.
    virtual bool hasSection(SettingsLock& lock, const std::string& section) const;
    // The path exists in values or defaults; a path the tree rejects gives false.
    virtual bool hasKey(SettingsLock& lock, const std::string& section, const std::string& key) const;
    // The value, else the default; SettingsBadDataException when the text found is not an unsigned
    // 32-bit number (the default is not consulted then), SettingsKeyNotFoundException when neither
    // tree has the path.
    virtual uint32_t getNumber(SettingsLock& lock, const std::string& section, const std::string& key) const;
    virtual std::string getString(SettingsLock& lock, const std::string& section, const std::string& key) const;
    // Never throw; a value that does not convert gives nothing (not the default).
    virtual boost::optional<uint32_t> getOptionalNumber(SettingsLock& lock, const std::string& section,
                                                        const std::string& key) const;
    virtual boost::optional<std::string> getOptionalString(SettingsLock& lock, const std::string& section,
                                                           const std::string& key) const;
    // Store the text (or the number's decimal text) in values when the key may be written; the
    // writable source becomes its owner. A refusal throws SettingsPermissionDeniedException, or does
    // nothing when read-only exceptions are disabled.
    virtual void setNumber(SettingsLock& lock, const std::string& section, const std::string& key,
                           uint64_t number);
    virtual void setString(SettingsLock& lock, const std::string& section, const std::string& key,
                           const std::string& text);
    virtual void removeKey(SettingsLock& lock, const std::string& section, const std::string& key);
    virtual void removeSection(SettingsLock& lock, const std::string& section);
    // false when removeKey throws any SettingsException.
    virtual bool tryRemoveKey(SettingsLock& lock, const std::string& section, const std::string& key);
    // false when removeSection throws a section-not-found or permission error.
    virtual bool tryRemoveSection(SettingsLock& lock, const std::string& section);
    // The owning source's name, or "D" when no source owns the key.
    virtual std::string getKeySource(SettingsLock& lock, const std::string& section, const std::string& key) const;
    virtual std::set<std::string> getKeysWithPrefix(SettingsLock& lock, const std::string& section,
                                                    const std::string& prefix) const;
    virtual KeyValueList getNumberedValues(SettingsLock& lock, const std::string& section,
                                           const std::string& prefix) const;
    virtual std::vector<std::string> getValuesWithPrefix(SettingsLock& lock, const std::string& section,
                                                         const std::string& prefix) const;
    // One line per setting: path, value and owner. Secret values are shown as <hidden>.
    virtual std::string toString() const;
    // Empties values and owners.
    virtual void clear(SettingsLock& lock);
    virtual bool isReadOnly(SettingsLock& lock, const std::string& section, const std::string& key) const;
    // The writable layer's own keys of a section as it was last loaded or imported and
    // since changed by setLayerString and removeLayerKey, whether or not the merge took them; empty
    // without a writable layer. A save writes these keys as they are unless a value this object
    // owns is at the same path.
    std::vector<std::pair<std::string, std::string>> layerValues(SettingsLock& lock, const std::string& section) const;
    // Writes or removes a key of the writable layer that the merge left to another layer or refused
    // (the merged values do not change); refused like setString without a writable layer.
    void setLayerString(SettingsLock& lock, const std::string& section, const std::string& key,
                        const std::string& text);
    void removeLayerKey(SettingsLock& lock, const std::string& section, const std::string& key);
    virtual bool isSectionReadOnly(SettingsLock& lock, const std::string& section) const;

    // ----- loading, saving, comparing -----------------------------------------------------------

    // A copy owned by the caller (see the copy constructor); takes the lock while copying.
    virtual std::unique_ptr<Settings> clone();
    // Whether both stores hold the same settings (values over defaults, ignored sections and
    // differing sensitive keys dropped, key order not significant). The caller holds both locks.
    virtual bool compare(const Settings& other) const;

    // Hooks of the load, save and comparison; called with the lock held, they must not lock.
    // The number at Config.schema; 0 when absent or not a number.
    virtual int32_t getSchemaVersion(SettingsLoadContext& context);
    // Marks every leaf of the record's tree valid.
    virtual void validateLoaded(int32_t generation, SettingsLoadContext& context);
    // Returns the generation unchanged.
    virtual int32_t upgradeSchema(int32_t generation, SettingsLoadContext& context);
    // Whether the named source may own the key; true.
    virtual bool acceptKey(const std::string& section, const std::string& key,
                           const boost::optional<std::string>& sourceName);
    // Set-up after a successful load; nothing.
    virtual void initialisePrivateKey(SettingsLock& lock);
    // Gives every secret of an imported document, once checked, the form it is stored in, before the
    // document becomes the writable layer and is saved; record is the checked copy of the document,
    // to which a replaced value is reported. Nothing.
    virtual void sealImportedSecrets(SettingsLock& lock, boost::property_tree::ptree& tree,
                                     const SettingsLoadContext& record);
    // Writes in-memory objects into values before a save; nothing.
    virtual void storeObjects(SettingsLock& lock);
    // Gives a document the agent writes (merged values over defaults) the form it is written in: what
    // the agent does not take is left out, with one line each in leftOut saying which and why; nothing.
    virtual void shapeDocument(SettingsLock& lock, boost::property_tree::ptree& document,
                               std::vector<std::string>& leftOut);
    // Whether save writes the key back; true unless just imported.
    virtual bool shouldPersistKey(SettingsLock& lock, const std::string& section, const std::string& key,
                                  const std::string& value);
    // Erases the first child named key of the section in a, then in b.
    virtual void eraseKeyFromTrees(const SectionKey& sectionKey, boost::property_tree::ptree& a,
                                   boost::property_tree::ptree& b) const;

    // ----- non-virtual operations ---------------------------------------------------------------

    // section "." key as a tree path; the key alone when the section is empty and vice versa.
    static boost::property_tree::ptree::path_type pathOf(const std::string& section, const std::string& key);
    // Puts every leaf of source into target at its path below path.
    static void mergeTree(const boost::property_tree::ptree& source, const std::string& path,
                          boost::property_tree::ptree& target);

    // Registers a source. No lock: sources are registered before the object is shared.
    void addSource(uint8_t priority, SettingsSource* source, const std::string& name, int32_t schemaGeneration);
    // Rebuilds values and owners from the sources. false when a source could not be read (its
    // reason is then in loadFailure): values then hold only the sources read before it and the
    // set-up hook has not run, so callers that compare the result with other settings must treat
    // false as "no information", and no caller may run on them.
    bool load(int mode);
    // Why the last load failed ("the settings in <layer> cannot be read (<reason>)"); empty after
    // a load that succeeded.
    std::string loadFailure() const;
    // Writes defaults, the writable source's own tree and the values it owns to that source. A
    // setting that changed in the source since this object loaded it (an import or an
    // administrator's change made while the agent runs) is left as the source has it: only what
    // this object changed itself is written. The read, that comparison and the write are one
    // transaction of the source: a change stored meanwhile waits for the save and stays. After an
    // import the imported tree replaces the source's whole content. false when the source could not
    // be read or written. A save that finds the source busy (another process holds it) writes nothing
    // and says so; unless it was an import's, the values keep what it could not store and the save is
    // owed (saveOwed) until a save stores them or a load replaces them.
    bool save();
    // Whether this object's owner tries a save again after one that found the source busy (the agent's
    // service does while it runs: at its next settings check, and at a start before it loads); the
    // WARNING of such a save says what becomes of it. Not retried until set. Takes the lock.
    void setBusySavesRetried(bool retried);
    // Whether the values hold settings that a save could not store because the source was busy, and no
    // save or load has settled them since: a load now would drop them. Takes the lock.
    bool saveOwed();
    // Writes defaults overlaid with values to target (re-keyed under a fresh agent key), the hidden
    // settings in the form given. The local-only settings among them are never written stored. What
    // the document leaves out of the values (shapeDocument) is told in leftOut when given.
    bool exportTo(SettingsSource& target, HiddenSettingForm hidden = HiddenSettingForm::Placeholder,
                  std::vector<std::string>* leftOut = nullptr);
    // Reads source as the writable source's new tree; takes effect with the next save and load. A
    // hidden setting the document gives as the placeholder keeps the value stored here; where none
    // is stored, a strict import leaves the key empty with a WARNING naming it (the schema refuses
    // the document where it needs the value), any other leaves the key out. A save owed before is
    // the import's save from then on (saveOwed is false).
    // May throw ValidationException (strict) with nothing changed.
    bool importFrom(SettingsSource& source, bool strict, bool recordErrors);
    // The first step of a lenient importFrom on a tree held elsewhere (a configuration the manager
    // sends): every hidden setting given as the placeholder takes the value stored here, as an
    // import takes it. Takes the lock.
    void lockedTakeStoredForPlaceholders(boost::property_tree::ptree& tree);
    // compare under this object's lock and then other's.
    bool lockedCompare(Settings& other);

    void disableReadOnlyExceptions();
    bool isJustImported() const;
    void addSensitiveKeys(const SectionKey& sectionKey, const std::set<SectionKey>& related);
    void resetSensitiveKeys();
    // Declares a setting whose value never appears in a dump (toString); takes the lock. The agent
    // key and the encrypted keys are hidden as soon as they are registered.
    void addHiddenKey(const std::string& section, const std::string& key);
    // Whether the setting is one of the registered encrypted settings (a single key or a member of a
    // numbered group). Takes no lock: the list is fixed once the object is built.
    bool isSealedSecret(const std::string& section, const std::string& key) const;
    std::vector<ConfigError> getConfigErrors() const;
    void addConfigError(int32_t code);
    bool isTLS13Minimum();

    // ----- encrypted settings (EncryptedKeys.cpp) -----------------------------------------------
    //
    // The registered settings (single keys or numbered groups prefix<n>key, a group ending at its
    // first missing number) hold their values encrypted under the value key, which is derived from
    // the agent key (the setting the descriptor names) and the descriptor's mask. Re-keying draws a
    // new random agent key, re-encrypts every registered value that opens under the old value key
    // (each with a fresh IV) and stores the new agent key only when at least one value was
    // re-encrypted. A value that does not open is left exactly as it is. Re-keying is all or
    // nothing: when it cannot complete, the values and the agent key stay as they were. No key or
    // value ever reaches the log.

    // The agent-key descriptor and the list of encrypted settings; each takes the lock.
    void setPrivateKey(const std::string& section, const std::string& key, const std::string& mask,
                       uint64_t length);
    void addToEncryptedKeys(const std::string& section, const std::string& key, bool numbered,
                            const std::string& prefix);
    // Re-keys the live settings; the caller holds the lock. Nothing changes when the agent key, or
    // a registered value that opens under the old value key, is owned by a read-only layer (the
    // new agent key could not be stored, or that value would become unreadable). The store's own
    // exceptions reach the caller with everything restored.
    void changePrivateKey(SettingsLock& lock);
    // Re-encrypts one live setting from oldKey to newKey (value keys, 64 hex digits); the caller
    // holds the lock. true when the new stored form was written; false when the setting is
    // missing, does not open under oldKey or is owned by a read-only layer.
    bool reEncryptKey(SettingsLock& lock, const std::string& section, const std::string& key,
                      const std::string& oldKey, const std::string& newKey);
    // The same two on a bare tree addressed by section "." key; take no lock (they read only the
    // descriptor and the list, which are fixed once the object is built). The tree is changed only
    // when the re-keying completes.
    void changePrivateKeyPTree(boost::property_tree::ptree& tree) const;
    bool reEncryptKeyPTree(const std::string& section, const std::string& key, const std::string& oldKey,
                           const std::string& newKey, boost::property_tree::ptree& tree) const;

    // ----- locking wrappers ---------------------------------------------------------------------

    bool lockedHasNetworkKey(const std::string& key);
    uint32_t lockedGetNumber(const std::string& section, const std::string& key);
    std::string lockedGetString(const std::string& section, const std::string& key);
    boost::optional<uint32_t> lockedGetOptionalTLS13Minimum();
    void lockedSetString(const std::string& section, const std::string& key, const std::string& text);
    void lockedSetNumber(const std::string& section, const std::string& key, uint64_t number);
    std::string lockedGetKeySource(const std::string& section, const std::string& key);
    void lockedClear();
    bool lockedIsReadOnly(const std::string& section, const std::string& key);

protected:
    typedef std::vector<std::pair<uint8_t, std::unique_ptr<SettingsSourceEntry>>> SourceList;
    typedef boost::container::flat_map<std::string, const SettingsSourceEntry*> OwnerMap;
    typedef std::map<uint8_t, std::pair<const SettingsSourceEntry*, SettingsLoadContext>> LoadRecords;

    void addHiddenPattern(const EncryptedKey& pattern);

    void applyLoaded(SettingsLoadContext& record, int32_t generation);
    void mergeLoaded(LoadRecords& records);

    // The owner of a path: nothing when there is no entry, a null pointer when the entry is empty.
    boost::optional<const SettingsSourceEntry*> ownerOf(const std::string& path) const;
    void setOwner(const std::string& path, const SettingsSourceEntry* owner);
    bool isOwnerReadOnly(const SettingsSourceEntry* owner) const;
    // Throws SettingsPermissionDeniedException unless read-only exceptions are disabled.
    void refuse(const std::string& section, const std::string& key) const;
    bool isHidden(const std::string& path) const;
    // Whether a document gives the setting as <hidden>: a hidden setting other than the encrypted
    // values and the agent key they open under (in an export, the document's own key, made new for it).
    bool isShownAsPlaceholder(const std::string& section, const std::string& key) const;
    bool isLocalOnly(const std::string& section, const std::string& key) const;
    // Puts <hidden> in place of every such setting of a tree of sections that holds a value; with the
    // stored form, only in place of the local-only ones.
    void hideSecrets(boost::property_tree::ptree& tree, HiddenSettingForm form) const;
    // Puts the value stored here in place of every such setting that a document gives as <hidden>
    // (see importFrom). With none stored, a strict import leaves the setting empty (the paths of those
    // are returned, for the import's WARNING); any other import leaves it out.
    std::vector<std::string> takeStoredForPlaceholders(boost::property_tree::ptree& tree, bool strict) const;

    // The key's node: the loaded value, else the default; none when neither holds it. A malformed
    // path throws the tree's exception.
    boost::optional<const boost::property_tree::ptree&> findValueOrDefault(const std::string& section,
                                                                          const std::string& key) const;
    // Whether the schema gives the path ("Section.Key") a default; false for a malformed path.
    bool hasDefault(const std::string& path) const;
    // Unlocked bodies shared by the access operations and compare.
    bool hasKeyImpl(const std::string& section, const std::string& key) const;
    std::string getStringImpl(const std::string& section, const std::string& key) const;
    boost::optional<std::string> getOptionalStringImpl(const std::string& section, const std::string& key) const;
    boost::property_tree::ptree mergedTree() const;

    boost::property_tree::ptree _values;
    boost::property_tree::ptree _defaults;
    std::set<std::string> _compareIgnoredSections;
    std::vector<std::string> _localSections;
    std::vector<SectionKey> _localKeys;
    std::vector<ConfigError> _configErrors;
    EncryptedKeys _encrypted;
    SettingsSourceEntry* _writableSource = nullptr;
    OwnerMap _owners;
    SourceList _sources;
    std::map<SectionKey, std::set<SectionKey>> _sensitiveKeys;
    // Settings whose values a dump hides (single keys and numbered groups).
    std::vector<EncryptedKey> _hiddenKeys;
    bool _throwOnReadOnly = true;
    bool _justImported = false;
    std::string _loadFailure;
    // See saveOwed and setBusySavesRetried; a copy starts with neither.
    bool _saveOwed = false;
    bool _busySavesRetried = false;

private:
    // Keeps loads, saves and imports of this object in sequence while their input and output runs
    // outside the settings lock. Always taken before the settings lock, never while holding it.
    boost::mutex _ioMutex;
};

// Indented text form of any property tree, for log lines.
std::string treeToString(const boost::property_tree::ptree& tree, int depth = 0);

}  // namespace Velto
