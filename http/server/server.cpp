#include "http/server/server.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "http/server/connection.h"
#include "http/server/connection_manager.h"
#include "http/server/console_tls.h"
#include "http/server/request_handler.h"
#include "velto/base/Log.h"

namespace http {
namespace server {

namespace {

// Eight threads per hardware thread, computed once per process.
std::size_t defaultPoolSize()
{
    static const std::size_t size = static_cast<std::size_t>(std::thread::hardware_concurrency()) * 8;
    return size;
}

// The server whose loop the current thread runs, if any; stop() refuses to wait for its own thread.
thread_local const void* loopOwner = nullptr;

void joinAll(std::vector<std::thread>& threads)
{
    for (auto& thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    threads.clear();
}

}  // namespace

struct server::impl {
    impl(request_handler* handler, boost::asio::ssl::context* tlsContext, int useTls, int tlsRestriction,
         const std::string& logChannel, server_options options)
        : acceptor(io),
          manager(options.maxHeldBytes),
          tlsContext(tlsContext),
          useTls(useTls),
          tlsRestriction(tlsRestriction),
          handler(handler),
          logger(logChannel),
          options(options),
          acceptRetry(io),
          retryDelay(options.acceptRetryDelay)
    {
    }

    void startAccept();
    void acceptInto(const std::shared_ptr<base_connection>& next, boost::asio::ip::tcp::socket& socket);
    void handleAccept(const boost::system::error_code& error, const std::shared_ptr<base_connection>& accepted,
                      boost::asio::ip::tcp::socket& socket);
    // Whether the accepted client's address may use the server at all.
    bool admits(const boost::asio::ip::tcp::socket& socket);
    void retryAccept();
    void runLoop();

    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor;
    connection_manager manager;
    std::shared_ptr<connection> pendingPlain;
    std::shared_ptr<ssl_connection> pendingTls;
    boost::asio::ssl::context* tlsContext;
    int useTls;
    int tlsRestriction;
    request_handler* handler;
    Velto::log::Logger logger;
    server_options options;
    console_tls_settings tlsSettings;

    // Guards the listening socket and the accept retry timer between the accept handler and stop().
    std::mutex acceptorMutex;
    boost::asio::steady_timer acceptRetry;
    std::chrono::milliseconds retryDelay;

