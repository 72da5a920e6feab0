#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/system/error_code.hpp>
#include <boost/thread/exceptions.hpp>
#include <gtest/gtest.h>

#include "velto/base/Thread.h"

namespace {

// Generous bound for waits that only guard against a hang; the tests never rely on it passing.
constexpr std::chrono::seconds kGuard(30);

// A worker whose body counts its runs and waits until onStop wakes it.
class Worker : public Velto::Thread {
public:
    ~Worker() override { stop(); }

    int runs() const { return _runs; }
    int stops() const { return _stops; }

    // Waits until the body has started n times in all.
    bool waitForRuns(int n)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        return _cv.wait_for(lock, kGuard, [&] { return _runs >= n; });
    }

protected:
    void run() override
    {
        std::unique_lock<std::mutex> lock(_mutex);
        ++_runs;
        _cv.notify_all();
        _cv.wait(lock, [&] { return _wake; });
        _wake = false;
    }

    void onStop() override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_stops;
        _wake = true;
        _cv.notify_all();
    }

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    int _runs = 0;
    int _stops = 0;
    bool _wake = false;
};

TEST(Thread, StartTwiceMakesOneThread)
{
    Worker w;
    EXPECT_FALSE(w.isRunning());
    w.start();
    EXPECT_TRUE(w.isRunning());
    w.start();
    EXPECT_TRUE(w.isRunning());
    ASSERT_TRUE(w.waitForRuns(1));
    w.stop();
    EXPECT_FALSE(w.isRunning());
    EXPECT_EQ(w.runs(), 1);
    EXPECT_EQ(w.stops(), 1);
}

TEST(Thread, StopWithoutStartCallsTheHookOnly)
{
    Worker w;
    w.stop();
    EXPECT_EQ(w.stops(), 1);
    EXPECT_EQ(w.runs(), 0);
    EXPECT_FALSE(w.isRunning());
}

TEST(Thread, StartAfterStopRunsANewThread)
{
    Worker w;
    w.start();
    ASSERT_TRUE(w.waitForRuns(1));
    w.stop();
    EXPECT_FALSE(w.isRunning());
    w.start();
    EXPECT_TRUE(w.isRunning());
    ASSERT_TRUE(w.waitForRuns(2));
    w.stop();
    EXPECT_EQ(w.runs(), 2);
    EXPECT_FALSE(w.isRunning());
}

// A body that ends by itself leaves the running flag set until stop.
class ShortWorker : public Velto::Thread {
public:
    ~ShortWorker() override { stop(); }
    std::atomic<bool> ran{false};

protected:
    void run() override { ran = true; }
};

TEST(Thread, BodyThatReturnsLeavesRunningSetUntilStop)
{
    ShortWorker w;
    w.start();
    w.stop();  // joins: the body has ended
    EXPECT_TRUE(w.ran);
    EXPECT_FALSE(w.isRunning());

    ShortWorker v;
    v.start();
    EXPECT_TRUE(v.isRunning());
}

// A body that tries to stop its own thread.
class SelfStopper : public Velto::Thread {
public:
    ~SelfStopper() override { stop(); }

    bool waitForEnd()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        return _cv.wait_for(lock, kGuard, [&] { return _ended; });
    }

    int error = 0;
    bool runningAfterStop = true;
    int hookCalls = 0;

protected:
    void run() override
    {
        try {
            stop();
        } catch (const boost::thread_resource_error& e) {
            error = e.code().value();
        }
        runningAfterStop = isRunning();
        std::lock_guard<std::mutex> lock(_mutex);
        _ended = true;  // the body goes on to its end
        _cv.notify_all();
    }

    void onStop() override { ++hookCalls; }

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _ended = false;
};

TEST(Thread, StopFromInsideTheBodyIsRefused)
{
    SelfStopper w;
    w.start();
    ASSERT_TRUE(w.waitForEnd());
    EXPECT_EQ(w.error, static_cast<int>(boost::system::errc::resource_deadlock_would_occur));
    EXPECT_FALSE(w.runningAfterStop);  // the flag was cleared before the refusal
    EXPECT_EQ(w.hookCalls, 1);         // and the hook ran
    // The thread was neither joined nor deleted: a stop from outside joins it now.
    w.stop();
    EXPECT_EQ(w.hookCalls, 2);
}

class ThrowingWorker : public Velto::Thread {
public:
    ~ThrowingWorker() override { stop(); }

protected:
    void run() override { throw std::runtime_error("boom"); }
};

TEST(Thread, ExceptionFromTheBodyDoesNotEndTheProcess)
{
    ThrowingWorker w;
    w.start();
    w.stop();
    EXPECT_FALSE(w.isRunning());
}

TEST(Thread, ConcurrentStopsJoinOnce)
{
    Worker w;
    w.start();
    ASSERT_TRUE(w.waitForRuns(1));
    std::thread other([&w] { w.stop(); });
    w.stop();
    other.join();
    EXPECT_FALSE(w.isRunning());
    EXPECT_EQ(w.runs(), 1);
    // The object is reusable afterwards.
    w.start();
    ASSERT_TRUE(w.waitForRuns(2));
    w.stop();
}

// A worker that blocks until onStop and records, outside itself, that its body ended.
class ReportingWorker : public Worker {
public:
    explicit ReportingWorker(std::atomic<bool>& ended) : _ended(ended) {}
    ~ReportingWorker() override { stop(); }

protected:
    void run() override
    {
        Worker::run();
        _ended = true;
    }

private:
    std::atomic<bool>& _ended;
};

TEST(Thread, DestructorStopsARunningThread)
{
    std::atomic<bool> ended{false};
    auto w = std::make_unique<ReportingWorker>(ended);
    w->start();
    ASSERT_TRUE(w->waitForRuns(1));
    w.reset();  // wakes the body and joins it; a thread that outlived its object would crash here
    EXPECT_TRUE(ended);
}

}  // namespace
