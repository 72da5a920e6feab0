// The settings source interface and the load context, and the store's operations that move settings
// between the store and its sources: registration, load, save, import, export, copy and comparison.
#include "velto/settings/SettingsSource.h"

#include <algorithm>
#include <map>
#include <tuple>

#include <boost/thread/lock_guard.hpp>

#include "velto/base/Log.h"
#include "velto/settings/Settings.h"
#include "velto/settings/SettingsVocabulary.h"

namespace Velto {

namespace {

namespace pt = boost::property_tree;

Velto::log::Logger lg("---");

pt::ptree::path_type treePath(const std::string& text)
{
    return pt::ptree::path_type(text, '.');
}

std::string pathText(const std::string& section, const std::string& key)
{
    return Settings::pathOf(section, key).dump();
}

pt::ptree::iterator firstChild(pt::ptree& tree, const std::string& name)
{
    return std::find_if(tree.begin(), tree.end(), [&](const pt::ptree::value_type& child) { return child.first == name; });
}

// Calls visit(path, leaf) for every leaf below node, in child order.
template <typename Visit>
void forEachLeaf(const pt::ptree& node, const std::string& path, const Visit& visit)
{
    if (node.empty()) {
        visit(path, node);
        return;
    }
    for (const auto& child : node) {
        forEachLeaf(child.second, path.empty() ? child.first : path + "." + child.first, visit);
    }
}

void collectLeaves(const pt::ptree& node, const std::string& path, std::set<std::string>& paths)
{
    forEachLeaf(node, path, [&paths](const std::string& leafPath, const pt::ptree&) { paths.insert(leafPath); });
}

// First and second component of a path ("Section.Key"); the second is empty when there is none.
std::pair<std::string, std::string> sectionAndKey(const std::string& path, std::size_t* components = nullptr)
{
    const auto first = path.find('.');
    if (first == std::string::npos) {
        if (components) {
            *components = 1;
        }
        return {path, ""};
    }
    const auto second = path.find('.', first + 1);
    if (components) {
        *components = second == std::string::npos ? 2 : 3;
    }
    return {path.substr(0, first),
            path.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1)};
}

void sortTree(pt::ptree& tree)
{
    // The children index is a list: its sort keeps the order of equal keys.
    tree.sort([](const pt::ptree::value_type& a, const pt::ptree::value_type& b) { return a.first < b.first; });
    for (auto& child : tree) {
        sortTree(child.second);
    }
}

// The settings of a tree (leaves of a section and a key at least) by path.
std::map<std::string, std::string> settingValues(const pt::ptree& tree)
{
    std::map<std::string, std::string> values;
    forEachLeaf(tree, "", [&values](const std::string& path, const pt::ptree& leaf) {
        if (path.find('.') != std::string::npos) {
            values.emplace(path, leaf.data());
        }
    });
    return values;
}

// Removes the node at parts[at...] below node, and every node above it that it leaves empty.
bool eraseNode(pt::ptree& node, const std::vector<std::string>& parts, std::size_t at)
{
    const auto child = firstChild(node, parts[at]);
    if (child == node.end()) {
        return false;
    }
    if (at + 1 < parts.size() && !eraseNode(child->second, parts, at + 1)) {
        return false;
    }
    if (at + 1 == parts.size() || child->second.empty()) {
        node.erase(child);
    }
    return true;
}

// The settings that differ between two reads of a store: each with its text in later, or none
// when later does not have it.
typedef std::map<std::string, boost::optional<std::string>> SettingChanges;

SettingChanges changesBetween(const pt::ptree& earlier, const pt::ptree& later)
{
    const auto before = settingValues(earlier);
    const auto after = settingValues(later);
    SettingChanges changes;
    for (const auto& [path, value] : after) {
        const auto was = before.find(path);
        if (was == before.end() || was->second != value) {
            changes.emplace(path, value);
        }
    }
    for (const auto& [path, value] : before) {
        if (after.count(path) == 0) {
            changes.emplace(path, boost::none);
        }
    }
    return changes;
}

// Puts every changed text into tree and removes every setting that is gone.
void applyChanges(const SettingChanges& changes, pt::ptree& tree)
{
    for (const auto& [path, value] : changes) {
        if (value) {
            tree.put(treePath(path), *value);
            continue;
        }
        std::vector<std::string> parts;
        for (auto rest = treePath(path); !rest.empty();) {
            parts.push_back(rest.reduce());
        }
        eraseNode(tree, parts, 0);
    }
}

bool equalTrees(const pt::ptree& a, const pt::ptree& b)
{
    if (a.size() != b.size() || a.data() != b.data()) {
        return false;
    }
    for (auto left = a.begin(), right = b.begin(); left != a.end(); ++left, ++right) {
        if (left->first != right->first || !equalTrees(left->second, right->second)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// ----- SettingsSource ---------------------------------------------------------------------------

bool SettingsSource::isWritable() const
{
    return _writable;
}

bool SettingsSource::write(const pt::ptree&)
{
    return false;
}

bool SettingsSource::transact(const std::function<bool()>& change)
{
    return change();
}

std::string SettingsSource::readFailure() const
{
    return "the settings in " + describe() + " cannot be read";
}

bool SettingsSource::busy() const
{
    return false;
}

SettingsSource::~SettingsSource() = default;

// ----- SettingsLoadContext ----------------------------------------------------------------------

SettingsLoadContext::SettingsLoadContext(const pt::ptree& defaults_, bool strict_, bool recordErrors_,
                                         pt::ptree tree_, SettingsSource& source_)
    : defaults(defaults_)
    , strict(strict_)
    , recordErrors(recordErrors_)
    , tree(std::move(tree_))
    , source(source_)
{
}

boost::optional<std::string> SettingsLoadContext::getOptionalString(const std::string& section,
                                                                    const std::string& key) const
{
    if (const auto node = tree.get_child_optional(Settings::pathOf(section, key))) {
        return node->data();
    }
    return boost::none;
}

std::string SettingsLoadContext::getString(const std::string& section, const std::string& key) const
{
    if (const auto text = getOptionalString(section, key)) {
        return *text;
    }
    throw SettingsKeyNotFoundException(section, key, "No such node (" + pathText(section, key) + ")");
}

boost::optional<uint32_t> SettingsLoadContext::getOptionalNumber(const std::string& section,
                                                                 const std::string& key) const
{
    if (const auto node = tree.get_child_optional(Settings::pathOf(section, key))) {
        return node->get_value_optional<uint32_t>();
    }
    return boost::none;
}

uint32_t SettingsLoadContext::getNumber(const std::string& section, const std::string& key) const
{
    const auto node = tree.get_child_optional(Settings::pathOf(section, key));
    if (!node) {
        throw SettingsKeyNotFoundException(section, key, "No such node (" + pathText(section, key) + ")");
    }
    if (const auto number = node->get_value_optional<uint32_t>()) {
        return *number;
    }
    throw SettingsBadDataException(section, key, "conversion of data to type \"unsigned long\" failed");
}

void SettingsLoadContext::putString(const std::string& section, const std::string& key, const std::string& text)
{
    tree.put(Settings::pathOf(section, key), text);
}

void SettingsLoadContext::putNumber(const std::string& section, const std::string& key, uint64_t number)
{
    tree.put(Settings::pathOf(section, key), number);
}

void SettingsLoadContext::removeKey(const std::string& section, const std::string& key)
{
    validKeys.erase(pathText(section, key));
    const auto sectionNode = firstChild(tree, section);
    if (sectionNode == tree.end()) {
        return;
    }
    const auto child = firstChild(sectionNode->second, key);
    if (child != sectionNode->second.end()) {
        sectionNode->second.erase(child);
    }
}

void SettingsLoadContext::markKeyValid(const std::string& section, const std::string& key)
{
    validKeys.insert(pathText(section, key));
}

void SettingsLoadContext::markAllKeysValid()
{
    collectLeaves(tree, "", validKeys);
}

void SettingsLoadContext::markSectionValid(const std::string& section)
{
    const auto sectionNode = firstChild(tree, section);
    if (sectionNode != tree.end()) {
        collectLeaves(sectionNode->second, section, validKeys);
    }
}

bool SettingsLoadContext::hasValidSyslogDest() const
{
    return validKeys.count(pathText(Section::Network, NetworkKey::SyslogDest)) != 0;
}

std::vector<std::pair<std::string, std::string>> SettingsLoadContext::getMatchingKeys(const std::string& section,
                                                                                      const std::string& prefix) const
{
    std::vector<std::pair<std::string, std::string>> found;
    if (std::none_of(tree.begin(), tree.end(), [&](const pt::ptree::value_type& child) { return child.first == section; })) {
        return found;
    }
    for (uint64_t n = 0;; ++n) {
        const auto key = prefix + std::to_string(n);
        if (const auto text = getOptionalString(section, key)) {
            found.emplace_back(key, *text);
        } else if (n > 0) {
            break;
        }
    }
    return found;
}

void SettingsLoadContext::clear()
{
    tree.clear();
    validKeys.clear();
}

// ----- the store's sources ----------------------------------------------------------------------

void Settings::addSource(uint8_t priority, SettingsSource* source, const std::string& name, int32_t schemaGeneration)
{
    if (source == nullptr) {
        return;
    }
    auto entry = std::make_unique<SettingsSourceEntry>();
    entry->name = name.empty() ? source->describe() : name;
    entry->source = source;
    entry->schemaGeneration = schemaGeneration;
    // After every entry of lower or equal priority: equal priorities keep their registration order.
    const auto position = std::upper_bound(_sources.begin(), _sources.end(), priority,
                                           [](uint8_t p, const SourceList::value_type& e) { return p < e.first; });
    const auto inserted = _sources.emplace(position, priority, std::move(entry));
    if (source->isWritable()) {
        _writableSource = inserted->second.get();
    }
}

int32_t Settings::getSchemaVersion(SettingsLoadContext& context)
{
    if (const auto node = context.tree.get_child_optional(pathOf(Section::Config, "schema"))) {
        if (const auto generation = node->get_value_optional<int32_t>()) {
            return *generation;
        }
    }
    return 0;
}

void Settings::validateLoaded(int32_t, SettingsLoadContext& context)
{
    context.markAllKeysValid();
}

int32_t Settings::upgradeSchema(int32_t generation, SettingsLoadContext&)
{
    return generation;
}

bool Settings::acceptKey(const std::string&, const std::string&, const boost::optional<std::string>&)
{
    return true;
}

void Settings::initialisePrivateKey(SettingsLock&)
{
}

void Settings::sealImportedSecrets(SettingsLock&, pt::ptree&, const SettingsLoadContext&)
{
}

void Settings::storeObjects(SettingsLock&)
{
}

void Settings::shapeDocument(SettingsLock&, pt::ptree&, std::vector<std::string>&)
{
}

std::vector<std::pair<std::string, std::string>> Settings::layerValues(SettingsLock&, const std::string& section) const
{
    std::vector<std::pair<std::string, std::string>> values;
    if (_writableSource == nullptr) {
        return values;
    }
    const auto sectionNode = _writableSource->tree.find(section);
    if (sectionNode == _writableSource->tree.not_found()) {
        return values;
    }
    for (const auto& child : sectionNode->second) {
        values.emplace_back(child.first, child.second.data());
    }
    return values;
}

void Settings::setLayerString(SettingsLock&, const std::string& section, const std::string& key,
                              const std::string& text)
{
    if (_writableSource == nullptr || section.empty() || key.empty()) {
        refuse(section, key);
        return;
    }
    _writableSource->tree.put(pathOf(section, key), text);
}

void Settings::removeLayerKey(SettingsLock&, const std::string& section, const std::string& key)
{
    if (_writableSource == nullptr) {
        refuse(section, key);
        return;
    }
    const auto sectionNode = _writableSource->tree.find(section);
    if (sectionNode != _writableSource->tree.not_found()) {
        sectionNode->second.erase(key);
    }
}

bool Settings::shouldPersistKey(SettingsLock&, const std::string&, const std::string&, const std::string&)
{
    return !_justImported;
}

void Settings::applyLoaded(SettingsLoadContext& record, int32_t generation)
{
    if (generation == 0) {
        generation = getSchemaVersion(record);
    }
    validateLoaded(generation, record);
    _configErrors = record.errors;
    upgradeSchema(generation, record);
}

void Settings::mergeLoaded(LoadRecords& records)
{
    std::set<std::string> paths;
    for (const auto& record : records) {
        paths.insert(record.second.second.validKeys.begin(), record.second.second.validKeys.end());
    }
    for (const auto& path : paths) {
        if (path.empty()) {
            continue;
        }
        const auto [section, key] = sectionAndKey(path);
        for (auto& record : records) {
            const SettingsSourceEntry* entry = record.second.first;
            const SettingsLoadContext& context = record.second.second;
            if (context.validKeys.count(path) == 0) {
                continue;
            }
            // A path marked valid but no longer in the tree supplies nothing.
            const auto node = context.tree.get_child_optional(treePath(path));
            if (!node) {
                continue;
            }
            if (!acceptKey(section, key, entry->name)) {
                continue;
            }
            _values.put(treePath(path), node->data());
            // Paths arrive in ascending order, so each owner lands at the end.
            _owners.emplace_hint(_owners.end(), path, entry);
            break;
        }
    }
}

/*
 * A load reads the sources first, without the settings lock, and then rebuilds the values under it:
 *
 *   for each priority:  first existing source  --read-->  tree       (no settings lock)
 *   lock:  clear; per tree: detect, validate, upgrade; merge by priority; set-up hook
 *
 * The I/O mutex keeps loads, saves and imports of this object from overlapping, so the rebuilt
 * values reflect one consistent pass over the sources, and readers on other threads are never held
 * up by the registry or the disk.
 */
bool Settings::load(int mode)
{
    boost::lock_guard<boost::mutex> io(_ioMutex);

    struct ReadSource {
        uint8_t priority;
        SettingsSourceEntry* entry;
        pt::ptree tree;
    };
    std::vector<ReadSource> read;
    bool failed = false;
    std::string failure;
    for (auto it = _sources.begin(); it != _sources.end();) {
        const uint8_t priority = it->first;
        SettingsSourceEntry* entry = it->second.get();
        VELTO_LOG(lg, TRACE) << "Loading Settings From: " << entry->source->describe() << " (Name:" << entry->name << ")";
        if (!entry->source->exists()) {
            ++it;
            continue;
        }
        pt::ptree tree;
        if (!entry->source->read(tree, mode)) {
            failure = entry->source->readFailure();
            VELTO_LOG(lg, TRACE) << "\tFailed to read source from backend: " << failure;
            failed = true;
            break;
        }
        read.push_back(ReadSource{priority, entry, std::move(tree)});
        // The first existing source of a priority is the one used; skip the others.
        it = std::upper_bound(it, _sources.end(), priority,
                              [](uint8_t p, const SourceList::value_type& e) { return p < e.first; });
    }

    SettingsLock lock(*this);
    clear(lock);
    _loadFailure = failure;
    if (_writableSource != nullptr) {
        // A writable source that is not there holds nothing, neither to keep nor to compare with.
        _writableSource->tree.clear();
        _writableSource->stored.clear();
        _writableSource->storedMode = mode;
    }
    LoadRecords records;
    for (auto& source : read) {
        if (source.entry == _writableSource) {
            source.entry->stored = source.tree;
        }
        const auto inserted = records.emplace(
            std::piecewise_construct, std::forward_as_tuple(source.priority),
            std::forward_as_tuple(source.entry,
                                  SettingsLoadContext(_defaults, false, false, std::move(source.tree), *source.entry->source)));
        SettingsLoadContext& record = inserted.first->second.second;
        applyLoaded(record, source.entry->schemaGeneration);
        if (source.entry->source->isWritable()) {
            source.entry->tree = record.tree;
        }
    }
    mergeLoaded(records);
    _justImported = false;
    _saveOwed = false;
    if (failed) {
        VELTO_LOG_CH(lg, "Settings", TRACE) << "Failed loading settings";
        return false;
    }
    VELTO_LOG(lg, TRACE) << "Loaded Settings:\n " << toString();
    initialisePrivateKey(lock);
    return true;
}

std::string Settings::loadFailure() const
{
    return _loadFailure;
}

/*
 * A save writes back the live values that the writable source owns, and leaves what someone else
 * stored in the meantime (an import, an administrator's change with orvane-reg) as it is:
 *
 *   lock:  defaults + loaded tree + owned values                          (what this object writes)
 *   one transaction of the source (no settings lock; no other writer, in this process or another,
 *   comes between its steps):
 *          read the source as it is now; every setting that differs between the source now and
 *          the source as last loaded or saved takes the source's form; write
 *   lock:  the written tree is the new "as last saved", except that the settings taken from the
 *          source keep their earlier form there: the live values still hold the old ones until
 *          the next load, so the next save must find them changed again
 *
 * The running agent saves at each stop, long after its load: without the comparison that save would
 * undo any change made since, before the settings check could pick it up, and with the read outside
 * the write's transaction it would undo one stored between the two. The settings lock is never taken
 * inside the transaction: code that holds it reads the registry (an event source id kept there), and
 * the two would wait for each other. An import replaces the source's content, so its save writes the
 * imported tree as it is.
 */
bool Settings::save()
{
    boost::lock_guard<boost::mutex> io(_ioMutex);

    SettingsSource* target = nullptr;
    int storedMode = SettingsSource::ReadAll;
    bool replaces = false;
    pt::ptree tree;
    pt::ptree stored;
    {
        SettingsLock lock(*this);
        if (_writableSource == nullptr) {
            return false;
        }
        target = _writableSource->source;
        storedMode = _writableSource->storedMode;
        replaces = _justImported;
        if (!replaces) {
            storeObjects(lock);
            stored = _writableSource->stored;
        }
        tree = _defaults;
        mergeTree(_writableSource->tree, "", tree);
        for (const auto& [path, owner] : _owners) {
            if (owner != nullptr && owner != _writableSource) {
                continue;
            }
            std::size_t components = 0;
            const auto [section, key] = sectionAndKey(path, &components);
            if (components < 2) {
                continue;
            }
            const auto node = _values.get_child_optional(treePath(path));
            if (!shouldPersistKey(lock, section, key, node ? node->data() : std::string())) {
                continue;
            }
            if (node) {
                tree.put(treePath(path), node->data());
                continue;
            }
            // Removed: the key leaves the layer, and with its last key the section.
            const auto sectionNode = firstChild(tree, section);
            if (sectionNode != tree.end()) {
                sectionNode->second.erase(key);
                if (sectionNode->second.empty()) {
                    tree.erase(sectionNode);
                }
            }
        }
    }

    SettingChanges earlierForm;
    bool began = false;
    bool unread = false;
    bool written = false;
    try {
        written = target->transact([&] {
            began = true;
            if (replaces) {
                return target->write(tree);
            }
            pt::ptree current;
            if (target->exists() && !target->read(current, storedMode)) {
                unread = true;
                return false;
            }
            applyChanges(changesBetween(stored, current), tree);
            earlierForm = changesBetween(current, stored);
            return target->write(tree);
        });
    } catch (const std::runtime_error& e) {
        VELTO_LOG_CH(lg, "Settings", WARNING) << "Failed to save settings: " << e.what();
        SettingsLock lock(*this);
        addConfigError(0);
        return false;
    }
    if (!written && target->busy()) {
        // Another process's write lock outlasted the wait: the store is whole and holds what it held,
        // and the values hold what it lacks. An import's save is never tried again: its caller drops
        // the import.
        bool retried = false;
        if (!replaces) {
            SettingsLock lock(*this);
            _saveOwed = true;
            retried = _busySavesRetried;
        }
        VELTO_LOG_CH(lg, "Settings", WARNING)
            << "Failed to save settings: " << target->readFailure() << ". Nothing was written"
            << (retried ? "; the settings stay in memory and the save is tried again at the next save or settings "
                          "check"
                        : ", and the save is not tried again");
        return false;
    }
    if (!began || unread) {
        VELTO_LOG_CH(lg, "Settings", WARNING) << "Failed to save settings: " << target->readFailure();
    }
    if (!written) {
        return false;
    }
    SettingsLock lock(*this);
    applyChanges(earlierForm, tree);
    _writableSource->stored = std::move(tree);
    _writableSource->storedMode = SettingsSource::ReadAll;
    _saveOwed = false;
    return true;
}

void Settings::setBusySavesRetried(bool retried)
{
    SettingsLock lock(*this);
    _busySavesRetried = retried;
}

bool Settings::saveOwed()
{
    SettingsLock lock(*this);
    return _saveOwed;
}

bool Settings::exportTo(SettingsSource& target, HiddenSettingForm hidden, std::vector<std::string>* leftOut)
{
    if (!target.isWritable()) {
        return false;
    }
    pt::ptree copy;
    std::vector<std::string> notes;
    {
        SettingsLock lock(*this);
        copy = mergedTree();
        shapeDocument(lock, copy, notes);
    }
    if (leftOut != nullptr) {
        *leftOut = std::move(notes);
    }
    changePrivateKeyPTree(copy);
    // A document leaves the machine's protection: it shows no secret that it does not need, and a
    // document that is shown or sent shows none of the hidden ones.
    hideSecrets(copy, hidden);
    return target.write(copy);
}

bool Settings::importFrom(SettingsSource& source, bool strict, bool recordErrors)
{
    boost::lock_guard<boost::mutex> io(_ioMutex);
    {
        SettingsLock lock(*this);
        if (_writableSource == nullptr) {
            return false;
        }
    }
    pt::ptree tree;
    if (!source.read(tree, SettingsSource::ReadAll)) {
        return false;
    }

    SettingsLock lock(*this);
    // A document this agent showed gives the hidden settings as the placeholder: before any check
    // reads them, they take the values that the placeholder stands for.
    const std::vector<std::string> leftEmpty = takeStoredForPlaceholders(tree, strict);
    changePrivateKeyPTree(tree);
    SettingsLoadContext record(_defaults, strict, recordErrors, tree, source);
    applyLoaded(record, 0);
    // Said once the document is known to be taken.
    for (const auto& path : leftEmpty) {
        VELTO_LOG(lg, WARNING) << "Import: " << path
                               << ": \"<hidden>\" was replaced by \"\" (the document does not carry the value, "
                                  "and none is stored here to keep)";
    }
    // The save writes this tree: no secret of it may reach the store in plain text, not even once.
    sealImportedSecrets(lock, tree, record);
    _writableSource->tree = std::move(tree);
    _justImported = true;
    // What the layer is to hold is the import's to save now, and a save tried again would store it
    // before its caller knows whether it stands.
    _saveOwed = false;
    return true;
}

void Settings::lockedTakeStoredForPlaceholders(pt::ptree& tree)
{
    SettingsLock lock(*this);
    takeStoredForPlaceholders(tree, false);
}

std::unique_ptr<Settings> Settings::clone()
{
    SettingsLock lock(*this);
    return std::unique_ptr<Settings>(new Settings(*this));
}

void Settings::mergeTree(const pt::ptree& source, const std::string& path, pt::ptree& target)
{
    if (source.empty()) {
        target.put(treePath(path), source.data());
        return;
    }
    for (const auto& child : source) {
        mergeTree(child.second, path.empty() ? child.first : path + "." + child.first, target);
    }
}

void Settings::eraseKeyFromTrees(const SectionKey& sectionKey, pt::ptree& a, pt::ptree& b) const
{
    for (pt::ptree* tree : {&a, &b}) {
        const auto sectionNode = firstChild(*tree, sectionKey.first);
        if (sectionNode == tree->end()) {
            return;
        }
        const auto child = firstChild(sectionNode->second, sectionKey.second);
        if (child != sectionNode->second.end()) {
            sectionNode->second.erase(child);
        }
    }
}

bool Settings::compare(const Settings& other) const
{
    pt::ptree a = mergedTree();
    pt::ptree b = other.mergedTree();
    for (const auto& name : _compareIgnoredSections) {
        a.erase(name);
        b.erase(name);
    }
    for (const auto& [sectionKey, related] : _sensitiveKeys) {
        try {
            const auto& [section, key] = sectionKey;
            if (hasKeyImpl(section, key) && other.hasKeyImpl(section, key) &&
                getStringImpl(section, key) != other.getStringImpl(section, key)) {
                eraseKeyFromTrees(sectionKey, a, b);
                for (const auto& pair : related) {
                    eraseKeyFromTrees(pair, a, b);
                }
            }
        } catch (const std::exception&) {
            // This key stays in both trees; the comparison goes on.
        }
    }
    sortTree(a);
    sortTree(b);
    return equalTrees(a, b);
}

bool Settings::lockedCompare(Settings& other)
{
    if (&other == this) {
        // One mutex, not recursive: lock it once.
        SettingsLock lock(*this);
        return compare(*this);
    }
    SettingsLock mine(*this);
    SettingsLock theirs(other);
    return compare(other);
}

}  // namespace Velto
