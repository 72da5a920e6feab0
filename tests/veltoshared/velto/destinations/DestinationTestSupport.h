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
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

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

// A TCP collector: accepts any number of connections and keeps every byte received, in order. One
// that talks back also sends that many bytes of its own on each connection, in large writes, while
// it receives.
class TcpCollector : public CollectorThread {
public:
    explicit TcpCollector(const std::string& address, std::size_t talkBack = 0)
        : _acceptor(_io, [this](boost::asio::ip::tcp::socket socket) { onAccepted(std::move(socket)); }),
          _talkBack(talkBack),
          _block(64 * 1024, 'r')
    {
        _endpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), 0);
        start();
    }
    ~TcpCollector() { stop(); }
    std::uint16_t port() const { return _endpoint.port(); }
    // Listens (again) on the same address and port.
    void start()
    {
        call([this] { _endpoint = _acceptor.listen(_endpoint); });
    }
    // Stops listening and closes every connection.
    void stop()
    {
        call([this] {
            boost::system::error_code ignored;
            _acceptor.close();
            for (auto& socket : _sockets) {
                socket->close(ignored);
            }
            _sockets.clear();
        });
    }
    std::string received() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _received;
    }
    int connections() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _connections;
    }

private:
    void onAccepted(boost::asio::ip::tcp::socket accepted)
    {
        auto socket = std::make_shared<boost::asio::ip::tcp::socket>(std::move(accepted));
        {
            std::lock_guard<std::mutex> lock(_mutex);
            ++_connections;
        }
        _sockets.push_back(socket);
        read(socket, std::make_shared<std::vector<char>>(65536));
        talk(socket, 0);
    }
    void talk(std::shared_ptr<boost::asio::ip::tcp::socket> socket, std::size_t sent)
    {
        if (sent >= _talkBack) {
            return;
        }
        boost::asio::async_write(*socket, boost::asio::buffer(_block),
                                 [this, socket, sent](const boost::system::error_code& ec, std::size_t n) {
                                     if (!ec) {
                                         talk(socket, sent + n);
                                     }
                                 });
    }
    void read(std::shared_ptr<boost::asio::ip::tcp::socket> socket, std::shared_ptr<std::vector<char>> buffer)
    {
        socket->async_read_some(boost::asio::buffer(*buffer),
                                [this, socket, buffer](const boost::system::error_code& ec, std::size_t n) {
                                    if (ec) {
                                        return;
                                    }
                                    {
                                        std::lock_guard<std::mutex> lock(_mutex);
                                        _received.append(buffer->data(), n);
                                    }
                                    read(socket, buffer);
                                });
    }

    LoopbackAcceptor _acceptor;
    const std::size_t _talkBack;
    const std::string _block;
    boost::asio::ip::tcp::endpoint _endpoint;
    std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> _sockets;
    mutable std::mutex _mutex;
    std::string _received;
    int _connections = 0;
};

// A UDP collector: keeps every datagram received.
class UdpCollector : public CollectorThread {
public:
    explicit UdpCollector(const std::string& address) : _socket(_io), _buffer(70000)
    {
        call([this, address] {
            boost::asio::ip::udp::endpoint endpoint(boost::asio::ip::make_address(address), 0);
            _socket.open(endpoint.protocol());
            _socket.bind(endpoint);
            _port = _socket.local_endpoint().port();
            receive();
        });
    }
    ~UdpCollector()
    {
        call([this] {
            boost::system::error_code ignored;
            _socket.close(ignored);
        });
    }
    std::uint16_t port() const { return _port; }
    std::vector<std::string> datagrams() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _datagrams;
    }

private:
    void receive()
    {
        _socket.async_receive_from(boost::asio::buffer(_buffer), _sender,
                                   [this](const boost::system::error_code& ec, std::size_t n) {
                                       if (ec) {
                                           return;
                                       }
                                       {
                                           std::lock_guard<std::mutex> lock(_mutex);
                                           _datagrams.emplace_back(_buffer.data(), n);
                                       }
                                       receive();
                                   });
    }

    boost::asio::ip::udp::socket _socket;
    boost::asio::ip::udp::endpoint _sender;
    std::vector<char> _buffer;
    std::uint16_t _port = 0;
    mutable std::mutex _mutex;
    std::vector<std::string> _datagrams;
};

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
