#pragma once
// The worker thread that runs the web console's HTTPS server.
//
// The agent service makes one each time it starts its services, hands it the site, loads the console
// certificate into its TLS context (loadCertificate) and starts it; when the services stop it stops
// the thread and drops the object. The thread builds the server, runs it until it is stopped or
// paused, and after a failure (a port in use, for one) waits ten seconds and builds it again. A
// failed server is stopped, its pool joined, before it is dropped.
//
// The owner's thread calls the constructor, start, stop, pause, resume and the destructor; the
// thread itself runs run() and serves as one of the server's I/O threads. The gate's lock guards
// `server`; it is never held while the server's run() blocks.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "http/server/server.h"
#include "velto/base/Thread.h"
#include "velto/base/ThreadSynchronization.h"

namespace http {
namespace server {
class request_handler;
}  // namespace server
}  // namespace http

namespace Velto {

// Seams for tests; the defaults are the product's.
struct WebServerOptions {
    std::chrono::milliseconds retryDelay{10000};
    http::server::server_options server;
};

class WebServer : public Thread, public ThreadSynchronization {
public:
    // tls13Minimum: 1 accepts TLS 1.3 only, otherwise TLS 1.2 and 1.3. Throws
    // boost::system::system_error naming "context" when the TLS context cannot be made.
    WebServer(const std::string& port, http::server::request_handler* site, int tls13Minimum,
              const std::string& address, const std::string& name, WebServerOptions options = WebServerOptions());
    ~WebServer() override;

    // Starts the thread unless it runs already.
    void start() override;
    // Stops the server's loop and waits until the thread has parked at the gate.
    void pause() override;
    void resume() override;

    // Loads the console certificate and its private key (PEM) into the TLS context; throws
    // boost::system::system_error naming "use_certificate" or "use_private_key".
    void loadCertificate(const std::string& certificatePem, const std::string& privateKeyPem);
    boost::asio::ssl::context& tlsContext();

    // The port the current server listens on; 0 while there is none.
    unsigned short listeningPort();

protected:
    void run() override;
    void onStop() override;
    std::unique_ptr<http::server::server> startListener();

private:
    // Discards the server under the gate's lock, stopping it first.
    void discardServer();

    std::string port;
    int useTls;
    std::unique_ptr<http::server::server> server;
    std::string address;
    std::string name;
    std::unique_ptr<boost::asio::ssl::context> tlsContext_;
    http::server::request_handler* site;
    int tls13Minimum;

    WebServerOptions _options;
    // Cuts the wait after a failure short when the thread is stopped.
    std::mutex _sleepMutex;
    std::condition_variable _sleepWake;
};

}  // namespace Velto
