/*
 * Reads, writes and deletes registry keys and values below one root key and path. The methods that
 * take only a name open the base key through openKey, do their work and close it again; the others
 * work on a handle the caller already holds. Handles returned by openKey, openSubKey and
 * createSubKey belong to the caller, who must close them. The string and raw readers first ask for
 * a value's size and then fetch its data, and numbers are converted byte by byte as little-endian.
 * Failures come back as false or null, and only openSubKey can pass on the error code.
 */
#include "velto/platform/registry/WinRegistry.h"

#include <cstring>

namespace Velto {

using namespace Platform;

namespace {

// Opening for reading asks for write rights too, as the settings layers write through the same handle.
constexpr REGSAM kOpenAccess = KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;  // 0x2001F

// The buffer sizes include the terminating null, so a path for deletion can hold at most 519
// characters. The last constant caps string values at 1 MiB, so that a huge reported size does not
// lead to a huge allocation.
constexpr DWORD kSubKeyNameBuffer = 255;
constexpr DWORD kValueNameBuffer = 2048;
constexpr std::size_t kDeletePathBuffer = 520;
constexpr DWORD kDeleteChildBuffer = 260;
constexpr DWORD kMaxStringBytes = 0x100000;

bool isStringType(DWORD type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Registry data are little-endian; the units are rebuilt byte by byte, an odd last byte filling a unit
// of its own.
std::u16string unitsFromBytes(const std::vector<BYTE>& bytes, std::size_t size)
{
    // Rounded up so that an odd last byte has a place: the bytes 41 00 42 make two units, 0x0041
    // and 0x0042.
    std::u16string units((size + 1) / 2, u'\0');
    for (std::size_t i = 0; i < size; ++i) {
        units[i / 2] = static_cast<char16_t>(units[i / 2] | (bytes[i] << (i % 2 == 0 ? 0 : 8)));
    }
    return units;
}

// Accepts null, so callers can pass on the result of a failed open without a check.
void closeIfOpen(HKEY key)
{
    if (key) {
        RegCloseKey(key);
    }
}

// The registry's value query for a name of either width.
LONG queryValue(HKEY key, const std::string& name, DWORD* type, BYTE* data, DWORD* size)
{
    return RegQueryValueExA(key, name.c_str(), nullptr, type, data, size);
}

LONG queryValue(HKEY key, const std::u16string& name, DWORD* type, BYTE* data, DWORD* size)
{
    return RegQueryValueExW(key, name.c_str(), nullptr, type, data, size);
}

// Accepts only a REG_DWORD of exactly four bytes, and leaves the caller's variable unchanged on
// failure.
template <class Name>
bool readDwordValue(HKEY key, const Name& name, std::uint32_t& value)
{
    DWORD type = REG_NONE;
    BYTE data[4] = {};
    DWORD size = sizeof data;
    if (queryValue(key, name, &type, data, &size) != ERROR_SUCCESS || type != REG_DWORD || size != sizeof data) {
        return false;
    }
    // The bytes 78 56 34 12 give 0x12345678. The top byte is widened to unsigned before its shift,
    // because 0x80 or more shifted by 24 does not fit a signed int.
    value = static_cast<std::uint32_t>(data[0] | (data[1] << 8) | (data[2] << 16)) |
            (static_cast<std::uint32_t>(data[3]) << 24);
    return true;
}

}  // namespace

// Only stores where to look. No key is opened here, so a missing path first shows up in the later
// calls, and the destructor has no handle to close.
WinRegistry::WinRegistry(HKEY rootKey, const std::string& path) : _rootKey(rootKey), _path(path) {}

WinRegistry::~WinRegistry() = default;

// The comparison is exact and case-sensitive. Any name not listed, including a misspelled or
// abbreviated one, means HKEY_LOCAL_MACHINE.
WinRegistry::HKEY WinRegistry::rootKeyFromName(const std::string& name)
{
    if (name == "HKEY_CLASSES_ROOT") {
        return HKEY_CLASSES_ROOT;
    }
    if (name == "HKEY_CURRENT_USER") {
        return HKEY_CURRENT_USER;
    }
    if (name == "HKEY_USERS") {
        return HKEY_USERS;
    }
    if (name == "HKEY_CURRENT_CONFIG") {
        return HKEY_CURRENT_CONFIG;
    }
    return HKEY_LOCAL_MACHINE;
}

// Opens the base key, and creates it only when asked to and the plain open has failed. An opened
// handle carries the rights of kOpenAccess, while a created one has full access. The caller closes
// the handle; null means failure.
WinRegistry::HKEY WinRegistry::openKey(bool create) const
{
    const std::u16string path = utf8ToUtf16(_path);
    HKEY key = nullptr;
    if (RegOpenKeyExW(_rootKey, path.c_str(), 0, kOpenAccess | _extraAccess, &key) == ERROR_SUCCESS) {
        return key;
    }
    if (create && RegCreateKeyExW(_rootKey, path.c_str(), 0, nullptr, _extraAccess, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr) == ERROR_SUCCESS) {
        return key;
    }
    return nullptr;
}

// Opens the base key without creating it, so asking about a subkey never leaves a new key behind;
// a missing base key simply gives false.
bool WinRegistry::hasSubKey(const std::string& name) const
{
    const HKEY key = openKey(false);
    if (!key) {
        return false;
    }
    const bool exists = subKeyExists(key, name);
    RegCloseKey(key);
    return exists;
}

bool WinRegistry::subKeyExists(const std::string& name) const
{
    return hasSubKey(name);
}

// An empty name stands for the base key itself. Otherwise the base key is created first if needed,
// then the subkey in it. A key that already exists counts as success, since RegCreateKeyEx opens
// it.
bool WinRegistry::createKey(const std::string& name) const
{
    HKEY created = nullptr;
    if (name.empty()) {
        RegCreateKeyExA(_rootKey, _path.c_str(), 0, nullptr, _extraAccess, KEY_ALL_ACCESS, nullptr, &created,
                        nullptr);
    } else {
        const HKEY key = openKey(true);
        created = createSubKey(key, name);
        closeIfOpen(key);
    }
    closeIfOpen(created);
    return created != nullptr;
}

// An empty name deletes the base key with everything below it, so callers must not pass on an
// unchecked empty name. Otherwise only the named subtree goes.
bool WinRegistry::deleteKey(const std::string& name) const
{
    if (name.empty()) {
        return deleteKeyTree(_rootKey, _path);
    }
    const HKEY key = openKey(false);
    const bool deleted = deleteKeyTree(key, name);
    closeIfOpen(key);
    return deleted;
}

// A key exists here only if it opens with the rights of kOpenAccess: one that can be read but not
// written gives false.
bool WinRegistry::subKeyExists(HKEY key, const std::string& name) const
{
    HKEY sub = nullptr;
    if (RegOpenKeyExA(key, name.c_str(), 0, kOpenAccess | _extraAccess, &sub) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(sub);
    return true;
}

// The optional error receives the result code on success as well, so a caller can tell a missing
// key from a refused one.
WinRegistry::HKEY WinRegistry::openSubKey(HKEY key, const std::string& name, LONG* error) const
{
    HKEY sub = nullptr;
    const LONG rc = RegOpenKeyExA(key, name.c_str(), 0, kOpenAccess | _extraAccess, &sub);
    if (error) {
        *error = rc;
    }
    return rc == ERROR_SUCCESS ? sub : nullptr;
}

WinRegistry::HKEY WinRegistry::openSubKey(HKEY key, const std::u16string& name, LONG* error) const
{
    HKEY sub = nullptr;
    const LONG rc = RegOpenKeyExW(key, name.c_str(), 0, kOpenAccess | _extraAccess, &sub);
    if (error) {
        *error = rc;
    }
    return rc == ERROR_SUCCESS ? sub : nullptr;
}

// Returns the existing subkey if there is one, so a non-null result does not prove that the key is
// new.
WinRegistry::HKEY WinRegistry::createSubKey(HKEY key, const std::string& name) const
{
    HKEY sub = nullptr;
    if (RegCreateKeyExA(key, name.c_str(), 0, nullptr, _extraAccess, KEY_ALL_ACCESS, nullptr, &sub, nullptr) !=
        ERROR_SUCCESS) {
        return nullptr;
    }
    return sub;
}

WinRegistry::HKEY WinRegistry::createSubKey(HKEY key, const std::u16string& name) const
{
    HKEY sub = nullptr;
    if (RegCreateKeyExW(key, name.c_str(), 0, nullptr, _extraAccess, KEY_ALL_ACCESS, nullptr, &sub, nullptr) !=
        ERROR_SUCCESS) {
        return nullptr;
    }
    return sub;
}

// Asks only for the size, so a value of any type or length counts, even an empty one.
bool WinRegistry::hasValue(HKEY key, const std::string& name) const
{
    DWORD size = 0;
    return RegQueryValueExA(key, name.c_str(), nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
}

bool WinRegistry::enumerateSubKeys(HKEY key, std::vector<std::string>& names) const
{
    names.clear();
    char name[kSubKeyNameBuffer];
    for (DWORD index = 0;; ++index) {
        // Goes in as the buffer size and comes back as the name length without the null, so it
        // must be reset on each pass.
        DWORD length = kSubKeyNameBuffer;
        const LONG rc = RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        // Only this code means the list is complete. On any other error the names found so far
        // stay in the list, so a caller must look at the result before using it.
        if (rc == ERROR_NO_MORE_ITEMS) {
            return true;
        }
        if (rc != ERROR_SUCCESS) {
            return false;
        }
        names.emplace_back(name, length);
    }
}

// Works like enumerateSubKeys. A key's default value has no name and appears as an empty string.
bool WinRegistry::enumerateValues(HKEY key, std::vector<std::string>& names) const
{
    names.clear();
    std::vector<char> name(kValueNameBuffer);
    for (DWORD index = 0;; ++index) {
        DWORD length = kValueNameBuffer;
        const LONG rc = RegEnumValueA(key, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) {
            return true;
        }
        if (rc != ERROR_SUCCESS) {
            return false;
        }
        names.emplace_back(name.data(), length);
    }
}

bool WinRegistry::readDword(HKEY key, const std::string& name, std::uint32_t& value) const
{
    return readDwordValue(key, name, value);
}

bool WinRegistry::readDword(HKEY key, const std::u16string& name, std::uint32_t& value) const
{
    return readDwordValue(key, name, value);
}

// Reads REG_SZ only; the expandable and multi-string types are refused. An empty value is a
// success with an empty result.
bool WinRegistry::readString(HKEY key, const std::string& name, std::string& value) const
{
    value.clear();
    DWORD type = REG_NONE;
    DWORD size = 0;
    if (RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
        return false;
    }
    if (size == 0) {
        return true;
    }
    if (size > kMaxStringBytes) {
        return false;
    }
    std::vector<char> data(size, '\0');
    DWORD read = size;
    // The value may change between the two queries, so the type is taken from this one, together
    // with the data. A value that has grown no longer fits the buffer and fails.
    if (RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &read) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        return false;
    }
    // Data without a terminating null end at the buffer's end.
    value.assign(data.data(), ::strnlen(data.data(), read));
    return true;
}

// Returns the stored bytes whatever the type, with no conversion, so a string keeps its
// terminating null.
bool WinRegistry::readRawValue(HKEY key, const std::string& name, std::string& value) const
{
    value.clear();
    DWORD size = 0;
    if (RegQueryValueExA(key, name.c_str(), nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) {
        return false;
    }
    if (size == 0) {
        return true;
    }
    std::string data(size, '\0');
    DWORD read = size;
    // No bytes at this point means the value was emptied after the size query, which counts as a
    // failure.
    if (RegQueryValueExA(key, name.c_str(), nullptr, nullptr, reinterpret_cast<LPBYTE>(&data[0]), &read) !=
            ERROR_SUCCESS ||
        read == 0) {
        return false;
    }
    data.resize(read);
    value = std::move(data);
    return true;
}

// Same steps as the narrow form, but the bytes are joined into UTF-16 units.
bool WinRegistry::readRawValue(HKEY key, const std::u16string& name, std::u16string& value) const
{
    value.clear();
    DWORD size = 0;
    if (RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) {
        return false;
    }
    if (size == 0) {
        return true;
    }
    std::vector<BYTE> data(size, 0);
    DWORD read = size;
    if (RegQueryValueExW(key, name.c_str(), nullptr, nullptr, data.data(), &read) != ERROR_SUCCESS || read == 0) {
        return false;
    }
    value = unitsFromBytes(data, read);
    return true;
}

// Takes all three string types. Variables in an expandable string are returned as written, not
// expanded.
bool WinRegistry::readWideString(HKEY key, const std::u16string& name, std::u16string& value) const
{
    value.clear();
    DWORD type = REG_NONE;
    DWORD size = 0;
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        !isStringType(type) || size > kMaxStringBytes) {
        return false;
    }
    if (size == 0) {
        return true;
    }
    std::vector<BYTE> data(size, 0);
    DWORD read = size;
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &read) != ERROR_SUCCESS ||
        !isStringType(type)) {
        return false;
    }
    std::u16string units = unitsFromBytes(data, read);
    // A multi-string needs its inner nulls as separators, so just the closing one is dropped: "a",
    // null, "b", null, null becomes four units. The other types end at their first null, if there
    // is one.
    if (type == REG_MULTI_SZ) {
        if (!units.empty()) {
            units.pop_back();
        }
    } else {
        const auto end = units.find(u'\0');
        if (end != std::u16string::npos) {
            units.resize(end);
        }
    }
    value = std::move(units);
    return true;
}

// Gives the number as decimal text, and fails unless the value is a REG_QWORD of exactly eight
// bytes.
bool WinRegistry::readQwordText(HKEY key, const std::u16string& name, std::u16string& value) const
{
    value.clear();
    DWORD type = REG_NONE;
    BYTE data[8] = {};
    DWORD size = sizeof data;
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, data, &size) != ERROR_SUCCESS || type != REG_QWORD ||
        size != sizeof data) {
        return false;
    }
    std::uint64_t number = 0;
    // Starts at the most significant byte, which is stored last: the bytes 00 01 followed by six
    // zeros give 256.
    for (int i = 7; i >= 0; --i) {
        number = (number << 8) | data[i];
    }
    value = utf8ToUtf16(std::to_string(number));
    return true;
}

