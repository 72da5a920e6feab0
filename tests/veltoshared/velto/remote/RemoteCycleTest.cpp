// The whole manager session against a test manager: version, connect, ping, registration,
// configuration, apply, acknowledgement and restart, then fresh starts that apply nothing again.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "veltoshared/velto/remote/RemoteTestSupport.h"

namespace RemoteTest {
namespace {

constexpr char kSettings[] =
    R"({"Network":{"Destination1Host":"192.0.2.7","Destination1Port":"5514","Destination1SocketType":"1"},)"
    R"("Config":{"HeartBeat":"5"}})";

std::vector<std::string> pathEnds(const std::vector<Recorded>& requests)
{
    static const char* const ends[] = {"/config/acknowledge", "/api/version", "/api/v1/connect", "/reconnect",
                                       "/ping", "/agents", "/config"};
    std::vector<std::string> out;
    for (const auto& request : requests) {
        for (const char* end : ends) {
            if (TestManager::endsWith(request.path, end)) {
                out.push_back(end);
                break;
            }
        }
    }
    return out;
}

// The requests without the pings after the first: the session's steps in order. Pings keep the
// manager's rhythm on a timer of their own, and on a busy machine one may fall between two steps.
std::vector<Recorded> sessionSteps(const std::vector<Recorded>& requests)
{
    std::vector<Recorded> steps;
    bool pinged = false;
    for (const auto& request : requests) {
        const bool ping = TestManager::endsWith(request.path, "/ping");
        if (!ping || !pinged) {
            steps.push_back(request);
        }
        pinged = pinged || ping;
    }
    return steps;
}

class RemoteCycleTest : public RemoteFixture {};

TEST_F(RemoteCycleTest, TheFirstSessionRegistersAppliesAcknowledgesAndRestartsOnce)
{
    OrvaneTest::CryptoTestLog log;
    TestManager& manager = startManager();
    scriptHappyManager(manager, kSettings, "00:10:00");
    useManager(manager.port());
    const std::string localKeyBefore = settings->getKOVAuthKey();

    startHandler();
    ASSERT_TRUE(waitUntil([&] { return agent->restarts.load() == 1; }));
    // The restart's fallback may come before the acknowledgement's answer (see below).
    ASSERT_TRUE(waitUntil([&] { return acknowledged(manager, 1); }));
    handler.reset();

    const auto all = manager.requests();
    const auto requests = sessionSteps(all);
    EXPECT_EQ(pathEnds(requests), (std::vector<std::string>{"/api/version", "/api/v1/connect", "/ping", "/agents",
                                                            "/config", "/config/acknowledge"}));
    for (const auto& request : all) {
        EXPECT_EQ(request.authorization, "Basic " + base64(std::string("Velto:") + kManagerKey)) << request.path;
        // The client's option table: HTTP/1.0 over IPv4.
        EXPECT_EQ(request.protocol, "HTTP/1.0") << request.path;
        EXPECT_TRUE(request.peer.is_v4()) << request.path;
    }
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[2].method, "GET");
    EXPECT_EQ(requests[2].path, std::string("/api/v1/") + kToken + "/" + Velto::AgentSettings::getAgentToken() + "/ping");
    EXPECT_EQ(requests[3].method, "POST");
    EXPECT_EQ(requests[4].method, "GET");
    EXPECT_EQ(requests[4].path, std::string("/api/v1/") + kToken + "/" + Velto::AgentSettings::getAgentToken() +
                                    "/agents/" + kAgentID + "/config");
    EXPECT_EQ(requests[5].method, "POST");
    EXPECT_EQ(requests[5].body, R"({"settingErrors":[]})");

    // The remote layer holds exactly the keys sent.
    const auto remote = remoteLayer();
    EXPECT_EQ(remote.get<std::string>("Network.Destination1Host"), "192.0.2.7");
    EXPECT_EQ(remote.get<std::string>("Network.Destination1Port"), "5514");
    EXPECT_EQ(remote.get<std::string>("Network.Destination1SocketType"), "1");
    EXPECT_EQ(remote.get<std::string>("Config.HeartBeat"), "5");
    EXPECT_EQ(remote.get_child("Network").size(), 3u);
    EXPECT_EQ(remote.get_child("Config").size(), 1u);
    EXPECT_EQ(remote.size(), 2u);

