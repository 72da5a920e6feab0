/*
 * Lets a test script an HTTPS peer and check afterwards what a client sent it. The constructor
 * binds and then starts the accept thread; each accepted socket goes through serve() to
 * servePlain() or, after the handshake, to serveRequest(), which reads one request, records it,
 * picks a script and carries out the Answer. _mutex guards the lists, scripts and flags that the
 * threads share, _wake ends their waits, and the counters are atomics. stop() raises _stopping,
 * joins the accept thread and then the connection threads, so that none outlives the members it
 * uses.
 */
#pragma once
// A stand-in for the agent manager: an HTTPS server on 127.0.0.1 (port 0) that answers each request
// from a script chosen by the end of its path, and records what it received (method, path,
// Authorization header, body). An answer can be any status and body, delayed, held until the test
// releases it, or dropped (the connection closed without a reply). A plain mode speaks no TLS: it
// records the raw bytes it gets and answers every connection with a plain HTTP 400.
//
// One thread accepts; each connection has a thread of its own, joined when the server stops.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace RemoteTest {

// serveRequest() fills this in before it calls the script, so a script can choose its answer by
// any of these fields.
struct Recorded {
    std::string method;
    std::string path;
    // The protocol of the request line, such as "HTTP/1.0".
    std::string protocol;
    // The header's value with outer blanks trimmed; empty when the request has no such header.
    std::string authorization;
    std::string body;
    // The client's address as the server saw it.
    boost::asio::ip::address peer;
    // When the request had been read.
    std::chrono::steady_clock::time_point at;
};

// Carried out in a fixed order: delay, hold, drop, reply. An answer with a 50 ms delay that is
// both held and dropped waits 50 ms, then waits for the release, then closes.
struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
    // Kept back until releaseHeld() (or the server stops), after any delay.
    bool held = false;
    // The request is still recorded, but answered() does not count it.
    bool drop = false;
    // Whole header lines such as "X-A: 1", without the line end, which is added when the reply is
    // built.
    std::vector<std::string> headers;
};

using Script = std::function<Answer(const Recorded&)>;

inline Answer json(const std::string& body, int status = 200)
{
    Answer answer;
    answer.status = status;
    answer.body = body;
    return answer;
}

// A script runs on its connection's thread with no lock held. It may call count() or requests(),
// but must guard state of its own that two requests can reach at once, and must not call stop(),
// which would join the thread it runs on.
class TestManager {
public:
    enum class Mode { Tls, Plain };

    // The PEM texts are read in Tls mode only; a Plain server can be given empty strings.
    TestManager(const std::string& certificatePem, const std::string& keyPem, Mode mode = Mode::Tls)
        : _mode(mode), _tls(boost::asio::ssl::context::tls_server),
          _acceptor(_io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0))
    {
        if (_mode == Mode::Tls) {
            _tls.use_certificate_chain(boost::asio::buffer(certificatePem));
            _tls.use_private_key(boost::asio::buffer(keyPem), boost::asio::ssl::context::pem);
        }
        // Port 0 lets the system pick a free port, so the real number has to be asked for. stop()
        // needs it too, for its wake-up connection.
        _port = _acceptor.local_endpoint().port();
        // Started last because acceptLoop() at once uses members declared after _acceptThread. If
        // loading the certificate or key throws, there is no thread to join yet.
        _acceptThread = std::thread([this] { acceptLoop(); });
    }

    ~TestManager() { stop(); }

    // A second call finds _stopping set and returns at once, so the destructor can follow an
    // explicit stop().
    void stop()
    {
        {
            std::lock_guard<std::mutex> hold(_mutex);
            if (_stopping) {
                return;
            }
            _stopping = true;
            // Shutting a socket down ends a read or write blocked on it, so its thread can be
            // joined. The pointers are valid because serve() takes a socket off this list, under
            // the same mutex, before it is destroyed.
            for (auto* socket : _open) {
                boost::system::error_code ignored;
                socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
            }
        }
        _wake.notify_all();
        // Wake the blocking accept with a connection of our own.
        try {
            boost::asio::io_context io;
            boost::asio::ip::tcp::socket poke(io);
            poke.connect({boost::asio::ip::address_v4::loopback(), _port});
        } catch (const std::exception&) {
        }
        // The accept thread goes first: once it has ended nothing adds to _threads, and the swap
        // below gets them all.
        if (_acceptThread.joinable()) {
            _acceptThread.join();
        }
        std::list<std::thread> threads;
        {
            std::lock_guard<std::mutex> hold(_mutex);
            threads.swap(_threads);
        }
        // Joined without the mutex, which these threads still need for track() on their way out.
        for (auto& thread : threads) {
            thread.join();
        }
    }

    std::uint16_t port() const { return _port; }

    // Lets every held answer go, and those held from now on at once.
    void releaseHeld()
    {
        {
            std::lock_guard<std::mutex> hold(_mutex);
            // Stays set for the life of the server. A delay is not cut short by it, since that
            // wait looks at _stopping alone.
            _released = true;
        }
        _wake.notify_all();
    }

    // The script for paths that end with suffix (the longest matching suffix wins).
    void on(const std::string& suffix, Script script)
    {
        std::lock_guard<std::mutex> hold(_mutex);
        // A second script for the same suffix replaces the first; a request already past its
        // lookup keeps the copy it took.
        _scripts[suffix] = std::move(script);
    }

    std::vector<Recorded> requests() const
    {
        // Returns a copy, so the caller can walk it while connection threads go on adding
        // requests.
        std::lock_guard<std::mutex> hold(_mutex);
        return _requests;
    }
    // Requests whose path ends with suffix.
    std::size_t count(const std::string& suffix) const
    {
        std::lock_guard<std::mutex> hold(_mutex);
        return static_cast<std::size_t>(std::count_if(_requests.begin(), _requests.end(), [&](const Recorded& r) {
            return endsWith(r.path, suffix);
        }));
    }
    // Accepted connections, including those whose handshake fails, but not the one stop() makes to
    // itself.
    std::size_t connections() const { return _connections.load(); }
    std::size_t handshakeFailures() const { return _handshakeFailures.load(); }
    // What plain connections sent, joined.
    std::string rawBytes() const
    {
        std::lock_guard<std::mutex> hold(_mutex);
        return _raw;
    }
    // Answers that were sent in full.
    std::size_t answered() const { return _answered.load(); }
    // The most connections served at one time.
    std::size_t maxConcurrent() const { return _maxActive.load(); }

    static bool endsWith(const std::string& text, const std::string& suffix)
    {
        // The size check keeps the subtraction from wrapping. For "/a/b" and "/b" the comparison
        // starts at 4 - 2 = 2. An empty suffix matches every text.
        return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
    }