// Turns a value of any type into text: strings as they are, numbers in decimal. The type is asked
// for first, without data, to choose the reader.
bool WinRegistry::readValueText(HKEY key, const std::u16string& name, std::u16string& value) const
{
    value.clear();
    DWORD type = REG_NONE;
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    bool done = false;
    if (isStringType(type)) {
        done = readWideString(key, name, value);
    } else if (type == REG_DWORD) {
        std::uint32_t number = 0;
        if (readDword(key, name, number)) {
            value = utf8ToUtf16(std::to_string(number));
            done = true;
        }
    } else if (type == REG_QWORD) {
        done = readQwordText(key, name, value);
    }
    // Types without a reader of their own, and values their reader refused, fall back to the raw
    // bytes. A REG_BINARY value of 41 00 becomes "A", and a REG_DWORD of the wrong size also ends
    // up here.
    if (!done && !readRawValue(key, name, value)) {
        value.clear();
        return false;
    }
    return true;
}

// Lays the bytes out lowest first whatever the host's byte order, matching readDword: 1 is stored
// as 01 00 00 00.
bool WinRegistry::writeDword(HKEY key, const std::string& name, std::uint32_t value) const
{
    const BYTE data[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
                          static_cast<BYTE>(value >> 24)};
    return RegSetValueExA(key, name.c_str(), 0, REG_DWORD, data, sizeof data) == ERROR_SUCCESS;
}

