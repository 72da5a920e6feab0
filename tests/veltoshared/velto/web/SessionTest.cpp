/*
 * Tests the life of a session and of the store that holds it. Expiry is worked out from the last
 * stamp and a time passed in by the caller, so no test depends on the clock. A created session
 * enters the store only through store(), which also enforces the cap by dropping another session,
 * while resume() records that a cookie came back and so makes its session less likely to be
 * dropped.
 */
#include <memory>
#include <set>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "velto/web/Session.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::seconds;
using Velto::Session;
using Velto::SessionStore;

const ptime kT(boost::gregorian::date(2026, 3, 1), boost::posix_time::hours(12));

// Checks the shape only: 36 characters, hyphens at the four fixed places and hexadecimal digits
// elsewhere.
bool isUuidText(const std::string& id)
{
    if (id.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        // The first comparison catches both a missing hyphen and one in the wrong place.
        if (hyphen != (id[i] == '-') || (!hyphen && !std::isxdigit(static_cast<unsigned char>(id[i])))) {
            return false;
        }
    }
    return true;
}

TEST(SessionTest, NewSessions)
{
    Session first;
    Session second;
    EXPECT_TRUE(isUuidText(first.getId())) << first.getId();
    EXPECT_NE(first.getId(), second.getId());
    EXPECT_EQ(first.getTimeout(), 300);
    EXPECT_TRUE(first.values.empty());
    // Never stamped: expired, and its expiry is the time asked about.
    EXPECT_TRUE(first.isExpired(kT));
    EXPECT_EQ(first.getExpiry(kT), kT);
}

TEST(SessionTest, ExpiryFollowsTheLastStamp)
{
    Session session;
    session.setTimeout(300, kT);
    // The limit itself still counts as valid: at 300 seconds the session lives, at 301 it is
    // expired.
    EXPECT_FALSE(session.isExpired(kT + seconds(300)));
    EXPECT_TRUE(session.isExpired(kT + seconds(301)));
    EXPECT_EQ(session.getExpiry(kT + seconds(5)), kT + seconds(300));
    // Setting the timeout also renews the stamp, so the new end is 100 + 900 = 1000 seconds after
    // kT.
    session.setTimeout(900, kT + seconds(100));
    EXPECT_FALSE(session.isExpired(kT + seconds(1000)));
    EXPECT_TRUE(session.isExpired(kT + seconds(1001)));
    session.setTimeout(65535, kT);
    EXPECT_EQ(session.getTimeout(), 65535);
    EXPECT_EQ(session.getExpiry(kT), kT + seconds(65535));

    Session epoch;
    // A stamp at the start of 1970 with no timeout expires at second 0. It must not be taken for a
    // missing stamp, which would give the time asked about.
    epoch.setTimeout(0, ptime(boost::gregorian::date(1970, 1, 1)));
    EXPECT_EQ(epoch.getExpirySeconds(kT), 0);
}

TEST(SessionTest, StoreFindsByIdAndPurgesTheExpiredInOrder)
{
    SessionStore store;
    auto first = store.create();
    auto middle = store.create();
    auto last = store.create();
    // create() alone does not put a session into the store.
    EXPECT_EQ(store.size(), 0u);
    // Stamps are needed here, since a session without one counts as expired and would be purged.
    first->setTimeout(300, kT);
    middle->setTimeout(10, kT);
    last->setTimeout(300, kT);
    for (const auto& session : {first, middle, last}) {
        store.store(session);
    }
    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(store.find(middle->getId()), middle);
    EXPECT_EQ(store.find(""), nullptr);
    // Differs from a real id in its last character only, so a match on part of the id would be
    // noticed.
    std::string near = middle->getId();
    near.back() = near.back() == '0' ? '1' : '0';
    EXPECT_EQ(store.find(near), nullptr);

    // At 11 seconds only the middle session, with its timeout of 10, is past its end.
    store.purgeExpired(kT + seconds(11));
    EXPECT_EQ(store.size(), 2u);
    EXPECT_EQ(store.find(first->getId()), first);
    EXPECT_EQ(store.find(middle->getId()), nullptr);
    EXPECT_EQ(store.find(last->getId()), last);
    // A purged session lives on while a request holds it.
    EXPECT_EQ(middle.use_count(), 1);
}

