#pragma once
// Base of the agent's long-lived workers (destination manager, web server, remote-management client).
//
// A Thread owns at most one operating-system thread, which runs the subclass's run() body. start()
// creates it (a second start while it exists changes nothing); stop() clears the running flag, calls
// the onStop() hook, which must make run() return (stop an I/O loop, wake a wait), and joins the
// thread. A body that loops tests isRunning(). A thread cannot stop itself: stop() from inside run()
// raises boost::thread_resource_error (resource deadlock would occur) after the flag was cleared and
// the hook ran, and the thread runs on to the end of its body.
//
// The base destructor stops a thread still in place, but by then only this class's empty hook is
// reachable: subclasses stop their thread in their own destructors, while their members still exist.
// start(), stop() and isRunning() may be called from any thread.
#include <memory>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

namespace Velto {

class Thread {
public:
    Thread();
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Creates and starts the thread unless one exists. Raises boost::thread_resource_error when the
    // thread cannot be created; the object then stays stopped.
    virtual void start();
    // Clears the running flag, calls onStop(), then joins and deletes the thread (the join runs
    // without the mutex held). Raises boost::thread_resource_error when called from the thread itself.
    virtual void stop();
    // Set by a start that created the thread, cleared by stop.
    virtual bool isRunning() const;

protected:
    // The thread body. An exception that leaves it is caught and logged, never ends the process.
    virtual void run() = 0;
    // Called by stop() before the join; wakes the body. Does nothing here.
    virtual void onStop();

private:
    void body();

    std::unique_ptr<boost::thread> _thread;
    mutable boost::mutex _mutex;
    bool _running = false;
    // A stop() is joining the thread; a concurrent stop() waits for it instead of joining twice.
    bool _joining = false;
    boost::condition_variable _joined;
};

}  // namespace Velto
