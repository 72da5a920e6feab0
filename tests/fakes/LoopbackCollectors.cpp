/*
 * Runs small TCP and UDP servers inside the test process that gather what a sender delivers, so
 * that a test can wait for it and compare it. Each collector has one thread that polls its sockets
 * together with the read end of a pipe; other threads change a flag under the mutex where one is
 * needed, then write a byte to the pipe to get the thread out of poll. Received data goes into
 * members guarded by the mutex, and a condition variable wakes the waiting test. A TCP collector
 * can be stopped and started again on the same port, while a UDP collector runs from construction
 * to destruction.
 */
#include "fakes/LoopbackCollectors.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string_view>

namespace OrvaneTest {

namespace {

// The address and port as a socket address; false when the text is no IPv4 or IPv6 address.
bool socketAddress(const std::string& text, std::uint16_t port, sockaddr_storage& address, socklen_t& length)
{
    address = sockaddr_storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// Tells which port the kernel chose after a bind to port 0. The result is in host byte order, and
// 0 means the query failed.
std::uint16_t boundPort(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Both ends are non-blocking: the reader can drain the pipe until it is empty, and a writer never
// hangs on a full one. On failure it throws and leaves both arguments untouched.
void makePipe(int& readEnd, int& writeEnd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    }
    readEnd = fds[0];
    writeEnd = fds[1];
}

// Setting the descriptor to -1 makes a second call harmless and keeps a reused number from being
// closed by mistake.
void closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// The result of the write may be ignored: if the pipe is full, it is readable already and the
// thread wakes anyway.
void poke(int fd)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
}

// Calls condition every few milliseconds until it holds or the limit passes; true when it held.
bool retryUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    // The condition is tried at least once, even with a limit of zero. The deadline is looked at
    // only after a failed try, so the call can overrun the limit by one pause and one try.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

// ----- TCP --------------------------------------------------------------------------------------

struct TcpCollector::Connection {
    std::string partial;  // the line begun and not yet ended
    std::size_t toSend = 0;
};

// The block of filler bytes is allocated only for a collector that talks back. Its size is taken
// from _options, which therefore has to be declared before _block.
TcpCollector::TcpCollector(Options options)
    : _options(std::move(options)), _block(_options.talkBack != 0 ? 64 * 1024 : 0, 'r')
{
    makePipe(_wakeRead, _wakeWrite);
    // Port 0 lets the kernel pick a free port, so that collectors running side by side do not
    // collide. The destructor does not run after a throw here, hence the closing of the pipe by
    // hand.
    if (!listenOn(0)) {
        closeFd(_wakeRead);
        closeFd(_wakeWrite);
        throw std::runtime_error("the collector cannot listen on " + _options.address);
    }
    _thread = std::thread([this] { run(); });
}

// The thread has to be joined before the pipe is closed, because stop() writes to the pipe and the
// thread polls it.
TcpCollector::~TcpCollector()
{
    stop();
    closeFd(_wakeRead);
    closeFd(_wakeWrite);
}

// Sets _listener and _port only on success, so a failed try in start() leaves the port for the
// next one. Called only while the collector's thread is not running, which is why no lock is
// taken.
bool TcpCollector::listenOn(std::uint16_t port)
{
    sockaddr_storage address;
    socklen_t length = 0;
    if (!socketAddress(_options.address, port, address, length)) {
        return false;
    }
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // So that a collector may listen again on its port while its old connections linger.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return false;
    }
    _listener = fd;
    _port = boundPort(fd);
    return true;
}

// Listens again on the port used before, so a sender can reconnect without being told a new one.
// Lines and counts from before the stop are kept; only reset() clears them.
bool TcpCollector::start()
{
    if (_thread.joinable()) {
        return true;
    }
    // The port was just closed by this process; a peer's reconnect may race with the bind.
    if (!retryUntil([this] { return listenOn(_port); }, std::chrono::seconds(10))) {
        return false;
    }
    {
        // The flag must be cleared before the thread starts: a hold() or reset() made while
        // stopped leaves a byte in the pipe, and the new thread would read it, see the old flag
        // and end at once.
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = false;
    }
    _thread = std::thread([this] { run(); });
    return true;
}

void TcpCollector::wake()
{
    poke(_wakeWrite);
}

void TcpCollector::stop()
{
    if (!_thread.joinable()) {
        return;
    }
    {
        // The flag is set before the byte is written, so that the thread finds it when it wakes.
        // After the join, what was read during shutdown is visible through the getters.
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
    }
    wake();
    _thread.join();
}

// While held, connections are still accepted and talk-back bytes still sent, but nothing is read,
// so a sender meets full socket buffers in the end.
void TcpCollector::hold(bool held)
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _held = held;
    }
    wake();
}

void TcpCollector::reset()
{
    {
        // The records are cleared here, but the connections belong to the collector's thread,
        // which closes them on its next pass. Their unfinished lines are discarded without being
        // listed as torn, and the number of accepted connections stays.
        std::lock_guard<std::mutex> lock(_mutex);
        _resetPending = true;
        _received.clear();
        _lines.clear();
        _torn.clear();
        _lineCount = 0;
        _probeCount = 0;
        _first.reset();
        _last.reset();
    }
    wake();
}

