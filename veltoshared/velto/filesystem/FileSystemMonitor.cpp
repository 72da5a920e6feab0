#include "velto/filesystem/FileSystemMonitor.h"

#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/thread/exceptions.hpp>

#include "velto/base/Log.h"
#include "velto/filesystem/FileSystemFilter.h"

namespace Velto {

namespace {

Velto::log::Logger lg("---");

}  // namespace

// The event loop and its timer, kept out of the header so that only this file compiles Asio.
struct FileSystemMonitor::Loop {
    boost::asio::io_context context;
    boost::asio::steady_timer timer{context};
};

FileSystemMonitor::FileSystemMonitor() : FileSystemMonitor(Options()) {}

FileSystemMonitor::FileSystemMonitor(Options options) : _loop(new Loop), _options(std::move(options)) {}

FileSystemMonitor::~FileSystemMonitor()
{
    // The owner stops a started monitor first; a thread still here is stopped so that it never runs
    // on a destroyed object.
    try {
        if (_thread && _thread->get_id() != boost::this_thread::get_id()) {
            stop();
        }
    } catch (...) {
    }
    clearObservers();
}

void FileSystemMonitor::start()
{
    {
        boost::mutex::scoped_lock lock(_mutex);
        _started = true;
    }
    _loop->timer.expires_after(_options.period);
    arm();
    _thread.reset(new boost::thread([this] { _loop->context.run(); }));
}

void FileSystemMonitor::stop()
{
    if (_thread && _thread->get_id() == boost::this_thread::get_id()) {
        throw boost::thread_resource_error(static_cast<int>(std::errc::resource_deadlock_would_occur),
                                           "The file-system monitor cannot stop itself");
    }
    // The loop ends first; the timer is cancelled once nothing else runs it. Its aborted wait is run
    // (and ignored) by the next start. A scan under way ends at its next entry.
    _interruption->store(true);
    _loop->context.stop();
    if (_thread) {
        _thread->join();
        _thread.reset();
    }
    _interruption->store(false);
    _loop->timer.cancel();
    _loop->context.restart();
    boost::mutex::scoped_lock lock(_mutex);
    _started = false;
}

void FileSystemMonitor::arm()
{
    _loop->timer.async_wait([this](const boost::system::error_code& error) {
        onTimer(error == boost::asio::error::operation_aborted);
    });
}

void FileSystemMonitor::onTimer(bool aborted)
{
    if (aborted) {
        return;
    }
    try {
        scanAll();
    } catch (const std::exception& e) {
        // Observers catch their own failures; whatever still escapes must not end the timer.
        VELTO_LOG(lg, ERROR) << "Error: " << e.what();
    }
    // A fixed rate: the next expiry follows the previous one, so a long cycle is caught up at once.
    _loop->timer.expires_at(_loop->timer.expiry() + _options.period);
    arm();
}

void FileSystemMonitor::scanAll()
{
    boost::mutex::scoped_lock lock(_mutex);
    for (const auto& observer : _observers) {
        observer->scanSafely();
    }
}

void FileSystemMonitor::interrupt()
{
    _interruption->store(true);
}

void FileSystemMonitor::prepare(FileSystemObserver& observer) const
{
    if (_options.lister) {
        observer.setLister(_options.lister);
    }
    if (observer.getFilter()) {
        observer.getFilter()->setClock(_options.clock);
    }
    observer.setInterruption(_interruption);
}

void FileSystemMonitor::addObserver(const std::shared_ptr<FileSystemObserver>& observer)
{
    if (!observer) {
        return;
    }
    prepare(*observer);
    boost::mutex::scoped_lock lock(_mutex);
    _observers.insert(observer);
}

void FileSystemMonitor::removeObserver(const std::shared_ptr<FileSystemObserver>& observer)
{
    boost::mutex::scoped_lock lock(_mutex);
    _observers.erase(observer);
}

void FileSystemMonitor::clearObservers()
{
    boost::mutex::scoped_lock lock(_mutex);
    _observers.clear();
}

long FileSystemMonitor::getPeriod() const
{
    boost::mutex::scoped_lock lock(_mutex);
    return _started ? static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(_options.period).count())
                    : 0;
}

bool FileSystemMonitor::isMonitoring() const
{
    boost::mutex::scoped_lock lock(_mutex);
    return _started;
}

}  // namespace Velto
