/*
 * Carries out the service control manager's calls on a registry hive, systemd unit files and POSIX
 * signals. A caller first opens the manager, then opens or creates a service through that handle;
 * the rights granted at that moment are stored in the handle and checked by later calls. The
 * exported calls that take texts turn them into UTF-8 and pass them to shared functions, so the A
 * and W forms behave alike. A service's process reports its state through writeServiceState;
 * status queries read that report back, and ControlService uses it to decide whether to signal the
 * recorded process. The live handles are shared by all threads under one mutex, while services
 * themselves live in the hive and the unit directory.
 */
#include "velto/platform/service/WinService.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_set>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "velto/base/common.h"
#include "velto/platform/files/PrivateFile.h"
#include "velto/platform/registry/ScopedKey.h"
#include "velto/platform/service/WinServiceInternal.h"

// What a handle points to. It is filled once in newHandle and not changed afterwards; calls work
// on a copy taken by lookUp, so another thread that closes the handle in the meantime does not
// pull the contents from under them. A manager's handle has an empty name.
struct Velto::Platform::SC_HANDLE__ {
    bool manager = false;
    // The rights as granted, with the generic bits already translated by managerAccess or
    // serviceAccess.
    DWORD access = 0;
    std::string name;  // a service's name in the case it was created with
};

