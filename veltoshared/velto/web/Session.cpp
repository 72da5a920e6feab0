#include "velto/web/Session.h"

#include <tuple>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "velto/crypto/Digest.h"
#include "velto/crypto/Uuid.h"

namespace Velto {

const char* const Session::kUserKey = "User";

Session::Session() : id(generateUuid()) {}

void Session::setTimeout(std::uint16_t seconds, const boost::posix_time::ptime& now)
{
    timeout = seconds;
    lastAccess = now;
}

bool Session::isExpired(const boost::posix_time::ptime& now) const
{
    if (lastAccess.is_not_a_date_time()) {
        return true;
    }
    return lastAccess + boost::posix_time::seconds(timeout) < now;
}

boost::posix_time::ptime Session::getExpiry(const boost::posix_time::ptime& now) const
{
    if (lastAccess.is_not_a_date_time()) {
        return now;
    }
    return lastAccess + boost::posix_time::seconds(timeout);
}

std::int64_t Session::getExpirySeconds(const boost::posix_time::ptime& now) const
{
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    return (getExpiry(now) - epoch).total_seconds();
}

SessionStore::SessionStore(std::size_t cap) : cap(cap == 0 ? 1 : cap) {}

std::string SessionStore::keyOf(const std::string& id)
{
    // The map is searched by a digest of the id, so the search's comparisons tell nothing about the ids
    // it holds; the id itself is then compared in constant time.
    return sha256Hex(id);
}

std::shared_ptr<Session> SessionStore::create() const
{
    return std::make_shared<Session>();
}

void SessionStore::store(const std::shared_ptr<Session>& session)
{
    if (contains(session)) {
        return;
    }
    while (sessions.size() >= cap) {
        evictOne();
    }
    session->serial = nextSerial++;
    sessions[keyOf(session->id)] = session;
}

std::shared_ptr<Session> SessionStore::find(const std::string& id) const
{
    const auto found = sessions.find(keyOf(id));
    if (found == sessions.end() || !constantTimeEquals(found->second->id, id)) {
        return nullptr;
    }
    return found->second;
}

std::shared_ptr<Session> SessionStore::resume(const std::string& id)
{
    std::shared_ptr<Session> session = find(id);
    if (session) {
        session->cameBack = true;
    }
    return session;
}

bool SessionStore::contains(const std::shared_ptr<Session>& session) const
{
    const auto found = sessions.find(keyOf(session->id));
    return found != sessions.end() && found->second == session;
}

void SessionStore::rotate(const std::shared_ptr<Session>& session)
{
    const bool stored = contains(session);
    if (stored) {
        sessions.erase(keyOf(session->id));
    }
    session->id = generateUuid();
    if (stored) {
        sessions[keyOf(session->id)] = session;
    }
}

void SessionStore::purgeExpired(const boost::posix_time::ptime& now)
{
    for (auto entry = sessions.begin(); entry != sessions.end();) {
        if (entry->second->isExpired(now)) {
            entry = sessions.erase(entry);
        } else {
            ++entry;
        }
    }
}

void SessionStore::evictOne()
{
    // The least worth keeping: no user before a user, a cookie that never came back before one in
    // use, then the oldest. A flood of requests without cookies thus only pushes out its own kind.
    const auto rank = [](const Session& session) {
        return std::make_tuple(session.hasUser(), session.cameBack, session.serial);
    };
    auto least = sessions.begin();
    for (auto entry = sessions.begin(); entry != sessions.end(); ++entry) {
        if (rank(*entry->second) < rank(*least->second)) {
            least = entry;
        }
    }
    sessions.erase(least);
}

}  // namespace Velto
