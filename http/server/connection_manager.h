#pragma once
// The set of a server's live connections. A connection enters when it is accepted (which starts it)
// and leaves when it has finished or failed (which stops it, closing its socket).
//
// It also keeps what the connections' unfinished requests hold, under one cap for all of them: past
// it the newest connections that hold something are closed until the rest fit, so the clients that
// came first (the administrator's browser, usually) keep their requests.
//
// The set is guarded by one process-wide, non-recursive mutex. start() holds it while the
// connection's start() runs, so a connection's start() leaves only through stopUnlocked(); stop()
// holds it while the connection's stop() closes the socket. Called from the accept handler and from
// connection handlers on the server's pool threads.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>

namespace http {
namespace server {

class base_connection;

class connection_manager {
public:
    explicit connection_manager(std::size_t maxHeldBytes = static_cast<std::size_t>(-1));
    connection_manager(const connection_manager&) = delete;
    connection_manager& operator=(const connection_manager&) = delete;

    void start(const std::shared_ptr<base_connection>& c);
    void stop(const std::shared_ptr<base_connection>& c);
    // The same as stop() for a caller that holds the mutex already: a connection's own start().
    void stopUnlocked(const std::shared_ptr<base_connection>& c);
    // Stops every connection; for a server whose loop no longer runs.
    void stopAll();
    std::size_t size() const;

    // The connection's unfinished request holds `bytes` now (0 once it is complete). Past the cap the
    // newest holders are closed, each through its own strand; false when that includes this
    // connection, which its caller then stops.
    bool hold(const std::shared_ptr<base_connection>& c, std::size_t bytes);
    // What the unfinished requests hold together.
    std::size_t heldBytes() const;

private:
    void releaseUnlocked(base_connection& c);
    // Once unfinished requests have let go of much since the last trim, while little is held now:
    // true once, and the count starts again.
    bool trimDueUnlocked();
    // Hands what the freed requests held back to the system, once the connection's current handler
    // (which may still own the last of it) has returned.
    static void trimAfter(const std::shared_ptr<base_connection>& c);

    std::set<std::shared_ptr<base_connection>> _connections;
    // The connections that hold something, by the order of their start: the last is the newest.
    std::map<std::uint64_t, std::shared_ptr<base_connection>> _holders;
    std::uint64_t _started = 0;
    std::size_t _heldBytes = 0;
    std::size_t _releasedSinceTrim = 0;
    std::size_t _maxHeldBytes;
};

}  // namespace server
}  // namespace http