namespace Velto {
namespace Platform {

using ServiceDetail::fail;

namespace ServiceDetail {

// Folds only A to Z, whatever the locale: "Orvane" equals "ORVANE", while bytes of non-ASCII UTF-8
// letters must match exactly.
bool sameName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace ServiceDetail

namespace {

using ServiceDetail::sameName;

SC_HANDLE failHandle(DWORD code)
{
    SetLastError(code);
    return nullptr;
}

// ---------------------------------------------------------------------------------------------------
// Handles: every live handle is known, so a closed or made-up one is refused instead of followed.

std::mutex handlesMutex;
// Guarded by handlesMutex. The set holds plain pointers and frees nothing: an object lives from
// newHandle until CloseServiceHandle takes its pointer out.
std::unordered_set<SC_HANDLE> liveHandles;

// The unique_ptr keeps the object until the insertion has succeeded, so an exception from the set
// frees it; ownership is given up as the last step.
SC_HANDLE newHandle(bool manager, DWORD access, const std::string& name)
{
    auto handle = std::make_unique<SC_HANDLE__>();
    handle->manager = manager;
    handle->access = access;
    handle->name = name;
    std::lock_guard<std::mutex> lock(handlesMutex);
    liveHandles.insert(handle.get());
    return handle.release();
}

// A copy of the handle's contents, or false when it is no live handle of that kind.
bool lookUp(SC_HANDLE handle, bool manager, SC_HANDLE__& contents)
{
    std::lock_guard<std::mutex> lock(handlesMutex);
    // The order of the tests matters: the handle is followed only after it was found in the set,
    // since a closed one points to freed memory. When a test fails, the caller's copy is left as
    // it was.
    if (!handle || liveHandles.count(handle) == 0 || handle->manager != manager) {
        return false;
    }
    contents = *handle;
    return true;
}

// Turns the desired access into rights the manager's calls can test. Unknown bits are dropped, not
// refused, and each generic bit adds its group. GENERIC_READ, for example, does not bring
// SC_MANAGER_CREATE_SERVICE, so createService refuses such a handle with ERROR_ACCESS_DENIED.
DWORD managerAccess(DWORD desired)
{
    DWORD granted = desired & SC_MANAGER_ALL_ACCESS;
    if (desired & GENERIC_READ) {
        granted |= SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
    }
    if (desired & GENERIC_WRITE) {
        granted |= SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG | READ_CONTROL;
    }
    if (desired & GENERIC_EXECUTE) {
        granted |= SC_MANAGER_CONNECT | SC_MANAGER_LOCK | READ_CONTROL;
    }
    if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) {
        granted |= SC_MANAGER_ALL_ACCESS;
    }
    // As on Windows, the right to connect comes with every manager handle, even when the caller
    // asks for nothing.
    return granted | SC_MANAGER_CONNECT;
}

// Works like managerAccess but adds no right of its own: a desired access of 0 gives a handle that
// opens well and then fails each call that needs a right. GENERIC_WRITE allows a change of
// configuration, but neither a stop, which comes with GENERIC_EXECUTE, nor a delete.
DWORD serviceAccess(DWORD desired)
{
    DWORD granted = desired & SERVICE_ALL_ACCESS;
    if (desired & GENERIC_READ) {
        granted |= SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS |
                   READ_CONTROL;
    }
    if (desired & GENERIC_WRITE) {
        granted |= SERVICE_CHANGE_CONFIG | READ_CONTROL;
    }
    if (desired & GENERIC_EXECUTE) {
        granted |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;
    }
    if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) {
        granted |= SERVICE_ALL_ACCESS;
    }
    return granted;
}

// A service handle with all of the rights in `needed`, or false with the last error set.
bool serviceHandle(SC_HANDLE handle, DWORD needed, SC_HANDLE__& contents)
{
    if (!lookUp(handle, false, contents)) {
        SetLastError(static_cast<DWORD>(ERROR_INVALID_HANDLE));
        return false;
    }
    // Every needed bit must be there, not just one of them. A handle opened with
    // SERVICE_QUERY_STATUS alone, for instance, cannot send a stop.
    if ((contents.access & needed) != needed) {
        SetLastError(static_cast<DWORD>(ERROR_ACCESS_DENIED));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Records

// The services key; ERROR_FILE_NOT_FOUND when no service was ever installed (and create is not set).
LONG openServices(ScopedKey& services, bool create)
{
    // RegCreateKeyExA opens the key when it already exists, so the first install and later ones
    // take the same path.
    if (create) {
        return RegCreateKeyExA(HKEY_LOCAL_MACHINE, ServicesKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_ALL_ACCESS, nullptr, services.out(), nullptr);
    }
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, ServicesKeyPath, 0, KEY_ALL_ACCESS, services.out());
}

// The installed service's name as it was created, found without regard to case.
LONG findService(HKEY services, const std::string& name, std::string& stored)
{
    char buffer[REG_MAX_KEY_NAME_LENGTH + 1];
    for (DWORD index = 0;; ++index) {
        // The call overwrites the length with that of the name it found, so it must be set anew in
        // each round; otherwise a short name would make the buffer look too small for the next
        // one.
        DWORD length = sizeof buffer;
        const LONG result = RegEnumKeyExA(services, index, buffer, &length, nullptr, nullptr, nullptr, nullptr);
        if (result == ERROR_NO_MORE_ITEMS) {
            return ERROR_FILE_NOT_FOUND;
        }
        // A key whose name does not fit the buffer is passed over, so that one odd key does not
        // end the search for the others.
        if (result == ERROR_MORE_DATA) {
            continue;
        }
        if (result != ERROR_SUCCESS) {
            return result;
        }
        if (sameName(std::string(buffer, length), name)) {
            stored.assign(buffer, length);
            return ERROR_SUCCESS;
        }
    }
}

LONG setDword(HKEY key, const char* name, DWORD value)
{
    return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// The closing null is part of the stored size: "abc" takes 4 bytes. For REG_MULTI_SZ the caller
// has already put a null after each entry, and the one added here is the empty text that ends the
// list: "a" and "b" become a, null, b, null, null, 5 bytes.
LONG setText(HKEY key, const char* name, DWORD type, const std::string& text)
{
    const std::string data = text + std::string(1, '\0');
    return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                          static_cast<DWORD>(data.size()));
}

// Leaves the caller's variable alone when the value is missing, has another type or another size.
// readStatus depends on this: it sets defaults first and ignores the results.
bool getDword(HKEY key, const char* name, DWORD& value)
{
    DWORD type = REG_NONE;
    DWORD data = 0;
    DWORD size = sizeof data;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&data), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof data) {
        return false;
    }
    value = data;
    return true;
}

// The service's last reported status and the process that reported it.
LONG readStatus(const std::string& name, SERVICE_STATUS_PROCESS& status)
{
    ScopedKey services;
    LONG result = openServices(services, false);
    ScopedKey service;
    if (result == ERROR_SUCCESS) {
        result = RegOpenKeyExA(services.get(), name.c_str(), 0, KEY_QUERY_VALUE, service.out());
    }
    if (result != ERROR_SUCCESS) {
        return result;
    }
    // The defaults describe a service that was installed but has not reported yet: stopped, with
    // no process and no error. Each value found in the record replaces its default.
    status = SERVICE_STATUS_PROCESS{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = SERVICE_STOPPED;
    getDword(service.get(), ServiceRecordValue::Type, status.dwServiceType);
    getDword(service.get(), ServiceRecordValue::CurrentState, status.dwCurrentState);
    getDword(service.get(), ServiceRecordValue::ControlsAccepted, status.dwControlsAccepted);
    getDword(service.get(), ServiceRecordValue::Win32ExitCode, status.dwWin32ExitCode);
    getDword(service.get(), ServiceRecordValue::ServiceSpecificExitCode, status.dwServiceSpecificExitCode);
    getDword(service.get(), ServiceRecordValue::CheckPoint, status.dwCheckPoint);
    getDword(service.get(), ServiceRecordValue::WaitHint, status.dwWaitHint);
    getDword(service.get(), ServiceRecordValue::ProcessId, status.dwProcessId);
    // The exit codes stay, since they tell how the service ended; the process id and the accepted
    // controls go, because there is no longer a process to control.
    if (status.dwCurrentState == SERVICE_STOPPED) {
        status.dwProcessId = 0;
        status.dwControlsAccepted = 0;
        return ERROR_SUCCESS;
    }
    // A process that died (killed, crashed) reported no SERVICE_STOPPED; its last report would claim
    // forever that the service runs, and stopping it would signal whatever process took its id.
    if (status.dwProcessId == 0 ||
        (::kill(static_cast<pid_t>(status.dwProcessId), 0) != 0 && errno == ESRCH)) {
        // Signal 0 delivers nothing and just tests whether the process exists. A failure other
        // than ESRCH, such as EPERM for a process of another account, means that it does, so its
        // report stands. The correction is made in the answer alone; the record keeps the old
        // report.
        status.dwCurrentState = SERVICE_STOPPED;
        status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
        status.dwServiceSpecificExitCode = 0;
        status.dwControlsAccepted = 0;
        status.dwCheckPoint = 0;
        status.dwWaitHint = 0;
        status.dwProcessId = 0;
    }
    return ERROR_SUCCESS;
}

// For calls that hold a service handle: the record was there when the handle was made, so a
// missing one means the service has been deleted since. openService has no such handle yet and
// reports a missing record as ERROR_SERVICE_DOES_NOT_EXIST.
DWORD recordError(LONG result)
{
    return result == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_MARKED_FOR_DELETE : static_cast<DWORD>(result);
}

// ---------------------------------------------------------------------------------------------------
// The systemd unit

bool isUnitNameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
           c == '.' || c == '-';
}

// The name becomes a registry key, a file name and part of the unit's text, so it must suit all
// three. Without '/' and '\' it cannot name a deeper key or another directory. 256 characters
// pass, 257 do not.
bool validServiceName(const std::string& name)
{
    if (name.empty() || name.size() > 256) {
        return false;
    }
    for (const char c : name) {
        if (!isUnitNameCharacter(c)) {
            return false;
        }
    }
    return true;
}

// A line break in a text would end its line in the unit and start a new setting. The cast is
// needed where char is signed: the bytes of UTF-8 letters would be negative there and count as
// control characters.
bool hasControlCharacter(const std::string& text)
{
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

// strchr also finds the null that ends its list, so a null character would count as plain;
// quoteWord tests for it before it calls this.
bool isPlainWordCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("/_.,:=+@-", c) != nullptr;
}

// One word of a unit setting: as it is when systemd reads it so, else in double quotes with
// systemd's C-style escapes, '%' doubled (specifiers) and, where the setting expands variables, '$'
// doubled too. (A quoted ";" is a word, never the separator of two commands.)
std::string quoteWord(const std::string& word, bool expandsVariables)
{
    // An empty word is not plain: it has to be written as "" or it would vanish from the command
    // line and shift the arguments after it.
    bool plain = !word.empty();
    for (const char c : word) {
        plain = plain && c != '\0' && isPlainWordCharacter(c);
    }
    if (plain) {
        return word;
    }
    // Each special character gets its prefix here and is then added itself below. So 50% x becomes
    // "50%% x", a"b becomes "a\"b", and $HOME becomes "$$HOME" in a setting that expands variables
    // but "$HOME" in one that does not.
    std::string quoted = "\"";
    for (const char c : word) {
        if (c == '\\' || c == '"') {
            quoted += '\\';
        } else if (c == '%') {
            quoted += '%';
        } else if (c == '$' && expandsVariables) {
            quoted += '$';
        }
        quoted += c;
    }
    return quoted + "\"";
}

// For settings that systemd takes as one text up to the end of the line: quotes and blanks need no
// care there, but specifiers are still expanded. "50% load" is written as "50%% load".
std::string escapeSpecifiers(const std::string& text)
{
    std::string escaped;
    for (const char c : text) {
        escaped += c;
        if (c == '%') {
            escaped += '%';
        }
    }
    return escaped;
}

// Builds the whole unit as one text. The command arrives as split words, not as the Windows
// command line, because systemd has quoting rules of its own; each word is quoted anew for them.
// The caller must have refused control characters in the name, display name and command, as they
// are not escaped here.
std::string unitText(const std::string& name, const std::string& displayName, const std::vector<std::string>& command,
                     bool autoStart)
{
    std::string exec;
    for (const auto& word : command) {
        exec += (exec.empty() ? "" : " ") + quoteWord(word, true);
    }
    std::string text;
    text += "# The service \"" + name + "\"; written when it was installed and removed with it.\n";
    text += "[Unit]\n";
    text += "Description=" + escapeSpecifiers(displayName) + "\n";
    text += "\n[Service]\n";
    text += "Type=simple\n";
    text += "ExecStart=" + exec + "\n";
    // systemd does not expand variables in Environment, so a '$' stays single. The assignment is
    // quoted as a whole, which keeps a value with blanks in one piece: "ORVANE_STATE_DIR=/srv/my
    // state".
    text += "Environment=" + quoteWord("ORVANE_SERVICE=" + name, false) + "\n";
    // systemd does not start the service with the installer's environment, so a state directory
    // set at install time has to be written into the unit to reach the service.
    if (const char* state = std::getenv("ORVANE_STATE_DIR"); state && *state) {
        text += "Environment=" + quoteWord(std::string("ORVANE_STATE_DIR=") + state, false) + "\n";
    }
    // SIGTERM is the stop control: `systemctl stop` stops the service the way the manager would.
    text += "KillSignal=SIGTERM\n";
    // The agent holds every followed file open; it raises its soft limit to this at start.
    text += "LimitNOFILE=524288\n";
    // An upgrade's installer stops the service: a stop must not end the installer with it.
    text += "KillMode=process\n";
    // Without this section `systemctl enable` has nothing to link, so the unit is not started at
    // boot. Demand start and disabled give the same unit; they differ in the record's start value.
    if (autoStart) {
        text += "\n[Install]\n";
        text += "WantedBy=multi-user.target\n";
    }
    return text;
}


// ---------------------------------------------------------------------------------------------------
// The calls, on UTF-8 texts

SC_HANDLE openManager(const std::string& machine, const std::string& database, DWORD access)
{
    // Only the local manager can be opened, so any machine name is refused, even this machine's
    // own. An empty database name means the active one.
    if (!machine.empty()) {
        return failHandle(ERROR_INVALID_NAME);
    }
    if (!database.empty() && !sameName(database, "ServicesActive")) {
        return failHandle(ERROR_DATABASE_DOES_NOT_EXIST);
    }
    // Opening the services key stands for reaching the manager: it fails only when the hive cannot be
    // opened (a missing key only means no service was ever installed).
    ScopedKey services;
    const LONG result = openServices(services, false);
    if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) {
        return failHandle(static_cast<DWORD>(result));
    }
    return newHandle(true, managerAccess(access), std::string());
}