TEST(SessionTest, StoreKeepsItsCapDroppingTheOldestWithoutUserFirst)
{
    SessionStore store(3);
    auto admin = store.create();
    admin->values[Session::kUserKey] = std::string("admin");
    store.store(admin);
    auto a = store.create();
    store.store(a);
    auto b = store.create();
    store.store(b);
    auto c = store.create();
    // The fourth session exceeds the cap of 3. The logged-in one is older but spared, so the
    // oldest without a user goes.
    store.store(c);
    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(store.find(admin->getId()), admin);
    EXPECT_EQ(store.find(a->getId()), nullptr);
    EXPECT_EQ(store.find(c->getId()), c);

    // With every session logged in, the oldest goes.
    SessionStore full(2);
    std::shared_ptr<Session> users[3];
    for (auto& user : users) {
        user = full.create();
        user->values[Session::kUserKey] = std::string("admin");
        full.store(user);
    }
    EXPECT_EQ(full.size(), 2u);
    EXPECT_EQ(full.find(users[0]->getId()), nullptr);
    EXPECT_EQ(full.find(users[2]->getId()), users[2]);
}

// A flood of sessions whose cookie never comes back pushes out only its own kind: a session whose
// cookie came back stays, logged in or not; the oldest of a kind goes first.
TEST(SessionTest, StoreDropsSessionsWhoseCookieNeverCameBackFirst)
{
    SessionStore store(3);
    auto admin = store.create();
    store.store(admin);
    auto user = store.create();
    user->values[Session::kUserKey] = std::string("admin");
    store.store(user);
    // Despite its name this session has no user; it is the returned cookie that protects it from
    // the crowd below.
    EXPECT_EQ(store.resume(admin->getId()), admin);
    EXPECT_TRUE(admin->hasCameBack());
    EXPECT_EQ(store.resume("00000000-0000-4000-8000-000000000000"), nullptr);
    std::shared_ptr<Session> crowd[5];
    for (auto& one : crowd) {
        one = store.create();
        store.store(one);
        EXPECT_FALSE(one->hasCameBack());
    }
    // The two older sessions leave one place, and each newcomer takes it from the one before, so
    // only the last of the five remains.
    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(store.find(admin->getId()), admin);
    EXPECT_EQ(store.find(user->getId()), user);
    EXPECT_EQ(store.find(crowd[4]->getId()), crowd[4]);

    // Once the crowd's last one is in use, the anonymous session in use is the one that goes.
    store.resume(crowd[4]->getId());
    auto next = store.create();
    // The new session's cookie has not come back either, but the one being stored is not itself
    // dropped. Among the others without a user, the oldest goes.
    store.store(next);
    EXPECT_EQ(store.find(admin->getId()), nullptr);
    EXPECT_EQ(store.find(crowd[4]->getId()), crowd[4]);
    EXPECT_EQ(store.find(user->getId()), user);
}

TEST(SessionTest, RotationGivesANewIdAndForgetsTheOld)
{
    SessionStore store;
    auto session = store.create();
    session->values["Form"] = 1;
    store.store(session);
    // Has to be a copy, because rotation changes the id inside the same object.
    const std::string before = session->getId();
    store.rotate(session);
    EXPECT_NE(session->getId(), before);
    EXPECT_EQ(store.find(before), nullptr);
    // The same session object is found under its new id with its values intact, so whoever holds
    // the pointer can go on using it.
    EXPECT_EQ(store.find(session->getId()), session);
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(boost::any_cast<int>(session->values["Form"]), 1);
}

}  // namespace
