/*
 * Holds the effective settings as two trees, _values and, behind it, _defaults, and answers reads
 * from the first that has the path. _owners maps a "section.key" path to the source entry its
 * value belongs to; setters and removals consult it, refuse keys of read-only sources and give a
 * newly set key to _writableSource. They change memory only and write no source. Methods that take
 * a SettingsLock expect the caller to hold it, while the locked wrappers take it for one call.
 * Other methods mask hidden values on the way out and put stored ones back where a placeholder
 * returns.
 */
#include "velto/settings/Settings.h"

#include <algorithm>

#include "velto/base/Log.h"
#include "velto/settings/SettingsVocabulary.h"

namespace Velto {

namespace {

namespace pt = boost::property_tree;

Velto::log::Logger lg("---");

const char* const kPermissionDenied = "Insufficient permissions to read/write to this key";
const char* const kSectionMissing = "Section does not exist";
const char* const kKeyMissing = "Key not found";
// The tree library names the type of a number read as "unsigned long".
const char* const kNumberConversion = "conversion of data to type \"unsigned long\" failed";
const char* const kHidden = "<hidden>";

// The same text serves as the tree path and as the key of _owners, so both must be built here to
// agree. An empty part leaves out the full stop: section "A" with no key gives "A", not "A.".
std::string pathText(const std::string& section, const std::string& key)
{
    if (section.empty()) {
        return key;
    }
    if (key.empty()) {
        return section;
    }
    return section + '.' + key;
}

// The separator is a full stop, so a name that contains one addresses a deeper node than a direct
// child.
pt::ptree::path_type treePath(const std::string& text)
{
    return pt::ptree::path_type(text, '.');
}

std::string noSuchNode(const std::string& path)
{
    return "No such node (" + path + ")";
}

// Called inside a handler of the tree's errors: throws the one being handled again as the settings'
// exception for the key.
[[noreturn]] void rethrowTreeError(const std::string& section, const std::string& key)
{
    // Throwing again lets the handlers sort the error by type. The bad-data and bad-path types
    // derive from ptree_error, so the base must be caught last or it would take them both. Outside
    // a handler the bare throw would end the program.
    try {
        throw;
    } catch (const pt::ptree_bad_data& e) {
        throw SettingsBadDataException(section, key, e.what());
    } catch (const pt::ptree_bad_path& e) {
        throw SettingsKeyNotFoundException(section, key, e.what());
    } catch (const pt::ptree_error& e) {
        throw SettingsException(section, key, e.what());
    }
}

// The first top-level child named exactly name (the name is not split at full stops).
pt::ptree::iterator firstChild(pt::ptree& tree, const std::string& name)
{
    return std::find_if(tree.begin(), tree.end(), [&](const pt::ptree::value_type& child) { return child.first == name; });
}

pt::ptree::const_iterator firstChild(const pt::ptree& tree, const std::string& name)
{
    return std::find_if(tree.begin(), tree.end(), [&](const pt::ptree::value_type& child) { return child.first == name; });
}

bool hasChild(const pt::ptree& tree, const std::string& name)
{
    return firstChild(tree, name) != tree.end();
}

// An empty prefix matches every text, so the prefix queries then return the whole section.
bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Empty parts are kept: "a..b" gives three parts, and an empty path gives one empty part. The
// count of parts is therefore the number of full stops plus one, which isHidden relies on.
std::vector<std::string> splitPath(const std::string& path)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (true) {
        const auto dot = path.find('.', start);
        parts.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    return parts;
}

boost::optional<uint32_t> toNumber(const pt::ptree& node)
{
    // The whole text must be a number that fits: "12a" and "4294967296" both give none, not a
    // shortened or wrapped value.
    return node.get_value_optional<uint32_t>();
}

bool matchesPattern(const EncryptedKey& pattern, const std::string& section, const std::string& key)
{
    if (section != pattern.section) {
        return false;
    }
    if (!pattern.numbered) {
        return key == pattern.key;
    }
    // A numbered pattern is prefix, digits, key. With prefix "Server" and key "Password",
    // "Server12Password" has 16 characters against 14 for the two fixed parts, so "12" remains and
    // matches. "ServerPassword" has just 14 and is refused here; without the length test its empty
    // number would pass all_of.
    if (key.size() <= pattern.prefix.size() + pattern.key.size() || !startsWith(key, pattern.prefix) ||
        key.compare(key.size() - pattern.key.size(), pattern.key.size(), pattern.key) != 0) {
        return false;
    }
    const auto number = key.substr(pattern.prefix.size(), key.size() - pattern.prefix.size() - pattern.key.size());
    return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Writes one node and calls itself for the children, with depth as the indentation level, two
// spaces each. A node without children is a leaf and gives its quoted data; at depth 0 it stands
// for an empty tree, and its data is not shown.
void renderTree(const pt::ptree& node, int depth, std::string& out)
{
    const auto indent = [&out](int levels) { out.append(static_cast<std::size_t>(levels) * 2, ' '); };
    if (node.empty()) {
        if (depth == 0) {
            out += "{ <empty ptree> }\n";
        } else {
            indent(depth);
            out += '"' + node.data() + '"';
        }
        return;
    }
    // A nested container starts on a new line, below the name or bracket that its parent has just
    // written.
    if (depth > 0) {
        out += '\n';
    }
    // One named child is enough to render the node as an object; its unnamed children are then
    // left out.
    const bool object = std::any_of(node.begin(), node.end(), [](const pt::ptree::value_type& child) { return !child.first.empty(); });
    if (object) {
        indent(depth);
        out += "{\n";
        // The named children are gathered first so that the comma test knows which one is last;
        // counting skipped children would leave a comma before the closing brace.
        std::vector<const pt::ptree::value_type*> named;
        for (const auto& child : node) {
            if (!child.first.empty()) {
                named.push_back(&child);
            }
        }
        for (std::size_t i = 0; i < named.size(); ++i) {
            indent(depth + 1);
            out += '"' + named[i]->first + "\": ";
            renderTree(named[i]->second, depth + 1, out);
            if (i + 1 < named.size()) {
                out += ',';
            }
            out += '\n';
        }
        indent(depth);
        out += '}';
    } else {
        indent(depth);
        out += "[\n";
        std::size_t i = 0;
        for (const auto& child : node) {
            renderTree(child.second, depth + 1, out);
            if (++i < node.size()) {
                out += ',';
            }
            out += '\n';
        }
        indent(depth);
        out += ']';
    }
    // Only the outermost call ends the line; for a nested node the parent adds the comma and the
    // line break.
    if (depth == 0) {
        out += '\n';
    }
}

}  // namespace

// ----- exceptions -------------------------------------------------------------------------------

SettingsException::SettingsException(const std::string& section, const std::string& key, const std::string& message)
    : std::runtime_error(message)
    , _section(section)
    , _key(key)
    , _what(section + "," + key + ":" + (message.empty() ? std::string("Unknown exception") : message))
{
}

const char* SettingsException::what() const noexcept
{
    // Gives the composed text, such as "Network,Port:Key not found", and not the bare message that
    // the base class holds.
    return _what.c_str();
}

// ----- construction -----------------------------------------------------------------------------

Settings::Settings() = default;

Settings::Settings(const Settings& other)
    : SettingsLockable()
    , _values(other._values)
    , _defaults(other._defaults)
    , _compareIgnoredSections(other._compareIgnoredSections)
    , _sensitiveKeys(other._sensitiveKeys)
    , _hiddenKeys(other._hiddenKeys)
    , _throwOnReadOnly(other._throwOnReadOnly)
    , _justImported(other._justImported)
{
    // The entries are cloned, so the pointer to the writable one cannot be copied as it is: it
    // would lead into the other store. It is matched by identity during the cloning and set to the
    // clone. When the other store has no writable source, no entry matches.
    _sources.reserve(other._sources.size());
    for (const auto& [priority, entry] : other._sources) {
        _sources.emplace_back(priority, std::make_unique<SettingsSourceEntry>(*entry));
        if (entry.get() == other._writableSource) {
            _writableSource = _sources.back().second.get();
        }
    }
}

Settings::~Settings() = default;

// ----- access -----------------------------------------------------------------------------------

pt::ptree::path_type Settings::pathOf(const std::string& section, const std::string& key)
{
    return treePath(pathText(section, key));
}

bool Settings::hasSection(SettingsLock&, const std::string& section) const
{
    return hasChild(_values, section) || hasChild(_defaults, section);
}

// A stored value wins over the default of the same path. The result refers into one of the two
// trees, so use it before that tree is changed. A path that is in neither gives an empty result.
boost::optional<const pt::ptree&> Settings::findValueOrDefault(const std::string& section,
                                                              const std::string& key) const
{
    const auto path = pathOf(section, key);
    if (const auto node = _values.get_child_optional(path)) {
        return node;
    }
    return _defaults.get_child_optional(path);
}

bool Settings::hasDefault(const std::string& path) const
{
    // A path the tree library rejects counts as absent here, so callers need no handler of their
    // own.
    try {
        return static_cast<bool>(_defaults.get_child_optional(treePath(path)));
    } catch (const pt::ptree_error&) {
        return false;
    }
}

bool Settings::hasKeyImpl(const std::string& section, const std::string& key) const
{
    try {
        return static_cast<bool>(findValueOrDefault(section, key));
    } catch (const pt::ptree_error&) {
        return false;
    }
}

bool Settings::hasKey(SettingsLock&, const std::string& section, const std::string& key) const
{
    return hasKeyImpl(section, key);
}

uint32_t Settings::getNumber(SettingsLock&, const std::string& section, const std::string& key) const
{
    try {
        const auto node = findValueOrDefault(section, key);
        if (!node) {
            throw SettingsKeyNotFoundException(section, key, noSuchNode(pathText(section, key)));
        }
        // A stored text that is no number is an error and does not fall back to the default. The
        // exceptions thrown here pass the handler below, which takes only the tree library's
        // errors.
        if (const auto number = toNumber(*node)) {
            return *number;
        }
        throw SettingsBadDataException(section, key, kNumberConversion);
    } catch (const pt::ptree_error&) {
        rethrowTreeError(section, key);
    }
}

std::string Settings::getStringImpl(const std::string& section, const std::string& key) const
{
    try {
        if (const auto node = findValueOrDefault(section, key)) {
            return node->data();
        }
    } catch (const pt::ptree_error&) {
        rethrowTreeError(section, key);
    }
    // Reached only when the path is in neither tree; an existing but empty setting has already
    // returned its empty text.
    throw SettingsKeyNotFoundException(section, key, noSuchNode(pathText(section, key)));
}

std::string Settings::getString(SettingsLock&, const std::string& section, const std::string& key) const
{
    return getStringImpl(section, key);
}

boost::optional<uint32_t> Settings::getOptionalNumber(SettingsLock&, const std::string& section,
                                                      const std::string& key) const
{
    try {
        if (const auto node = findValueOrDefault(section, key)) {
            // An unreadable number gives none just like a missing key; use getNumber where the two
            // must be told apart.
            return toNumber(*node);
        }
    } catch (const pt::ptree_error&) {
    }
    return boost::none;
}

boost::optional<std::string> Settings::getOptionalStringImpl(const std::string& section, const std::string& key) const
{
    try {
        if (const auto node = findValueOrDefault(section, key)) {
            return node->data();
        }
    } catch (const pt::ptree_error&) {
    }
    return boost::none;
}

boost::optional<std::string> Settings::getOptionalString(SettingsLock&, const std::string& section,
                                                         const std::string& key) const
{
    return getOptionalStringImpl(section, key);
}

void Settings::refuse(const std::string& section, const std::string& key) const
{
    // With the exceptions disabled this returns normally, so a caller must itself return after
    // refuse, or the refused change would go ahead.
    if (_throwOnReadOnly) {
        throw SettingsPermissionDeniedException(section, key, kPermissionDenied);
    }
}

// The answer has three states: none when the path was never recorded, a null entry when its value
// was removed, and otherwise the owning entry. Callers must test both levels before they use the
// pointer.
boost::optional<const SettingsSourceEntry*> Settings::ownerOf(const std::string& path) const
{
    const auto found = _owners.find(path);
    if (found == _owners.end()) {
        return boost::none;
    }
    return found->second;
}

void Settings::setOwner(const std::string& path, const SettingsSourceEntry* owner)
{
    _owners[path] = owner;
}

bool Settings::isOwnerReadOnly(const SettingsSourceEntry* owner) const
{
    // The owner must not be null. An entry without a source has nowhere to store a change and
    // counts as read-only.
    return owner->source == nullptr || !owner->source->isWritable();
}

void Settings::setNumber(SettingsLock& lock, const std::string& section, const std::string& key, uint64_t number)
{
    std::string text;
    try {
        pt::ptree node;
        // The tree library turns the number into the text to store. All 64 bits are kept, but
        // getNumber reads 32, so 4294967296 can be set and then read only as a string.
        node.put_value(number);
        text = node.data();
    } catch (const pt::ptree_error&) {
        rethrowTreeError(section, key);
    }
    // The qualified name runs this class's setString even if a derived class overrides it.
    Settings::setString(lock, section, key, text);
}

void Settings::setString(SettingsLock&, const std::string& section, const std::string& key, const std::string& text)
{
    // With one part empty the path would name a whole section or the root, and the put would land
    // on that node.
    if (section.empty() || key.empty()) {
        refuse(section, key);
        return;
    }
    const auto path = pathText(section, key);
    const auto owner = ownerOf(path);
    // A path without an owner, such as one known only by its default, may be set: the new value
    // then lies over the default, which stays unchanged.
    if (owner && *owner && isOwnerReadOnly(*owner)) {
        refuse(section, key);
        return;
    }
    if (_writableSource == nullptr) {
        refuse(section, key);
        return;
    }
    try {
        _values.put(treePath(path), text);
    } catch (const pt::ptree_error&) {
        rethrowTreeError(section, key);
    }
    // Ownership moves only after the put has succeeded, so a rejected path leaves no owner without
    // a value.
    setOwner(path, _writableSource);
}

void Settings::removeKey(SettingsLock& lock, const std::string& section, const std::string& key)
{
    // A section that exists only in the defaults passes this test, so removing one of its keys
    // ends in a refusal further down and not in a missing section.
    if (!hasSection(lock, section)) {
        throw SettingsSectionNotFoundException(section, "", kSectionMissing);
    }
    const auto path = pathText(section, key);
    const auto owner = ownerOf(path);
    if (owner && *owner) {
        if (isOwnerReadOnly(*owner) || _writableSource == nullptr) {
            refuse(section, key);
            return;
        }
        const auto sectionNode = firstChild(_values, section);
        if (sectionNode == _values.end()) {
            throw SettingsSectionNotFoundException(section, "", kSectionMissing);
        }
        // The children are compared by their full names, so a full stop in the key is not taken as
        // a step down.
        auto& children = sectionNode->second;
        const auto child = firstChild(children, key);
        if (child == children.end()) {
            throw SettingsKeyNotFoundException(section, key, kKeyMissing);
        }
        children.erase(child);
        // The null owner marks the path as no longer supplied by a source. A default of the same
        // path shows again, and getKeySource then answers "D".
        setOwner(path, nullptr);
        return;
    }
    if (!hasDefault(path)) {
        throw SettingsKeyNotFoundException(section, key, kKeyMissing);
    }
    // A key that exists only as a default cannot be removed.
    refuse(section, key);
}

void Settings::removeSection(SettingsLock&, const std::string& section)
{
    // Only stored values can be removed, so a section made of defaults alone counts as missing
    // here.
    const auto sectionNode = firstChild(_values, section);
    if (sectionNode == _values.end()) {
        throw SettingsSectionNotFoundException(section, "", kSectionMissing);
    }
    std::vector<std::string> paths;
    // The first pass only checks and collects. One key of a read-only source refuses the whole
    // removal before anything is erased, so a section is never half removed.
    for (const auto& child : sectionNode->second) {
        const auto path = pathText(section, child.first);
        const auto owner = ownerOf(path);
        if (owner && *owner && isOwnerReadOnly(*owner)) {
            refuse(section, section + "." + child.first);
            return;
        }
        paths.push_back(path);
    }
    if (_writableSource == nullptr) {
        refuse(section, "");
        return;
    }
    _values.erase(sectionNode);
    // The paths were collected beforehand because the child names are gone once the section is
    // erased.
    for (const auto& path : paths) {
        setOwner(path, nullptr);
    }
}

bool Settings::tryRemoveKey(SettingsLock& lock, const std::string& section, const std::string& key)
{
    try {
        // True means that removeKey did not throw, which includes a refusal while the read-only
        // exceptions are disabled.
        removeKey(lock, section, key);
        return true;
    } catch (const SettingsException&) {
        return false;
    }
}

bool Settings::tryRemoveSection(SettingsLock& lock, const std::string& section)
{
    try {
        removeSection(lock, section);
        // As in tryRemoveKey, a silent refusal gives true. Only the two exceptions caught below
        // become false; others reach the caller.
        return true;
    } catch (const SettingsSectionNotFoundException&) {
        return false;
    } catch (const SettingsPermissionDeniedException&) {
        return false;
    }
}

std::string Settings::getKeySource(SettingsLock&, const std::string& section, const std::string& key) const
{
    // The existence test comes first because a path without an owner would otherwise be reported
    // as a default even when there is none.
    if (!hasKeyImpl(section, key)) {
        throw SettingsException(section, key, "Section/Key Not Found");
    }
    const auto owner = ownerOf(pathText(section, key));
    if (!owner || *owner == nullptr) {
        return "D";
    }
    return (*owner)->name;
}

std::set<std::string> Settings::getKeysWithPrefix(SettingsLock&, const std::string& section,
                                                  const std::string& prefix) const
{
    const auto inValues = firstChild(_values, section);
    const auto inDefaults = firstChild(_defaults, section);
    if (inValues == _values.end() && inDefaults == _defaults.end()) {
        throw SettingsSectionNotFoundException(section, "", kSectionMissing);
    }
    std::set<std::string> keys;
    // Each iterator travels with its own tree, since it may be compared only with that tree's end.
    // The set merges a key found in both trees into one.
    for (const auto& found : {std::make_pair(inValues, &_values), std::make_pair(inDefaults, &_defaults)}) {
        if (found.first == found.second->end()) {
            continue;
        }
        for (const auto& child : found.first->second) {
            if (startsWith(child.first, prefix)) {
                keys.insert(child.first);
            }
        }
    }
    return keys;
}

Settings::KeyValueList Settings::getNumberedValues(SettingsLock&, const std::string& section,
                                                   const std::string& prefix) const
{
    if (!hasChild(_values, section)) {
        throw SettingsSectionNotFoundException(section, "", kSectionMissing);
    }
    KeyValueList found;
    // Number 0 may be missing, so lists that count from 0 or from 1 both work; after that the
    // first gap ends the search. With P1, P2 and P4 stored, 0 is skipped, 1 and 2 are taken, and
    // the missing 3 stops before P4.
    for (uint64_t n = 0;; ++n) {
        const auto key = prefix + std::to_string(n);
        const auto text = getOptionalStringImpl(section, key);
        if (text) {
            found.emplace_back(key, *text);
        } else if (n > 0) {
            break;
        }
    }
    return found;
}

std::vector<std::string> Settings::getValuesWithPrefix(SettingsLock&, const std::string& section,
                                                       const std::string& prefix) const
{
    const auto sectionNode = firstChild(_values, section);
    if (sectionNode == _values.end()) {
        throw SettingsSectionNotFoundException(section, "", kSectionMissing);
    }
    std::vector<std::string> found;
    // The names come from the stored values alone, in tree order; unlike getKeysWithPrefix, a key
    // that has only a default is not listed.
    for (const auto& child : sectionNode->second) {
        if (startsWith(child.first, prefix)) {
            found.push_back(getStringImpl(section, child.first));
        }
    }
    return found;
}

bool Settings::isHidden(const std::string& path) const
{
    const auto parts = splitPath(path);
    // Patterns describe a section and a key, so a path with any other number of parts is never
    // hidden.
    if (parts.size() != 2) {
        return false;
    }
    return std::any_of(_hiddenKeys.begin(), _hiddenKeys.end(),
                       [&](const EncryptedKey& pattern) { return matchesPattern(pattern, parts[0], parts[1]); });
}

bool Settings::isSealedSecret(const std::string& section, const std::string& key) const
{
    const auto& sealed = _encrypted.entries();
    return std::any_of(sealed.begin(), sealed.end(),
                       [&](const EncryptedKey& pattern) { return matchesPattern(pattern, section, key); });
}

bool Settings::isShownAsPlaceholder(const std::string& section, const std::string& key) const
{
    // The private key and the sealed secrets are left out even when a hidden pattern matches them,
    // so hideSecrets and takeStoredForPlaceholders both pass them by.
    const PrivateKeyDetails& agentKey = _encrypted.privateKey();
    if (section == agentKey.section && key == agentKey.key) {
        return false;
    }
    return !isSealedSecret(section, key) && isHidden(section + "." + key);
}

bool Settings::isLocalOnly(const std::string& section, const std::string& key) const
{
    // Either the whole section is listed as local or this exact pair of section and key is.
    return std::find(_localSections.begin(), _localSections.end(), section) != _localSections.end() ||
           std::find(_localKeys.begin(), _localKeys.end(), SectionKey(section, key)) != _localKeys.end();
}

void Settings::hideSecrets(pt::ptree& tree, HiddenSettingForm form) const
{
    for (auto& section : tree) {
        for (auto& key : section.second) {
            // Only a filled leaf is masked. An empty setting stays empty, so the reader can still
            // tell that no value is set.
            if (!key.second.empty() || key.second.data().empty() || !isShownAsPlaceholder(section.first, key.first)) {
                continue;
            }
            // The stored form masks just the local-only settings; in any other form each setting
            // shown as a placeholder is masked.
            if (form == HiddenSettingForm::Stored && !isLocalOnly(section.first, key.first)) {
                continue;
            }
            key.second.put_value(std::string(kHidden));
        }
    }
}

// The counterpart of hideSecrets: a placeholder that comes back in a tree is replaced by the value
// held here, so "<hidden>" does not overwrite the real one. Without a value to put back, strict
// mode empties the setting and returns its path, while the other mode drops the key and returns
// nothing about it.
std::vector<std::string> Settings::takeStoredForPlaceholders(pt::ptree& tree, bool strict) const
{
    std::vector<std::string> leftEmpty;
    for (auto& section : tree) {
        auto& keys = section.second;
        // The loop header has no increment because erase already gives the next key; every other
        // branch must advance the iterator itself or the loop would not end.
        for (auto key = keys.begin(); key != keys.end();) {
            if (!key->second.empty() || key->second.data() != kHidden ||
                !isShownAsPlaceholder(section.first, key->first)) {
                ++key;
                continue;
            }
            // The lookup includes the defaults, and an empty stored text counts as no value.
            const auto stored = getOptionalStringImpl(section.first, key->first);
            if (stored && !stored->empty()) {
                key->second.put_value(*stored);
                ++key;
                continue;
            }
            if (strict) {
                // The rest of the document is still taken: the setting is left empty, and where the
                // document needs its value the schema refuses it by the key's name.
                leftEmpty.push_back(pathText(section.first, key->first));
                key->second.put_value(std::string());
                ++key;
                continue;
            }
            key = keys.erase(key);
        }
    }
    return leftEmpty;
}

pt::ptree Settings::mergedTree() const
{
    // The defaults are copied first and the stored values merged into the copy, so neither member
    // tree changes.
    pt::ptree merged = _defaults;
    mergeTree(_values, "", merged);
    return merged;
}

std::string Settings::toString() const
{
    const pt::ptree merged = mergedTree();
    std::string out;
    // Depth first in child order; every leaf is one line.
    std::vector<std::pair<std::string, const pt::ptree*>> stack{{"", &merged}};
    while (!stack.empty()) {
        // The pair is copied out before the pop, which would leave a reference to it dangling. The
        // node pointers lead into merged, which must stay unchanged until the loop ends.
        const auto [path, node] = stack.back();
        stack.pop_back();
        if (node->empty()) {
            const auto owner = ownerOf(path);
            const std::string ownerName = (!owner || *owner == nullptr) ? std::string("Default") : (*owner)->name;
            // A leaf gives a line such as: A.b  = "1" [LR]. The name in brackets is the owner's,
            // or "Default" without one.
            out += path + "  = \"" + (isHidden(path) ? std::string(kHidden) : node->data()) + "\" [" + ownerName + "]\n";
            continue;
        }
        std::vector<std::pair<std::string, const pt::ptree*>> children;
        for (const auto& child : *node) {
            children.emplace_back(path.empty() ? child.first : path + "." + child.first, &child.second);
        }
        // The stack is taken from its end, so the children go on in reverse and come off in tree
        // order.
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    return out;
}

void Settings::clear(SettingsLock&)
{
    _values.clear();
    // The owners go with the values; a leftover entry of a read-only source would still refuse a
    // new value for its path. Defaults and sources stay, so reads then answer from the defaults.
    _owners.clear();
}

bool Settings::isReadOnly(SettingsLock& lock, const std::string& section, const std::string& key) const
{
    if (!hasSection(lock, section)) {
        throw SettingsSectionNotFoundException(section, "", kSectionMissing);
    }
    const auto path = pathText(section, key);
    const auto owner = ownerOf(path);
    // An owned value is also read-only when there is no writable source, because a change would
    // have no place to go; setString and removeKey refuse on the same grounds.
    if (owner && *owner) {
        return isOwnerReadOnly(*owner) || _writableSource == nullptr;
    }
    if (!hasDefault(path)) {
        throw SettingsKeyNotFoundException(section, key, kKeyMissing);
    }
    return _writableSource == nullptr;
}

bool Settings::isSectionReadOnly(SettingsLock& lock, const std::string& section) const
{
    if (!hasSection(lock, section)) {
        throw SettingsSectionNotFoundException(section, "", kSectionMissing);
    }
    const auto sectionNode = firstChild(_values, section);
    if (sectionNode != _values.end()) {
        for (const auto& child : sectionNode->second) {
            const auto owner = ownerOf(pathText(section, child.first));
            // One key of a read-only source makes the whole section read-only, in line with
            // removeSection, which refuses on such a key.
            if (owner && *owner && isOwnerReadOnly(*owner)) {
                return true;
            }
        }
    }
    return _writableSource == nullptr;
}

// ----- non-virtual operations -------------------------------------------------------------------

void Settings::disableReadOnlyExceptions()
{
    _throwOnReadOnly = false;
}

bool Settings::isJustImported() const
{
    return _justImported;
}

void Settings::addSensitiveKeys(const SectionKey& sectionKey, const std::set<SectionKey>& related)
{
    SettingsLock lock(*this);
    // New related keys join those already recorded for this key; earlier ones are not replaced.
    _sensitiveKeys[sectionKey].insert(related.begin(), related.end());
}

void Settings::resetSensitiveKeys()
{
    SettingsLock lock(*this);
    for (auto& entry : _sensitiveKeys) {
        entry.second.clear();
    }
    _sensitiveKeys.clear();
}

void Settings::addHiddenPattern(const EncryptedKey& pattern)
{
    // The search keeps the list free of duplicates, so adding the same pattern again changes
    // nothing.
    if (std::find(_hiddenKeys.begin(), _hiddenKeys.end(), pattern) == _hiddenKeys.end()) {
        _hiddenKeys.push_back(pattern);
    }
}

void Settings::addHiddenKey(const std::string& section, const std::string& key)
{
    SettingsLock lock(*this);
    // A pattern needs both names; an incomplete one is ignored without an error.
    if (section.empty() || key.empty()) {
        return;
    }
    addHiddenPattern(EncryptedKey{section, key, false, ""});
}

std::vector<ConfigError> Settings::getConfigErrors() const
{
    // The caller gets a copy, which errors added later do not change.
    return _configErrors;
}

void Settings::addConfigError(int32_t code)
{
    _configErrors.push_back(ConfigError::now(code));
}

bool Settings::isTLS13Minimum()
{
    SettingsLock lock(*this);
    const auto value = getOptionalNumber(lock, Section::Config, ConfigKey::TLS13Minimum);
    // A missing, unreadable or zero setting gives false; lockedGetOptionalTLS13Minimum still tells
    // a zero from a missing one.
    return value && *value != 0;
}

// ----- locking wrappers -------------------------------------------------------------------------

bool Settings::lockedHasNetworkKey(const std::string& key)
{
    // The lock covers this one call. A caller that reads and then writes on the strength of the
    // answer should hold one SettingsLock over both steps and use the methods that take it, since
    // another thread may change the store between two wrappers.
    SettingsLock lock(*this);
    return hasKey(lock, Section::Network, key);
}

uint32_t Settings::lockedGetNumber(const std::string& section, const std::string& key)
{
    SettingsLock lock(*this);
    return getNumber(lock, section, key);
}

std::string Settings::lockedGetString(const std::string& section, const std::string& key)
{
    SettingsLock lock(*this);
    return getString(lock, section, key);
}

boost::optional<uint32_t> Settings::lockedGetOptionalTLS13Minimum()
{
    SettingsLock lock(*this);
    return getOptionalNumber(lock, Section::Config, ConfigKey::TLS13Minimum);
}

void Settings::lockedSetString(const std::string& section, const std::string& key, const std::string& text)
{
    SettingsLock lock(*this);
    setString(lock, section, key, text);
}

void Settings::lockedSetNumber(const std::string& section, const std::string& key, uint64_t number)
{
    SettingsLock lock(*this);
    setNumber(lock, section, key, number);
}

std::string Settings::lockedGetKeySource(const std::string& section, const std::string& key)
{
    SettingsLock lock(*this);
    return getKeySource(lock, section, key);
}

void Settings::lockedClear()
{
    SettingsLock lock(*this);
    clear(lock);
}

bool Settings::lockedIsReadOnly(const std::string& section, const std::string& key)
{
    SettingsLock lock(*this);
    return isReadOnly(lock, section, key);
}

// ----- free functions ---------------------------------------------------------------------------

std::string treeToString(const pt::ptree& tree, int depth)
{
    std::string out;
    // A depth above 0 renders the tree as a nested part: indented, a container with a leading line
    // break, and without the closing one.
    renderTree(tree, depth, out);
    return out;
}

}  // namespace Velto