// Stores the terminating null too, so "abc" takes four bytes and an empty string one. Text after
// an embedded null is not written.
bool WinRegistry::writeString(HKEY key, const std::string& name, const std::string& value) const
{
    const char* text = value.c_str();
    const auto size = static_cast<DWORD>(std::strlen(text) + 1);
    return RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text), size) ==
           ERROR_SUCCESS;
}

// A value that does not exist gives false, unlike deleteKeyTree, which treats a missing key as
// deleted.
bool WinRegistry::deleteValue(HKEY key, const std::string& name) const
{
    return RegDeleteValueA(key, name.c_str()) == ERROR_SUCCESS;
}

// Copies the path into a single buffer that all levels of the recursion share, so the depth of the
// tree costs no further path copies.
bool WinRegistry::deleteKeyTree(HKEY key, const std::string& subKeyPath) const
{
    char path[kDeletePathBuffer];
    // A path that does not fit is refused rather than cut: a cut path could name another key.
    if (subKeyPath.size() > kDeletePathBuffer - 1) {
        return false;
    }
    std::memcpy(path, subKeyPath.data(), subKeyPath.size());
    path[subKeyPath.size()] = '\0';
    return deleteTreeStep(key, path, subKeyPath.size());
}

// One level of the recursive delete. `path` is the 520-character buffer holding `length` characters; child
// names are appended to it in place and removed again. The first child is listed again after each deletion,
// since each pass removes the child it found.
bool WinRegistry::deleteTreeStep(HKEY key, char* path, std::size_t length) const
{
    // The caller one level up appends the child's name without a null, so the path is ended here.
    path[length] = '\0';
    // A key without subkeys goes at once; Windows refuses to delete one that still has some, and
    // then the children must go first.
    if (RegDeleteKeyExA(key, path, _extraAccess, 0) == ERROR_SUCCESS) {
        return true;
    }
    HKEY opened = nullptr;
    const LONG rc = RegOpenKeyExA(key, path, 0, KEY_READ | _extraAccess, &opened);
    // A key that is already gone is what the caller wanted, so this counts as success.
    if (rc == ERROR_FILE_NOT_FOUND) {
        return true;
    }
    if (rc != ERROR_SUCCESS) {
        return false;
    }
    std::size_t end = length;
    // From here on, end marks where child names begin. For "A\B" the backslash goes to index 3 and
    // each child is written from index 4; a path that already ends in a backslash does not get a
    // second one.
    if (end == 0 || path[end - 1] != '\\') {
        if (end + 1 > kDeletePathBuffer - 1) {
            RegCloseKey(opened);
            return false;
        }
        path[end++] = '\\';
        path[end] = '\0';
    }
    bool complete = true;
    std::string previous;
    for (;;) {
        char child[kDeleteChildBuffer];
        DWORD childLength = kDeleteChildBuffer;
        // Any error ends the loop, not just the end of the list. If children are left, the final
        // delete fails and reports it.
        if (RegEnumKeyExA(opened, 0, child, &childLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            break;
        }
        // The nested path must fit the buffer with its terminating null; a child that stays in place after
        // its deletion reported success (another process re-creating it) must not loop forever.
        const std::string name(child, childLength);
        if (end + childLength > kDeletePathBuffer - 1 || name == previous) {
            complete = false;
            break;
        }
        std::memcpy(path + end, child, childLength);
        // The child is addressed by its full path from the same key. Deeper levels change the
        // buffer only past the length they are given, so this level's prefix survives for the next
        // child.
        if (!deleteTreeStep(key, path, end + childLength)) {
            complete = false;
            break;
        }
        previous = name;
    }
    // Cuts the path back to this key's own name, without the backslash. The handle is closed
    // before the delete, because Windows keeps a deleted key around until its last handle is
    // closed.
    path[end - 1] = '\0';
    RegCloseKey(opened);
    // After a failure this key stays, but children already deleted are not restored, so false can
    // mean a partly deleted tree.
    return complete && RegDeleteKeyExA(key, path, _extraAccess, 0) == ERROR_SUCCESS;
}

}  // namespace Velto
