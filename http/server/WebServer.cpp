/*
 * Keeps an HTTPS server running on a worker thread and replaces it after a failure. run() builds
 * the server under the gate's lock, releases the lock and blocks in the server's own run(); stop
 * and pause come from another thread and reach the server under that same lock. When the server's
 * run() returns, the loop parks at checkPause() or ends; when it throws, the thread waits,
 * discards the server and goes round again.
 */
#include "http/server/WebServer.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>

#include "http/server/console_tls.h"
#include "velto/base/Log.h"

namespace Velto {

// Inside the initialisers tls13Minimum names the parameter, so the context can be made before the
// member of that name is set.
WebServer::WebServer(const std::string& port, http::server::request_handler* site, int tls13Minimum,
                     const std::string& address, const std::string& name, WebServerOptions options)
    : port(port),
      useTls(1),
      server(),
      address(address),
      name(name),
      tlsContext_(http::server::makeConsoleContext(tls13Minimum)),
      site(site),
      tls13Minimum(tls13Minimum),
      _options(options)
{
}

WebServer::~WebServer()
{
    // While this class's members still exist, so the hook below is the one that runs.
    try {
        // An exception that left the destructor would terminate the process.
        stop();
    } catch (...) {
    }
}

void WebServer::start()
{
    if (isRunning()) {
        return;
    }
    Thread::start();
}

void WebServer::loadCertificate(const std::string& certificatePem, const std::string& privateKeyPem)
{
    // The certificate goes first: OpenSSL then checks the key against it, and a key that does not
    // match fails in the second call.
    tlsContext_->use_certificate(boost::asio::buffer(certificatePem), boost::asio::ssl::context::pem);
    tlsContext_->use_private_key(boost::asio::buffer(privateKeyPem), boost::asio::ssl::context::pem);
}

boost::asio::ssl::context& WebServer::tlsContext()
{
    return *tlsContext_;
}

unsigned short WebServer::listeningPort()
{
    auto gate = lock();
    return server ? server->port() : 0;
}

std::unique_ptr<http::server::server> WebServer::startListener()
{
    log::Logger lg(name);
    VELTO_LOG(lg, INFO) << "Starting HTTPS Interface. Address: " << address << ", Port:" << port;
    // Each server borrows the same context and site, so a rebuilt one presents the certificate
    // already loaded.
    return std::make_unique<http::server::server>(address, port, site, tlsContext_.get(), useTls, tls13Minimum, name,
                                                  _options.server);
}

void WebServer::discardServer()
{
    auto gate = lock();
    if (server) {
        // A server is stopped, its pool joined, before it is dropped, whatever ended its run.
        try {
            server->stop();
        } catch (const std::exception& error) {
            log::Logger lg(name);
            VELTO_LOG(lg, WARNING) << "Error while stopping the web server: " << error.what();
        }
        server.reset();
    }
}

void WebServer::run()
{
    log::Logger lg(name);
    VELTO_LOG(lg, DEBUG) << "Thread Starting";
    while (isRunning()) {
        try {
            http::server::server* current = nullptr;
            {
                auto gate = lock();
                // A stop that came in meanwhile has already run its hook: build nothing more.
                if (!isRunning()) {
                    break;
                }
                if (!server) {
                    server = startListener();
                }
                // The plain pointer stays valid after the lock is released because only this
                // thread resets `server`.
                current = server.get();
            }
            // A pause that is already requested skips the run and goes straight to checkPause().
            if (isResumed()) {
                current->run();
            }
            checkPause();
        } catch (const std::exception& error) {
            VELTO_LOG(lg, WARNING) << "Error in webserver, sleeping before restart: " << error.what();
            {
                std::unique_lock<std::mutex> sleepLock(_sleepMutex);
                // The predicate ends the wait at once if the stop came before the wait began.
                _sleepWake.wait_for(sleepLock, _options.retryDelay, [this] { return !isRunning(); });
            }
            // Without this the next turn would find `server` still set and run the failed one
            // again.
            discardServer();
        }
    }
    discardServer();
    VELTO_LOG(lg, DEBUG) << " Thread Stopping";
}

void WebServer::onStop()
{
    {
        auto gate = lock();
        if (server) {
            server->stop();
        }
        log::Logger lg(name);
        VELTO_LOG(lg, DEBUG) << "WebServer Shutdown request received";
    }
    // Taking the mutex keeps the notification from falling between the sleeper's check of
    // isRunning() and its going to sleep, where it would be lost.
    std::lock_guard<std::mutex> sleepLock(_sleepMutex);
    _sleepWake.notify_all();
}

void WebServer::pause()
{
    auto gate = lock();
    if (server) {
        // The thread reaches checkPause() only after the server's run() has returned, so the
        // server is paused before the wait.
        server->pause();
    }
    waitUntilPaused(gate);
    log::Logger lg(name);
    VELTO_LOG(lg, DEBUG) << "Thread Paused";
}

void WebServer::resume()
{
    ThreadSynchronization::resume();
    log::Logger lg(name);
    VELTO_LOG(lg, DEBUG) << "Thread Resumed";
}

}  // namespace Velto
