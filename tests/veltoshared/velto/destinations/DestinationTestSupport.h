#pragma once
// Collectors on loopback, the delivery rig and queue helpers for the destination tests.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "fakes/LoopbackCollectors.h"
#include "velto/destinations/Destination.h"
#include "velto/destinations/DestinationWorker.h"
#include "velto/events/HeartBeatEvent.h"
#include "velto/outputs/OutputConfig.h"
#include "velto/queues/EventCache.h"
#include "velto/queues/Queue.h"

namespace DestinationTest {

using namespace std::chrono_literals;

// Short delays with the designed proportions' roles kept: retries and steps come quickly.
inline Velto::DestinationTimings quickTimings()
{
    Velto::DestinationTimings timings;
    timings.retryDelay = 20ms;
    timings.stateStep = 10ms;
    timings.workerRetry = 5ms;
    return timings;
}

// Runs the I/O context on this thread until the condition holds; false when 20 s pass first.
inline bool runUntil(boost::asio::io_context& io, const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        io.restart();
        io.run_for(5ms);
    }
    return true;
}

// Waits on another thread's progress; false when 20 s pass first.
inline bool waitUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Runs its own I/O context on its own thread.
class CollectorThread {
public:
    CollectorThread() : _guard(boost::asio::make_work_guard(_io)), _thread([this] { _io.run(); }) {}
    ~CollectorThread()
    {
        _guard.reset();
        _io.stop();
        _thread.join();
    }
    // Runs the function on the collector's thread and waits for it.
    void call(const std::function<void()>& function)
    {
        std::promise<void> done;
        boost::asio::post(_io, [&] {
            function();
            done.set_value();
        });
        done.get_future().wait();
    }

protected:
    boost::asio::io_context _io;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _guard;
    std::thread _thread;
};

// Listens on a loopback address and hands each connection it accepts to its owner, on the owner's
// collector thread.
class LoopbackAcceptor {
public:
    using Accepted = std::function<void(boost::asio::ip::tcp::socket)>;

    LoopbackAcceptor(boost::asio::io_context& io, Accepted accepted) : _acceptor(io), _accepted(std::move(accepted))
    {
    }
    // Listens on the endpoint (port 0: any free port) and returns the endpoint listened on.
    boost::asio::ip::tcp::endpoint listen(const boost::asio::ip::tcp::endpoint& endpoint)
    {
        _acceptor.open(endpoint.protocol());
        // So that a collector may listen again on its port while its old connections linger.
        _acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
        _acceptor.bind(endpoint);
        _acceptor.listen();
        accept();
        return _acceptor.local_endpoint();
    }
    void close()
    {
        boost::system::error_code ignored;
        _acceptor.close(ignored);
    }

private:
    void accept()
    {
        _acceptor.async_accept([this](const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket) {
            if (ec) {
                return;
            }
            _accepted(std::move(socket));
            accept();
        });
    }

    boost::asio::ip::tcp::acceptor _acceptor;
    Accepted _accepted;
};

// Collectors on loopback: TCP keeps every byte received, in order (one that talks back also sends
// that many bytes of its own on each connection while it receives); UDP keeps every datagram.
using OrvaneTest::TcpCollector;
using OrvaneTest::UdpCollector;

inline Velto::OutputConfig networkOutput(Velto::Protocol protocol, const std::string& host, std::uint16_t port,
                                         std::uint32_t rateLimit = 0)
{
    Velto::OutputConfig output;
    output.network.host = host;
    output.network.port = port;
    output.network.protocol = protocol;
    if (rateLimit != 0) {
        output.rateLimits.enabled = true;
        output.rateLimits.limit = rateLimit;
    }
    return output;
}

inline std::shared_ptr<Velto::HeartBeatEvent> heartbeat(const std::string& message)
{
    return std::make_shared<Velto::HeartBeatEvent>("host1", "HeartBeat", "Orvane", "5.8.0", message);
}

inline std::shared_ptr<Velto::Queue> makeQueue(const Velto::OutputConfig& config, std::uint64_t capacity = 4096)
{
    return std::make_shared<Velto::Queue>(1, capacity, config);
}

// A queue, a destination and the worker that takes the queue's events to it, on an I/O context the
// test runs by hand. The worker is stopped and the context drained when the rig goes.
struct Delivery {
    boost::asio::io_context io;
    std::shared_ptr<Velto::Queue> queue;
    std::shared_ptr<Velto::Destination> destination;
    std::shared_ptr<Velto::DestinationWorker> worker;

    void start(std::shared_ptr<Velto::Destination> target, const Velto::OutputConfig& config)
    {
        queue = makeQueue(config);
        destination = std::move(target);
        worker = std::make_shared<Velto::DestinationWorker>(io, queue, destination, nullptr);
        worker->start();
    }
    ~Delivery()
    {
        if (worker) {
            worker->stop();
        }
        io.restart();
        io.poll();
    }
};

// Queues the events and returns the bytes their renderings make, in order.
inline std::string offer(Velto::Queue& queue, const std::vector<std::shared_ptr<Velto::Event>>& events)
{
    std::string expected;
    for (const auto& event : events) {
        bool full = queue.isFull();
        queue.push(queue.makeNode(event, full), full);
        expected += event->format(queue.configuration().format);
    }
    return expected;
}

inline std::vector<std::shared_ptr<Velto::Event>> heartbeats(int first, int count)
{
    std::vector<std::shared_ptr<Velto::Event>> events;
    for (int i = first; i < first + count; ++i) {
        events.push_back(heartbeat("event " + std::to_string(i)));
    }
    return events;
}

}  // namespace DestinationTest