// Cuts the connection's bytes into lines. A collector that only counts looks at a line's text only
// for the probe marker, so that a bulk run is not slowed by the sink.
void TcpCollector::take(Connection& connection, const char* data, std::size_t size)
{
    const std::string_view marker = _options.probeMarker;
    // Results are gathered locally and published under one short lock at the end. The connection
    // needs no lock, as only the collector's thread touches it.
    std::vector<std::string> complete;
    std::size_t lines = 0;
    std::size_t probes = 0;
    const char* const end = data + size;
    const char* start = data;
    for (const char* nl; (nl = static_cast<const char*>(std::memchr(start, '\n', end - start))) != nullptr;
         start = nl + 1) {
        std::string_view line(start, static_cast<std::size_t>(nl - start));
        // A line may be spread over several reads. With "ab" left over and "c\nd" arriving, the
        // line becomes "abc" and "d" waits for the next read. The view then points into partial,
        // so partial may be cleared only after the line has been used.
        if (!connection.partial.empty()) {
            connection.partial.append(line);
            line = connection.partial;
        }
        // Probe lines count apart and are left out of the kept lines, though their bytes still
        // appear in the raw received text.
        if (!marker.empty() && line.find(marker) != std::string_view::npos) {
            ++probes;
        } else {
            ++lines;
            if (_options.keep) {
                complete.emplace_back(line);
            }
        }
        connection.partial.clear();
    }
    connection.partial.append(start, end);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(_mutex);
    if (_options.keep) {
        _received.append(data, size);
        _lines.insert(_lines.end(), std::make_move_iterator(complete.begin()), std::make_move_iterator(complete.end()));
    }
    _probeCount += probes;
    // All lines of one read share one time, so a run that arrives in a single read has equal first
    // and last times. Probes do not move either of them.
    if (lines != 0) {
        if (!_first) {
            _first = now;
        }
        _last = now;
        _lineCount += lines;
    }
    _changed.notify_all();
}

/*
 * One thread serves the listener and every connection with poll. A stop first reads whatever the
 * peers have already sent, then closes everything, as a collector that shuts down cleanly does; a
 * reset closes the connections without reading on.
 */
void TcpCollector::run()
{
    std::map<int, Connection> connections;
    // Moves the unfinished line out before the entry is erased. It is recorded as torn only when
    // the collector keeps text and the line is not empty.
    const auto drop = [&](int fd) {
        const std::string rest = std::move(connections[fd].partial);
        connections.erase(fd);
        ::close(fd);
        if (!rest.empty() && _options.keep) {
            std::lock_guard<std::mutex> lock(_mutex);
            _torn.push_back(rest);
        }
    };
    std::vector<char> buffer(1 << 20);
    for (;;) {
        bool held = false;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            held = _held;
            // Done before the poll set is built, so that no closed descriptor gets into it.
            if (_resetPending) {
                for (const auto& entry : connections) {
                    ::close(entry.first);
                }
                connections.clear();
                _resetPending = false;
            }
        }
        // The first two entries are fixed, and connections start at index 2. The set is rebuilt on
        // each pass because connections come and go and the hold may have changed.
        std::vector<pollfd> fds{{_wakeRead, POLLIN, 0}, {_listener, POLLIN, 0}};
        for (const auto& [fd, connection] : connections) {
            // Waiting for POLLOUT only while bytes remain to be sent keeps poll from returning at
            // once for each writable socket.
            const short events = static_cast<short>((held ? 0 : POLLIN) | (connection.toSend != 0 ? POLLOUT : 0));
            fds.push_back({fd, events, 0});
        }
        // An interrupted poll goes on with all revents still zero, so the pass does nothing and
        // the loop polls again.
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            break;
        }
        bool stopping = false;
        if (fds[0].revents != 0) {
            // The pipe is drained before the flag is read. A byte written later stays in the pipe
            // and wakes the next poll, so no request is lost.
            while (::read(_wakeRead, buffer.data(), buffer.size()) > 0) {
            }
            std::lock_guard<std::mutex> lock(_mutex);
            stopping = _stopping;
        }
        if (stopping) {
            for (auto it = connections.begin(); it != connections.end();) {
                const int fd = it->first;
                Connection& connection = it->second;
                // The iterator moves on first, because drop() erases the entry it pointed to.
                ++it;
                // Reads on even when the collector is held, and ends at an empty buffer, a closed
                // peer or an error.
                for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0;) {
                    take(connection, buffer.data(), static_cast<std::size_t>(n));
                }
                drop(fd);
            }
            closeFd(_listener);
            return;
        }
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // Each new connection owes its peer the full talk-back amount. It is not in this
                // pass's poll set and is served from the next pass on.
                connections[fd].toSend = _options.talkBack;
                std::lock_guard<std::mutex> lock(_mutex);
                ++_accepted;
                _changed.notify_all();
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            const int fd = fds[i].fd;
            if (fds[i].revents == 0 || connections.count(fd) == 0) {
                continue;
            }
            Connection& connection = connections[fd];
            if ((fds[i].revents & POLLOUT) && connection.toSend != 0) {
                // With 100000 bytes to send, the first call offers 65536 and, if all are taken,
                // the next offers 34464. A short send only lowers the rest, and MSG_NOSIGNAL turns
                // a vanished peer into an error instead of SIGPIPE.
                const std::size_t size = std::min(connection.toSend, _block.size());
                const ssize_t n = ::send(fd, _block.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) {
                    connection.toSend -= static_cast<std::size_t>(n);
                } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
                    // A failed send gives up the talk-back only; closing is left to the read
                    // below.
                    connection.toSend = 0;
                }
            }
            // POLLHUP and POLLERR pass this test as well as POLLIN, so that recv reports the end
            // or the error and the connection is dropped.
            if (held || (fds[i].revents & ~POLLOUT) == 0) {
                continue;
            }
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n > 0) {
                take(connection, buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                drop(fd);
            }
        }
    }
}

