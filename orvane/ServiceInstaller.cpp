/*
 * Drives the Win32 service control manager for one service at a time: looking it up, creating,
 * stopping and deleting it. The operations that take a service name open the manager themselves
 * when it is not open yet, so openManager need not be called first. queryState takes no name and
 * reads the handle that openService or install stored last, so one of them must have succeeded
 * before. Failure comes back as false, or as state 0 from queryState.
 */
#include "orvane/ServiceInstaller.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "velto/base/Log.h"

using namespace Velto::Platform;

namespace {

Velto::log::Logger lg("---");

// The failed call's text followed by the thread's last error in decimal.
void logFailure(const char* text)
{
    // The code is read before the log statement starts, because logging may make system calls of
    // its own that overwrite the thread's last error.
    const DWORD code = GetLastError();
    VELTO_LOG(lg, ERROR) << text << code;
}

void closeHandle(SC_HANDLE& handle)
{
    if (handle) {
        CloseServiceHandle(handle);
        handle = nullptr;
    }
}

}  // namespace

ServiceInstaller::ServiceInstaller(Sleeper sleeper)
    : _managerAccess(SC_MANAGER_CREATE_SERVICE), _sleep(std::move(sleeper))
{
    // An empty std::function throws std::bad_function_call when called, so a missing sleeper is
    // replaced here and stop can call it without a check.
    if (!_sleep) {
        _sleep = [](unsigned milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); };
    }
}

ServiceInstaller::~ServiceInstaller()
{
    closeHandle(_service);
    closeHandle(_manager);
    std::fill(std::begin(_password), std::end(_password), u'\0');
}

bool ServiceInstaller::openManager()
{
    _manager = OpenSCManagerW(nullptr, nullptr, _managerAccess);
    if (!_manager) {
        logFailure("OpenSCManager failed. Error Code: ");
        return false;
    }
    return true;
}

bool ServiceInstaller::openService(const std::u16string& name, DWORD rights)
{
    if (!_manager && !openManager()) {
        return false;
    }
    // The new handle stays in a local until it is known to be valid. When opening fails, _service
    // still holds the earlier handle.
    const SC_HANDLE service = OpenServiceW(_manager, name.c_str(), rights);
    if (!service) {
        logFailure("OpenService failed. Error Code: ");
        return false;
    }
    closeHandle(_service);
    _service = service;
    return true;
}

DWORD ServiceInstaller::queryState()
{
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(_service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof(status),
                              &needed)) {
        logFailure("QueryServiceStatusEx failed. Error Code: ");
        // Zero can stand for failure because the Win32 service states start at SERVICE_STOPPED,
        // which is 1.
        return 0;
    }
    return status.dwCurrentState;
}

bool ServiceInstaller::isInstalled(const std::u16string& name)
{
    if (!_manager && !openManager()) {
        return false;
    }
    // A local handle with the query right alone is enough for the test, and _service keeps
    // whatever service it had.
    const SC_HANDLE service = OpenServiceW(_manager, name.c_str(), SERVICE_QUERY_STATUS);
    if (!service) {
        return false;
    }
    CloseServiceHandle(service);
    return true;
}

bool ServiceInstaller::stop(const std::u16string& name)
{
    if (!openService(name, SERVICE_STOP | SERVICE_QUERY_STATUS)) {
        return false;
    }
    DWORD state = queryState();
    // A stopped service would make ControlService fail, so it counts as success before any control
    // is sent.
    if (state == SERVICE_STOPPED) {
        return true;
    }
    SERVICE_STATUS seen{};
    if (!ControlService(_service, SERVICE_CONTROL_STOP, &seen)) {
        logFailure("ControlService failed. Error Code: ");
        return false;
    }
    // The control reaches the service as a signal, so right after sending it the service may not yet
    // have reported that it is stopping: wait for the stopped state itself, not only while the state
    // says "stop pending", or the record could go while the service still runs.
    for (unsigned poll = 0; poll < StopPolls; ++poll) {
        // The wait comes before each look. With 30 looks 1000 ms apart, stop gives up about 30
        // seconds after sending the control.
        _sleep(StopPollMilliseconds);
        state = queryState();
        if (state == SERVICE_STOPPED) {
            return true;
        }
        if (state == 0) {
            return false;
        }
    }
    VELTO_LOG(lg, ERROR) << "Stop service timed out";
    return false;
}

bool ServiceInstaller::remove(const std::u16string& name)
{
    if (!openService(name, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS)) {
        return false;
    }
    // DeleteService only marks the service for deletion. The manager drops the record once the
    // service has stopped and every open handle to it is closed, including the one kept in
    // _service.
    if (!DeleteService(_service)) {
        logFailure("DeleteService failed. Error Code: ");
        return false;
    }
    return true;
}

bool ServiceInstaller::install(const std::u16string& name, const std::u16string& displayName,
                               const std::u16string& description, const std::u16string& path,
                               const std::u16string& dependencies, const std::u16string& account,
                               const std::u16string& password)
{
    if (!_manager && !openManager()) {
        return false;
    }
    LPCWSTR accountText = nullptr;
    LPCWSTR passwordText = nullptr;
    if (!account.empty()) {
        copyText(account, _account);
        accountText = _account;
    }
    if (!password.empty()) {
        copyText(password, _password);
        passwordText = _password;
    }
    // CreateServiceW reads the dependencies as names separated by nulls and ended by an empty
    // name. c_str adds just one null, so a list that is not empty must bring its own separators
    // and one trailing null.
    const SC_HANDLE service =
        CreateServiceW(_manager, name.c_str(), displayName.c_str(), GENERIC_READ | GENERIC_EXECUTE | SERVICE_CHANGE_CONFIG,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr,
                       nullptr, dependencies.c_str(), accountText, passwordText);
    // The password is wiped before the result is tested, so success and failure both clear it. The
    // fill makes no Win32 call, so logFailure still sees the error of CreateServiceW.
    std::fill(std::begin(_password), std::end(_password), u'\0');
    if (!service) {
        logFailure("CreateService failed. Error Code: ");
        return false;
    }
    closeHandle(_service);
    _service = service;

    copyText(description, _description);
    SERVICE_DESCRIPTIONW info{_description};
    ChangeServiceConfig2W(_service, SERVICE_CONFIG_DESCRIPTION, &info);
    return true;
}

void ServiceInstaller::copyText(const std::u16string& text, char16_t (&buffer)[TextBufferSize])
{
    std::size_t length = text.size();
    // A text of 255 units fits with its null; one of 256 is logged and cut to 255.
    if (length >= TextBufferSize) {
        VELTO_LOG(lg, ERROR) << "String buffer overflow, security breach. ";
        length = TextBufferSize - 1;
    }
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length), buffer);
    buffer[length] = u'\0';
}