private:
    void acceptLoop()
    {
        for (;;) {
            auto socket = std::make_unique<boost::asio::ip::tcp::socket>(_io);
            boost::system::error_code error;
            _acceptor.accept(*socket, error);
            std::lock_guard<std::mutex> hold(_mutex);
            // Tested before the error and the count, so that the wake-up connection from stop()
            // ends the loop uncounted. The unique_ptr closes its socket.
            if (_stopping) {
                return;
            }
            if (error) {
                continue;
            }
            ++_connections;
            // The new thread takes the released pointer back into a unique_ptr and so owns the
            // socket. Adding the thread under the mutex keeps _threads consistent with the swap in
            // stop().
            _threads.emplace_back([this, s = socket.release()] {
                std::unique_ptr<boost::asio::ip::tcp::socket> owned(s);
                serve(*owned);
            });
        }
    }

    void track(boost::asio::ip::tcp::socket* socket, bool add)
    {
        std::lock_guard<std::mutex> hold(_mutex);
        if (add) {
            _open.push_back(socket);
        } else {
            _open.erase(std::remove(_open.begin(), _open.end(), socket), _open.end());
        }
    }

    void serve(boost::asio::ip::tcp::socket& socket)
    {
        track(&socket, true);
        try {
            if (_mode == Mode::Plain) {
                servePlain(socket);
            } else {
                boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream(socket, _tls);
                boost::system::error_code error;
                // A failed handshake is counted rather than thrown, so a test can tell a client
                // that refused the certificate from one that never connected.
                stream.handshake(boost::asio::ssl::stream_base::server, error);
                if (error) {
                    ++_handshakeFailures;
                } else {
                    serveRequest(stream);
                }
            }
        } catch (const std::exception&) {
        }
        // Must come before the socket is destroyed, or stop() could shut down a dangling pointer.
        // Exceptions are swallowed above so that this line is reached after them too.
        track(&socket, false);
        boost::system::error_code ignored;
        socket.close(ignored);
    }

    void servePlain(boost::asio::ip::tcp::socket& socket)
    {
        char buffer[4096];
        boost::system::error_code error;
        // A single read: whatever arrives first is recorded, such as the start of a TLS greeting.
        // On an error n is 0 and nothing is added.
        const std::size_t n = socket.read_some(boost::asio::buffer(buffer), error);
        {
            std::lock_guard<std::mutex> hold(_mutex);
            _raw.append(buffer, n);
        }
        const std::string reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        boost::asio::write(socket, boost::asio::buffer(reply), error);
    }

    template <class Stream>
    void serveRequest(Stream& stream)
    {
        // Caps the request head at 1 MiB; a longer one makes read_until fail, and the connection
        // closes with nothing recorded.
        boost::asio::streambuf buffer(1 << 20);
        boost::system::error_code error;
        boost::asio::read_until(stream, buffer, "\r\n\r\n", error);
        if (error) {
            return;
        }
        std::string head(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_end(buffer.data()));
        const std::size_t end = head.find("\r\n\r\n");
        // read_until may read past the blank line, so the bytes after it are already the start of
        // the body and must be kept.
        std::string rest = head.substr(end + 4);
        head.resize(end);
        buffer.consume(buffer.size());

        Recorded recorded;
        std::size_t contentLength = 0;
        bool expectContinue = false;
        std::size_t at = head.find("\r\n");
        const std::string requestLine = head.substr(0, at);
        const std::size_t space1 = requestLine.find(' ');
        const std::size_t space2 = requestLine.find(' ', space1 + 1);
        recorded.method = requestLine.substr(0, space1);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 6 - 3 - 1 = 2
        // characters from 4. Without a second space the path takes the rest of the line and the
        // protocol stays empty.
        recorded.path = requestLine.substr(space1 + 1, space2 - space1 - 1);
        recorded.protocol = space2 == std::string::npos ? std::string() : requestLine.substr(space2 + 1);
        boost::system::error_code peerError;
        // With an error code, a client that has already gone gives a default address instead of an
        // exception.
        recorded.peer = stream.lowest_layer().remote_endpoint(peerError).address();
        // at stands on the line end before the next header, hence the + 2. It becomes npos after
        // the last header, which ends the loop.
        while (at != std::string::npos) {
            const std::size_t next = head.find("\r\n", at + 2);
            const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            at = next;
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) {
                continue;
            }
            const std::string name = boost::to_lower_copy(line.substr(0, colon));
            const std::string value = boost::trim_copy(line.substr(colon + 1));
            if (name == "content-length") {
                // A value that is not a number throws; serve() catches it and the request goes
                // unrecorded.
                contentLength = std::stoul(value);
            } else if (name == "authorization") {
                recorded.authorization = value;
            } else if (name == "expect" && boost::iequals(value, "100-continue")) {
                expectContinue = true;
            }
        }
        if (expectContinue) {
            // A client that sent Expect may hold its body back until it sees this. If the write
            // fails, the error also keeps the loop below from reading.
            boost::asio::write(stream, boost::asio::buffer(std::string("HTTP/1.1 100 Continue\r\n\r\n")), error);
        }
        // The body is measured by Content-Length alone. If the client stops early, the request is
        // recorded with the part that came.
        while (rest.size() < contentLength && !error) {
            char chunk[65536];
            const std::size_t n = stream.read_some(boost::asio::buffer(chunk), error);
            rest.append(chunk, n);
        }
        recorded.body = rest;
        recorded.at = std::chrono::steady_clock::now();

        Script script;
        {
            std::lock_guard<std::mutex> hold(_mutex);
            _requests.push_back(recorded);
            std::size_t best = 0;
            for (const auto& [suffix, candidate] : _scripts) {
                // Starting from 0 with >= lets an empty suffix serve as the fallback: with scripts
                // for "" and "/x", the path "/a/x" gets the second and "/b" the first.
                if (endsWith(recorded.path, suffix) && suffix.size() >= best) {
                    best = suffix.size();
                    script = candidate;
                }
            }
        }
        // From the request read to its answer written: the requests the client has open at once.
        const std::size_t active = ++_active;
        std::size_t seen = _maxActive.load();
        // A failed exchange reloads seen. With active 3 and seen 2, a thread that stores 4 in
        // between makes seen 4, and the loop ends without lowering the maximum.
        while (active > seen && !_maxActive.compare_exchange_weak(seen, active)) {
        }
        // Lowers the count once, either through now() or on leaving by an early return or a
        // script's exception.
        struct Leave {
            std::atomic<std::size_t>& count;
            bool left = false;
            void now()
            {
                if (!left) {
                    left = true;
                    --count;
                }
            }
            ~Leave() { now(); }
        } leave{_active};
        Answer answer = script ? script(recorded) : json("{}", 404);
        if (answer.delay.count() > 0) {
            std::unique_lock<std::mutex> hold(_mutex);
            // The predicate guards against spurious wake-ups, so the full delay passes unless the
            // server stops.
            _wake.wait_for(hold, answer.delay, [this] { return _stopping; });
            if (_stopping) {
                return;
            }
        }
        if (answer.held) {
            std::unique_lock<std::mutex> hold(_mutex);
            _wake.wait(hold, [this] { return _stopping || _released; });
            if (_stopping) {
                return;
            }
        }
        if (answer.drop) {
            return;
        }
        std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + " Scripted\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n";
        for (const auto& header : answer.headers) {
            reply += header + "\r\n";
        }
        reply += "\r\n" + answer.body;
        boost::asio::write(stream, boost::asio::buffer(reply), error);
        if (!error) {
            ++_answered;
        }
        // Called before the TLS shutdown, which waits for the client's side of the close; a client
        // slow to close would otherwise still count as active.
        leave.now();
        stream.shutdown(error);
    }

    Mode _mode;
    boost::asio::io_context _io;
    boost::asio::ssl::context _tls;
    boost::asio::ip::tcp::acceptor _acceptor;
    std::uint16_t _port = 0;
    std::thread _acceptThread;
    mutable std::mutex _mutex;
    std::condition_variable _wake;
    bool _stopping = false;
    bool _released = false;
    std::list<std::thread> _threads;
    std::vector<boost::asio::ip::tcp::socket*> _open;
    std::map<std::string, Script> _scripts;
    std::vector<Recorded> _requests;
    std::string _raw;
    std::atomic<std::size_t> _connections{0};
    std::atomic<std::size_t> _handshakeFailures{0};
    std::atomic<std::size_t> _answered{0};
    std::atomic<std::size_t> _active{0};
    std::atomic<std::size_t> _maxActive{0};
};

}  // namespace RemoteTest
