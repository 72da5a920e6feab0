#include "velto/base/Thread.h"

#include <exception>

#include <boost/system/error_code.hpp>

#include "velto/base/Log.h"

namespace Velto {

namespace {
log::Logger lg("---");
}  // namespace

Thread::Thread() = default;

Thread::~Thread()
{
    try {
        bool own = false;
        bool present = false;
        {
            boost::lock_guard<boost::mutex> lock(_mutex);
            present = static_cast<bool>(_thread);
            own = present && _thread->get_id() == boost::this_thread::get_id();
        }
        if (own) {
            // Destroyed from its own body: it cannot wait for itself; let it run out.
            _thread->detach();
        } else if (present) {
            // Also after a refused self-stop, a thread still in place must not outlive the object.
            stop();
        }
    } catch (...) {
        // A destructor does not throw.
    }
}

void Thread::start()
{
    boost::lock_guard<boost::mutex> lock(_mutex);
    if (_thread) {
        return;
    }
    // The body waits for the mutex in isRunning(), so it sees the flag set.
    _thread.reset(new boost::thread([this] { body(); }));
    _running = true;
}

void Thread::stop()
{
    {
        boost::lock_guard<boost::mutex> lock(_mutex);
        _running = false;
    }
    onStop();

    boost::unique_lock<boost::mutex> lock(_mutex);
    if (!_thread) {
        return;
    }
    if (_thread->get_id() == boost::this_thread::get_id()) {
        throw boost::thread_resource_error(static_cast<int>(boost::system::errc::resource_deadlock_would_occur),
                                           "Velto::Thread: a thread cannot stop itself");
    }
    if (_joining) {
        while (_joining) {
            _joined.wait(lock);
        }
        return;
    }
    _joining = true;
    boost::thread* const thread = _thread.get();
    lock.unlock();
    try {
        thread->join();
    } catch (...) {
        lock.lock();
        _joining = false;
        _joined.notify_all();
        throw;
    }
    lock.lock();
    _thread.reset();
    _joining = false;
    _joined.notify_all();
}

bool Thread::isRunning() const
{
    boost::lock_guard<boost::mutex> lock(_mutex);
    return _running;
}

void Thread::onStop() {}

void Thread::body()
{
    try {
        run();
    } catch (const boost::thread_interrupted&) {
        // Interrupted: the body simply ends.
    } catch (const std::exception& e) {
        VELTO_LOG(lg, ERROR) << "Worker thread ended by an exception: " << e.what();
    } catch (...) {
        VELTO_LOG(lg, ERROR) << "Worker thread ended by an unknown exception";
    }
}

}  // namespace Velto