// Everything that can be refused from the arguments alone is refused before the hive or the disk
// is touched. After that the order is record, unit, commit, and a return before the commit drops
// the record with the transaction.
SC_HANDLE createService(SC_HANDLE manager, const std::string& name, const char* displayNameText, DWORD access,
                        DWORD type, DWORD start, DWORD errorControl, const std::string& binaryPath,
                        const std::string& group, LPDWORD tagId, const std::vector<std::string>& dependencies,
                        const std::string& accountText)
{
    SC_HANDLE__ managerContents;
    if (!lookUp(manager, true, managerContents)) {
        return failHandle(static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    if (!(managerContents.access & SC_MANAGER_CREATE_SERVICE)) {
        return failHandle(static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    if (!validServiceName(name)) {
        return failHandle(ERROR_INVALID_NAME);
    }
    // Only a null display name falls back to the service name; an empty one is stored as it is.
    const std::string displayName = displayNameText ? std::string(displayNameText) : name;
    const std::string account = accountText.empty() ? std::string(LocalSystemAccount) : accountText;
    const std::vector<std::string> command = splitCommandLine(binaryPath);
    // The program must be given by its full path: "/opt/my app/agent" --run splits into two words
    // and passes, while bin/agent is refused. An empty command line gives no words at all, so that
    // is tested before the first word is looked at.
    if (type != SERVICE_WIN32_OWN_PROCESS ||
        (start != SERVICE_AUTO_START && start != SERVICE_DEMAND_START && start != SERVICE_DISABLED) ||
        errorControl > SERVICE_ERROR_CRITICAL || command.empty() || command.front().empty() ||
        command.front()[0] != '/' || hasControlCharacter(binaryPath) || hasControlCharacter(displayName) ||
        hasControlCharacter(account) || hasControlCharacter(group)) {
        return failHandle(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    if (tagId) {
        *tagId = 0;
    }

    // The record and the unit are one step: the transaction is committed only once the unit is in
    // place, so a failed install leaves neither behind.
    RegistryTransaction transaction;
    if (transaction.status() != ERROR_SUCCESS) {
        return failHandle(static_cast<DWORD>(transaction.status()));
    }
    // Opened after the transaction has begun, so that a services key created for a first install
    // belongs to it as well.
    ScopedKey services;
    LONG result = openServices(services, true);
    if (result != ERROR_SUCCESS) {
        return failHandle(static_cast<DWORD>(result));
    }
    std::string existing;
    // RegCreateKeyExA would open an existing key without complaint and the writes below would
    // replace its values, so a service of that name has to be looked for first. The search ignores
    // case: "orvane" is refused when "Orvane" is installed.
    result = findService(services.get(), name, existing);
    if (result == ERROR_SUCCESS) {
        return failHandle(ERROR_SERVICE_EXISTS);
    }
    if (result != ERROR_FILE_NOT_FOUND) {
        return failHandle(static_cast<DWORD>(result));
    }
    ScopedKey service;
    // The result is not tested at once: each write below runs only while all before it succeeded,
    // so after a failed creation the key is not used, and the first error is the one reported.
    result = RegCreateKeyExA(services.get(), name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                             service.out(), nullptr);
    std::string multi;
    for (const auto& dependency : dependencies) {
        multi += dependency + std::string(1, '\0');
    }
    const HKEY key = service.get();
    if (result == ERROR_SUCCESS) result = setDword(key, ServiceRecordValue::Type, type);
    if (result == ERROR_SUCCESS) result = setDword(key, ServiceRecordValue::Start, start);
    if (result == ERROR_SUCCESS) result = setDword(key, ServiceRecordValue::ErrorControl, errorControl);
    if (result == ERROR_SUCCESS) result = setText(key, ServiceRecordValue::ImagePath, REG_EXPAND_SZ, binaryPath);
    if (result == ERROR_SUCCESS) result = setText(key, ServiceRecordValue::DisplayName, REG_SZ, displayName);
    if (result == ERROR_SUCCESS) result = setText(key, ServiceRecordValue::ObjectName, REG_SZ, account);
    // An empty group or dependency list is left out of the record instead of being stored as an
    // empty value.
    if (result == ERROR_SUCCESS && !group.empty()) {
        result = setText(key, ServiceRecordValue::Group, REG_SZ, group);
    }
    if (result == ERROR_SUCCESS && !dependencies.empty()) {
        result = setText(key, ServiceRecordValue::DependOnService, REG_MULTI_SZ, multi);
    }
    if (result != ERROR_SUCCESS) {
        return failHandle(static_cast<DWORD>(result));
    }

    // An empty path means there is no systemd directory; the service then consists of its record
    // alone.
    const std::string unitPath = systemdUnitPath(name);
    if (!unitPath.empty()) {
        FileProblem problem;
        // A unit is no secret and systemd reads it as any account: 0644.
        const std::string unit = unitText(name, displayName, command, start == SERVICE_AUTO_START);
        if (!writePrivateFile(unitPath, unit, problem, PrivateWrite::Replace, 0644)) {
            return failHandle(fileError(problem.error));
        }
    }
    result = transaction.commit();
    // The unit is an ordinary file outside the registry transaction, so a failed commit does not
    // take it back; it has to be removed here.
    if (result != ERROR_SUCCESS) {
        if (!unitPath.empty()) {
            ::unlink(unitPath.c_str());
        }
        return failHandle(static_cast<DWORD>(result));
    }
    return newHandle(false, serviceAccess(access), name);
}

// The name is searched for without regard to case, and the handle keeps the stored form: opening
// "ORVANE" may give a handle for "Orvane". Later calls use that form to open the key directly. A
// hive without a services key and one without this service give the same error.
SC_HANDLE openService(SC_HANDLE manager, const std::string& name, DWORD access)
{
    SC_HANDLE__ managerContents;
    if (!lookUp(manager, true, managerContents)) {
        return failHandle(static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    if (name.empty()) {
        return failHandle(ERROR_INVALID_NAME);
    }
    ScopedKey services;
    LONG result = openServices(services, false);
    std::string stored;
    if (result == ERROR_SUCCESS) {
        result = findService(services.get(), name, stored);
    }
    if (result == ERROR_FILE_NOT_FOUND) {
        return failHandle(ERROR_SERVICE_DOES_NOT_EXIST);
    }
    if (result != ERROR_SUCCESS) {
        return failHandle(static_cast<DWORD>(result));
    }
    return newHandle(false, serviceAccess(access), stored);
}

// A null and an empty description mean different things, and `given` tells them apart: null
// changes nothing, empty removes the value. The record is opened before that choice, so even a
// call that changes nothing fails when the service has been deleted. The description line in the
// unit is not touched; it holds the display name.
BOOL changeDescription(SC_HANDLE handle, DWORD level, bool given, const std::string& description)
{
    SC_HANDLE__ contents;
    if (!serviceHandle(handle, SERVICE_CHANGE_CONFIG, contents)) {
        return 0;
    }
    if (level != SERVICE_CONFIG_DESCRIPTION) {
        return fail(ERROR_INVALID_LEVEL);
    }
    ScopedKey services;
    LONG result = openServices(services, false);
    ScopedKey service;
    if (result == ERROR_SUCCESS) {
        result = RegOpenKeyExA(services.get(), contents.name.c_str(), 0, KEY_SET_VALUE, service.out());
    }
    if (result != ERROR_SUCCESS) {
        return fail(recordError(result));
    }
    if (!given) {
        return 1;
    }
    if (description.empty()) {
        // A value that was not there counts as success, since the outcome is the same.
        result = RegDeleteValueA(service.get(), ServiceRecordValue::Description);
        return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND ? 1 : fail(static_cast<DWORD>(result));
    }
    result = setText(service.get(), ServiceRecordValue::Description, REG_SZ, description);
    return result == ERROR_SUCCESS ? 1 : fail(static_cast<DWORD>(result));
}

// The Windows command line of a dependency list: texts separated by nulls, ended by an empty one.
template <typename Char>
std::vector<std::string> dependencyList(const Char* list)
{
    // For a, null, bc, null, null the first round takes "a" and moves on by 2, the second takes
    // "bc" and moves on by 3, and the empty text there ends the loop. The caller must supply that
    // last null, because nothing else stops the reading.
    std::vector<std::string> names;
    if (!list) {
        return names;
    }
    for (const Char* p = list; *p;) {
        std::basic_string<Char> one(p);
        p += one.size() + 1;
        if constexpr (std::is_same_v<Char, char>) {
            names.push_back(one);
        } else {
            names.push_back(utf16ToUtf8(std::u16string(one.begin(), one.end())));
        }
    }
    return names;
}

// Makes null and empty the same for the shared functions. Where the difference counts, as with
// display names and descriptions, the caller passes the pointer or a flag as well.
std::string text(LPCSTR value)
{
    return value ? std::string(value) : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Shared with the dispatcher

LONG ServiceDetail::writeServiceState(const std::string& serviceName, const SERVICE_STATUS& status, DWORD processId)
{
    // The values of a report belong together, so they are written in one transaction: a failure
    // halfway returns without a commit and leaves the previous report whole.
    RegistryTransaction transaction;
    if (transaction.status() != ERROR_SUCCESS) {
        return transaction.status();
    }
    ScopedKey services;
    LONG result = openServices(services, false);
    std::string stored;
    if (result == ERROR_SUCCESS) {
        // The reporting process may spell its name in another case than the installer did, so the
        // stored form is looked up before the key is opened.
        result = findService(services.get(), serviceName, stored);
    }
    if (result == ERROR_FILE_NOT_FOUND) {
        return ERROR_SUCCESS;  // not installed: nothing to record
    }
    ScopedKey service;
    if (result == ERROR_SUCCESS) {
        result = RegOpenKeyExA(services.get(), stored.c_str(), 0, KEY_SET_VALUE, service.out());
    }
    const HKEY key = service.get();
    if (result == ERROR_SUCCESS) result = setDword(key, ServiceRecordValue::CurrentState, status.dwCurrentState);
    if (result == ERROR_SUCCESS) {
        result = setDword(key, ServiceRecordValue::ControlsAccepted, status.dwControlsAccepted);
    }
    if (result == ERROR_SUCCESS) result = setDword(key, ServiceRecordValue::Win32ExitCode, status.dwWin32ExitCode);
    if (result == ERROR_SUCCESS) {
        result = setDword(key, ServiceRecordValue::ServiceSpecificExitCode, status.dwServiceSpecificExitCode);
    }
    if (result == ERROR_SUCCESS) result = setDword(key, ServiceRecordValue::CheckPoint, status.dwCheckPoint);
    if (result == ERROR_SUCCESS) result = setDword(key, ServiceRecordValue::WaitHint, status.dwWaitHint);
    // Ties the report to its process: readStatus tests whether this process still exists, and
    // ControlService sends its signals to it.
    if (result == ERROR_SUCCESS) result = setDword(key, ServiceRecordValue::ProcessId, processId);
    return result == ERROR_SUCCESS ? transaction.commit() : result;
}

// ---------------------------------------------------------------------------------------------------
// The interface

std::string systemdUnitDirectory()
{
    // A directory set in the environment wins and is not tested for existence; an empty setting
    // counts as none. The path is worked out anew at install and at delete, so both must run with
    // the same setting to reach the same unit.
    if (const char* dir = std::getenv("ORVANE_SYSTEMD_DIR"); dir && *dir) {
        return dir;
    }
    struct stat st {};
    if (::stat("/etc/systemd/system", &st) == 0 && S_ISDIR(st.st_mode)) {
        return "/etc/systemd/system";
    }
    return std::string();
}

// Gives, for example, /etc/systemd/system/orvane.service. File names are case-sensitive, so pass
// the name as it was stored at creation.
std::string systemdUnitPath(const std::string& serviceName)
{
    const std::string dir = systemdUnitDirectory();
    return dir.empty() ? std::string() : dir + "/" + serviceName + ".service";
}

// Splits by the Windows rules for arguments, applied to the first word too. Quotes may begin in
// the middle of a word: a"b c"d is the one word ab cd. A quote left open runs to the end of the
// text, and an empty or blank text gives no words.
std::vector<std::string> splitCommandLine(const std::string& commandLine)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    const std::size_t n = commandLine.size();
    for (;;) {
        while (i < n && (commandLine[i] == ' ' || commandLine[i] == '\t')) {
            ++i;
        }
        if (i >= n) {
            return words;
        }
        std::string word;
        bool quoted = false;
        while (i < n && (quoted || (commandLine[i] != ' ' && commandLine[i] != '\t'))) {
            if (commandLine[i] == '\\') {
                std::size_t slashes = 0;
                while (i < n && commandLine[i] == '\\') {
                    ++slashes;
                    ++i;
                }
                if (i < n && commandLine[i] == '"') {
                    // 2n backslashes and a quote: n backslashes, the quote toggles; 2n+1: n and a quote.
                    word.append(slashes / 2, '\\');
                    // With an even count the quote is left in place, and the next round handles it
                    // as one that opens or closes. Three backslashes and a quote give one
                    // backslash and a literal quote; two and a quote give one backslash, then the
                    // toggle.
                    if (slashes % 2 == 1) {
                        word += '"';
                        ++i;
                    }
                } else {
                    // Backslashes that no quote follows are ordinary characters, so a\\b keeps
                    // both.
                    word.append(slashes, '\\');
                }
            } else if (commandLine[i] == '"') {
                // Applies only inside quotes: "a""b" gives a"b. Outside, the two quotes open and
                // close again and add nothing.
                if (quoted && i + 1 < n && commandLine[i + 1] == '"') {
                    word += '"';  // "" inside quotes is one quote
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                word += commandLine[i++];
            }
        }
        // Reached for empty words too, so "" counts as an argument; that is why createService
        // tests the first word for being empty.
        words.push_back(word);
    }
}

// The exported calls are noexcept, so an exception that got out would end the process. The catch
// turns it, whatever its type, into a failed call with ERROR_NOT_ENOUGH_MEMORY; the other exported
// calls with a try block do the same.
SC_HANDLE OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess) noexcept
{
    try {
        return openManager(text(lpMachineName), text(lpDatabaseName), dwDesiredAccess);
    } catch (...) {
        return failHandle(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    }
}

SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess) noexcept
{
    try {
        return openManager(utf16ToUtf8(lpMachineName), utf16ToUtf8(lpDatabaseName), dwDesiredAccess);
    } catch (...) {
        return failHandle(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    }
}

// The password has no parameter name because nothing uses it; the record holds just the account.
SC_HANDLE CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName, DWORD dwDesiredAccess,
                         DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCSTR lpBinaryPathName,
                         LPCSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCSTR lpDependencies,
                         LPCSTR lpServiceStartName, LPCSTR /*lpPassword*/) noexcept
{
    try {
        return createService(hSCManager, text(lpServiceName), lpDisplayName, dwDesiredAccess, dwServiceType,
                             dwStartType, dwErrorControl, text(lpBinaryPathName), text(lpLoadOrderGroup), lpdwTagId,
                             dependencyList(lpDependencies), text(lpServiceStartName));
    } catch (...) {
        return failHandle(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    }
}

SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName, DWORD dwDesiredAccess,
                         DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCWSTR lpBinaryPathName,
                         LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCWSTR lpDependencies,
                         LPCWSTR lpServiceStartName, LPCWSTR /*lpPassword*/) noexcept
{
    try {
        // Kept in a local because createService takes a pointer, which must stay valid during the
        // call. A null display name is passed on as null, so that the service name takes its
        // place.
        const std::string displayName = utf16ToUtf8(lpDisplayName);
        return createService(hSCManager, utf16ToUtf8(lpServiceName), lpDisplayName ? displayName.c_str() : nullptr,
                             dwDesiredAccess, dwServiceType, dwStartType, dwErrorControl, utf16ToUtf8(lpBinaryPathName),
                             utf16ToUtf8(lpLoadOrderGroup), lpdwTagId, dependencyList(lpDependencies),
                             utf16ToUtf8(lpServiceStartName));
    } catch (...) {
        return failHandle(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    }
}

SC_HANDLE OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess) noexcept
{
    try {
        return openService(hSCManager, text(lpServiceName), dwDesiredAccess);
    } catch (...) {
        return failHandle(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    }
}

SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess) noexcept
{
    try {
        return openService(hSCManager, utf16ToUtf8(lpServiceName), dwDesiredAccess);
    } catch (...) {
        return failHandle(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    }
}

// Removes the record and the unit but does not stop a running process. Other handles to the
// service stay open; queries through them then fail with ERROR_SERVICE_MARKED_FOR_DELETE.
BOOL DeleteService(SC_HANDLE hService) noexcept
{
    try {
        SC_HANDLE__ contents;
        if (!serviceHandle(hService, DELETE, contents)) {
            return 0;
        }
        RegistryTransaction transaction;
        if (transaction.status() != ERROR_SUCCESS) {
            return fail(static_cast<DWORD>(transaction.status()));
        }
        ScopedKey services;
        LONG result = openServices(services, false);
        std::string stored;
        if (result == ERROR_SUCCESS) {
            result = findService(services.get(), contents.name, stored);
        }
        if (result == ERROR_SUCCESS) {
            // Deletes the key together with any sub-keys. It takes effect with the commit below,
            // so a failure to remove the unit still leaves the record in place.
            result = RegDeleteTreeA(services.get(), stored.c_str());
        }
        if (result != ERROR_SUCCESS) {
            return fail(recordError(result));
        }
        // The unit goes first: when the record cannot be deleted afterwards, deleting again finishes
        // the job, while a record gone with its unit left behind would leave nothing to delete it by.
        const std::string unitPath = systemdUnitPath(stored);
        // A unit that is already gone is no error: an earlier delete may have removed it and then
        // failed to commit.
        if (!unitPath.empty() && ::unlink(unitPath.c_str()) != 0 && errno != ENOENT) {
            return fail(fileError(errno));
        }
        result = transaction.commit();
        return result == ERROR_SUCCESS ? 1 : fail(static_cast<DWORD>(result));
    } catch (...) {
        return fail(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    }
}

BOOL ChangeServiceConfig2A(SC_HANDLE hService, DWORD dwInfoLevel, LPVOID lpInfo) noexcept
{
    try {
        if (!lpInfo) {
            return fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        }
        const auto* info = static_cast<const SERVICE_DESCRIPTIONA*>(lpInfo);
        return changeDescription(hService, dwInfoLevel, info->lpDescription != nullptr, text(info->lpDescription));
    } catch (...) {
        return fail(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    }
}

BOOL ChangeServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel, LPVOID lpInfo) noexcept
{
    try {
        if (!lpInfo) {
            return fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        }
        const auto* info = static_cast<const SERVICE_DESCRIPTIONW*>(lpInfo);
        return changeDescription(hService, dwInfoLevel, info->lpDescription != nullptr, utf16ToUtf8(info->lpDescription));
    } catch (...) {
        return fail(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    }
}

// The needed size is stored before the buffer is tested, so a caller can ask for it with a null
// buffer, get ERROR_INSUFFICIENT_BUFFER and call again with enough room.
BOOL QueryServiceStatusEx(SC_HANDLE hService, int InfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                          LPDWORD pcbBytesNeeded) noexcept
{
    try {
        SC_HANDLE__ contents;
        if (!serviceHandle(hService, SERVICE_QUERY_STATUS, contents)) {
            return 0;
        }
        if (InfoLevel != SC_STATUS_PROCESS_INFO) {
            return fail(ERROR_INVALID_LEVEL);
        }
        if (!pcbBytesNeeded) {
            return fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        }
        *pcbBytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
        if (!lpBuffer || cbBufSize < sizeof(SERVICE_STATUS_PROCESS)) {
            return fail(ERROR_INSUFFICIENT_BUFFER);
        }
        SERVICE_STATUS_PROCESS status{};
        const LONG result = readStatus(contents.name, status);
        if (result != ERROR_SUCCESS) {
            return fail(recordError(result));
        }
        // Copied as the last step, so the caller's buffer is untouched when the query fails.
        // memcpy also works for a byte buffer that is not aligned for the structure.
        std::memcpy(lpBuffer, &status, sizeof status);
        return 1;
    } catch (...) {
        return fail(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    }
}

BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) noexcept
{
    if (!lpServiceStatus) {
        return fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(hService, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                              &needed)) {
        return 0;
    }
    // SERVICE_STATUS has the same members in the same order as the start of
    // SERVICE_STATUS_PROCESS, so copying its shorter size leaves out just the process id and the
    // flags.
    std::memcpy(lpServiceStatus, &status, sizeof *lpServiceStatus);
    return 1;
}

// The switch gives each control its access right, its signal and the bit the service must have
// reported to accept it. Success means that the signal was sent, not that the service has acted on
// it: a caller that needs the new state must query the status until it changes.
BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) noexcept
{
    try {
        DWORD needed = 0;
        int signal = 0;
        DWORD accept = 0;
        switch (dwControl) {
        case SERVICE_CONTROL_STOP:
            needed = SERVICE_STOP;
            signal = SIGTERM;
            accept = SERVICE_ACCEPT_STOP;
            break;
        case SERVICE_CONTROL_PAUSE:
            needed = SERVICE_PAUSE_CONTINUE;
            signal = SIGUSR1;
            accept = SERVICE_ACCEPT_PAUSE_CONTINUE;
            break;
        case SERVICE_CONTROL_CONTINUE:
            needed = SERVICE_PAUSE_CONTINUE;
            signal = SIGUSR2;
            accept = SERVICE_ACCEPT_PAUSE_CONTINUE;
            break;
        // Leaves the signal at 0, which marks a control answered from the record without
        // contacting the process.
        case SERVICE_CONTROL_INTERROGATE:
            needed = SERVICE_INTERROGATE;
            break;
        default:
            return fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        }
        SC_HANDLE__ contents;
        if (!serviceHandle(hService, needed, contents)) {
            return 0;
        }
        SERVICE_STATUS_PROCESS status{};
        const LONG result = readStatus(contents.name, status);
        if (result != ERROR_SUCCESS) {
            return fail(recordError(result));
        }
        // Filled before the state is judged, so the caller also gets the status when the control
        // is refused below. It shows the state before the signal, not its effect.
        if (lpServiceStatus) {
            std::memcpy(lpServiceStatus, &status, sizeof *lpServiceStatus);
        }
        if (status.dwCurrentState == SERVICE_STOPPED) {
            return fail(ERROR_SERVICE_NOT_ACTIVE);
        }
        if (signal == 0) {
            return 1;
        }
        // A service that is still starting, stopping or changing over takes no control; a second
        // stop during SERVICE_STOP_PENDING ends here.
        if (status.dwCurrentState != SERVICE_RUNNING && status.dwCurrentState != SERVICE_PAUSED) {
            return fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
        }
        // SIGUSR1 and SIGUSR2 end a process that has no handling for them, so pause and continue
        // go only to a service that reported that it accepts them.
        if (!(status.dwControlsAccepted & accept)) {
            return fail(ERROR_INVALID_SERVICE_CONTROL);
        }
        // The process id is not 0 here, because readStatus reports such a service as stopped; kill
        // with 0 would signal the caller's own process group. The process may still end after the
        // status was read, and ESRCH then gives the same error as a stopped service.
        if (::kill(static_cast<pid_t>(status.dwProcessId), signal) != 0) {
            return fail(errno == ESRCH ? ERROR_SERVICE_NOT_ACTIVE : static_cast<DWORD>(ERROR_ACCESS_DENIED));
        }
        return 1;
    } catch (...) {
        return fail(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    }
}

// The handle is looked up by its address and not followed, so a second close finds nothing and
// fails instead of freeing twice. The unique_ptr is declared outside the locked block, so the
// object is freed after the mutex is released.
BOOL CloseServiceHandle(SC_HANDLE hSCObject) noexcept
{
    std::unique_ptr<SC_HANDLE__> handle;
    {
        std::lock_guard<std::mutex> lock(handlesMutex);
        if (!hSCObject || liveHandles.erase(hSCObject) == 0) {
            return fail(static_cast<DWORD>(ERROR_INVALID_HANDLE));
        }
        handle.reset(hSCObject);
    }
    return 1;
}

}  // namespace Platform
}  // namespace Velto
