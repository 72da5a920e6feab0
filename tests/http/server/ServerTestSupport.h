#pragma once
// Helpers of the console server tests: the console certificate made by the certificate store, a
// request handler that records what it is given, blocking loopback clients (plain and TLS) that read
// until the server closes, and running the real curl and openssl programs.
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "http/server/request_handler.h"
#include "velto/certificates/CertificateStore.h"

namespace ServerTest {

// The server's stock 400 reply, byte for byte.
inline const std::string stock400 =
    "HTTP/1.0 400 Bad Request\r\n"
    "Content-Length: 89\r\n"
    "Strict-Transport-Security: max-age=31536000; includeSubDomains; preload\r\n"
    "X-Frame-Options: deny\r\n"
    "Cache-Control: no-cache, no-store, must-revalidate\r\n"
    "Pragma: no-cache\r\n"
    "Expires: 0\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-XSS-Protection: 1; mode=block\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<html><head><title>Bad Request</title></head><body><h1>400 Bad Request</h1></body></html>";

struct ConsoleCertificate {
    std::string certificatePem;
    std::string privateKeyPem;
};

// A self-signed console certificate as the agent makes it, from the certificate store of the test's
// state directory; made once per process (key generation is slow under the sanitizers).
inline const ConsoleCertificate& consoleCertificate()
{
    static const ConsoleCertificate certificate = [] {
        Velto::WinCertificateStore store;
        const std::string id = store.createSelfSignedCertificate("localhost");
        const Velto::CertificateInfo info = store.findById(id);
        return ConsoleCertificate{info.certificatePem, info.privateKeyPem};
    }();
    return certificate;
}

class TestHandler : public http::server::request_handler {
public:
    void handleRequest(const http::server::request& req, http::server::reply& rep) override
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _paths.push_back(req.path);
            _remote = req.remoteAddress;
        }
        if (req.path == "/throw") {
            throw std::runtime_error("the page failed");
        }
        rep.status = 200;
        rep.content = "hello " + req.path;
        rep.cookies.push_back(http::server::cookie{"sid", "42", "/", 0});
        rep.extraHeaders.push_back(http::server::header{"X-Test", "1"});
    }
    bool admitsClient(const std::string& remoteAddress) override
    {
        return !refuse && remoteAddress != refusedAddress;
    }

    std::vector<std::string> paths() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _paths;
    }
    std::string remote() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _remote;
    }

    std::atomic<bool> refuse{false};
    // Set before the server starts.
    std::string refusedAddress;

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _paths;
    std::string _remote;
};

// Polls until the condition holds or ten seconds have passed.
inline bool waitFor(const std::function<bool()>& condition)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// What a client read before the server closed (closed) or its ten-second receive limit passed.
struct Received {
    std::string bytes;
    bool closed = false;
};

// Reads until the server closes; a watchdog shuts the socket down after ten seconds so a server that
// never closes fails the test instead of hanging it.
template <typename Stream>
Received readToEnd(Stream& stream, int descriptor)
{
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool timedOut = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!finished.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) {
            timedOut = true;
            ::shutdown(descriptor, SHUT_RDWR);
        }
    });
    Received received;
    char buffer[4096];
    for (;;) {
        boost::system::error_code error;
        const std::size_t n = stream.read_some(boost::asio::buffer(buffer), error);
        received.bytes.append(buffer, n);
        if (error) {
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    finished.notify_all();
    watchdog.join();
    received.closed = !timedOut;
    return received;
}

// A plain TCP client on loopback, from 127.0.0.1 or the given source address.
class PlainClient {
public:
    explicit PlainClient(unsigned short port, const std::string& source = "127.0.0.1") : _socket(_io)
    {
        _socket.open(boost::asio::ip::tcp::v4());
        _socket.bind({boost::asio::ip::make_address(source), 0});
        _socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    }
    void send(const std::string& bytes) { boost::asio::write(_socket, boost::asio::buffer(bytes)); }
    Received readToEnd() { return ServerTest::readToEnd(_socket, _socket.native_handle()); }

private:
    boost::asio::io_context _io;
    boost::asio::ip::tcp::socket _socket;
};

// A TLS client on loopback that trusts any certificate.
class TlsClient {
public:
    explicit TlsClient(unsigned short port)
        : _context(boost::asio::ssl::context::tls_client), _stream(_io, _context)
    {
        _context.set_verify_mode(boost::asio::ssl::verify_none);
        _stream.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
        _stream.handshake(boost::asio::ssl::stream_base::client);
    }
    void send(const std::string& bytes) { boost::asio::write(_stream, boost::asio::buffer(bytes)); }
    // False when the server closed the connection before it took every byte.
    bool trySend(const std::string& bytes)
    {
        boost::system::error_code error;
        boost::asio::write(_stream, boost::asio::buffer(bytes), error);
        return !error;
    }
    Received readToEnd() { return ServerTest::readToEnd(_stream, _stream.next_layer().native_handle()); }

private:
    boost::asio::io_context _io;
    boost::asio::ssl::context _context;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> _stream;
};

struct CommandResult {
    int exitCode = -1;
    std::string output;
};

// Runs a command line of the test's own making through the shell, standard error with the output.
inline CommandResult runCommand(const std::string& command)
{
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        return result;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        result.output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A port on loopback that was free a moment ago.
inline unsigned short freePort()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// The header names of a reply in order, from its text.
inline std::vector<std::string> headerNamesOf(const std::string& replyText)
{
    std::vector<std::string> names;
    std::size_t at = replyText.find("\r\n");
    while (at != std::string::npos) {
        const std::size_t begin = at + 2;
        const std::size_t end = replyText.find("\r\n", begin);
        if (end == std::string::npos || end == begin) {
            break;
        }
        names.push_back(replyText.substr(begin, replyText.find(':', begin) - begin));
        at = end;
    }
    return names;
}

}  // namespace ServerTest
