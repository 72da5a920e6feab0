// The agent's own settings document sent back by its manager, whole or with one edit, as a manager's
// console shows an agent's configuration and lets its administrator assign it back. The test manager
// takes the document from the agent's configuration request and refuses every request whose key is
// not the agent's own.
#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "veltoshared/velto/remote/RemoteTestSupport.h"
#include "velto/crypto/PasswordAuth.h"

namespace RemoteTest {
namespace {

using pt = boost::property_tree::ptree;
using Edit = std::function<void(pt& configuration)>;

constexpr char kConsolePassword[] = "Console-Pass-42";
constexpr char kDestinationKey[] = "tls-secret-5566";

// How the console is set when the document goes out.
struct ConsoleCase {
    const char* name;
    // A password hash is stored.
    bool password;
    // Password access is on.
    bool accessOn;
};

void PrintTo(const ConsoleCase& console, std::ostream* out)
{
    *out << console.name;
}

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

class OwnDocumentFixture : public RemoteFixture {
protected:
    // A registered agent with the console set as given, managed by a manager that checks the agent's
    // key and assigns back, at every configuration request (one a second of the client's short ones),
    // the document that request carried, edited.
    TestManager& manageWith(const Edit& edit, const ConsoleCase& console = ConsoleCase{"NoPassword", false, false})
    {
        registered();
        // An authenticated-TLS destination: its key is sealed in the document like the manager's.
        network()
            .text("Destination1Host", "192.0.2.9")
            .dword("Destination1Port", 6514)
            .dword("Destination1SocketType", 3)
            .text("Destination1TLSAuthKey", kDestinationKey);
        _console = console;
        if (console.password) {
            _hash = PasswordAuth(kConsolePassword).serialize();
            OrvaneTest::RegistrySeed(ServiceTest::localLayer(), "Remote")
                .text("AccessKeyAuth", _hash)
                .dword("AccessKey", console.accessOn ? 1 : 0);
        }
        TestManager& manager = startManager();
        scriptAssigningBackManager(manager, edit, _refusedRequests, "24:00:00", "1");
        useManager(manager.port());
        return manager;
    }

    // Waits until the manager has answered count more configuration requests than it had, and the
    // acknowledgement of the last one the client made has been taken.
    void pulls(const TestManager& manager, std::size_t count)
    {
        const std::size_t target = manager.count("/config") + count;
        ASSERT_TRUE(waitUntil([&] { return manager.count("/config") >= target; }));
        ASSERT_TRUE(waitUntil([&] { return agent->state(Velto::StateKey::PendingAckBody).empty(); }));
    }

    // The keys the agent holds (after a load): the manager's and the destination's, in plain text.
    void expectKeysAsBefore()
    {
        EXPECT_EQ(settings->getKOVAuthKey(), kManagerKey);
        const auto destinations = settings->getDestinations();
        ASSERT_FALSE(destinations.empty());
        EXPECT_EQ(destinations.front().network.tlsAuthKey, kDestinationKey);
    }

    // The console as it stands in the live settings (after a load): password access and its hash.
    void expectConsoleAsBefore()
    {
        EXPECT_EQ(settings->lockedGetString("Remote", "AccessKey"), _console.accessOn ? "1" : "0");
        EXPECT_EQ(settings->lockedGetString("Remote", "AccessKeyAuth"), _hash);
        if (_console.password) {
            PasswordAuth stored;
            stored.SetFromString(settings->lockedGetString("Remote", "AccessKeyAuth"));
            EXPECT_TRUE(stored.matches(kConsolePassword));
        }
    }

