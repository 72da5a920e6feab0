#pragma once
// One accepted console connection: records the peer's address, reads and parses one request, hands
// it to the request handler, writes the reply and ends. `connection` serves plain HTTP,
// `ssl_connection` HTTPS.
//
//   accept ─► start ─► [TLS handshake] ─► read ⟲ (parser undecided) ─► handler ─► write ─► [TLS close] ─► stop
//                            └─ plain HTTP on the TLS port: clear-text 301, then stop
//
// Every completion handler of a connection runs through its strand, one at a time, on any thread of
// the server's pool; each keeps the connection alive through shared_from_this(), and one that sees
// "operation aborted" returns quietly. A deadline timer bounds the handshake, the request and the
// reply; when it fires the connection is stopped. The server creates a connection for each accept
// (a client outside the allowed addresses is closed by the server before it becomes one); the
// connection manager starts and stops it. Internal to the server: includes Asio.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "http/server/console_tls.h"
#include "http/server/reply.h"
#include "http/server/request.h"
#include "http/server/request_parser.h"
#include "http/server/server.h"

namespace http {
namespace server {

class connection_manager;
class request_handler;

class base_connection {
public:
    using strand_type = boost::asio::strand<boost::asio::io_context::executor_type>;

    base_connection(boost::asio::io_context& io, connection_manager& manager, request_handler* handler,
                    const server_options& options);
    virtual ~base_connection();
    base_connection(const base_connection&) = delete;
    base_connection& operator=(const base_connection&) = delete;

    // Under the manager's mutex: records the peer's address and issues the first operation.
    virtual void start() = 0;
    // Closes the socket (errors ignored); pending operations complete with "operation aborted".
    virtual void stop() = 0;

protected:
    // respond: the reply is ready to write; more: read on; drop: stop the connection without a reply.
    enum class read_outcome { respond, more, drop };

    // Stores the peer's address in the request; false when it cannot be read.
    bool recordPeer(const boost::asio::ip::tcp::socket& socket);
    // Feeds n bytes of the buffer to the parser and tells the manager what the request holds; a
    // request that would take the unfinished ones past their cap is dropped.
    read_outcome processRead(std::size_t n, const std::shared_ptr<base_connection>& self);
    // (Re)arms the deadline; when it passes, the connection is stopped through the manager.
    void armDeadline(std::chrono::milliseconds timeout, std::shared_ptr<base_connection> self);
    void cancelDeadline();

    request_handler* _handler;
    strand_type _strand;
    std::array<char, 8192> _buffer;
    request _request;
    reply _reply;
    request_parser _parser;
    connection_manager* _manager;
    server_options _options;
    boost::asio::steady_timer _deadline;
    unsigned _deadlineGeneration = 0;

private:
    friend class connection_manager;
    // Kept by the manager under its mutex: the order of the start, and what the unfinished request
    // holds as the manager counts it.
    std::uint64_t _startOrder = 0;
    std::size_t _held = 0;
};

// What both kinds of connection do alike, over the stream each owns: the start, the request read,
// the reply write and the turns between them. `Derived` (CRTP) gives:
//   socket()          the TCP socket under its stream, for the peer's address;
//   stream()          the stream the request is read from and the reply written to;
//   begin()           what follows the start (the handshake, or the request read);
//   failed(error)     a read or write that did not complete;
//   replyWritten()    the reply is out: end the connection.
template <class Derived>
class stream_connection : public base_connection {
public:
    void start() override;

protected:
    using base_connection::base_connection;

    // Arms the request deadline and reads the request.
    void readRequest();

private:
    void doRead();
    void handleRead(const boost::system::error_code& error, std::size_t bytes);
    void doWrite();
    void handleWrite(const boost::system::error_code& error);

    Derived& derived() { return static_cast<Derived&>(*this); }
};

class connection : public stream_connection<connection>, public std::enable_shared_from_this<connection> {
public:
    connection(boost::asio::io_context& io, connection_manager& manager, request_handler* handler,
               const server_options& options = server_options());

    boost::asio::ip::tcp::socket& socket() { return _socket; }

    void stop() override;

private:
    friend class stream_connection<connection>;
    boost::asio::ip::tcp::socket& stream() { return _socket; }
    void begin();
    void failed(const boost::system::error_code& error);
    void replyWritten();

    boost::asio::ip::tcp::socket _socket;
};

class ssl_connection : public stream_connection<ssl_connection>,
                       public std::enable_shared_from_this<ssl_connection> {
public:
    using stream_type = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    // The context must have been configured (configureConsoleContext) with these settings; the
    // constructor logs them, as every TLS connection does.
    ssl_connection(boost::asio::io_context& io, boost::asio::ssl::context& context, connection_manager& manager,
                   request_handler* handler, const console_tls_settings& settings,
                   const server_options& options = server_options());

    boost::asio::ip::tcp::socket& socket() { return _stream.next_layer(); }

    void stop() override;

private:
    friend class stream_connection<ssl_connection>;
    stream_type& stream() { return _stream; }
    // Starts the handshake under its own deadline.
    void begin();
    void handleHandshake(const boost::system::error_code& error);
    // The error rule of the TLS read and write completions.
    void failed(const boost::system::error_code& error);
    void replyWritten();
    void doShutdown();
    void handleShutdown(const boost::system::error_code& error);
    // A plain HTTP request arrived instead of a handshake: answer the stock 301 in clear text.
    void answerPlainRequest();
    void drain();

    stream_type _stream;
    int _restriction;
    std::size_t _drained = 0;
};

// Instantiated once, in connection.cpp.
extern template class stream_connection<connection>;
extern template class stream_connection<ssl_connection>;

}  // namespace server
}  // namespace http
