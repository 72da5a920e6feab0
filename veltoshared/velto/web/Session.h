#pragma once
// Web-console sessions: the server-side record a browser's session cookie names, and the store of the
// live ones.
//
// A session holds the values the console's pages keep between requests ("User" once logged in, each
// page's form under its own key, see FormPage.h) and the time it was last stamped. The site's time-out step stamps it;
// a session never stamped, or stamped longer ago than its time-out, has expired and is purged.
//
// The store keeps sessions in a map keyed by a digest of their id, with a cap: when a new session
// would pass it, sessions without a logged-in user go first, and among them those whose cookie never
// came back (a client that keeps no cookies, or a flood of them) before those a browser is using,
// the oldest first. Ids are compared in constant time. Neither class has a lock: the site holds its
// mutex from the session lookup through the page, so one request at a time touches the store and its
// sessions.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/any.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace Velto {

class Session {
public:
    static constexpr std::uint16_t kDefaultTimeout = 300;
    // The value key of the logged-in user.
    static const char* const kUserKey;

    Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Sets the time-out and stamps the session as used at `now`.
    void setTimeout(std::uint16_t seconds, const boost::posix_time::ptime& now);
    // True when never stamped, or when the stamp plus the time-out is earlier than `now`.
    bool isExpired(const boost::posix_time::ptime& now) const;
    // The stamp plus the time-out; `now` for a session never stamped.
    boost::posix_time::ptime getExpiry(const boost::posix_time::ptime& now) const;
    // getExpiry as seconds since 1970-01-01 00:00:00 UTC (the cookie's expiry).
    std::int64_t getExpirySeconds(const boost::posix_time::ptime& now) const;
    std::string getId() const { return id; }
    std::uint16_t getTimeout() const { return timeout; }
    const boost::posix_time::ptime& getLastAccess() const { return lastAccess; }
    bool hasUser() const { return values.count(kUserKey) != 0; }
    // Whether a request has brought the session's cookie back since the session was made.
    bool hasCameBack() const { return cameBack; }

    std::map<std::string, boost::any> values;

private:
    friend class SessionStore;

    boost::posix_time::ptime lastAccess;  // not-a-date-time until the first stamp
    std::string id;
    std::uint16_t timeout = kDefaultTimeout;
    std::uint64_t serial = 0;  // creation order in the store
    bool cameBack = false;
};

class SessionStore {
public:
    static constexpr std::size_t kDefaultCap = 1000;

    explicit SessionStore(std::size_t cap = kDefaultCap);

    // A new session with a fresh random id, not yet stored.
    std::shared_ptr<Session> create() const;
    // Keeps the session, making room under the cap first.
    void store(const std::shared_ptr<Session>& session);
    // The stored session of that id, or an empty pointer.
    std::shared_ptr<Session> find(const std::string& id) const;
    // The stored session a request's cookie names, marked as come back; an empty pointer when none.
    std::shared_ptr<Session> resume(const std::string& id);
    bool contains(const std::shared_ptr<Session>& session) const;
    // Gives the session a new id (kept under the new one when it was stored), so an id known before a
    // login is worth nothing after it.
    void rotate(const std::shared_ptr<Session>& session);
    // Removes every expired session. A request that still holds one keeps it alive.
    void purgeExpired(const boost::posix_time::ptime& now);

    std::size_t size() const { return sessions.size(); }
    std::size_t getCap() const { return cap; }

private:
    static std::string keyOf(const std::string& id);
    void evictOne();

    std::size_t cap;
    std::uint64_t nextSerial = 1;
    std::map<std::string, std::shared_ptr<Session>> sessions;
};

}  // namespace Velto