    std::shared_ptr<std::atomic<int>> _refusedRequests = std::make_shared<std::atomic<int>>(0);
    ConsoleCase _console{"NoPassword", false, false};
    std::string _hash;
};

class RemoteOwnDocumentTest : public OwnDocumentFixture, public ::testing::WithParamInterface<ConsoleCase> {};

// What the acknowledgement may report for the agent's own document: only the settings that belong to
// this machine alone (error 16, each named in a WARNING), and extra refusals of code 16.
void expectOnlyThisMachinesKeysReported(const OrvaneTest::CryptoTestLog& log, const std::string& acknowledgement,
                                        std::size_t extra = 0)
{
    const std::size_t named = loggedTimes(log, "belongs to this machine alone and is left out");
    EXPECT_GT(named, 0u);
    EXPECT_EQ(occurrences(acknowledgement, R"("settingErrorCode":)"), named + extra) << acknowledgement;
    EXPECT_EQ(occurrences(acknowledgement, R"("settingErrorCode":16,)"), named + extra) << acknowledgement;
    EXPECT_EQ(loggedTimes(log, "is not valid"), 0u);
}

// Sent back as it went out, the document changes nothing: nothing is written or restarted at any
// pull, the agent's key still opens the manager, the console is as it was, and the acknowledgement
// names only the keys of this machine.
TEST_P(RemoteOwnDocumentTest, SentBackWholeItChangesNothing)
{
    OrvaneTest::CryptoTestLog log;
    TestManager& manager = manageWith([](pt&) {}, GetParam());
    startHandler();
    pulls(manager, 8);
    handler.reset();

    EXPECT_EQ(agent->restarts.load(), 0);
    EXPECT_EQ(*_refusedRequests, 0);
    EXPECT_TRUE(remoteLayer().empty());
    const auto bodies = acknowledgementsOf(manager);
    ASSERT_FALSE(bodies.empty());
    expectOnlyThisMachinesKeysReported(log, bodies.front());
    for (std::size_t n = 1; n < bodies.size(); ++n) {
        EXPECT_EQ(bodies[n], R"({"settingErrors":[]})") << n;
    }
    EXPECT_EQ(errors(log), std::vector<std::string>());
    load();
    expectKeysAsBefore();
    expectConsoleAsBefore();
    EXPECT_EQ(settings->getMasterConfigVersion(), "1.0.1");
}

// Sent back with one setting changed, the document is put in force by one restart; the next start
// takes it back in force and restarts nothing at any later pull; the manager key and the console's
// password are those of before.
TEST_P(RemoteOwnDocumentTest, SentBackWithOneEditItRestartsOnce)
{
    OrvaneTest::CryptoTestLog log;
    TestManager& manager =
        manageWith([](pt& configuration) { configuration.put("Config.FileSize", "300"); }, GetParam());
    startHandler();
    ASSERT_TRUE(waitUntil([&] { return agent->restarts.load() >= 1; }));
    pulls(manager, 3);
    restartServices();
    pulls(manager, 8);
    handler.reset();

    EXPECT_EQ(agent->restarts.load(), 1);
    EXPECT_EQ(*_refusedRequests, 0);
    const auto bodies = acknowledgementsOf(manager);
    ASSERT_FALSE(bodies.empty());
    expectOnlyThisMachinesKeysReported(log, bodies.front());
    EXPECT_EQ(errors(log), std::vector<std::string>());
    EXPECT_EQ(loggedTimes(log, "left unchanged"), 0u);
    const pt remote = remoteLayer();
    EXPECT_EQ(remote.get<std::string>("Config.FileSize", ""), "300");
    EXPECT_EQ(remote.get_optional<std::string>("Config.AgentKey"), boost::none);
    load();
    EXPECT_EQ(settings->lockedGetNumber("Config", "FileSize"), 300u);
    EXPECT_EQ(settings->lockedGetKeySource("Config", "FileSize"), "Remote");
    expectKeysAsBefore();
    expectConsoleAsBefore();
}

INSTANTIATE_TEST_SUITE_P(Console, RemoteOwnDocumentTest,
                         ::testing::Values(ConsoleCase{"NoPassword", false, false},
                                           ConsoleCase{"PasswordStoredAccessOff", true, false},
                                           ConsoleCase{"PasswordAccessOn", true, true}),
                         [](const ::testing::TestParamInfo<ConsoleCase>& info) { return info.param.name; });

class RemoteOwnDocumentRefusalTest : public OwnDocumentFixture {};

// Password access turned on without a password hash anywhere would lock the console: the manager is
// told of the refused key, and everything else of the document is the one in force.
TEST_F(RemoteOwnDocumentRefusalTest, PasswordAccessWithoutAHashIsRefusedByName)
{
    OrvaneTest::CryptoTestLog log;
    TestManager& manager = manageWith([](pt& configuration) { configuration.put("Remote.AccessKey", "1"); });
    startHandler();
    pulls(manager, 5);
    handler.reset();

    EXPECT_EQ(loggedTimes(log, "The received setting Remote/AccessKey is left out: Remote.AccessKeyAuth: no "
                               "password hash while Remote.AccessKey is 1"),
              1u);
    const auto bodies = acknowledgementsOf(manager);
    ASSERT_FALSE(bodies.empty());
    expectOnlyThisMachinesKeysReported(log, bodies.front(), 1);
    EXPECT_EQ(agent->restarts.load(), 0);
    EXPECT_EQ(*_refusedRequests, 0);
    load();
    EXPECT_EQ(settings->lockedGetString("Remote", "AccessKey"), "0");
    EXPECT_EQ(settings->getKOVAuthKey(), kManagerKey);
}

// A sealed key of the document that no agent key opens, as the manager sends it back.
struct SealedKeyCase {
    const char* name;
    Edit edit;
    // The settings left out, as "Section/Key".
    std::vector<std::string> leftOut;
    // The document carries its agent key.
    bool carriesAgentKey;
    // The document changes something else as well: it is put in force by one restart.
    bool restarts;
};

void PrintTo(const SealedKeyCase& c, std::ostream* out)
{
    *out << c.name;
}

// A plain key of 128 hexadecimal digits has the form of a sealed one.
const std::string kPlainHexKey =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
    "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

class RemoteOwnDocumentSealedKeyTest : public OwnDocumentFixture,
                                       public ::testing::WithParamInterface<SealedKeyCase> {};

// A sealed key that no agent key opens cannot be read: taken as it stands it would be sent as the key
// (to the manager, or to a collector). It is refused by name, and the value in force stays, also where
// the rest of the document is put in force: the agent goes on with its own keys, never a default.
TEST_P(RemoteOwnDocumentSealedKeyTest, ItIsRefusedByNameAndTheValueInForceStays)
{
    const SealedKeyCase& c = GetParam();
    OrvaneTest::CryptoTestLog log;
    TestManager& manager = manageWith(c.edit);
    startHandler();
    if (c.restarts) {
        ASSERT_TRUE(waitUntil([&] { return agent->restarts.load() >= 1; }));
        pulls(manager, 1);
        restartServices();
    }
    pulls(manager, 5);
    handler.reset();

    for (const auto& path : c.leftOut) {
        EXPECT_EQ(loggedTimes(log, "The received setting " + path +
                                       " is left out and the value in force stays: the value looks sealed (128 or "
                                       "more hexadecimal digits, the form the agent stores keys in) and no agent "
                                       "key opens it, " +
                                       (c.carriesAgentKey ? "neither the one the configuration carries nor this agent's"
                                                          : "not this agent's, and the configuration carries none") +
                                       "; a plain key of that form cannot be told from a sealed one"),
                  1u)
            << path;
    }
    const auto bodies = acknowledgementsOf(manager);
    ASSERT_FALSE(bodies.empty());
    expectOnlyThisMachinesKeysReported(log, bodies.front(), c.leftOut.size());
    EXPECT_EQ(agent->restarts.load(), c.restarts ? 1 : 0);
    EXPECT_EQ(*_refusedRequests, 0);
    if (c.restarts) {
        EXPECT_EQ(remoteLayer().get<std::string>("Config.FileSize", ""), "300");
    } else {
        EXPECT_TRUE(remoteLayer().empty());
    }
    load();
    expectKeysAsBefore();
}

INSTANTIATE_TEST_SUITE_P(
    Sent, RemoteOwnDocumentSealedKeyTest,
    ::testing::Values(
        SealedKeyCase{"AManagerKeySealedUnderAKeyTheDocumentDoesNotCarry",
                      [](pt& configuration) {
                          const std::string foreign =
                              AES256CipherAuth("another-key-99", std::string(64, 'A'), false).serialize();
                          configuration.put("KOV.KOV1AuthKey", foreign);
                      },
                      {"KOV/KOV1AuthKey"}, true, false},
        SealedKeyCase{"ADestinationKeyOf128HexadecimalDigits",
                      [](pt& configuration) { configuration.put("Network.Destination1TLSAuthKey", kPlainHexKey); },
                      {"Network/Destination1TLSAuthKey"}, true, false},
        SealedKeyCase{"WithoutItsAgentKeyAndOneSettingChanged",
                      [](pt& configuration) {
                          configuration.get_child("Config").erase("AgentKey");
                          configuration.put("Config.FileSize", "300");
                      },
                      {"KOV/KOV1AuthKey", "Network/Destination1TLSAuthKey"}, false, true}),
    [](const ::testing::TestParamInfo<SealedKeyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace RemoteTest
