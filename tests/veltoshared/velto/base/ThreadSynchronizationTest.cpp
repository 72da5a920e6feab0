#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "velto/base/ThreadSynchronization.h"

namespace {

// Generous bound for waits that only guard against a hang.
constexpr std::chrono::seconds kGuard(30);
// Short window in which a thread that must stay blocked gets the chance to run through wrongly.
constexpr std::chrono::milliseconds kGrace(100);

// A gate that reports every call of isPausable(). The gate calls it with its mutex held, right before
// it waits; so once a call has been seen and lock() has been taken, the caller waits on its condition.
class Gate : public Velto::ThreadSynchronization {
public:
    bool isPausable() const override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_checks;
        _cv.notify_all();
        return true;
    }

    // Waits until isPausable() has been called n times in all, then until its caller waits.
    bool waitForChecks(int n)
    {
        {
            std::unique_lock<std::mutex> lock(_mutex);
            if (!_cv.wait_for(lock, kGuard, [&] { return _checks >= n; })) {
                return false;
            }
        }
        auto gateLock = lock();  // released by the waiter only when it waits
        return true;
    }

    using ThreadSynchronization::lock;

private:
    mutable std::mutex _mutex;
    mutable std::condition_variable _cv;
    mutable int _checks = 0;
};

// Counts threads that went through the gate.
struct Passed {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;

    void add()
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++count;
        cv.notify_all();
    }
    bool waitFor(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, kGuard, [&] { return count >= n; });
    }
    int get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }
};

TEST(ThreadSynchronization, OpenGateLetsThrough)
{
    Velto::ThreadSynchronization gate;
    EXPECT_TRUE(gate.isResumed());
    EXPECT_TRUE(gate.isPausable());
    gate.checkPause();  // returns at once
    gate.requestPause();
    EXPECT_FALSE(gate.isResumed());
    gate.resume();
    EXPECT_TRUE(gate.isResumed());
    gate.checkPause();
}

TEST(ThreadSynchronization, ShutGateHoldsUntilResume)
{
    Gate gate;
    gate.requestPause();
    Passed passed;
    std::thread worker([&] {
        gate.checkPause();
        passed.add();
    });
    ASSERT_TRUE(gate.waitForChecks(1));  // the worker waits at the gate
    EXPECT_EQ(passed.get(), 0);
    gate.resume();
    EXPECT_TRUE(passed.waitFor(1));
    worker.join();
}

TEST(ThreadSynchronization, EachResumeReleasesOneWaiter)
{
    Gate gate;
    gate.requestPause();
    Passed passed;
    std::thread a([&] {
        gate.checkPause();
        passed.add();
    });
    std::thread b([&] {
        gate.checkPause();
        passed.add();
    });
    ASSERT_TRUE(gate.waitForChecks(2));  // both wait

    gate.resume();
    ASSERT_TRUE(passed.waitFor(1));
    std::this_thread::sleep_for(kGrace);  // the other one stays
    EXPECT_EQ(passed.get(), 1);
    EXPECT_TRUE(gate.isResumed());

    gate.resume();
    EXPECT_TRUE(passed.waitFor(2));
    a.join();
    b.join();
}

TEST(ThreadSynchronization, PauseReturnsOnlyAfterAWorkerArrived)
{
    Gate gate;
    std::atomic<bool> pauseReturned{false};
    std::atomic<bool> workerCalledCheck{false};
    bool workerHadArrived = false;

    std::thread controller([&] {
        gate.pause();
        workerHadArrived = workerCalledCheck;
        pauseReturned = true;
    });
    ASSERT_TRUE(gate.waitForChecks(1));  // the controller waits for a worker
    EXPECT_FALSE(pauseReturned);
    EXPECT_FALSE(gate.isResumed());

    Passed passed;
    std::thread worker([&] {
        workerCalledCheck = true;
        gate.checkPause();
        passed.add();
    });
    controller.join();
    EXPECT_TRUE(pauseReturned);
    EXPECT_TRUE(workerHadArrived);
    // The worker is parked at the gate until the controller resumes.
    std::this_thread::sleep_for(kGrace);
    EXPECT_EQ(passed.get(), 0);
    gate.resume();
    EXPECT_TRUE(passed.waitFor(1));
    worker.join();
}

TEST(ThreadSynchronization, ResumeWithNobodyWaitingKeepsNoSignal)
{
    Gate gate;
    gate.requestPause();
    gate.resume();  // nobody waits
    gate.requestPause();
    Passed passed;
    std::thread worker([&] {
        gate.checkPause();
        passed.add();
    });
    ASSERT_TRUE(gate.waitForChecks(1));
    std::this_thread::sleep_for(kGrace);
    EXPECT_EQ(passed.get(), 0);  // the earlier resume lets nobody through the shut gate
    gate.resume();
    EXPECT_TRUE(passed.waitFor(1));
    worker.join();
}

TEST(ThreadSynchronization, PauseReturnsWhenAWorkerIsAlreadyParked)
{
    Gate gate;
    gate.requestPause();
    Passed passed;
    std::thread worker([&] {
        gate.checkPause();
        passed.add();
    });
    ASSERT_TRUE(gate.waitForChecks(1));  // parked at the gate shut by requestPause
    std::thread controller([&] { gate.pause(); });
    controller.join();  // returns: the parked worker counts as arrived
    EXPECT_EQ(passed.get(), 0);
    gate.resume();
    EXPECT_TRUE(passed.waitFor(1));
    worker.join();
}

}  // namespace
