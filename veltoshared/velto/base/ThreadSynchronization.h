#pragma once
// The pause/resume gate between a controller and its worker threads.
//
// The gate is open when made. A controller shuts it with requestPause() (no wait) or pause() (waits
// until a worker has reached the shut gate), and opens it with resume(). Workers call checkPause() at
// safe points: at an open gate it returns at once; at a shut gate it tells a waiting pause() that a
// worker has arrived and waits until the gate opens. Each resume() lets one waiting worker through;
// when several wait, the others go on waiting until a later resume(). pause() and checkPause() wait
// without a time limit.
//
// The service core is a gate (shut while its services start); the web server is a thread and a gate
// of its own. Any thread may call every operation.
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>

namespace Velto {

class ThreadSynchronization {
public:
    ThreadSynchronization();
    virtual ~ThreadSynchronization();
    ThreadSynchronization(const ThreadSynchronization&) = delete;
    ThreadSynchronization& operator=(const ThreadSynchronization&) = delete;

    // Shuts the gate and waits until a worker has reached it.
    virtual void pause();
    // Opens the gate and lets one waiting worker through.
    virtual void resume();
    // True here and in every subclass.
    virtual bool isPausable() const;

    // Shuts the gate without waiting for anybody.
    void requestPause();
    // The worker's side: returns at once at an open gate, otherwise waits until it opens.
    void checkPause();
    bool isResumed() const;

protected:
    // A lock holding the gate's mutex, for subclasses that must act under it.
    boost::unique_lock<boost::mutex> lock();
    // With the gate's mutex held by the caller (through lock): shuts the gate and waits until a worker
    // has arrived at it.
    void waitUntilPaused(boost::unique_lock<boost::mutex>& lock);

private:
    mutable boost::mutex _mutex;
    boost::condition_variable _opened;   // waiters: workers at the shut gate
    boost::condition_variable _arrived;  // waiter: the controller in pause()
    bool _resumed = true;
    bool _arrivedFlag = false;
    // Workers parked at the gate, and resume signals not yet taken by one of them; a worker goes
    // through only by taking a signal, so one resume() releases exactly one worker.
    unsigned _waiting = 0;
    unsigned _wakeups = 0;
};

}  // namespace Velto
