#pragma once
// The agent as a Windows service: the product service and the service shell in one object. Its start
// callback runs the product service's loop on a service thread of its own; stop and shutdown ask the
// loop to stop and join that thread. Start and stop are reported to the event log under the source
// "Orvane".
//
// Program main makes it on its stack for the service mode and the cache pruning. The shell's
// callbacks run on the dispatcher's threads (start on the service-main thread, the controls on the
// main thread); the loop runs on the service thread.
#include <memory>
#include <string>

#include <boost/thread/thread.hpp>

#include "orvane/OrvaneService.h"
#include "velto/platform/service/WinServiceShell.h"

namespace Orvane {

class OrvaneWinService : public OrvaneService, public Velto::WinService {
public:
    // The message ids of the program's message table that the service reports.
    static constexpr unsigned long StartedMessage = 0x40000069;
    static constexpr unsigned long StoppedMessage = 0x4000006C;

    explicit OrvaneWinService(OrvaneConfiguration* settings, OrvaneServiceOptions options = OrvaneServiceOptions());
    ~OrvaneWinService() override;

    // Reports one informational event under the source, with the insertion text when it is not empty.
    static void reportEvent(unsigned long eventId, const std::string& sourceName, const std::string& insertion);

    // Asks the run loop to stop and waits for the service thread to end. Raises
    // boost::thread_resource_error when called from the service thread itself.
    void stopService();

protected:
    void OnStart(Velto::Platform::DWORD argc, Velto::Platform::LPWSTR* argv) override;
    void OnStop() override;
    void OnPause() override;
    void OnContinue() override;
    void OnShutdown() override;

private:
    void serviceThread();

    std::unique_ptr<boost::thread> _serviceThread;
};

// Puts the program's message table in place for the event-log reports (once per process is enough;
// again changes nothing).
void registerMessageTable();

}  // namespace Orvane
