#pragma once
// The web console's listening server: one listening TCP socket, an accept loop that hands every
// accepted connection to the connection manager, and one asynchronous I/O loop run by a pool of
// threads (eight per hardware thread) together with the thread that calls run().
//
// The server knows nothing of pages: every parsed request goes to the request handler through the
// connections. The web-server thread creates it, calls run() (which blocks), pause() and stop().
// Bounds the console keeps under load: a client outside the allowed addresses (the request
// handler's admitsClient) is closed as soon as it is accepted, before any TLS work, and takes no
// slot; a deadline for each TLS handshake, each request and each reply; a cap on live connections (a
// connection accepted above it is closed at once); one cap on what unfinished requests hold together;
// accept errors back off instead of spinning.
//
//   web-server thread:  server() ─► run() ═══════════════════════════╗ ─► stop() ─► ~server()
//   pool threads:                     run the loop ─► accept ─► connection handlers ─► request handler
//
// stop() must not be called from a pool thread. The Asio and TLS stream types stay inside the
// library: this header only names the TLS context.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace boost {
namespace asio {
namespace ssl {
class context;
}  // namespace ssl
}  // namespace asio
}  // namespace boost

namespace http {
namespace server {

class request_handler;

// Bounds and sizes; the defaults are the product's.
struct server_options {
    std::chrono::milliseconds handshakeTimeout{10000};
    // From the end of the handshake (or the accept, without TLS) until the request is complete.
    std::chrono::milliseconds requestTimeout{30000};
    // For writing the reply and closing the TLS session.
    std::chrono::milliseconds writeTimeout{60000};
    std::size_t maxConnections = 256;
    // What the unfinished requests of all connections may hold together; past it the newest
    // connection is closed.
    std::size_t maxHeldBytes = 32 * 1024 * 1024;
    // Wait after a failed accept, doubled after each further failure up to the maximum.
    std::chrono::milliseconds acceptRetryDelay{50};
    std::chrono::milliseconds maxAcceptRetryDelay{1000};
    // 0: eight threads per hardware thread.
    std::size_t poolSize = 0;
};

class server {
public:
    // Resolves the address and port, opens, binds and listens (SO_REUSEADDR on, backlog SOMAXCONN)
    // and arms the first accept; starts no thread. With TLS the shared context is configured here,
    // once, before the first accept. A failing step throws boost::system::system_error naming it
    // ("open", "set_option", "bind", "listen").
    server(const std::string& address, const std::string& port, request_handler* handler,
           boost::asio::ssl::context* tlsContext, int useTls, int tlsRestriction, const std::string& logChannel,
           server_options options = server_options());
    // Stops first when stop() was not called (its pool joined), so a server whose run failed can be
    // dropped safely.
    virtual ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Runs the loop on the calling thread and the pool until pause() or stop(), and joins the pool
    // before it returns. After stop(), or a stop() while it starts, it returns at once.
    void run();
    // Stops the loop; connections and the pending accept stay for a later run(). A pause that comes
    // while no run() is in progress makes the next run() return at once.
    void pause();
    // Closes the listening socket, stops the loop, joins the pool and closes every live connection.
    void stop();

    // The port the listener is bound to.
    unsigned short port() const;
    // Live connections.
    std::size_t connectionCount() const;
    // What the unfinished requests hold now.
    std::size_t heldBytes() const;

private:
    struct impl;
    std::unique_ptr<impl> _impl;
};

}  // namespace server
}  // namespace http
