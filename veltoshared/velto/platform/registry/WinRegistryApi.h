#pragma once
// The registry interface the product is written against, shaped like the Win32 registry calls: opaque
// HKEY handles, LONG results carrying Win32 error codes, the Win32 value types and access masks.
//
// The hive is one SQLite database, registry.db in the platform state directory (WAL mode, writers wait
// for each other, file mode 0600). Every call that changes the hive is one transaction, so another process
// (orvane-reg, a second agent process) sees a change as soon as the call returns and a crash never leaves
// half a change behind. A handle names its key by the key's identity, not its path: values are never
// cached, so a write made through another handle or by another process is seen at once, and a handle
// whose key was deleted makes later calls fail with ERROR_KEY_DELETED. A change that waits more than 30
// seconds for another process's write lock gives up with ERROR_BUSY and changes nothing; reading does not
// wait for that lock.
//
// Semantics kept from the Windows registry:
// - key paths are separated by '\'; a trailing '\' is ignored, an empty path component is refused;
// - key and value names compare case-insensitively (ASCII) and keep the case they were created with;
// - sub-keys enumerate in case-insensitive name order, values in creation order (rewriting a value keeps
//   its place and its name's case);
// - deleting a key that still has sub-keys fails with ERROR_ACCESS_DENIED;
// - the narrow (A) calls take and give names and string data in UTF-8 (this system's code page), the
//   wide (W) calls in UTF-16 (char16_t). String data (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) are kept in the
//   form they were written in and converted when read through the other form, so a value read back the
//   way it was written is byte for byte what was written;
// - a handle grants what it was opened for: reading values needs KEY_QUERY_VALUE, writing or deleting a
//   value KEY_SET_VALUE, listing sub-keys KEY_ENUMERATE_SUB_KEYS.
//
// Every call may be made from any thread; the hive serialises them. The calls never throw.
#include <cstdint>
#include <string>

#include "velto/platform/core/WinTypes.h"

namespace Velto {
namespace Platform {

using REGSAM = DWORD;

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;

// Security attributes of a new key: accepted for the call's shape, not applied (the hive file's mode
// protects the whole hive).
struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Predefined root keys.
inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000003u));
inline HKEY const HKEY_CURRENT_CONFIG = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000005u));

// Result codes.
constexpr LONG ERROR_SUCCESS = 0;
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_ACCESS_DENIED = 5;
constexpr LONG ERROR_INVALID_HANDLE = 6;
constexpr LONG ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr LONG ERROR_INVALID_PARAMETER = 87;
constexpr LONG ERROR_BAD_PATHNAME = 161;
// Another process held the hive's write lock longer than a changing call waits for it.
constexpr LONG ERROR_BUSY = 170;
constexpr LONG ERROR_MORE_DATA = 234;
constexpr LONG ERROR_NO_MORE_ITEMS = 259;
constexpr LONG ERROR_CANTOPEN = 1011;
constexpr LONG ERROR_REGISTRY_IO_FAILED = 1016;
constexpr LONG ERROR_KEY_DELETED = 1018;

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;
constexpr DWORD REG_QWORD_LITTLE_ENDIAN = 11;

// Access rights and masks.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM DELETE = 0x00010000;
constexpr REGSAM READ_CONTROL = 0x00020000;
constexpr REGSAM WRITE_DAC = 0x00040000;
constexpr REGSAM WRITE_OWNER = 0x00080000;
constexpr REGSAM SYNCHRONIZE = 0x00100000;
constexpr REGSAM MAXIMUM_ALLOWED = 0x02000000;
constexpr REGSAM GENERIC_ALL = 0x10000000;
constexpr REGSAM GENERIC_EXECUTE = 0x20000000;
constexpr REGSAM GENERIC_WRITE = 0x40000000;
constexpr REGSAM GENERIC_READ = 0x80000000;
constexpr REGSAM KEY_READ = (READ_CONTROL | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY);  // 0x20019
constexpr REGSAM KEY_WRITE = (READ_CONTROL | KEY_SET_VALUE | KEY_CREATE_SUB_KEY);                     // 0x20006
constexpr REGSAM KEY_EXECUTE = KEY_READ;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// Options of RegCreateKeyEx and its dispositions.
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Limits of names, in characters (UTF-16 units).
constexpr DWORD REG_MAX_KEY_NAME_LENGTH = 255;
constexpr DWORD REG_MAX_VALUE_NAME_LENGTH = 16383;

