#pragma once
// Where settings live, and how one source's settings travel through a load.
//
// `SettingsSource` is one place that holds settings: a registry key, a file, a text buffer, a
// property tree. The settings store (`Velto::Settings`) registers sources with a priority, a name and
// a schema generation (a `SettingsSourceEntry` each), reads them when it loads and writes its one
// writable source when it saves. Sources are owned by whoever registers them and must outlive the
// store and its copies. A source holds no lock; the store serialises its own use of it.
//
// `SettingsLoadContext` carries the tree of one source through detection of its schema generation,
// validation, upgrade and the merge into the store. It lives on the loading thread only.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

#include "velto/settings/ConfigError.h"

namespace Velto {

class SettingsSource {
public:
    // Read modes: everything, or the comparison read that leaves out what the agent keeps about its
    // own state (the registry source skips its "Status" and "State" sub-keys).
    static constexpr int ReadAll = 0;
    static constexpr int ReadForComparison = 1;

    SettingsSource() = default;
    SettingsSource(const SettingsSource&) = delete;
    SettingsSource& operator=(const SettingsSource&) = delete;

    virtual bool isWritable() const;
    // Whether the backing store is there. A store that is there but cannot be examined counts as
    // there, so that its read fails and the load reports it.
    virtual bool exists() const = 0;
    // Adds the source's settings to tree; false when the backing store could not be read.
    virtual bool read(boost::property_tree::ptree& tree, int mode) = 0;
    // Why the last read failed, for the administrator: the base names the source.
    virtual std::string readFailure() const;
    // Whether the last read or transaction failed only because another process held the backing store
    // longer than this one waits for it: the store is whole, and the same step may succeed once that
    // process lets go. readFailure then says so. The base: false.
    virtual bool busy() const;
    // Makes the backing store hold tree; true on success. The base writes nothing and returns false.
    // Implementations may throw std::runtime_error.
    virtual bool write(const boost::property_tree::ptree& tree);
    // Runs change, which reads and writes this source, as one transaction of the backing store: no
    // other writer (in this process or another) stores anything between change's reads and its
    // write. true when change returned true and what it wrote was kept; false without running it
    // when no transaction could begin (readFailure then says why). Exceptions of change pass through, its writes undone where the
    // store can undo them. The base runs change as it is: a store only its owner writes.
    virtual bool transact(const std::function<bool()>& change);
    // A text naming the source in log lines.
    virtual std::string describe() const = 0;
    virtual ~SettingsSource();

    void setWritable(bool writable) { _writable = writable; }

protected:
    bool _writable = true;
};

// One source as registered with a store.
struct SettingsSourceEntry {
    // "Remote", "SGP", "AGP", "LR" in the product; the source's description when registered unnamed.
    std::string name;
    // Not owned.
    SettingsSource* source = nullptr;
    // 5000 (current), 4000 (previous) or 0 (detect from the data).
    int32_t schemaGeneration = 0;
    // For the writable source: its tree as last loaded or imported, the base that a save writes
    // back. Empty for every other source.
    boost::property_tree::ptree tree;
    // For the writable source: what the backing store held when this object last read or wrote it
    // (a setting a save left to someone else's change in its form from before that change), and
    // the read mode that goes with it. A save leaves every setting that differs from it in the
    // store as the store has it: someone else changed it since. Empty for every other source.
    boost::property_tree::ptree stored;
    int storedMode = SettingsSource::ReadAll;
};

// One source's settings during one load or import.
class SettingsLoadContext {
public:
    SettingsLoadContext(const boost::property_tree::ptree& defaults, bool strict, bool recordErrors,
                        boost::property_tree::ptree tree, SettingsSource& source);

    // Operations of the schema steps. Paths are built as the store builds them (section "." key).
    boost::optional<std::string> getOptionalString(const std::string& section, const std::string& key) const;
    // The key must be present; throws SettingsKeyNotFoundException otherwise.
    std::string getString(const std::string& section, const std::string& key) const;
    boost::optional<uint32_t> getOptionalNumber(const std::string& section, const std::string& key) const;
    // The key must be present and numeric; throws SettingsKeyNotFoundException or
    // SettingsBadDataException otherwise.
    uint32_t getNumber(const std::string& section, const std::string& key) const;
    void putString(const std::string& section, const std::string& key, const std::string& text);
    void putNumber(const std::string& section, const std::string& key, uint64_t number);
    // Removes the key's first node from its section and its path from validKeys; a missing section
    // or key is ignored.
    void removeKey(const std::string& section, const std::string& key);
    void markKeyValid(const std::string& section, const std::string& key);
    // Marks the path of every leaf of the whole tree.
    void markAllKeysValid();
    // Marks the path of every leaf below the section, when the tree has it.
    void markSectionValid(const std::string& section);
    bool hasValidSyslogDest() const;
    // prefix0, prefix1, … as far as they run (prefix0 may be missing); empty without the section.
    std::vector<std::pair<std::string, std::string>> getMatchingKeys(const std::string& section,
                                                                     const std::string& prefix) const;
    // Empties the tree and validKeys: the source supplies nothing.
    void clear();

    // The store's defaults.
    const boost::property_tree::ptree& defaults;
    // Set for an import, whose document becomes the writable layer: a strict record turns a failed
    // check of an output group's first key, and what would leave the settings unusable, into a
    // ValidationException instead of repairing it.
    bool strict;
    // Each setting that fails validation appends a ConfigError to errors.
    bool recordErrors;
    // The record's own copy of what the source delivered; validation corrects it in place.
    boost::property_tree::ptree tree;
    std::vector<ConfigError> errors;
    // The paths this source may contribute to the merge.
    std::set<std::string> validKeys;
    // The source the tree came from.
    SettingsSource& source;
};

}  // namespace Velto
