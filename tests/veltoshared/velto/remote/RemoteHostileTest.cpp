// Managers that must not be trusted, and managers that answer badly: the client speaks only to the
// good manager, sends no credential anywhere else, keeps one transfer at a time, and neither
// registers again nor floods the manager.
#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "veltoshared/velto/remote/RemoteTestSupport.h"
#include "velto/remote/RemoteSession.h"

namespace RemoteTest {
namespace {

bool logged(const OrvaneTest::CryptoTestLog& log, const std::string& text)
{
    for (const auto& message : log.messages()) {
        if (message.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class RemoteHostileTest : public RemoteFixture {};

TEST_F(RemoteHostileTest, ServersThatCannotProveTheyAreTheManagerGetNoRequest)
{
    OrvaneTest::TestAuthority stranger("Stranger Root CA", 300);
    struct Case {
        const char* name;
        ServerIdentity identity;
        TestManager::Mode mode;
    };
    std::vector<Case> cases;
    cases.push_back({"a certificate for another host",
                     issueServer(authority, "otherhost.example", "DNS:otherhost.example", 11), TestManager::Mode::Tls});
    cases.push_back({"a certificate from an unknown authority",
                     issueServer(stranger, "127.0.0.1", "IP:127.0.0.1,DNS:localhost", 12), TestManager::Mode::Tls});
    cases.push_back({"plain HTTP", issueServer(authority, "127.0.0.1", "IP:127.0.0.1", 13), TestManager::Mode::Plain});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvaneTest::CryptoTestLog log;
        TestManager& bad = startManager(c.identity, c.mode);
        scriptHappyManager(bad, "{}", "00:10:00");
        useManager(bad.port());
        startHandler();
        ASSERT_TRUE(waitUntil([&] { return logged(log, "No Remote Set/Available, sleeping"); }));
        EXPECT_TRUE(logged(log, "API: Failed to connect to KOV: 127.0.0.1:" + std::to_string(bad.port())));
        handler.reset();
        EXPECT_GE(bad.connections(), 1u);
        EXPECT_TRUE(bad.requests().empty());
        EXPECT_EQ(bad.rawBytes().find("Authorization"), std::string::npos);
        EXPECT_EQ(bad.rawBytes().find(base64(std::string("Velto:") + kManagerKey)), std::string::npos);
        EXPECT_EQ(agent->restarts.load(), 0);
    }
}

TEST_F(RemoteHostileTest, AnyCertificateIsTakenOnlyWhenChosenAndSaysSo)
{
    OrvaneTest::CryptoTestLog log;
    OrvaneTest::TestAuthority stranger("Stranger Root CA", 300);
    TestManager& manager = startManager(issueServer(stranger, "elsewhere.example", "DNS:elsewhere.example", 14));
    scriptHappyManager(manager, "{}", "00:10:00");
    useManager(manager.port(), "ANY");
    startHandler();
    ASSERT_TRUE(waitUntil([&] { return manager.count("/ping") >= 1; }));
    handler.reset();
    EXPECT_TRUE(logged(log, "The manager's certificate is not checked"));
    // Said once, not at every handshake (version, connect and ping made three).
    std::size_t warnings = 0;
    for (const auto& message : log.messages()) {
        warnings += message.find("The manager's certificate is not checked") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(warnings, 1u);
}

TEST_F(RemoteHostileTest, ARedirectIsNotFollowedAndTheOtherServerHearsNothing)
{
    OrvaneTest::CryptoTestLog log;
    TestManager& second = startManager();
    scriptHappyManager(second, "{}", "00:10:00");
    TestManager& manager = startManager();
    const std::string elsewhere = "https://127.0.0.1:" + std::to_string(second.port());
    manager.on("/api/version", [elsewhere](const Recorded&) {
        Answer answer = json("", 302);
        answer.headers.push_back("Location: " + elsewhere + "/api/version");
        return answer;
    });
    useManager(manager.port());
    startHandler();
    ASSERT_TRUE(waitUntil([&] { return logged(log, "No Remote Set/Available, sleeping"); }));
    handler.reset();
    EXPECT_EQ(manager.count("/api/version"), 1u);
    EXPECT_EQ(second.connections(), 0u);
}

TEST_F(RemoteHostileTest, SlowConfigurationAnswersWithFastPingsKeepOneTransferAtATime)
{
    OrvaneTest::CryptoTestLog log;
    registered();
    TestManager& manager = startManager();
    scriptHappyManager(manager, R"({"Config":{"HeartBeat":"4"}})", "00:00:05");
    manager.on("/config", [](const Recorded&) {
        Answer answer = json(configAnswer(R"({"Config":{"HeartBeat":"4"}})", false));
        answer.delay = 400ms;
        return answer;
    });
    useManager(manager.port());
    startHandler();
    ASSERT_TRUE(waitUntil([&] { return manager.count("/config") >= 3; }));
    handler.reset();
    EXPECT_EQ(manager.maxConcurrent(), 1u);
    EXPECT_EQ(manager.count("/agents"), 0u);
    // Each configuration request waited for its answer: none was cut short by a ping.
    EXPECT_LE(manager.count("/config"), manager.answered());
    EXPECT_FALSE(logged(log, "Get config: Failed to connect"));
    EXPECT_FALSE(logged(log, "Ping: Failed to connect"));
}

TEST_F(RemoteHostileTest, FailingAnswersBackOffAndNeverRegisterAgain)
{
    struct Case {
        const char* name;
        const char* path;
        Answer answer;
    };
    Answer dropped;
    dropped.drop = true;
    const std::vector<Case> cases = {
        {"configuration answered 500", "/config", json("<html>Internal Server Error</html>", 500)},
        {"configuration connection dropped", "/config", dropped},
        {"ping answered 500", "/ping", json("<html>oops</html>", 500)},
        {"ping connection dropped", "/ping", dropped},
        {"ping answered 401", "/ping", json("401 Authorization Required", 401)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        registered();
        TestManager& manager = startManager();
        scriptHappyManager(manager, R"({"Config":{"HeartBeat":"4"}})", "00:10:00");
        const Answer answer = c.answer;
        manager.on(c.path, [answer](const Recorded&) { return answer; });
        useManager(manager.port());
        startHandler();
        // 30 s, then about 60 s and 120 s: three failures take at least 2.1 s here.
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(waitUntil([&] { return manager.count(c.path) >= 4; }));
        const auto took = std::chrono::steady_clock::now() - started;
        handler.reset();
        EXPECT_GE(took, 1500ms);
        EXPECT_EQ(manager.count("/agents"), 0u);
        EXPECT_EQ(manager.maxConcurrent(), 1u);
        EXPECT_EQ(agent->restarts.load(), 0);
    }
}

TEST_F(RemoteHostileTest, ANotFoundConfigurationRegistersTheAgentAgain)
{
    registered();
    TestManager& manager = startManager();
    scriptHappyManager(manager, "{}", "00:10:00");
    manager.on("/config", [](const Recorded&) { return json("{}", 404); });
    useManager(manager.port());
    startHandler();
    ASSERT_TRUE(waitUntil([&] { return manager.count("/agents") >= 1; }));
    handler.reset();
}

TEST_F(RemoteHostileTest, NextPingTextsAreBoundedOrRefused)
{
    struct Case {
        const char* name;
        const char* nextPing;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"empty", "", false},
        {"minus one", "-1", false},
        {"not a duration", "soon", false},
        {"negative", "-00:00:05", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        registered();
        TestManager& manager = startManager();
        scriptHappyManager(manager, R"({"Config":{"HeartBeat":"4"}})", c.nextPing);
        useManager(manager.port());
        startHandler();
        ASSERT_TRUE(waitUntil([&] { return manager.count("/ping") >= 3 || manager.count("/config") >= 3; }, 60s));
        handler.reset();
        EXPECT_EQ(manager.count("/agents"), 0u);
        EXPECT_EQ(manager.maxConcurrent(), 1u);
        if (c.accepted) {
            EXPECT_GE(manager.count("/config"), 1u);
        } else {
            // A ping the client cannot read leads to a reconnect, never to the configuration.
            EXPECT_EQ(manager.count("/config"), 0u);
            EXPECT_GE(manager.count("/reconnect"), 1u);
        }
    }
}

TEST_F(RemoteHostileTest, AHugeNextPingWaitsADayAtMost)
{
    registered();
    TestManager& manager = startManager();
    scriptHappyManager(manager, R"({"Config":{"HeartBeat":"4"}})", "99999999999999:00:00");
    useManager(manager.port());
    startHandler();
    ASSERT_TRUE(waitUntil([&] { return manager.count("/config") >= 1; }));
    std::this_thread::sleep_for(500ms);
    handler.reset();
    EXPECT_EQ(manager.count("/ping"), 1u);
}

TEST_F(RemoteHostileTest, AFailedApplyIsAcknowledgedWithItsCodesAndRestartsNothing)
{
    TestManager& manager = startManager();
    registered();
    scriptHappyManager(manager, "{}", "00:10:00");
    manager.on("/config", [](const Recorded&) { return json(configAnswer(R"({"Net\\\\work":{"A":"1"}})")); });
    useManager(manager.port());
    startHandler();
    ASSERT_TRUE(waitUntil([&] { return manager.count("/config/acknowledge") >= 1; }));
    std::this_thread::sleep_for(300ms);
    handler.reset();
    const auto requests = manager.requests();
    std::string acknowledgement;
    for (const auto& request : requests) {
        if (TestManager::endsWith(request.path, "/config/acknowledge")) {
            acknowledgement = request.body;
        }
    }
    EXPECT_EQ(acknowledgement.rfind(R"({"settingErrors":[{"settingErrorCode":16,"settingErrorTime":")", 0), 0u)
        << acknowledgement;
    EXPECT_EQ(agent->restarts.load(), 0);
    EXPECT_TRUE(remoteLayer().empty());
    load();
    EXPECT_EQ(settings->getMasterConfigID(), "");
}

TEST_F(RemoteHostileTest, AnOversizedConfigurationIsNotReadAndNotApplied)
{
    OrvaneTest::CryptoTestLog log;
    registered();
    TestManager& manager = startManager();
    scriptHappyManager(manager, "{}", "00:10:00");
    const std::string huge = configAnswer("{\"Config\":{\"HeartBeat\":\"4\",\"Pad\":\"" + std::string(20u << 20, 'x') + "\"}}");
    manager.on("/config", [huge](const Recorded&) { return json(huge); });
    useManager(manager.port());
    startHandler();
    ASSERT_TRUE(waitUntil([&] { return logged(log, "Get config: Failed to connect to remote server"); }));
    handler.reset();
    EXPECT_EQ(manager.count("/config/acknowledge"), 0u);
    EXPECT_EQ(manager.count("/agents"), 0u);
    EXPECT_EQ(agent->restarts.load(), 0);
    EXPECT_TRUE(remoteLayer().empty());
}

// A manager that fails for a while, down to the version request, while the configuration requests
// go on: once it answers again, so does the session (version, reconnect, ping), without a restart.
TEST_F(RemoteHostileTest, TheSessionComesBackAfterAFailedVersionRequest)
{
    registered();
    TestManager& manager = startManager();
    scriptHappyManager(manager, R"({"Config":{"HeartBeat":"4"}})", "00:00:05");
    manager.on("/config", [](const Recorded&) {
        return json(configAnswer(R"({"Config":{"HeartBeat":"4"}})", false, "1.0.1", "20"));
    });
    auto down = std::make_shared<std::atomic<bool>>(false);
    const std::vector<std::pair<std::string, std::string>> session = {
        {"/api/version", versionAnswer()}, {"/reconnect", tokenAnswer()}, {"/api/v1/connect", tokenAnswer()},
        {"/ping", pingAnswer("00:00:05")}};
    for (const auto& [path, good] : session) {
        manager.on(path, [down, good = good](const Recorded&) { return *down ? json("<html>down</html>", 500) : json(good); });
    }
    useManager(manager.port());
    startHandler();
    ASSERT_TRUE(waitUntil([&] { return manager.count("/ping") >= 1 && manager.count("/config") >= 1; }));
    *down = true;
    // The failed ping leads to a reconnect, then a connect, then a version request, each failing.
    const std::size_t versions = manager.count("/api/version");
    ASSERT_TRUE(waitUntil([&] { return manager.count("/api/version") > versions; }));
    const std::size_t pings = manager.count("/ping");
    const std::size_t configurations = manager.count("/config");
    *down = false;
    ASSERT_TRUE(waitUntil([&] { return manager.count("/ping") > pings; }, 60s));
    handler.reset();
    // The configuration requests went on meanwhile: the loop was never without work.
    EXPECT_GT(manager.count("/config"), configurations);
    EXPECT_GE(manager.count("/api/version"), versions + 2);
    EXPECT_EQ(manager.count("/agents"), 0u);
    EXPECT_EQ(manager.maxConcurrent(), 1u);
}

// An answer nested 100,000 levels deep, whatever request it answers: the client reads none of them
// with the library's recursive reader, logs one ERROR for each, and asks again only after its delay.
TEST_F(RemoteHostileTest, ADeeplyNestedAnswerIsRefusedWithOneErrorAndAsksAgainAfterTheDelay)
{
    const std::string nested(100000, '[');
    struct Case {
        const char* name;
        const char* path;
        Answer answer;
        const char* error;  // the one ERROR each answer gives
        int delay;          // the least number of the client's seconds before the path is asked again
    };
    const std::vector<Case> cases = {
        {"version", "/api/version", json(nested), "API: Failed reading response from KOV", 30},
        {"connect", "/api/v1/connect", json(nested), "Connect: Failed reading response from remote server", 30},
        {"ping", "/ping", json(nested), "Ping: Failed reading response from remote server", 30},
        {"configuration", "/config", json(nested), "Get config: Invalid remote configuration received", 30},
        // The text inside a readable answer; the next request follows NextCallAfter (40 ± 20).
        {"configuration text", "/config", json(configAnswer(nested, true, "1.0.1", "40")),
         "Get config: Invalid remote configuration received", 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvaneTest::CryptoTestLog log;
        registered();
        TestManager& manager = startManager();
        scriptHappyManager(manager, "{}", "00:10:00");
        const Answer answer = c.answer;
        manager.on(c.path, [answer](const Recorded&) { return answer; });
        useManager(manager.port());
        startHandler();
        ASSERT_TRUE(waitUntil([&] { return errors(log).size() >= 2; }));
        handler.reset();
        expectOneErrorPerNestedAnswer(log, manager, c.path, c.error, c.delay * 10ms);
        EXPECT_EQ(manager.count("/agents"), 0u);
        EXPECT_EQ(manager.count("/config/acknowledge"), 0u);
        EXPECT_EQ(agent->restarts.load(), 0);
    }
}

// A configuration answer the client cannot take, followed by pings every second that each send it
// to the configuration: the next configuration request waits for the failure's back-off (30 s at
// first, then growing) all the same.
TEST_F(RemoteHostileTest, AFailedConfigurationAnswerIsAskedAgainOnlyAfterTheBackOff)
{
    const std::string nested(100000, '[');
    const std::vector<std::pair<const char*, Answer>> cases = {
        {"not JSON", json("<html>not json</html>")},
        {"nested too deep", json(nested)},
        {"over 16 MiB", json(std::string(17u << 20, ' ') + "{}")},
        {"configuration text nested too deep", json(configAnswer(nested, true, "1.0.1", "1"))},
    };
    for (const auto& [name, answer] : cases) {
        SCOPED_TRACE(name);
        registered();
        TestManager& manager = startManager();
        scriptHappyManager(manager, "{}", "00:00:01");
        manager.on("/config", [answer = answer](const Recorded&) { return answer; });
        useManager(manager.port());
        // Seconds long enough for several pings to pass within the first back-off, even on a loaded
        // machine where each exchange takes a good part of such a second.
        Velto::RemoteOptions handlerOptions = options();
        handlerOptions.second = 100ms;
        startHandler(std::move(handlerOptions));
        ASSERT_TRUE(waitUntil([&] { return manager.count("/config") >= 3; }));
        handler.reset();
        const auto configurations = times(manager, "/config");
        const auto pings = times(manager, "/ping");
        const auto pingsBetween = std::count_if(pings.begin(), pings.end(), [&](const auto& at) {
            return at > configurations[0] && at < configurations[1];
        });
        // One at least: on a loaded machine a refused 16 MiB transfer and each ping take a good part of
        // the back-off.
        EXPECT_GE(pingsBetween, 1) << "the pings did not go on meanwhile";
        EXPECT_GE(configurations[1] - configurations[0], 30 * 100ms);
        // The second failure in a row waits about twice as long (60 s, less a quarter at most).
        EXPECT_GE(configurations[2] - configurations[1], 45 * 100ms);
        EXPECT_EQ(manager.count("/agents"), 0u);
        EXPECT_EQ(manager.count("/config/acknowledge"), 0u);
        EXPECT_EQ(agent->restarts.load(), 0);
    }
}


// A registration refused for a while, and configurations too large for the settings; a suite of its
// own, for its time.
class RemoteBackOffAndBoundsTest : public RemoteFixture {};

// A manager that refuses the registration twice, with pings every 20 of the client's seconds that
// find no agent ID: the registration is asked for again only after its back-off, not at each ping,
// and that back-off is the one of every failed exchange (30 s, then about twice as long), not the
// 40 minutes after which a failed agent is tried again: a ping or two, not a hundred, come between
// two registrations. The session goes on once the manager takes it.
TEST_F(RemoteBackOffAndBoundsTest, AFailedRegistrationIsAskedForAgainOnlyAfterItsBackOff)
{
    TestManager& manager = startManager();
    scriptHappyManager(manager, R"({"Config":{"HeartBeat":"4"}})", "00:00:20");
    auto registrations = std::make_shared<std::atomic<int>>(0);
    manager.on("/agents", [registrations](const Recorded&) {
        return ++*registrations <= 2 ? json("<html>busy</html>", 503) : json(registerAnswer(), 201);
    });
    useManager(manager.port());
    startHandler();
    ASSERT_TRUE(waitUntil([&] { return manager.count("/config") >= 1; }));
    handler.reset();
    const auto registered = times(manager, "/agents");
    ASSERT_EQ(registered.size(), 3u);
    EXPECT_GE(registered[1] - registered[0], 30 * 10ms);
    // The second failure in a row waits about twice as long (60 s, less a quarter at most).
    EXPECT_GE(registered[2] - registered[1], 45 * 10ms);
    const auto pings = times(manager, "/ping");
    const auto pingsBetween = [&](std::size_t first) {
        return std::count_if(pings.begin(), pings.end(),
                             [&](const auto& at) { return at > registered[first] && at < registered[first + 1]; });
    };
    EXPECT_GE(pingsBetween(0), 1) << "the pings did not go on meanwhile";
    // 30 and about 60 seconds at a ping every 20 (and a little for the exchanges themselves); the
    // 2,400 seconds of a failed agent would let 120 through.
    EXPECT_LE(pingsBetween(0), 4);
    EXPECT_LE(pingsBetween(1), 6);
    EXPECT_EQ(manager.maxConcurrent(), 1u);
}

// A configuration at exactly the limits (64 sections, 10,000 keys), in a document that holds its API
// version besides: the size is judged on the configuration alone, so it is read and applied (its
// sections and keys the settings do not know are left out by the import); one key more is a failed
// answer, applied and acknowledged never.
TEST_F(RemoteBackOffAndBoundsTest, AConfigurationAtTheLimitsIsTakenAndOneKeyMoreIsRefused)
{
    const auto atTheLimits = [](std::size_t extraKeys) {
        // 63 sections of one key, and the keys left for the 64th beside its HeartBeat.
        std::string text = "{";
        for (std::size_t n = 1; n < Velto::remote::kMaxConfigurationSections; ++n) {
            text += "\"S" + std::to_string(n) + "\":{\"K\":\"1\"},";
        }
        text += R"("Config":{"HeartBeat":"4")";
        const std::size_t pads = Velto::remote::kMaxConfigurationKeys - (Velto::remote::kMaxConfigurationSections - 1) -
                                 1 + extraKeys;
        for (std::size_t n = 0; n < pads; ++n) {
            text += ",\"Pad" + std::to_string(n) + "\":\"1\"";
        }
        return text + "}}";
    };
    struct Case {
        const char* name;
        std::size_t extraKeys;
        bool taken;
    };
    // The refused one first: the remote layer of the taken one stays.
    const std::vector<Case> cases = {
        {"one key more", 1, false},
        {"64 sections of 10,000 keys", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvaneTest::CryptoTestLog log;
        registered();
        TestManager& manager = startManager();
        scriptHappyManager(manager, "{}", "00:10:00");
        const std::string answer = configAnswer(atTheLimits(c.extraKeys), true, "1.0.1", "600", R"("APIVersion":"2",)");
        manager.on("/config", [answer](const Recorded&) { return json(answer); });
        useManager(manager.port());
        const int restartsBefore = agent->restarts.load();
        startHandler();
        if (c.taken) {
            ASSERT_TRUE(waitUntil([&] { return agent->restarts.load() > restartsBefore && acknowledged(manager, 1); }));
        } else {
            ASSERT_TRUE(waitUntil([&] { return manager.count("/config") >= 2; }));
        }
        handler.reset();
        EXPECT_EQ(logged(log, "Get config: Invalid remote configuration received: the configuration holds more"),
                  !c.taken);
        EXPECT_EQ(manager.count("/config/acknowledge"), c.taken ? 1u : 0u);
        EXPECT_EQ(agent->restarts.load() - restartsBefore, c.taken ? 1 : 0);
        EXPECT_EQ(remoteLayer().get<std::string>("Config.HeartBeat", ""), c.taken ? "4" : "");
    }
}

// Configurations with more keys, or more sections, than the agent's settings can hold (well under
// the 16 MiB cap): refused as a failed answer before a tree of them is built or copied. Nothing is
// applied or acknowledged, and the configuration is asked for again after the back-off. The test's
// peak resident size goes to its output.
TEST_F(RemoteBackOffAndBoundsTest, AConfigurationWithMoreKeysOrSectionsThanTheSettingsHoldIsAFailedAnswer)
{
    // 700,000 keys in 14 MB, as a hostile manager sent them.
    std::string manyKeys = R"({"Config":{"HeartBeat":"4")";
    for (int n = 0; n < 700000; ++n) {
        manyKeys += ",\"K" + std::to_string(n) + "\":\"1\"";
    }
    manyKeys += "}}";
    std::string manySections = "{";
    for (int n = 0; n < 100; ++n) {
        manySections += std::string(n == 0 ? "" : ",") + "\"S" + std::to_string(n) + "\":{\"K\":\"1\"}";
    }
    manySections += "}";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"700,000 keys", configAnswer(manyKeys, true, "1.0.1", "1")},
        {"100 sections", configAnswer(manySections, true, "1.0.2", "1")},
    };
    for (const auto& [name, answer] : cases) {
        SCOPED_TRACE(name);
        ASSERT_LT(answer.size(), 16u << 20);
        OrvaneTest::CryptoTestLog log;
        registered();
        TestManager& manager = startManager();
        scriptHappyManager(manager, "{}", "00:10:00");
        manager.on("/config", [answer = answer](const Recorded&) { return json(answer); });
        useManager(manager.port());
        startHandler();
        ASSERT_TRUE(waitUntil([&] { return manager.count("/config") >= 2; }));
        handler.reset();
        EXPECT_TRUE(logged(log, "Get config: Invalid remote configuration received: the configuration holds more"));
        EXPECT_EQ(manager.count("/config/acknowledge"), 0u);
        EXPECT_EQ(agent->restarts.load(), 0);
        EXPECT_TRUE(remoteLayer().empty());
        const auto at = times(manager, "/config");
        EXPECT_GE(at[1] - at[0], 30 * 10ms);
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::cout << "[ peak RSS ] " << name << ": " << usage.ru_maxrss / 1024 << " MiB" << std::endl;
        // Only a sanity bound: twelve trees of 700,000 keys came to gigabytes.
        EXPECT_LT(usage.ru_maxrss / 1024, 4096);
    }
}

}  // namespace
}  // namespace RemoteTest
