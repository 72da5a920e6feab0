#pragma once
// Collectors on a loopback address for the tests and the end-to-end bench: a TCP one that keeps (or
// only counts) the newline-framed lines and the bytes its peers send, and a UDP one that keeps every
// datagram. Each listens on port 0 and serves its sockets on a thread of its own with poll; the
// test's thread reads what arrived through the accessors, which take the collector's mutex.
//
// Plain POSIX sockets, no test framework: the bench compiles this rig into its own program.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace OrvaneTest {

// How long a collector's wait takes at most unless told. A sanitizer build on a loaded machine is
// many times slower than the agent's own intervals, so only a fault reaches it.
inline constexpr std::chrono::seconds collectorPatience{90};

// Accepts any number of connections. Lines are cut at '\n' per connection; a connection's unfinished
// last line is kept apart as a torn line when it closes. It can be stopped (listener and every
// connection closed) and started again on the same port.
class TcpCollector {
public:
    using LinesCondition = std::function<bool(const std::vector<std::string>&)>;

    struct Options {
        // The address to listen on (IPv4 or IPv6 text).
        std::string address = "127.0.0.1";
        // Bytes sent back on each connection, in large writes, while it receives.
        std::size_t talkBack = 0;
        // False: the lines are counted, not kept (a sink for bulk runs).
        bool keep = true;
        // Lines that hold this text are counted apart as probes (and not kept).
        std::string probeMarker;
    };

    TcpCollector() : TcpCollector(Options()) {}
    explicit TcpCollector(const std::string& address, std::size_t talkBack = 0)
        : TcpCollector(Options{address, talkBack, true, std::string()})
    {
    }
    explicit TcpCollector(Options options);
    ~TcpCollector();
    TcpCollector(const TcpCollector&) = delete;
    TcpCollector& operator=(const TcpCollector&) = delete;

    std::uint16_t port() const { return _port; }
    // Listens again on the same port; false when the port cannot be had back.
    bool start();
    // Reads what the peers have sent so far, then closes the listener and every connection.
    void stop();
    // While held, connections are accepted but not read, so that the senders' buffers fill.
    void hold(bool held);
    // Closes the connections and forgets what arrived, for the next run.
    void reset();

    // Every byte received, in the order received.
    std::string received() const;
    std::vector<std::string> lines() const;
    std::vector<std::string> tornLines() const;
    std::size_t connectionsAccepted() const;
    // Lines (probes left out) and probes received, kept or not.
    std::size_t lineCount() const;
    std::size_t probeCount() const;
    // When the first and the last counted line arrived (now, for one that did not yet).
    std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point> span() const;

    // Waits until condition(lines) holds; true when it did.
    bool waitForLines(const LinesCondition& condition, std::chrono::milliseconds limit = collectorPatience) const;
    // Waits until count lines (probes left out) arrived; true when they did.
    bool waitForLineCount(std::size_t count, std::chrono::milliseconds limit = collectorPatience) const;

private:
    struct Connection;

    void run();
    bool listenOn(std::uint16_t port);
    void wake();
    void take(Connection& connection, const char* data, std::size_t size);

    const Options _options;
    const std::string _block;  // what a collector that talks back sends
    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    std::string _received;
    std::vector<std::string> _lines;
    std::vector<std::string> _torn;
    std::size_t _accepted = 0;
    std::size_t _lineCount = 0;
    std::size_t _probeCount = 0;
    std::optional<std::chrono::steady_clock::time_point> _first;
    std::optional<std::chrono::steady_clock::time_point> _last;
    bool _stopping = false;
    bool _held = false;
    bool _resetPending = false;
    std::uint16_t _port = 0;
    int _listener = -1;
    int _wakeRead = -1;
    int _wakeWrite = -1;
    std::thread _thread;
};

// Keeps every datagram received; as a line, each is one datagram with a final newline removed.
class UdpCollector {
public:
    explicit UdpCollector(const std::string& address = "127.0.0.1");
    ~UdpCollector();
    UdpCollector(const UdpCollector&) = delete;
    UdpCollector& operator=(const UdpCollector&) = delete;

    std::uint16_t port() const { return _port; }
    std::vector<std::string> datagrams() const;
    std::vector<std::string> lines() const;
    bool waitForLines(const TcpCollector::LinesCondition& condition,
                      std::chrono::milliseconds limit = collectorPatience) const;

private:
    void run();

    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    std::vector<std::string> _datagrams;
    std::uint16_t _port = 0;
    int _socket = -1;
    int _wakeRead = -1;
    int _wakeWrite = -1;
    std::thread _thread;
};

}  // namespace OrvaneTest
