/*
 * Loads and stores settings trees in the registry, where a sub-key of the layer key is a section
 * and its values are the section's keys. Reading goes from the layer key through readValues to
 * readValue and fails as a whole when one section or value cannot be read. Writing runs in a
 * registry transaction: writeTree stores each section, drops its stale values and last deletes the
 * sections the tree lacks. A failed read or transact leaves its reason and busy flag behind for
 * readFailure and busy. The layer table at the end decides which sources are built and registered.
 */
#include "velto/settings/RegistrySource.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "velto/settings/Settings.h"
#include "velto/settings/SettingsVocabulary.h"

namespace Velto {

namespace {

namespace pt = boost::property_tree;
using Platform::HKEY;
using Platform::HKEY_LOCAL_MACHINE;

const char kStatus[] = "Status";
const char kSchemaSubKey[] = "5.0.0.0";

// Closes a handle that an operation opened.
class KeyHandle {
public:
    explicit KeyHandle(HKEY key) : _key(key) {}
    ~KeyHandle()
    {
        // A key that did not open is null and leaves nothing to close.
        if (_key != nullptr) {
            Platform::RegCloseKey(_key);
        }
    }
    // A copy would close the same key twice.
    KeyHandle(const KeyHandle&) = delete;
    KeyHandle& operator=(const KeyHandle&) = delete;

