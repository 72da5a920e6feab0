/*
 * Runs the agent's loop behind the Windows service callbacks. The start callback puts the loop on
 * a thread of its own and returns, while stop and shutdown both go through one routine that asks
 * the loop to end and joins that thread. Pause and continue are only logged. The constructor fills
 * the message table, so the texts are in place before a callback reports an event by id.
 */
#include "orvane/OrvaneWinService.h"

#include <exception>

#include <boost/thread/exceptions.hpp>

#include "orvane/OrvaneConfiguration.h"
#include "velto/base/Log.h"
#include "velto/base/common.h"
#include "velto/platform/eventlog/WinEventLog.h"

namespace Orvane {

namespace {

Velto::log::Logger lg("---");

constexpr char kProductWord[] = "Orvane";

}  // namespace

void registerMessageTable()
{
    // The top two bits of an id are its severity and the low 16 bits its number: 0x40000069 is
    // informational message 105, 0xC0000066 is error 102. %1 takes the first insertion string.
    static const struct {
        unsigned long id;
        const char* text;
    } table[] = {
        {0x40000064, "The %1 service was installed.\r\n"},
        {0x40000065, "The %1 service was removed.\r\n"},
        {0xC0000066, "The %1 service could not be removed.\r\n"},
        {0xC0000067, "The control handler could not be installed.\r\n"},
        {0xC0000068, "The initialization process failed.\r\n"},
        {0x40000069, "The service was started.\r\n"},
        {0xC000006A, "The service received an unsupported request.\r\n"},
        {0x4000006B, "Debug: %1\r\n"},
        {0x4000006C, "The service was stopped.\r\n"},
    };
    for (const auto& message : table) {
        Velto::Platform::setEventMessageText(static_cast<Velto::Platform::DWORD>(message.id), message.text);
    }
}

OrvaneWinService::OrvaneWinService(OrvaneConfiguration* settings, OrvaneServiceOptions options)
    : OrvaneService(settings, std::move(options)), Velto::WinService(Velto::utf8ToUtf16(kProductWord))
{
    registerMessageTable();
}

OrvaneWinService::~OrvaneWinService()
{
    VELTO_LOG(lg, DEBUG) << "OrvaneWinService::~OrvaneWinService()";
    // A service thread that was never stopped would outlive the object it runs on.
    if (_serviceThread && _serviceThread->joinable()) {
        // An exception that left the destructor would end the process, so a failed join is only
        // logged.
        try {
            stopService();
        } catch (const std::exception& e) {
            VELTO_LOG(lg, ERROR) << "Stopping the service thread failed: " << e.what();
        }
    }
    _serviceThread.reset();
}

void OrvaneWinService::reportEvent(unsigned long eventId, const std::string& sourceName, const std::string& insertion)
{
    using namespace Velto::Platform;
    const HANDLE source = RegisterEventSourceA(nullptr, sourceName.c_str());
    if (!source) {
        return;
    }
    LPCSTR strings[] = {insertion.c_str()};
    // An empty insertion reports zero strings and a null array; any other text goes in as the
    // single string for %1.
    const WORD count = insertion.empty() ? 0 : 1;
    ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, static_cast<DWORD>(eventId), nullptr, count, 0,
                 count ? strings : nullptr, nullptr);
    DeregisterEventSource(source);
}

void OrvaneWinService::serviceThread()
{
    try {
        // Both bases have a run, so the call must name the loop's; the other one is the service
        // shell's.
        OrvaneService::run();
    } catch (const std::exception& e) {
        VELTO_LOG(lg, ERROR) << "The service thread ended: " << e.what();
    } catch (...) {
        VELTO_LOG(lg, ERROR) << "The service thread ended";
    }
}

void OrvaneWinService::OnStart(Velto::Platform::DWORD, Velto::Platform::LPWSTR*)
{
    VELTO_LOG(lg, INFO) << "Orvane Agent For Windows is Starting";
    VELTO_LOG(lg, DEBUG) << "Orvane::OrvaneWinService::OnStart";
    // boost::thread raises thread_resource_error when no thread can be made.
    auto thread = std::make_unique<boost::thread>([this] { serviceThread(); });
    // Stored only once the thread exists: if making it throws, the member stays as it was and no
    // start is reported.
    _serviceThread = std::move(thread);
    // Tells that the thread was made; the loop may still be starting the services on it.
    reportEvent(StartedMessage, kProductWord, kProductWord);
}

void OrvaneWinService::OnStop()
{
    VELTO_LOG(lg, INFO) << "Orvane Agent For Windows is Stopping";
    VELTO_LOG(lg, DEBUG) << "Orvane::OrvaneWinService::OnStop";
    stopService();
    reportEvent(StoppedMessage, kProductWord, kProductWord);
}

void OrvaneWinService::OnShutdown()
{
    VELTO_LOG(lg, INFO) << "Orvane Agent For Windows is shutting down";
    VELTO_LOG(lg, DEBUG) << "Orvane::OrvaneWinService::OnShutdown";
    stopService();
}

void OrvaneWinService::OnPause()
{
    VELTO_LOG(lg, INFO) << "Orvane Agent For Windows is Pausing";
    VELTO_LOG(lg, DEBUG) << "Orvane::OrvaneWinService::OnPause";
}

void OrvaneWinService::OnContinue()
{
    VELTO_LOG(lg, DEBUG) << "OrvaneWinService OnContinue called";
    VELTO_LOG(lg, DEBUG) << "Orvane::OrvaneWinService::OnContinue";
}

void OrvaneWinService::stopService()
{
    VELTO_LOG(lg, INFO) << "Orvane Agent For Windows is stopping";
    VELTO_LOG(lg, DEBUG) << "Orvane::OrvaneWinService::stopService";
    // May wait while the services start, since the request passes the loop's gate. It comes before
    // the checks below, so the stop flag is set even when there is no thread to join.
    requestStop();
    if (!_serviceThread) {
        return;
    }
    // A thread that joined itself would wait forever, so this case raises an error instead.
    if (_serviceThread->get_id() == boost::this_thread::get_id()) {
        boost::throw_exception(
            boost::thread_resource_error(static_cast<int>(boost::system::errc::resource_deadlock_would_occur),
                                         "boost thread: trying joining itself"));
    }
    // False once an earlier call has joined the thread, so a shutdown after a stop returns here
    // without waiting.
    if (_serviceThread->joinable()) {
        _serviceThread->join();
    }
}

}  // namespace Orvane
