/*
 * Checks how a worker moves events from a queue to a destination, using a scripted destination in
 * place of a real one. Each test builds an I/O context, a queue, a destination and a worker,
 * starts the worker and then offers events; handlers run only while the test drives the context.
 * The scripted destination records texts and run lengths and posts its completions, so a test can
 * look at the state between a send and its outcome. Tests end with a stop and one more poll, which
 * lets handlers still pending finish while their objects exist.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "DestinationTestSupport.h"
#include "velto/destinations/DestinationWorker.h"

namespace {

using namespace DestinationTest;

// A destination whose outcome the test decides: it records what it was given and completes each send
// with the next prepared error.
class ScriptedDestination : public Velto::Destination {
public:
    explicit ScriptedDestination(boost::asio::io_context& io, Velto::DestinationTimings timings = quickTimings())
        : Destination(io, timings)
    {
    }
    bool isAvailable() const override { return available; }
    std::string statusString() const override { return "scripted"; }
    std::string name() const override { return "scripted"; }
    std::string statusHtml() const override { return "scripted"; }
    void send(const std::string& text, Completion completion) override
    {
        // Counted up here and down in the posted handler, so a second send begun before the first
        // completed would raise maxInFlight to 2.
        ++inFlight;
        maxInFlight = std::max(maxInFlight, inFlight);
        boost::system::error_code outcome;
        if (!failures.empty()) {
            outcome = failures.front();
            failures.erase(failures.begin());
        }
        // A failure makes the destination unavailable at once, before the completion runs, and it
        // stays so until becomeAvailable(). The text is not recorded, so sent holds accepted texts
        // only.
        if (outcome) {
            available = false;
        } else {
            sent.push_back(text);
        }
        // Posting keeps the completion from running inside send(). The handler holds a plain this,
        // so the destination has to live as long as the context may still run it.
        boost::asio::post(_ioContext, [this, completion, outcome] {
            // Counted down before the completion, because a completion that starts the next send
            // straight away would otherwise look like two sends in flight.
            --inFlight;
            completion(outcome);
        });
    }
    std::size_t maxRun() const override { return runLimit; }
    void sendRun(const std::string& text, const std::vector<std::uint32_t>& sizes, Completion completion) override
    {
        // The run length is noted before handing over to send(), so a run that fails is listed in
        // runs as well.
        runs.push_back(sizes.size());
        send(text, std::move(completion));
    }
    void tickNow() { onTick(boost::system::error_code()); }
    void becomeAvailable()
    {
        // The flag has to be set before the notice is posted, or a woken waiter that asks
        // isAvailable() would still see false.
        available = true;
        postAvailable(boost::system::error_code());
    }

    bool available = true;
    std::vector<boost::system::error_code> failures;
    std::vector<std::string> sent;
    int inFlight = 0;
    int maxInFlight = 0;
    std::size_t runLimit = 1;
    // The number of events of each send that carried more than one.
    std::vector<std::size_t> runs;
};

TEST(DestinationWorkerTest, FailedSendKeepsTheEventFirstUntilTheDestinationIsBack)
{
    // Declared first and therefore destroyed last, after the destination and the worker that were
    // built on it.
    boost::asio::io_context io;
    auto queue = makeQueue(networkOutput(Velto::UDP, "192.0.2.1", 514));
    auto destination = Velto::Destination::create<ScriptedDestination>(io);
    destination->failures.push_back(boost::asio::error::connection_reset);
    auto worker = std::make_shared<Velto::DestinationWorker>(io, queue, destination, nullptr);
    worker->start();
    const auto events = heartbeats(0, 3);
    offer(*queue, events);
    ASSERT_TRUE(runUntil(io, [&] { return !destination->available && destination->inFlight == 0; }));
    // The failed event still counts: it leaves the queue after a successful send, not when it is
    // handed to the destination.
    EXPECT_EQ(queue->size(), 3u);
    EXPECT_FALSE(events[0]->isSent());

    destination->becomeAvailable();
    ASSERT_TRUE(runUntil(io, [&] { return queue->isEmpty(); }));
    std::vector<std::string> expected;
    for (const auto& event : events) {
        expected.push_back(event->format(queue->configuration().format));
    }
    // The rejected attempt left no text in sent, so equality shows that the first event was
    // repeated ahead of the other two and that none was sent twice.
    EXPECT_EQ(destination->sent, expected);
    EXPECT_EQ(destination->maxInFlight, 1);
    EXPECT_TRUE(events[0]->isSent());
    worker->stop();
    // A context that ran out of work stays stopped, and poll() would return at once without the
    // restart.
    io.restart();
    io.poll();
}

TEST(DestinationWorkerTest, EmptyQueueWaitsForThePushAndStopEndsEveryWait)
{
    boost::asio::io_context io;
    auto queue = makeQueue(networkOutput(Velto::UDP, "192.0.2.1", 514));
    auto destination = Velto::Destination::create<ScriptedDestination>(io);
    auto worker = std::make_shared<Velto::DestinationWorker>(io, queue, destination, nullptr);
    worker->start();
    io.restart();
    io.poll();
    EXPECT_TRUE(destination->sent.empty());
    offer(*queue, heartbeats(0, 1));
    ASSERT_TRUE(runUntil(io, [&] { return queue->isEmpty(); }));
    EXPECT_EQ(destination->sent.size(), 1u);

    // A weak pointer observes the worker without owning it. Once the test drops its own pointer, a
    // handler or callback that still held a shared pointer would keep watch from expiring.
    std::weak_ptr<Velto::DestinationWorker> watch = worker;
    worker->stop();
    worker.reset();
    io.restart();
    io.poll();
    // Nothing the worker handed out keeps it alive after its stop.
    EXPECT_TRUE(watch.expired());
    // An event offered after the stop must not wake the old worker, so the count below stays at 1.
    offer(*queue, heartbeats(1, 1));
    io.restart();
    io.poll();
    EXPECT_EQ(destination->sent.size(), 1u);
}

TEST(DestinationWorkerTest, RunsAreAsLongAsTheDestinationAndTheRateLimitAllow)
{
    boost::asio::io_context io;
    auto queue = makeQueue(networkOutput(Velto::TCP, "192.0.2.1", 514, 5));
    auto timings = quickTimings();
    // With the timer an hour away, tokens come back only through tickNow(), which makes the run
    // lengths below exact.
    timings.tick = std::chrono::hours(1);  // the test gives the tick
    auto destination = Velto::Destination::create<ScriptedDestination>(io, timings);
    destination->runLimit = 4;
    std::vector<int> notices;
    queue->setListener([&](std::shared_ptr<Velto::Queue>, std::shared_ptr<Velto::Event>, Velto::Queue::CallbackType type) {
        // EVENT_SENT is left out so that notices holds only the rate limit changes.
        if (type != Velto::Queue::EVENT_SENT) {
            notices.push_back(type);
        }
    });
    auto worker = std::make_shared<Velto::DestinationWorker>(io, queue, destination, nullptr);
    worker->start();
    // Three queued events go in one send of three; the fourth token taken for it is given back.
    const std::string first = offer(*queue, heartbeats(0, 3));
    ASSERT_TRUE(runUntil(io, [&] { return queue->isEmpty(); }));
    EXPECT_EQ(destination->runs, (std::vector<std::size_t>{3}));
    // Two tokens are left of five: a run of two, then the sending is blocked until the tick.
    const std::string second = offer(*queue, heartbeats(3, 4));
    // The queue cannot serve as the condition here, since two of the four events stay in it until
    // the tick; the single notice marks the block.
    ASSERT_TRUE(runUntil(io, [&] { return notices.size() == 1; }));
    EXPECT_EQ(destination->runs, (std::vector<std::size_t>{3, 2}));
    EXPECT_EQ(queue->size(), 2u);
    destination->tickNow();
    ASSERT_TRUE(runUntil(io, [&] { return queue->isEmpty(); }));
    EXPECT_EQ(destination->runs, (std::vector<std::size_t>{3, 2, 2}));
    EXPECT_EQ(notices, (std::vector<int>{Velto::Queue::RATE_LIMIT_REACHED, Velto::Queue::RATE_LIMIT_CLEARED}));
    std::string sent;
    for (const auto& text : destination->sent) {
        sent += text;
    }
    // One send may carry several events, so the joined bytes are compared. Order and content must
    // match whatever the split into runs.
    EXPECT_EQ(sent, first + second);
    worker->stop();
    io.restart();
    io.poll();
}

TEST(DestinationWorkerTest, EverySentEventOfARunReachesTheListenersOnceInOrder)
{
    boost::asio::io_context io;
    auto queue = makeQueue(networkOutput(Velto::TCP, "192.0.2.1", 514));
    auto destination = Velto::Destination::create<ScriptedDestination>(io);
    destination->runLimit = 3;
    std::vector<std::shared_ptr<Velto::Event>> reported;
    std::vector<std::size_t> queuedAtReport;
    // The queue is captured by reference. A shared pointer copied into its own listener would keep
    // the queue alive through itself.
    queue->setListener([&](std::shared_ptr<Velto::Queue> from, std::shared_ptr<Velto::Event> event,
                           Velto::Queue::CallbackType type) {
        EXPECT_EQ(from, queue);
        EXPECT_EQ(type, Velto::Queue::EVENT_SENT);
        EXPECT_TRUE(event->isSent());
        reported.push_back(event);
        queuedAtReport.push_back(queue->size());
    });
    std::vector<std::shared_ptr<Velto::Event>> toldWorker;
    auto worker = std::make_shared<Velto::DestinationWorker>(
        io, queue, destination, [&](const std::shared_ptr<Velto::Event>& event) { toldWorker.push_back(event); });
    worker->start();
    // Seven events: runs of three, three and one; each is reported after its run left the queue.
    const auto events = heartbeats(0, 7);
    offer(*queue, events);
    ASSERT_TRUE(runUntil(io, [&] { return reported.size() == events.size(); }));
    // The seventh event travels alone through send(), which adds nothing to runs, so two entries
    // of three are expected.
    EXPECT_EQ(destination->runs, (std::vector<std::size_t>{3, 3}));
    EXPECT_EQ(reported, events);
    EXPECT_EQ(toldWorker, events);
    // Seven less three leaves 4 for the first three reports, four less three leaves 1 for the next
    // three, and the last report sees an empty queue.
    EXPECT_EQ(queuedAtReport, (std::vector<std::size_t>{4, 4, 4, 1, 1, 1, 0}));
    worker->stop();
    io.restart();
    io.poll();
    // The extra poll after the stop must not bring a second report of an event.
    EXPECT_EQ(reported.size(), events.size());
}

}  // namespace