std::string TcpCollector::received() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _received;
}

std::vector<std::string> TcpCollector::lines() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _lines;
}

std::vector<std::string> TcpCollector::tornLines() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _torn;
}

std::size_t TcpCollector::connectionsAccepted() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _accepted;
}

std::size_t TcpCollector::lineCount() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _lineCount;
}

std::size_t TcpCollector::probeCount() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _probeCount;
}

// Before any line was counted, both ends are the current time, which gives a span of about zero.
std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point> TcpCollector::span() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return {_first.value_or(std::chrono::steady_clock::now()), _last.value_or(std::chrono::steady_clock::now())};
}

// The condition runs with the mutex locked, so it must look only at the lines it is given and not
// call the collector. Without the keep option that list stays empty, and waitForLineCount() is the
// one to use.
bool TcpCollector::waitForLines(const LinesCondition& condition, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, limit, [&] { return condition(_lines); });
}

bool TcpCollector::waitForLineCount(std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, limit, [&] { return _lineCount >= count; });
}

// ----- UDP --------------------------------------------------------------------------------------

UdpCollector::UdpCollector(const std::string& address)
{
    sockaddr_storage endpoint;
    socklen_t length = 0;
    // The address is checked before the pipe exists, so this throw has nothing to close.
    if (!socketAddress(address, 0, endpoint, length)) {
        throw std::runtime_error("the UDP collector cannot bind " + address);
    }
    makePipe(_wakeRead, _wakeWrite);
    _socket = ::socket(endpoint.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A burst on the loopback must not overflow the default receive buffer while this thread is
    // not scheduled.
    const int size = 16 * 1024 * 1024;
    // SO_RCVBUFFORCE may exceed the system's limit but needs a privilege; without it, the ordinary
    // option gets as much as the limit allows.
    if (::setsockopt(_socket, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
        ::setsockopt(_socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    if (_socket < 0 || ::bind(_socket, reinterpret_cast<const sockaddr*>(&endpoint), length) != 0) {
        closeFd(_socket);
        closeFd(_wakeRead);
        closeFd(_wakeWrite);
        throw std::runtime_error("the UDP collector cannot bind " + address);
    }
    _port = boundPort(_socket);
    _thread = std::thread([this] { run(); });
}

UdpCollector::~UdpCollector()
{
    // Any byte in the pipe ends the thread. The sockets are closed only after the join, so that
    // the thread never polls a closed descriptor.
    poke(_wakeWrite);
    _thread.join();
    closeFd(_socket);
    closeFd(_wakeRead);
    closeFd(_wakeWrite);
}

void UdpCollector::run()
{
    // Larger than any datagram.
    std::vector<char> buffer(65536);
    for (;;) {
        pollfd fds[2] = {{_wakeRead, POLLIN, 0}, {_socket, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if (fds[0].revents != 0) {
            return;
        }
        if (fds[1].revents & POLLIN) {
            const ssize_t n = ::recv(_socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
            // Zero is a valid result here: an empty datagram is recorded as an empty string,
            // whereas for TCP it would mean the end of the connection.
            if (n >= 0) {
                std::lock_guard<std::mutex> lock(_mutex);
                _datagrams.emplace_back(buffer.data(), static_cast<std::size_t>(n));
                _changed.notify_all();
            }
        }
    }
}

std::vector<std::string> UdpCollector::datagrams() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _datagrams;
}

namespace {

// Works on its own copy and takes off one newline at most: "a\n" becomes "a", "a\n\n" becomes
// "a\n". A datagram with newlines inside stays one entry.
std::vector<std::string> linesOf(std::vector<std::string> datagrams)
{
    for (auto& line : datagrams) {
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
    }
    return datagrams;
}

}  // namespace

std::vector<std::string> UdpCollector::lines() const
{
    return linesOf(datagrams());
}

bool UdpCollector::waitForLines(const TcpCollector::LinesCondition& condition, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(_mutex);
    // Uses _datagrams directly, since lines() would lock the mutex already held here. The list is
    // copied at each check, and the condition must not call the collector.
    return _changed.wait_for(lock, limit, [&] { return condition(linesOf(_datagrams)); });
}

}  // namespace OrvaneTest