// Opening and creating. An empty or null sub-key opens a new handle to hKey itself. On failure
// *phkResult is null.
LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) noexcept;
LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) noexcept;

// Creates every missing key of lpSubKey (one transaction) or opens the existing one. lpClass is ignored;
// dwOptions must be REG_OPTION_NON_VOLATILE; lpdwDisposition (may be null) receives REG_CREATED_NEW_KEY
// or REG_OPENED_EXISTING_KEY.
LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                     LPDWORD lpdwDisposition) noexcept;
LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                     LPDWORD lpdwDisposition) noexcept;

// Reads a value (a null or empty name is the key's default value). lpType, lpData and lpcbData may each
// be null: without lpData only the type and the size are reported; a buffer smaller than the data gives
// ERROR_MORE_DATA with the needed size in *lpcbData. lpReserved must be null.
LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) noexcept;
LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) noexcept;

// Writes a value, replacing one of the same name. The data are kept byte for byte; string data given to
// the wide call are UTF-16LE.
LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                    DWORD cbData) noexcept;
LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                    DWORD cbData) noexcept;

// The sub-key at dwIndex in name order. *lpcchName is the buffer's size in characters, terminating null
// included, and receives the name's length without it; a name that does not fit gives ERROR_MORE_DATA.
// Past the last sub-key: ERROR_NO_MORE_ITEMS. Keys keep no class or write time: a class buffer receives
// the empty text and the time is zero.
LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPSTR lpClass,
                   LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) noexcept;
LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                   LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) noexcept;

// The value at dwIndex in creation order: its name as in RegEnumKeyEx, its type and data as in
// RegQueryValueEx.
LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) noexcept;
LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) noexcept;

LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) noexcept;
LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) noexcept;

// Deletes one key with its values. A key that still has sub-keys is not deleted (ERROR_ACCESS_DENIED),
// nor is a root key; an empty lpSubKey names hKey itself. samDesired takes only the view flags.
LONG RegDeleteKeyExA(HKEY hKey, LPCSTR lpSubKey, REGSAM samDesired, DWORD Reserved) noexcept;
LONG RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved) noexcept;

// Deletes lpSubKey with everything below it in one transaction; with a null or empty lpSubKey, deletes
// every value and sub-key of hKey but keeps hKey.
LONG RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) noexcept;

// Closing a predefined root key is allowed and does nothing; a handle closed twice gives
// ERROR_INVALID_HANDLE.
LONG RegCloseKey(HKEY hKey) noexcept;

// Why the hive could not be opened at the last attempt ("The registry hive is refused: <path> is a
// symbolic link", the state directory's error, ...); empty once it is open. Calls that fail with
// ERROR_CANTOPEN leave their reason here, for the messages of tools and programs.
std::string registryOpenError();

// Groups several calls made by this thread into one transaction of the hive, committed together or not
// at all (as transacted registry operations do on Windows). While it is open, calls from other threads
// wait. Calls inside it that fail undo only their own part.
class RegistryTransaction {
public:
    RegistryTransaction() noexcept;
    ~RegistryTransaction();
    RegistryTransaction(const RegistryTransaction&) = delete;
    RegistryTransaction& operator=(const RegistryTransaction&) = delete;

    // ERROR_SUCCESS when the transaction began; ERROR_BUSY when another process held the hive's write lock
    // for longer than the wait for it.
    LONG status() const { return _status; }
    // Makes the calls made since construction permanent; without it the destructor undoes them.
    LONG commit() noexcept;

private:
    LONG _status;
    bool _open;
};

// For tests only: closes the hive and forgets every open handle, so that the next call opens registry.db
// in the state directory in force then. Must not be called while a RegistryTransaction is open.
void resetRegistryForTests() noexcept;

// For tests only: how long a call waits for another process's write lock on the hive before it gives up
// (30 seconds in the product), for the hive open now and the ones opened later; returns the wait that was
// in force.
int setRegistryBusyWaitForTests(int milliseconds) noexcept;

}  // namespace Platform

}  // namespace Velto
