#pragma once
// One registry key (a predefined root and a path below it) with the operations the settings layers and
// the host facts need: opening, creating, enumerating, reading, writing and deleting sub-keys and values,
// and the UTF-8 / UTF-16 conversions of the registry's texts.
//
// Every operation opens what it needs and closes it again; only openKey, openSubKey and createSubKey hand a
// handle to the caller, who closes it with RegCloseKey. Operations do not throw (except std::bad_alloc) and
// do not log: failure is a false result or a null handle. An object is used by one thread at a time; the
// hive serialises access between threads and processes.
#include <cstdint>
#include <string>
#include <vector>

#include "velto/base/common.h"
#include "velto/platform/registry/WinRegistryApi.h"

namespace Velto {

class WinRegistry {
public:
    using HKEY = Platform::HKEY;
    using LONG = Platform::LONG;

    WinRegistry(HKEY rootKey, const std::string& path);
    virtual ~WinRegistry();

    HKEY rootKey() const { return _rootKey; }
    std::string path() const { return _path; }

    // The predefined root named exactly (case-sensitive) "HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER",
    // "HKEY_LOCAL_MACHINE", "HKEY_USERS" or "HKEY_CURRENT_CONFIG"; any other text gives HKEY_LOCAL_MACHINE.
    static HKEY rootKeyFromName(const std::string& name);

    // Operations on this key.
    // Opens root + path (creating it when missing and `create` is set); null on failure.
    HKEY openKey(bool create) const;
    // Whether the named sub-key opens under this key; the empty name tests the key itself.
    bool hasSubKey(const std::string& name) const;
    // Same as hasSubKey(name).
    bool subKeyExists(const std::string& name) const;
    // Creates the named sub-key (the key too when missing); the empty name creates the key's whole path.
    bool createKey(const std::string& name) const;
    // Deletes the named sub-key with everything below it; the empty name deletes the key itself.
    bool deleteKey(const std::string& name) const;

    // Operations on a handle held by the caller.
    bool subKeyExists(HKEY key, const std::string& name) const;
    // The opened sub-key, or null with the Win32 error code in *error (when error is given).
    HKEY openSubKey(HKEY key, const std::string& name, LONG* error = nullptr) const;
    HKEY openSubKey(HKEY key, const std::u16string& name, LONG* error = nullptr) const;
    HKEY createSubKey(HKEY key, const std::string& name) const;
    HKEY createSubKey(HKEY key, const std::u16string& name) const;
    bool hasValue(HKEY key, const std::string& name) const;
    // Fill `names` (cleared first) with every sub-key or value name; true when the listing reached its end.
    bool enumerateSubKeys(HKEY key, std::vector<std::string>& names) const;
    bool enumerateValues(HKEY key, std::vector<std::string>& names) const;
    // True only for a REG_DWORD of 4 bytes.
    bool readDword(HKEY key, const std::string& name, std::uint32_t& value) const;
    bool readDword(HKEY key, const std::u16string& name, std::uint32_t& value) const;
    // A REG_SZ of at most 0x100000 bytes, up to its first null.
    bool readString(HKEY key, const std::string& name, std::string& value) const;
    // Every data byte of a value of any type.
    bool readRawValue(HKEY key, const std::string& name, std::string& value) const;
    // The data of a value of any type as UTF-16 units (an odd last byte fills a unit of its own).
    bool readRawValue(HKEY key, const std::u16string& name, std::u16string& value) const;
    // REG_SZ and REG_EXPAND_SZ up to the first null, REG_MULTI_SZ without its last unit; at most 0x100000
    // bytes. REG_EXPAND_SZ is not expanded.
    bool readWideString(HKEY key, const std::u16string& name, std::u16string& value) const;
    // A REG_QWORD of 8 bytes as decimal text.
    bool readQwordText(HKEY key, const std::u16string& name, std::u16string& value) const;
    // Strings as readWideString, REG_DWORD and REG_QWORD in decimal, anything else as raw UTF-16 units.
    bool readValueText(HKEY key, const std::u16string& name, std::u16string& value) const;
    bool writeDword(HKEY key, const std::string& name, std::uint32_t value) const;
    // REG_SZ of the text up to its first null, with one terminating null.
    bool writeString(HKEY key, const std::string& name, const std::string& value) const;
    bool deleteValue(HKEY key, const std::string& name) const;
    // Deletes the sub-key path below `key` with everything under it.
    bool deleteKeyTree(HKEY key, const std::string& subKeyPath) const;

private:
    bool deleteTreeStep(HKEY key, char* path, std::size_t length) const;

    HKEY _rootKey;
    std::string _path;
    // Added to the access mask of every open and delete and passed as the options of every create; zero.
    std::uint32_t _extraAccess = 0;
};

}  // namespace Velto