    HKEY get() const { return _key; }
    explicit operator bool() const { return _key != nullptr; }

private:
    HKEY _key;
};

// Registry names compare without regard to (ASCII) case.
std::string foldCase(const std::string& name)
{
    std::string folded(name);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can have.
    std::transform(folded.begin(), folded.end(), folded.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return folded;
}

// Why a layer key did not open, for the administrator.
std::string openFailure(Platform::LONG error)
{
    const std::string code = "error " + std::to_string(error);
    if (error == Platform::ERROR_CANTOPEN) {
        const std::string why = Platform::registryOpenError();
        return "the registry hive cannot be opened, " + code + (why.empty() ? "" : ": " + why);
    }
    if (error == Platform::ERROR_REGISTRY_IO_FAILED) {
        return "the registry hive cannot be read, " + code;
    }
    return code;
}

// The comparison is exact, and a name that is not in the list changes nothing.
void removeFirst(std::vector<std::string>& names, const std::string& name)
{
    const auto found = std::find(names.begin(), names.end(), name);
    if (found != names.end()) {
        names.erase(found);
    }
}

}  // namespace

// ----- RegistrySource ---------------------------------------------------------------------------

RegistrySource::RegistrySource(const std::string& keyPath, int writable)
    : _keyPath(keyPath)
    , _registry(HKEY_LOCAL_MACHINE, keyPath)
    , _protectedSubKeys{foldCase(kStatus)}
{
    setWritable(writable != 0);
}

RegistrySource::~RegistrySource() = default;

bool RegistrySource::exists() const
{
    Platform::LONG error = Platform::ERROR_SUCCESS;
    const KeyHandle layer(_registry.openSubKey(HKEY_LOCAL_MACHINE, _keyPath, &error));
    // Only ERROR_FILE_NOT_FOUND counts as absence. With a busy or unreadable hive the layer still
    // exists, so its read fails openly instead of the layer being taken for missing.
    return layer || error != Platform::ERROR_FILE_NOT_FOUND;
}

std::string RegistrySource::describe() const
{
    return "Registry:" + _keyPath;
}

bool RegistrySource::isProtected(const std::string& name) const
{
    // The set holds folded names, so the name must be folded before the lookup; a new entry has to
    // be added in folded form too.
    return _protectedSubKeys.count(foldCase(name)) != 0;
}

std::string RegistrySource::readFailure() const
{
    if (_busy) {
        return "the settings in " + _keyPath + " are busy: another process holds the registry hive's write lock " +
               "(error " + std::to_string(Platform::ERROR_BUSY) + ")";
    }
    // _readFailure is empty when the key opened but its content could not be read; the sentence
    // then ends without a reason.
    return "the settings in " + _keyPath + " cannot be read" + (_readFailure.empty() ? "" : " (" + _readFailure + ")");
}

bool RegistrySource::busy() const
{
    return _busy;
}

bool RegistrySource::read(pt::ptree& tree, int mode)
{
    // The reason and flag of an earlier call are cleared first, so a read that succeeds does not
    // leave an old failure to be reported.
    _readFailure.clear();
    _busy = false;
    Platform::LONG error = Platform::ERROR_SUCCESS;
    const KeyHandle layer(_registry.openSubKey(HKEY_LOCAL_MACHINE, _keyPath, &error));
    if (!layer) {
        _readFailure = openFailure(error);
        _busy = error == Platform::ERROR_BUSY;
        return false;
    }
    std::vector<std::string> sections;
    if (!_registry.enumerateSubKeys(layer.get(), sections)) {
        return false;
    }
    // The two sections leave the list before any is read, so an unreadable value in them does not
    // fail a comparison.
    if (mode == ReadForComparison) {
        removeFirst(sections, kStatus);
        removeFirst(sections, Section::State);
    }
    for (const auto& section : sections) {
        // The tree is filled as the sections come, so after a failure it may hold some of them;
        // use it only when the result is true.
        if (!readValues(layer.get(), section, tree)) {
            return false;
        }
    }
    return true;
}

bool RegistrySource::readValues(HKEY layerKey, const std::string& section, pt::ptree& tree) const
{
    const KeyHandle key(_registry.openSubKey(layerKey, section));
    if (!key) {
        return false;
    }
    std::vector<std::string> names;
    if (!_registry.enumerateValues(key.get(), names)) {
        return false;
    }
    // Nodes are made by the put of a value, so a section without values adds nothing to the tree,
    // not even an empty node.
    for (const auto& name : names) {
        if (!readValue(key.get(), section, name, tree)) {
            return false;
        }
    }
    return true;
}

bool RegistrySource::readValue(HKEY sectionKey, const std::string& section, const std::string& valueName,
                               pt::ptree& tree) const
{
    const auto path = Settings::pathOf(section, valueName);
    uint32_t number = 0;
    // A REG_DWORD becomes decimal text: 12 is put as "12", the form that storesAsDword turns into
    // a number again on the next write.
    if (_registry.readDword(sectionKey, valueName, number)) {
        tree.put(path, std::to_string(number));
        return true;
    }
    std::string text;
    if (_registry.readString(sectionKey, valueName, text) || _registry.readRawValue(sectionKey, valueName, text)) {
        tree.put(path, text);
        return true;
    }
    // The value vanished or cannot be read.
    return false;
}

bool RegistrySource::storesAsDword(const std::string& text, uint32_t& number)
{
    // A REG_DWORD reads back as its plain decimal text, so only that text may become one: any other
    // spelling of a number ("007", " 12 ", "+5") would come back changed.
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0') ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    // At most ten digits get here, so the largest value is 9999999999, which fits in 64 bits and
    // keeps std::stoull from throwing. The range check then parts "4294967295", which is stored as
    // a number, from "4294967296", which stays text.
    const uint64_t value = std::stoull(text);
    if (value > 0xFFFFFFFFull) {
        return false;
    }
    number = static_cast<uint32_t>(value);
    return true;
}

bool RegistrySource::write(const pt::ptree& tree)
{
    // One transaction: readers (this process or another) see the layer before or after the write,
    // and a failure part-way leaves it as it was.
    Platform::RegistryTransaction transaction;
    if (transaction.status() != Platform::ERROR_SUCCESS) {
        return false;
    }
    // writeTree opens the layer key without creating it, so the first write to an absent layer
    // makes the key here.
    if (!_registry.hasSubKey("") && !_registry.createKey("")) {
        return false;
    }
    bool written = false;
    if (tree.empty()) {
        written = _registry.deleteKey("");
    } else {
        written = writeTree(tree);
    }
    // The commit is tried only after a successful write; otherwise the transaction object is
    // destroyed uncommitted.
    return written && transaction.commit() == Platform::ERROR_SUCCESS;
}

bool RegistrySource::transact(const std::function<bool()>& change)
{
    _busy = false;
    Platform::RegistryTransaction transaction;
    if (transaction.status() != Platform::ERROR_SUCCESS) {
        _readFailure = openFailure(transaction.status());
        _busy = transaction.status() == Platform::ERROR_BUSY;
        return false;
    }
    if (!change()) {
        return false;
    }
    // The commit can meet the write lock as well, so its status sets the busy flag just as a
    // failed begin does.
    const Platform::LONG committed = transaction.commit();
    _busy = committed == Platform::ERROR_BUSY;
    return committed == Platform::ERROR_SUCCESS;
}

bool RegistrySource::writeTree(const pt::ptree& tree)
{
    const KeyHandle layer(_registry.openKey(true));
    if (!layer) {
        return false;
    }
    // A listing that ends in an error keeps the names found so far.
    std::vector<std::string> leftoverSections;
    _registry.enumerateSubKeys(layer.get(), leftoverSections);

    // Value names written in this pass, per section, folded: a tree may spell one registry name in
    // two cases, and what was just written must never be deleted as a leftover.
    std::map<std::string, std::set<std::string>> written;
    for (const auto& section : tree) {
        const std::string& name = section.first;
        // An empty name would address the layer key itself.
        if (name.empty() || isProtected(name)) {
            continue;
        }
        const KeyHandle key(_registry.subKeyExists(layer.get(), name) ? _registry.openSubKey(layer.get(), name)
                                                                      : _registry.createSubKey(layer.get(), name));
        if (!key) {
            return false;
        }
        // The names are listed before anything is written to this section; those still missing
        // from the written set afterwards are the leftovers.
        std::vector<std::string> leftoverValues;
        if (!_registry.enumerateValues(key.get(), leftoverValues)) {
            return false;
        }
        // A second spelling of the section, such as "log" after "Log", gets the same set, so the
        // values written under the first spelling count as kept when the second one is cleaned up.
        auto& names = written[foldCase(name)];
        for (const auto& value : section.second) {
            const std::string& text = value.second.data();
            uint32_t number = 0;
            const bool ok = storesAsDword(text, number) ? _registry.writeDword(key.get(), value.first, number)
                                                        : _registry.writeString(key.get(), value.first, text);
            if (!ok) {
                return false;
            }
            names.insert(foldCase(value.first));
        }
        const auto folded = foldCase(name);
        const auto sameSection = std::find_if(leftoverSections.begin(), leftoverSections.end(),
                                              [&](const std::string& s) { return foldCase(s) == folded; });
        // Taking the section off the list keeps it from the deletion at the end. A second spelling
        // finds nothing here and changes nothing.
        if (sameSection != leftoverSections.end()) {
            leftoverSections.erase(sameSection);
        }
        for (const auto& value : leftoverValues) {
            // If the key held "A" and "B" and the tree has only "a", names is {"a"}: "A" folds to
            // "a" and stays, "B" is deleted.
            if (names.count(foldCase(value)) == 0 && !_registry.deleteValue(key.get(), value)) {
                return false;
            }
        }
    }
    for (const auto& section : leftoverSections) {
        // The loop above skipped the protected sub-key without taking it off the list, so it needs
        // this check to survive.
        if (!isProtected(section) && !_registry.deleteKey(section)) {
            return false;
        }
    }
    return true;
}

bool RegistrySource::migrateObjectiveToFilter(const std::string& keyPath)
{
    // An existing Filter ends the move at once, so running it again cannot replace newer entries
    // with the legacy ones.
    if (_registry.hasSubKey(Section::Filter)) {
        return false;
    }
    const WinRegistry legacy(HKEY_LOCAL_MACHINE, keyPath);
    if (!legacy.hasSubKey(Section::Objective)) {
        return false;
    }
    // write makes the key hold exactly the given tree, so the whole layer is read first; a tree
    // with Filter alone would delete the other sections.
    pt::ptree tree;
    if (!read(tree, ReadAll)) {
        return false;
    }
    pt::ptree objective;
    {
        // The block closes the legacy key again before the deletion below works on it.
        const KeyHandle key(legacy.openKey(false));
        if (!key || !readValues(key.get(), Section::Objective, objective)) {
            return false;
        }
    }
    const auto entries = objective.find(Section::Objective);
    // readValues makes no node for a section without values, so an Objective without values is
    // left where it is.
    if (entries == objective.not_found()) {
        return false;
    }
    tree.push_back(pt::ptree::value_type(Section::Filter, entries->second));

    // "Filter" and the removal of "Objective" land together or not at all.
    Platform::RegistryTransaction transaction;
    // The order matters: the chain stops at the first failure, so Objective is not touched when
    // Filter could not be written.
    if (transaction.status() != Platform::ERROR_SUCCESS || !write(tree) || !legacy.deleteKey(Section::Objective)) {
        return false;
    }
    return transaction.commit() == Platform::ERROR_SUCCESS;
}

// ----- the layers -------------------------------------------------------------------------------

std::string localSettingsKeyPath()
{
    return std::string("SOFTWARE\\") + RegistryCompanyWord + "\\" + Product::Word;
}

std::string remoteSettingsKeyPath()
{
    // The suffix makes this key a sibling of the local key. As a sub-key it would be read as a
    // section of the local layer, and a write there would delete it.
    return localSettingsKeyPath() + "-" + RemoteLayerWord;
}

std::string superGroupPolicyKeyPath(bool currentSchema)
{
    const std::string path = std::string("SOFTWARE\\Policies\\") + RegistryCompanyWord + "\\Super Group Policy";
    return currentSchema ? path + "\\" + kSchemaSubKey : path;
}

std::string agentGroupPolicyKeyPath(bool currentSchema)
{
    const std::string path = std::string("SOFTWARE\\Policies\\") + RegistryCompanyWord + "\\" + Product::Word;
    return currentSchema ? path + "\\" + kSchemaSubKey : path;
}

const std::vector<RegistryLayer>& registryLayers()
{
    // RegistryLayerSources::local takes the last source, so the writable row must stay last. The
    // two rows of a policy share a priority, and the current-schema row must come first to hide
    // the older one.
    static const std::vector<RegistryLayer> layers{
        {1, "Remote", remoteSettingsKeyPath(), false, 5000},
        {2, "SGP", superGroupPolicyKeyPath(true), false, 5000},
        {2, "SGP", superGroupPolicyKeyPath(false), false, 4000},
        {3, "AGP", agentGroupPolicyKeyPath(true), false, 5000},
        {3, "AGP", agentGroupPolicyKeyPath(false), false, 4000},
        {4, "LR", localSettingsKeyPath(), true, 0},
    };
    return layers;
}

RegistryLayerSources::RegistryLayerSources()
{
    // One source is made per row, in row order, because registerWith pairs the two lists by index.
    for (const auto& layer : registryLayers()) {
        _sources.push_back(std::make_unique<RegistrySource>(layer.keyPath, layer.writable ? 1 : 0));
    }
}

void RegistryLayerSources::registerWith(Settings& settings)
{
    const auto& layers = registryLayers();
    for (std::size_t i = 0; i < layers.size(); ++i) {
        // The store gets a plain pointer; ownership stays with _sources.
        settings.addSource(layers[i].priority, _sources[i].get(), layers[i].name, layers[i].schemaGeneration);
    }
}

}  // namespace Velto
