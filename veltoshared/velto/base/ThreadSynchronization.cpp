/*
 * Parks and releases workers using one mutex, two condition variables and two counters. checkPause
 * counts a parked worker in _waiting, resume adds a signal to _wakeups, and a leaving worker takes
 * one off both. Their difference is the number of workers parked with no release pending, which
 * waitUntilPaused tests.
 */
#include "velto/base/ThreadSynchronization.h"

namespace Velto {

ThreadSynchronization::ThreadSynchronization() = default;

ThreadSynchronization::~ThreadSynchronization() = default;

void ThreadSynchronization::pause()
{
    boost::unique_lock<boost::mutex> guard(_mutex);
    waitUntilPaused(guard);
}

void ThreadSynchronization::resume()
{
    {
        boost::lock_guard<boost::mutex> guard(_mutex);
        _resumed = true;
        // Signals never outnumber parked workers, so a resume with nobody waiting is not saved up
        // to release an extra worker later.
        if (_wakeups < _waiting) {
            ++_wakeups;
        }
    }
    _opened.notify_one();
}

bool ThreadSynchronization::isPausable() const
{
    return true;
}

void ThreadSynchronization::requestPause()
{
    boost::lock_guard<boost::mutex> guard(_mutex);
    _resumed = false;
}

void ThreadSynchronization::checkPause()
{
    boost::unique_lock<boost::mutex> guard(_mutex);
    if (!isPausable() || _resumed) {
        return;
    }
    _arrivedFlag = true;
    _arrived.notify_one();
    ++_waiting;
    // Waking is not enough, since wake-ups can be spurious: the gate must be open and a signal
    // left.
    while (!(_resumed && _wakeups > 0)) {
        _opened.wait(guard);
    }
    --_wakeups;
    --_waiting;
}

bool ThreadSynchronization::isResumed() const
{
    boost::lock_guard<boost::mutex> guard(_mutex);
    return _resumed;
}

boost::unique_lock<boost::mutex> ThreadSynchronization::lock()
{
    return boost::unique_lock<boost::mutex>(_mutex);
}

void ThreadSynchronization::waitUntilPaused(boost::unique_lock<boost::mutex>& lock)
{
    if (!isPausable()) {
        return;
    }
    _resumed = false;
    // A worker already parked at the gate (shut earlier by requestPause) has arrived: waiting for
    // another arrival would never end.
    _arrivedFlag = _waiting > _wakeups;
    while (!_arrivedFlag) {
        _arrived.wait(lock);
    }
}

}  // namespace Velto
