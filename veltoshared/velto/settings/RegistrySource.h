#pragma once
// The registry as a settings source, and the agent's six registry settings layers.
//
// A `RegistrySource` is one layer key under HKEY_LOCAL_MACHINE: every direct sub-key is a section,
// every value of a section sub-key one key of it. Numbers are stored as REG_DWORD and texts as REG_SZ.
// Values directly in the layer key and sub-keys below the section level are neither read nor written.
// The "Status" sub-key belongs to the agent's own bookkeeping: a write never touches it.
//
// The source keeps no registry handle between calls and holds the hive only inside transact; the
// settings store calls it under its own sequencing (see Settings.h). Failures are reported by a false
// result (a failed read also by its reason, readFailure), never logged.
//
// Layers, highest priority first (the store uses, for each priority, the first registered source
// whose key exists, so a policy layer's current-schema key hides its older-schema key):
//
//   1 "Remote"  SOFTWARE\Brenmoor\Orvane-Remote                             read-only  5000
//   2 "SGP"     SOFTWARE\Policies\Brenmoor\Super Group Policy\5.0.0.0       read-only  5000
//   2 "SGP"     SOFTWARE\Policies\Brenmoor\Super Group Policy               read-only  4000
//   3 "AGP"     SOFTWARE\Policies\Brenmoor\Orvane\5.0.0.0                   read-only  5000
//   3 "AGP"     SOFTWARE\Policies\Brenmoor\Orvane                           read-only  4000
//   4 "LR"      SOFTWARE\Brenmoor\Orvane                                    writable   detected
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "velto/settings/SettingsSource.h"
#include "velto/platform/registry/WinRegistry.h"

namespace Velto {

class Settings;

class RegistrySource : public SettingsSource {
public:
    // keyPath below HKEY_LOCAL_MACHINE; writable 0 (read-only) or 1. Opens nothing.
    RegistrySource(const std::string& keyPath, int writable);

    // The layer key opens, or fails to open for any other reason than its absence (a hive that
    // cannot be opened or read): such a layer is there, and its read fails.
    bool exists() const override;
    // Adds the key's sections to tree; mode ReadForComparison leaves out "Status" and "State".
    bool read(boost::property_tree::ptree& tree, int mode) override;
    // "the settings in <key path> cannot be read", with the registry's reason when the key did
    // not open; "the settings in <key path> are busy: ..." when another process held the hive's write
    // lock.
    std::string readFailure() const override;
    // The last transact could not begin or commit, or the last read could not open the key, because
    // another process held the hive's write lock longer than the hive waits for it.
    bool busy() const override;
    // Makes the key hold exactly the tree's sections and keys ("Status" excepted), in one registry
    // transaction: a failed write leaves the key as it was. An empty tree removes the whole key.
    bool write(const boost::property_tree::ptree& tree) override;
    // Runs change inside one registry transaction, committed when change returns true (false when
    // the commit fails): another process's change waits for its end, as do this process's other
    // registry calls.
    bool transact(const std::function<bool()>& change) override;
    // "Registry:" and the key path.
    std::string describe() const override;
    ~RegistrySource() override;

    // Moves the legacy "Objective" section of the key keyPath into a "Filter" section of this
    // source and then deletes "Objective". Nothing happens when this key already has "Filter" or
    // keyPath has no "Objective"; "Objective" is deleted only when "Filter" was written.
    bool migrateObjectiveToFilter(const std::string& keyPath);

    // Reader steps: the values of sub-key section of an open layer key, and one value of an open
    // section key, put into tree at section.value.
    bool readValues(WinRegistry::HKEY layerKey, const std::string& section, boost::property_tree::ptree& tree) const;
    bool readValue(WinRegistry::HKEY sectionKey, const std::string& section, const std::string& valueName,
                   boost::property_tree::ptree& tree) const;
    // Writer step: rewrites the sections of tree and deletes the sections and values it lacks.
    bool writeTree(const boost::property_tree::ptree& tree);

    // Whether text is stored as a REG_DWORD, and its number: only decimal text that reads back as
    // the same text ("12", "0", "4294967295"; not "007", " 12 ", "+5", "-1", "4294967296").
    static bool storesAsDword(const std::string& text, uint32_t& number);

    const std::string& keyPath() const { return _keyPath; }

private:
    bool isProtected(const std::string& name) const;

    std::string _keyPath;
    WinRegistry _registry;
    std::string _readFailure;
    bool _busy = false;
    // Sub-keys a write never creates, changes or deletes (compared without regard to case).
    std::set<std::string> _protectedSubKeys;
};

// One row of the layer table.
struct RegistryLayer {
    uint8_t priority;
    std::string name;
    std::string keyPath;
    bool writable;
    int32_t schemaGeneration;
};

// The company word of the registry key paths.
inline constexpr char RegistryCompanyWord[] = "Brenmoor";

// The layer key paths.
std::string localSettingsKeyPath();
std::string remoteSettingsKeyPath();
std::string superGroupPolicyKeyPath(bool currentSchema);
std::string agentGroupPolicyKeyPath(bool currentSchema);

// The six layers in registration order (the table above).
const std::vector<RegistryLayer>& registryLayers();

// The six layer sources, built from the table, living as long as this object (which must outlive
// every store they are registered with).
class RegistryLayerSources {
public:
    RegistryLayerSources();
    RegistryLayerSources(const RegistryLayerSources&) = delete;
    RegistryLayerSources& operator=(const RegistryLayerSources&) = delete;

    // Registers every source with its priority, name and generation, in table order. No lock: call
    // before the store is shared.
    void registerWith(Settings& settings);

    RegistrySource& local() { return *_sources.back(); }
    const std::vector<std::unique_ptr<RegistrySource>>& sources() const { return _sources; }

private:
    std::vector<std::unique_ptr<RegistrySource>> _sources;
};

}  // namespace Velto