    // The State the client stored was saved before the restart.
    load();
    EXPECT_EQ(settings->getAgentID(), kAgentID);
    EXPECT_EQ(settings->getMasterConfigID(), kMasterID);
    EXPECT_EQ(settings->getMasterConfigVersion(), "1.0.1");
    EXPECT_EQ(settings->getKOVCToken(), kToken);
    EXPECT_EQ(settings->lockedGetString("Network", "Destination1Host"), "192.0.2.7");
    // Local secrets still open under the live value key.
    EXPECT_EQ(settings->getKOVAuthKey(), localKeyBefore);
    EXPECT_EQ(settings->getKOVAuthKey(), kManagerKey);

    // No secret, token or settings document reached the client's log.
    std::size_t lines = 0;
    for (const auto& record : log.records()) {
        if (record.channel != "Remote" && record.channel != "KOV") {
            continue;
        }
        ++lines;
        EXPECT_EQ(record.message.find(kManagerKey), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find(kToken), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find("192.0.2.7"), std::string::npos) << record.message;
    }
    EXPECT_GT(lines, 10u);
}

TEST_F(RemoteCycleTest, FreshStartsAfterTheApplyAcknowledgeTheSameConfigurationWithoutApplyingIt)
{
    TestManager& manager = startManager();
    // The next ping and the next configuration request a day away: every client sends one of each,
    // so an acknowledgement the manager records belongs to the start being waited for.
    scriptHappyManager(manager, kSettings, "24:00:00");
    manager.on("/config", [](const Recorded&) { return json(configAnswer(kSettings, true, "1.0.1", "86400")); });
    useManager(manager.port());
    startHandler();
    ASSERT_TRUE(waitUntil([&] { return agent->restarts.load() == 1; }));
    // The restart waits for the acknowledgement's answer only until the fallback (ten of the
    // client's short seconds): on a loaded machine it comes before the manager has read the
    // acknowledgement, or before the client has read its answer; either would then count for the
    // first fresh start.
    ASSERT_TRUE(waitUntil([&] { return acknowledged(manager, 1); }));
    const auto remoteAfterFirst = remoteLayer();

    for (std::size_t cycle = 1; cycle <= 3; ++cycle) {
        const std::size_t before = manager.requests().size();
        restartServices();
        ASSERT_TRUE(waitUntil([&] { return acknowledged(manager, cycle + 1); })) << "cycle " << cycle;
        handler.reset();
        const auto all = manager.requests();
        const std::vector<Recorded> requests(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        // A fresh start with a token: version, reconnect, ping, then the whole configuration, acknowledged.
        ASSERT_EQ(pathEnds(requests), (std::vector<std::string>{"/api/version", "/reconnect", "/ping", "/config",
                                                                "/config/acknowledge"}))
            << "cycle " << cycle;
        EXPECT_NE(requests[3].body.find("\"masterConfigVersion\": \"0.0.0\""), std::string::npos) << cycle;
        EXPECT_EQ(requests[4].body, R"({"settingErrors":[]})");
    }
    EXPECT_EQ(agent->restarts.load(), 1);
    EXPECT_EQ(manager.count("/agents"), 1u);
    EXPECT_EQ(manager.count("/api/v1/connect"), 1u);
    EXPECT_EQ(manager.count("/reconnect"), 3u);
    EXPECT_EQ(remoteLayer(), remoteAfterFirst);
}

TEST_F(RemoteCycleTest, APlainTextKeyFromTheManagerIsStoredEncryptedUnderTheLiveValueKey)
{
    TestManager& manager = startManager();
    scriptHappyManager(manager,
                       R"({"Network":{"Destination1Host":"192.0.2.8","Destination1Port":"6514",)"
                       R"("Destination1SocketType":"3","Destination1TLSAuthKey":"pushed-secret-1"}})",
                       "00:10:00");
    useManager(manager.port());
    startHandler();
    ASSERT_TRUE(waitUntil([&] { return agent->restarts.load() == 1; }));
    handler.reset();

    const std::string stored = remoteLayer().get<std::string>("Network.Destination1TLSAuthKey");
    EXPECT_EQ(stored.find("pushed-secret-1"), std::string::npos);
    load();
    const auto destinations = settings->getDestinations();
    ASSERT_FALSE(destinations.empty());
    EXPECT_EQ(destinations.front().network.tlsAuthKey, "pushed-secret-1");
    EXPECT_EQ(settings->getKOVAuthKey(), kManagerKey);
}

// A token the manager issues may hold any printable character: it is stored as issued and goes into
// every URL percent-encoded, so it never reads as a path, a query or a second segment.
TEST_F(RemoteCycleTest, AManagerTokenOfAnyPrintableTextIsStoredAndPercentEncodedInTheURLs)
{
    const std::string token = "a+b/c=d?e ../%2F";
    const std::string encoded = "a%2Bb%2Fc%3Dd%3Fe%20..%2F%252F";
    TestManager& manager = startManager();
    scriptHappyManager(manager, kSettings, "00:10:00");
    const std::string answer = R"({"status":"success","data":{"token":"a+b/c=d?e ../%2F"}})";
    manager.on("/api/v1/connect", [answer](const Recorded&) { return json(answer); });
    useManager(manager.port());
    startHandler();
    ASSERT_TRUE(waitUntil([&] { return agent->restarts.load() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return acknowledged(manager, 1); }));
    handler.reset();
    const auto requests = sessionSteps(manager.requests());
    ASSERT_EQ(pathEnds(requests), (std::vector<std::string>{"/api/version", "/api/v1/connect", "/ping", "/agents",
                                                            "/config", "/config/acknowledge"}));
    const std::string agent = Velto::AgentSettings::getAgentToken();
    EXPECT_EQ(requests[2].path, "/api/v1/" + encoded + "/" + agent + "/ping");
    EXPECT_EQ(requests[3].path, "/api/v1/" + encoded + "/" + agent + "/agents");
    EXPECT_EQ(requests[4].path, "/api/v1/" + encoded + "/" + agent + "/agents/" + kAgentID + "/config");
    load();
    EXPECT_EQ(settings->getKOVCToken(), token);
}

// The bodies of the acknowledgements the manager received, in order.
std::vector<std::string> acknowledgementBodies(const TestManager& manager)
{
    std::vector<std::string> bodies;
    for (const auto& request : manager.requests()) {
        if (TestManager::endsWith(request.path, "/config/acknowledge")) {
            bodies.push_back(request.body);
        }
    }
    return bodies;
}

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// A push with a key that belongs to this machine alone: the rest is written and put in force by one
// restart, the refused key is acknowledged once as error 16, and fresh starts acknowledge the same
// configuration without errors and restart nothing.
TEST_F(RemoteCycleTest, APartlyRefusedPushIsInForceAfterOneRestartAndItsErrorIsAcknowledgedOnce)
{
    const std::string push = R"({"Config":{"Clientname":"x","FileSize":"346"}})";
    TestManager& manager = startManager();
    scriptHappyManager(manager, push, "24:00:00");
    manager.on("/config", [push](const Recorded&) { return json(configAnswer(push, true, "1.0.1", "86400")); });
    useManager(manager.port());
    startHandler();
    ASSERT_TRUE(waitUntil([&] { return agent->restarts.load() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return acknowledged(manager, 1); }));
    // The client stops before the settings are loaded again, as the service stops it before its
    // save: it saves the State of the acknowledgement's answer.
    handler.reset();

    const auto remote = remoteLayer();
    EXPECT_EQ(remote.get<std::string>("Config.FileSize", ""), "346");
    EXPECT_FALSE(remote.get_optional<std::string>("Config.Clientname"));
    load();
    EXPECT_EQ(settings->getMasterConfigID(), kMasterID);
    EXPECT_EQ(settings->getMasterConfigVersion(), "1.0.1");
    EXPECT_EQ(settings->lockedGetNumber("Config", "FileSize"), 346);

    for (std::size_t cycle = 1; cycle <= 2; ++cycle) {
        restartServices();
        ASSERT_TRUE(waitUntil([&] { return acknowledged(manager, cycle + 1); })) << cycle;
    }
    handler.reset();
    const std::vector<std::string> acknowledgements = acknowledgementBodies(manager);
    ASSERT_EQ(acknowledgements.size(), 3u);
    EXPECT_EQ(acknowledgements[0].rfind(R"({"settingErrors":[{"settingErrorCode":16,)", 0), 0u) << acknowledgements[0];
    EXPECT_EQ(occurrences(acknowledgements[0], "settingErrorCode"), 1u) << acknowledgements[0];
    EXPECT_EQ(acknowledgements[1], R"({"settingErrors":[]})");
    EXPECT_EQ(acknowledgements[2], R"({"settingErrors":[]})");
    EXPECT_EQ(agent->restarts.load(), 1);
    EXPECT_EQ(manager.count("/config"), 3u);
}

// A manager that wants a ping every second and the configuration every second: every answer is read
// as the 200 it is, however the timers fall between a transfer's end and its handler.
TEST_F(RemoteCycleTest, AnswersEverySecondAreNeverReadAsStatusZero)
{
    OrvaneTest::CryptoTestLog log;
    registered();
    TestManager& manager = startManager();
    scriptHappyManager(manager, kSettings, "00:00:01");
    manager.on("/config", [](const Recorded&) { return json(configAnswer(kSettings, false, "1.0.1", "1")); });
    useManager(manager.port());
    startHandler();
    // A minute's worth of both exchanges (the client's seconds are short), or until one fails.
    EXPECT_TRUE(waitUntil([&] {
        return !errors(log).empty() || (manager.count("/config") >= 60 && manager.count("/ping") >= 60);
    }, 600s));
    handler.reset();
    EXPECT_EQ(errors(log), std::vector<std::string>());
    // No failure step was taken: no ping led to a reconnect, no configuration request to a registration.
    EXPECT_EQ(manager.count("/reconnect"), 0u);
    EXPECT_EQ(manager.count("/api/version"), 1u);
    EXPECT_EQ(manager.count("/agents"), 0u);
    EXPECT_EQ(manager.maxConcurrent(), 1u);
}

// A configuration the agent refuses whole (its one key is unknown), offered again and again under one
// master configuration ID and version: acknowledged once, with its error, also when a restart of the
// services comes between; a new version of it is taken up (and acknowledged) once again.
TEST_F(RemoteCycleTest, AWhollyRefusedConfigurationIsAcknowledgedOncePerVersion)
{
    const std::string refused = R"({"Config":{"Bogus1":"x"}})";
    registered();
    TestManager& manager = startManager();
    scriptHappyManager(manager, refused, "24:00:00");
    auto version = std::make_shared<std::atomic<int>>(1);
    manager.on("/config", [refused, version](const Recorded&) {
        return json(configAnswer(refused, true, "1.0." + std::to_string(version->load()), "1"));
    });
    useManager(manager.port());
    startHandler();
    ASSERT_TRUE(waitUntil([&] { return manager.count("/config") >= 10; }));
    // A new start from the stored settings, without the save of an orderly stop (as after a crash).
    handler.reset();
    load();
    startHandler();
    ASSERT_TRUE(waitUntil([&] { return manager.count("/config") >= 20; }));
    EXPECT_EQ(manager.count("/config/acknowledge"), 1u);

    *version = 2;
    ASSERT_TRUE(waitUntil([&] { return manager.count("/config/acknowledge") >= 2; }));
    const std::size_t offered = manager.count("/config");
    ASSERT_TRUE(waitUntil([&] { return manager.count("/config") >= offered + 10; }));
    handler.reset();

    const std::vector<std::string> acknowledgements = acknowledgementBodies(manager);
    ASSERT_EQ(acknowledgements.size(), 2u);
    for (const auto& body : acknowledgements) {
        EXPECT_EQ(body.rfind(R"({"settingErrors":[{"settingErrorCode":16,)", 0), 0u) << body;
    }
    EXPECT_EQ(agent->restarts.load(), 0);
    EXPECT_TRUE(remoteLayer().empty());
    load();
    EXPECT_EQ(settings->getMasterConfigID(), "");
}


// The acknowledgements the manager does not take at once; a suite of its own, for its time.
class RemoteAcknowledgementTest : public RemoteFixture {};

// A refused and a partly refused push, each under a version of its own (the refused one is
// remembered in State from one case to the next).
struct AcknowledgedPush {
    const char* name;
    std::string push;
    std::string version;
    // The key whose refusal the acknowledgement reports.
    std::string refusedKey;
    bool applied;
};

// An acknowledgement the manager answers with an error is kept and sent again after the back-off
// (30 of the client's seconds at first) with the errors of its import, until the manager takes it.
// Offered again and again meanwhile, the configuration is neither applied nor acknowledged anew, and
// the refused key is named once.
TEST_F(RemoteAcknowledgementTest, AnAnswerWithAnErrorIsFollowedByTheSameAcknowledgementAfterTheBackOff)
{
    const std::vector<AcknowledgedPush> cases = {
        {"refused whole", R"({"Config":{"Bogus1":"x"}})", "1.0.1", "Config/Bogus1", false},
        {"partly refused", R"({"Config":{"Clientname":"x","FileSize":"346"}})", "1.0.2", "Config/Clientname", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvaneTest::CryptoTestLog log;
        registered();
        TestManager& manager = startManager();
        scriptHappyManager(manager, c.push, "24:00:00");
        const std::string push = c.push;
        const std::string version = c.version;
        manager.on("/config", [push, version](const Recorded&) { return json(configAnswer(push, true, version, "5")); });
        auto acknowledgements = std::make_shared<std::atomic<int>>(0);
        manager.on("/config/acknowledge", [acknowledgements](const Recorded&) {
            return ++*acknowledgements == 1 ? json("<html>busy</html>", 503) : json("{}");
        });
        useManager(manager.port());
        const int restartsBefore = agent->restarts.load();
        startHandler();
        ASSERT_TRUE(waitUntil([&] { return manager.count("/config/acknowledge") >= 2; }));
        const std::size_t offered = manager.count("/config");
        ASSERT_TRUE(waitUntil([&] { return manager.count("/config") >= offered + 5; }));
        handler.reset();

        const std::vector<std::string> bodies = acknowledgementBodies(manager);
        ASSERT_GE(bodies.size(), 2u);
        EXPECT_EQ(bodies[0].rfind(R"({"settingErrors":[{"settingErrorCode":16,)", 0), 0u) << bodies[0];
        EXPECT_EQ(occurrences(bodies[0], "settingErrorCode"), 1u) << bodies[0];
        EXPECT_EQ(bodies[1], bodies[0]);
        const auto at = times(manager, "/config/acknowledge");
        EXPECT_GE(at[1] - at[0], 30 * 10ms);
        if (c.applied) {
            // Once delivered, a later offer of the configuration in force is acknowledged as such.
            for (std::size_t n = 2; n < bodies.size(); ++n) {
                EXPECT_EQ(bodies[n], R"({"settingErrors":[]})") << n;
            }
        } else {
            EXPECT_EQ(bodies.size(), 2u);
        }
        EXPECT_EQ(agent->restarts.load() - restartsBefore, c.applied ? 1 : 0);
        EXPECT_EQ(loggedTimes(log, "The received setting " + c.refusedKey), 1u);
    }
}

// An acknowledgement that no manager took before the client stopped (here without the save of an
// orderly stop, as after a crash) is sent by the next start, errors and all.
TEST_F(RemoteAcknowledgementTest, AnUndeliveredAcknowledgementIsSentByTheNextStart)
{
    const std::vector<AcknowledgedPush> cases = {
        {"refused whole", R"({"Config":{"Bogus1":"x"}})", "1.0.1", "Config/Bogus1", false},
        {"partly refused", R"({"Config":{"Clientname":"x","FileSize":"346"}})", "1.0.2", "Config/Clientname", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        registered();
        TestManager& manager = startManager();
        scriptHappyManager(manager, c.push, "24:00:00");
        const std::string push = c.push;
        const std::string version = c.version;
        manager.on("/config", [push, version](const Recorded&) { return json(configAnswer(push, true, version, "86400")); });
        auto accept = std::make_shared<std::atomic<bool>>(false);
        auto delivered = std::make_shared<std::atomic<int>>(0);
        manager.on("/config/acknowledge", [accept, delivered](const Recorded&) {
            if (!*accept) {
                return json("<html>busy</html>", 503);
            }
            ++*delivered;
            return json("{}");
        });
        useManager(manager.port());
        startHandler();
        ASSERT_TRUE(waitUntil([&] { return manager.count("/config/acknowledge") >= 1; }));
        handler.reset();
        const std::string first = acknowledgementBodies(manager).front();
        const std::size_t before = manager.requests().size();
        *accept = true;
        load();
        startHandler();
        ASSERT_TRUE(waitUntil([&] { return *delivered >= 1; }, 30s));
        // The fresh start's configuration request is answered too: acknowledged as the one in force
        // when it was applied, not at all when it was refused.
        ASSERT_TRUE(waitUntil([&] { return manager.count("/config") >= 2 && *delivered >= (c.applied ? 2 : 1); }));
        std::this_thread::sleep_for(200ms);
        handler.reset();

        const auto all = manager.requests();
        std::vector<std::string> after;
        for (std::size_t n = before; n < all.size(); ++n) {
            if (TestManager::endsWith(all[n].path, "/config/acknowledge")) {
                after.push_back(all[n].body);
            }
        }
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(first.rfind(R"({"settingErrors":[{"settingErrorCode":16,)", 0), 0u) << first;
        EXPECT_EQ(after[0], first);
        if (c.applied) {
            // Then the fresh start's offer of the configuration in force.
            EXPECT_EQ(after, (std::vector<std::string>{first, R"({"settingErrors":[]})"}));
        } else {
            EXPECT_EQ(after.size(), 1u);
        }
    }
}

}  // namespace
}  // namespace RemoteTest
