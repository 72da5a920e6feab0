#pragma once
// The service control manager as the install and remove actions of the command line use it: it opens
// the manager and a service, creates, stops and deletes the service and reads its state, logging every
// failure at ERROR on channel "---" with its Win32 error code.
//
// The manager is opened with the right to create services on first need and kept; the service handle
// is the one opened or created last. Both are closed by the destructor. Made on the stack by program
// main for one action and used by its thread only.
#include <cstddef>
#include <functional>
#include <string>

#include "velto/platform/service/WinService.h"

class ServiceInstaller {
public:
    // How long stop waits between two looks at a stopping service, and how many looks it takes.
    static constexpr unsigned StopPollMilliseconds = 1000;
    static constexpr unsigned StopPolls = 30;
    // Capacity, terminating null included, of the account, password and description buffers.
    static constexpr std::size_t TextBufferSize = 256;

    using Sleeper = std::function<void(unsigned milliseconds)>;

    // sleeper waits between the looks of stop (the thread's sleep unless a test gives another).
    explicit ServiceInstaller(Sleeper sleeper = Sleeper());
    ~ServiceInstaller();
    ServiceInstaller(const ServiceInstaller&) = delete;
    ServiceInstaller& operator=(const ServiceInstaller&) = delete;

    bool openManager();
    bool openService(const std::u16string& name, Velto::Platform::DWORD rights);
    // The service's current state (SERVICE_STOPPED ... SERVICE_PAUSED); 0 when it cannot be read.
    Velto::Platform::DWORD queryState();
    // Whether the service exists; logs nothing when it does not.
    bool isInstalled(const std::u16string& name);
    // Asks the service to stop and waits until it has stopped, at most StopPolls looks apart by
    // StopPollMilliseconds. True when it is stopped.
    bool stop(const std::u16string& name);
    bool remove(const std::u16string& name);
    // Creates the service (own process, started on demand, normal error control). An empty account or
    // password is none: the service then runs as LocalSystem.
    bool install(const std::u16string& name, const std::u16string& displayName, const std::u16string& description,
                 const std::u16string& path, const std::u16string& dependencies, const std::u16string& account,
                 const std::u16string& password);

private:
    // Copies text into buffer, cut to fit (with an ERROR) when it is longer than the buffer holds.
    static void copyText(const std::u16string& text, char16_t (&buffer)[TextBufferSize]);

    Velto::Platform::DWORD _managerAccess;
    Velto::Platform::SC_HANDLE _service = nullptr;
    Velto::Platform::SC_HANDLE _manager = nullptr;
    Sleeper _sleep;
    char16_t _account[TextBufferSize] = {};
    char16_t _password[TextBufferSize] = {};
    char16_t _description[TextBufferSize] = {};
};