    // Threads inside run(), and whether stop() has run; stop() waits until no thread runs the loop
    // before it closes the connections.
    //
    // The pool is built, taken and joined under runMutex: run() builds it in the same locked step that
    // restarts the loop, so a stop() either comes first (run() returns at once) or finds the whole pool.
    // Whoever takes a thread out of the pool joins it, so each thread is joined exactly once: run()
    // takes its own when its loop returns; stop() takes what is left (a run still going, or one whose
    // pool could not be completed).
    std::mutex runMutex;
    std::vector<std::thread> pool;
    std::condition_variable runEnded;
    int runners = 0;
    bool stopped = false;
    // A pause that no run() has seen return yet. Without it a pause that comes just before run()
    // restarts the loop would be lost, and the pausing thread would wait for ever.
    bool pauseRequested = false;
};

void server::impl::startAccept()
{
    if (useTls) {
        pendingTls = std::make_shared<ssl_connection>(io, *tlsContext, manager, handler, tlsSettings, options);
        acceptInto(pendingTls, pendingTls->socket());
    } else {
        pendingPlain = std::make_shared<connection>(io, manager, handler, options);
        acceptInto(pendingPlain, pendingPlain->socket());
    }
}

void server::impl::acceptInto(const std::shared_ptr<base_connection>& next, boost::asio::ip::tcp::socket& socket)
{
    // The socket belongs to `next`, which the handler keeps alive.
    acceptor.async_accept(socket, [this, next, &socket](const boost::system::error_code& error) {
        handleAccept(error, next, socket);
    });
}

bool server::impl::admits(const boost::asio::ip::tcp::socket& socket)
{
    boost::system::error_code error;
    const auto peer = socket.remote_endpoint(error);
    if (error) {
        return false;
    }
    const std::string address = peer.address().to_string(error);
    return !error && handler->admitsClient(address);
}

void server::impl::handleAccept(const boost::system::error_code& error,
                                const std::shared_ptr<base_connection>& accepted, boost::asio::ip::tcp::socket& socket)
{
    std::lock_guard<std::mutex> lock(acceptorMutex);
    if (!acceptor.is_open()) {
        return;
    }
    if (!error) {
        retryDelay = options.acceptRetryDelay;
        if (!admits(socket)) {
            // Closed before any TLS work and before it takes a slot; the unused connection waits for
            // the next client.
            boost::system::error_code ignored;
            socket.close(ignored);
            acceptInto(accepted, socket);
            return;
        }
        if (manager.size() >= options.maxConnections) {
            // Over the cap the connection is closed at once; the live ones keep their deadlines.
            accepted->stop();
        } else {
            manager.start(accepted);
        }
        startAccept();
        return;
    }
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    // Out of descriptors or memory: wait before the next accept instead of failing again at once.
    acceptRetry.expires_after(retryDelay);
    retryDelay = std::min(retryDelay * 2, options.maxAcceptRetryDelay);
    acceptRetry.async_wait([this](const boost::system::error_code& waitError) {
        if (waitError == boost::asio::error::operation_aborted) {
            return;
        }
        std::lock_guard<std::mutex> lock(acceptorMutex);
        if (acceptor.is_open()) {
            startAccept();
        }
    });
}

void server::impl::runLoop()
{
    // A failing handler must not take the thread, and with it the process, down.
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& error) {
            VELTO_LOG(logger, ERROR) << "Error in a web server thread: " << error.what();
        } catch (...) {
            VELTO_LOG(logger, ERROR) << "Error in a web server thread";
        }
    }
}

server::server(const std::string& address, const std::string& port, request_handler* handler,
               boost::asio::ssl::context* tlsContext, int useTls, int tlsRestriction, const std::string& logChannel,
               server_options options)
    : _impl(std::make_unique<impl>(handler, tlsContext, useTls, tlsRestriction, logChannel, options))
{
    using boost::asio::ip::tcp;
    tcp::resolver resolver(_impl->io);
    const tcp::endpoint endpoint = *resolver.resolve(address, port).begin();
    tcp::acceptor& acceptor = _impl->acceptor;
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(boost::asio::socket_base::max_listen_connections);
    if (useTls) {
        // Once, before any handshake can read the shared context.
        _impl->tlsSettings = configureConsoleContext(*tlsContext, tlsRestriction);
    }
    VELTO_LOG(_impl->logger, TRACE) << "Server accepting connections";
    std::lock_guard<std::mutex> lock(_impl->acceptorMutex);
    _impl->startAccept();
}

server::~server()
{
    bool stopped = false;
    {
        std::lock_guard<std::mutex> lock(_impl->runMutex);
        stopped = _impl->stopped;
    }
    if (!stopped) {
        try {
            stop();
        } catch (...) {
            _impl->io.stop();
        }
    }
    std::vector<std::thread> left;
    {
        std::lock_guard<std::mutex> lock(_impl->runMutex);
        left.swap(_impl->pool);
    }
    joinAll(left);
}

void server::run()
{
    const std::size_t poolSize = _impl->options.poolSize != 0 ? _impl->options.poolSize : defaultPoolSize();
    {
        std::lock_guard<std::mutex> lock(_impl->runMutex);
        if (_impl->stopped) {
            return;
        }
        if (_impl->pauseRequested) {
            _impl->pauseRequested = false;
            return;
        }
        _impl->io.restart();
        // A run that ended by pause() has joined its pool; only one whose pool could not be completed
        // leaves threads behind, and they serve this run too.
        try {
            while (_impl->pool.size() < poolSize) {
                _impl->pool.emplace_back([this] {
                    loopOwner = _impl.get();
                    _impl->runLoop();
                });
            }
        } catch (const std::system_error&) {
            // The threads already started stay in the pool, serving, until stop() joins them.
            throw boost::system::system_error(
                boost::system::errc::make_error_code(boost::system::errc::resource_unavailable_try_again), "thread");
        }
        ++_impl->runners;
    }
    struct runner_guard {
        impl* owner;
        ~runner_guard()
        {
            loopOwner = nullptr;
            // The loop has stopped, so the pool threads are leaving it; unless stop() took them already.
            std::vector<std::thread> mine;
            {
                std::lock_guard<std::mutex> lock(owner->runMutex);
                mine.swap(owner->pool);
            }
            joinAll(mine);
            std::lock_guard<std::mutex> lock(owner->runMutex);
            --owner->runners;
            owner->pauseRequested = false;
            owner->runEnded.notify_all();
        }
    } guard{_impl.get()};

    VELTO_LOG(_impl->logger, TRACE) << "server running";
    loopOwner = _impl.get();
    _impl->io.run();
}

void server::pause()
{
    VELTO_LOG(_impl->logger, TRACE) << "pausing server, active connections:" << _impl->manager.size();
    std::lock_guard<std::mutex> lock(_impl->runMutex);
    _impl->pauseRequested = true;
    _impl->io.stop();
}

void server::stop()
{
    VELTO_LOG(_impl->logger, TRACE) << "stop request, shutting down listening socket";
    {
        std::lock_guard<std::mutex> lock(_impl->acceptorMutex);
        boost::system::error_code ignored;
        _impl->acceptRetry.cancel(ignored);
        _impl->acceptor.close();
    }
    std::vector<std::thread> pool;
    {
        std::lock_guard<std::mutex> lock(_impl->runMutex);
        _impl->stopped = true;
        // Under the lock: no run() can restart the loop or add a thread after this.
        _impl->io.stop();
        if (loopOwner == _impl.get()) {
            throw boost::system::system_error(
                boost::system::errc::make_error_code(boost::system::errc::resource_deadlock_would_occur), "join");
        }
        pool.swap(_impl->pool);
    }
    joinAll(pool);
    // Once no thread runs the loop, the live connections can be closed from here.
    {
        std::unique_lock<std::mutex> lock(_impl->runMutex);
        _impl->runEnded.wait(lock, [this] { return _impl->runners == 0; });
    }
    _impl->manager.stopAll();
}

unsigned short server::port() const
{
    std::lock_guard<std::mutex> lock(_impl->acceptorMutex);
    boost::system::error_code error;
    const auto endpoint = _impl->acceptor.local_endpoint(error);
    return error ? 0 : endpoint.port();
}

std::size_t server::connectionCount() const
{
    return _impl->manager.size();
}

std::size_t server::heldBytes() const
{
    return _impl->manager.heldBytes();
}

}  // namespace server
}  // namespace http
