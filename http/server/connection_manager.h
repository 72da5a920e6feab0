#pragma once
// The set of a server's live connections. A connection enters when it is accepted (which starts it)
// and leaves when it has finished or failed (which stops it, closing its socket).
//
// The set is guarded by one process-wide, non-recursive mutex. start() holds it while the
// connection's start() runs, so a connection's start() leaves only through stopUnlocked(); stop()
// holds it while the connection's stop() closes the socket. Called from the accept handler and from
// connection handlers on the server's pool threads.
#include <cstddef>
#include <memory>
#include <set>

namespace http {
namespace server {

class base_connection;

class connection_manager {
public:
    connection_manager() = default;
    connection_manager(const connection_manager&) = delete;
    connection_manager& operator=(const connection_manager&) = delete;

    void start(const std::shared_ptr<base_connection>& c);
    void stop(const std::shared_ptr<base_connection>& c);
    // The same as stop() for a caller that holds the mutex already: a connection's own start().
    void stopUnlocked(const std::shared_ptr<base_connection>& c);
    // Stops every connection; for a server whose loop no longer runs.
    void stopAll();
    std::size_t size() const;

private:
    std::set<std::shared_ptr<base_connection>> _connections;
};

}  // namespace server
}  // namespace http
