#pragma once
// The remote client's test bed: agent settings on the registry layers of the test's state
// directory, a test certificate authority in the machine's Root store with a server certificate for
// 127.0.0.1, test managers that use it, the fake agent over those settings (it counts the restarts),
// and the client made with a short second (so the 24, 30 and 600 second delays pass in a fraction
// of a second) and short transfer limits.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/transform_width.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "fakes/CertificateTestSupport.h"
#include "fakes/CryptoTestLog.h"
#include "fakes/FakeRemoteAgent.h"
#include "veltoshared/velto/remote/TestManager.h"
#include "veltoshared/velto/service/ServiceTestSupport.h"
#include "velto/base/Log.h"
#include "velto/remote/RemoteHandler.h"
#include "velto/settings/RegistrySource.h"
#include "velto/settings/SettingsVocabulary.h"

namespace RemoteTest {

using namespace std::chrono_literals;

constexpr char kManagerKey[] = "manager-secret-7Q";
constexpr char kToken[] = "tok-123.abc";
constexpr char kAgentID[] = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
constexpr char kGroupID[] = "1B4E28BA-2FA1-11D2-883F-B9A761BDE3FB";
constexpr char kMasterID[] = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

// Waits for a condition the client reaches by its own timers; the limit is generous, since on a busy machine
// every exchange (a TLS handshake of the sanitizer build) takes many of the client's short seconds.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 300s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

inline std::string pemOf(X509* certificate)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return pem;
}

inline std::string pemOf(EVP_PKEY* key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return pem;
}

inline std::string base64(const std::string& text)
{
    using namespace boost::archive::iterators;
    using Encoder = base64_from_binary<transform_width<std::string::const_iterator, 6, 8>>;
    std::string encoded(Encoder(text.begin()), Encoder(text.end()));
    encoded.append((3 - text.size() % 3) % 3, '=');
    return encoded;
}

// A server certificate and its key.
struct ServerIdentity {
    OrvaneTest::KeyPtr key = OrvaneTest::makeEcKey();
    OrvaneTest::X509Ptr certificate;
    std::string certificatePem() const { return pemOf(certificate.get()); }
    std::string keyPem() const { return pemOf(key.get()); }
};

inline ServerIdentity issueServer(const OrvaneTest::TestAuthority& authority, const std::string& name,
                                  const std::string& altNames, long serial)
{
    ServerIdentity identity;
    OrvaneTest::CertSpec spec = OrvaneTest::subjectOnly(name);
    spec.altNames = altNames;
    spec.extendedKeyUsage = "serverAuth";
    spec.serial = serial;
    identity.certificate = authority.issue(spec, identity.key.get());
    return identity;
}

// What the remote settings layer of the test's hive holds (empty when it does not exist).
inline boost::property_tree::ptree readRemoteLayer()
{
    boost::property_tree::ptree tree;
    Velto::RegistrySource remote(Velto::remoteSettingsKeyPath(), 0);
    if (remote.exists()) {
        remote.read(tree, Velto::SettingsSource::ReadAll);
    }
    return tree;
}

class RemoteFixture : public ServiceTest::ServiceFixture {
protected:
    RemoteFixture()
        : goodServer(issueServer(authority, "127.0.0.1", "IP:127.0.0.1,DNS:localhost", 2)),
          agent(std::make_unique<OrvaneTest::FakeRemoteAgent>(*settings, agentOptions()))
    {
        EXPECT_TRUE(OrvaneTest::addToSystemStore("Root", authority.certificate.get()));
        Velto::log::applyLogLevel("9");
    }
    ~RemoteFixture() override
    {
        handler.reset();
        for (auto& manager : managers) {
            manager->stop();
        }
    }

    TestManager& startManager(const ServerIdentity& identity, TestManager::Mode mode = TestManager::Mode::Tls)
    {
        managers.push_back(std::make_unique<TestManager>(identity.certificatePem(), identity.keyPem(), mode));
        return *managers.back();
    }
    TestManager& startManager() { return startManager(goodServer); }

    // The manager entry and certificate preference in the local layer, then a load.
    void useManager(std::uint16_t port, const std::string& preference = "STRICT")
    {
        OrvaneTest::RegistrySeed(ServiceTest::localLayer(), "KOV")
            .text("KOV1IP", "127.0.0.1")
            .dword("KOV1Port", port)
            .text("KOV1AuthKey", kManagerKey);
        OrvaneTest::RegistrySeed(ServiceTest::localLayer(), "Certificate")
            .text("DestinationCertPreferenceKOV", preference);
        load();
    }

    // A registered agent: pings lead to the configuration, never to a registration.
    void registered() { OrvaneTest::RegistrySeed(ServiceTest::localLayer(), "State").text("AgentID", kAgentID); }

    void load()
    {
        settings->lockedClear();
        ASSERT_TRUE(settings->load(Velto::SettingsSource::ReadAll)) << settings->loadFailure();
    }

    static Velto::SettingsRemoteAgentOptions agentOptions()
    {
        Velto::SettingsRemoteAgentOptions options;
        options.makeTemporarySettings = [] { return std::make_unique<OrvaneTest::TestAgentSettings>(); };
        return options;
    }

    Velto::RemoteOptions options()
    {
        Velto::RemoteOptions options;
        options.second = 10ms;
        options.transferTimeout = 20000ms;
        options.connectTimeout = 15000ms;
        return options;
    }

    // A new client of the fake agent, started; the old one stops first. It remembers nothing of
    // the old one unless its options say so (as in a new process).
    Velto::RemoteHandler& startHandler(Velto::RemoteOptions handlerOptions)
    {
        handler.reset();
        memory = handlerOptions.memory;
        handler = std::make_unique<Velto::RemoteHandler>(*agent, std::move(handlerOptions));
        handler->start();
        return *handler;
    }
    Velto::RemoteHandler& startHandler() { return startHandler(options()); }

    // The restart of the services as the product runs it: the client stops before the save, the
    // settings are saved and loaded again, and a new client starts with what the last one
    // remembered (the service keeps that for the process's life).
    void restartServices(Velto::RemoteOptions handlerOptions)
    {
        handler.reset();
        settings->save();
        load();
        handlerOptions.memory = memory;
        startHandler(std::move(handlerOptions));
    }
    void restartServices() { restartServices(options()); }

    // The manager has read count acknowledgements and the client has read the answer to the last:
    // none is owed any more (one whose answer a stop cut short would be sent again by the next
    // start). State is read through the settings' locked accessors.
    bool acknowledged(const TestManager& manager, std::size_t count)
    {
        return manager.count("/config/acknowledge") == count && agent->state(Velto::StateKey::PendingAckBody).empty();
    }

    boost::property_tree::ptree remoteLayer() { return readRemoteLayer(); }

    OrvaneTest::TestAuthority authority;
    ServerIdentity goodServer;
    // Outlives every client (declared before it).
    std::unique_ptr<OrvaneTest::FakeRemoteAgent> agent;
    std::vector<std::unique_ptr<TestManager>> managers;
    std::unique_ptr<Velto::RemoteHandler> handler;
    // What the last client started was given to remember.
    std::shared_ptr<Velto::RemoteMemory> memory;
};

// The answers of a manager that knows the agent and has nothing for it but its configuration.
inline std::string versionAnswer()
{
    return R"({"status":"success","data":{"version":"2"}})";
}
inline std::string tokenAnswer()
{
    return std::string(R"({"status":"success","data":{"token":")") + kToken + "\"}}";
}
inline std::string pingAnswer(const std::string& nextPing, const std::string& action = "none")
{
    return R"({"status":"success","data":{"actionRequired":")" + action + R"(","nextPing":")" + nextPing + "\"}}";
}
inline std::string registerAnswer()
{
    return std::string(R"({"agentID":")") + kAgentID + R"(","configGroupID":")" + kGroupID +
           R"(","configGroupName":"Group A","masterConfigID":")" + kMasterID + "\"}";
}

// A configuration answer carrying the settings document text (its members are sections of keys);
// envelope: members the document holds before its "Configuration", each followed by a ','.
inline std::string configAnswer(const std::string& settingsJson, bool changed = true,
                                const std::string& version = "1.0.1", const std::string& next = "600",
                                const std::string& envelope = "")
{
    std::string configurationText = "{" + envelope + "\"Configuration\":" + settingsJson + "}";
    std::string escaped;
    for (char c : configurationText) {
        if (c == '"' || c == '\\') {
            escaped += '\\';
        }
        escaped += c;
    }
    return std::string("{\"hasConfigChanged\":") + (changed ? "true" : "false") +
           ",\"configGroup\":{\"ID\":\"" + kGroupID + "\",\"Name\":\"Group A\"},\"NextCallAfter\":" + next +
           ",\"masterConfig\":{\"ID\":\"" + kMasterID + "\",\"Name\":\"Master\",\"Version\":\"" + version +
           "\"},\"Configuration\":\"" + escaped + "\"}";
}

// Scripts every exchange of a manager that answers everything well.
inline void scriptHappyManager(TestManager& manager, const std::string& settingsJson, const std::string& nextPing)
{
    manager.on("/api/version", [](const Recorded&) { return json(versionAnswer()); });
    manager.on("/api/v1/connect", [](const Recorded&) { return json(tokenAnswer()); });
    manager.on("/reconnect", [](const Recorded&) { return json(tokenAnswer()); });
    manager.on("/ping", [nextPing](const Recorded&) { return json(pingAnswer(nextPing)); });
    manager.on("/agents", [](const Recorded&) { return json(registerAnswer(), 201); });
    manager.on("/config", [settingsJson](const Recorded&) { return json(configAnswer(settingsJson)); });
    manager.on("/config/acknowledge", [](const Recorded&) { return json("{}"); });
}

// The configuration of a settings document (the body of the agent's configuration request), changed
// by edit, as the one-line JSON a configuration answer carries: what a manager's console assigns back
// when its administrator takes the agent's configuration as the agent sent it.
inline std::string assignedBack(const std::string& document,
                                const std::function<void(boost::property_tree::ptree&)>& edit)
{
    std::istringstream in(document);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    boost::property_tree::ptree configuration = tree.get_child("Configuration");
    edit(configuration);
    std::ostringstream out;
    boost::property_tree::write_json(out, configuration, false);
    std::string line = out.str();
    line.erase(line.find_last_not_of('\n') + 1);
    return line;
}

// Scripts a manager that refuses (401, counted in refused) every request without the agent's key
// kManagerKey, and answers every configuration request with the document it carried, edited (see
// assignedBack), as master configuration 1.0.1, asking again after next seconds.
inline void scriptAssigningBackManager(TestManager& manager, std::function<void(boost::property_tree::ptree&)> edit,
                                       std::shared_ptr<std::atomic<int>> refused, const std::string& nextPing,
                                       const std::string& next)
{
    const std::string expected = "Basic " + base64(std::string("Velto:") + kManagerKey);
    const auto checked = [expected, refused](Script script) -> Script {
        return [expected, refused, script](const Recorded& request) {
            if (request.authorization != expected) {
                ++*refused;
                return json("<html>401 Authorization Required</html>", 401);
            }
            return script(request);
        };
    };
    manager.on("/api/version", checked([](const Recorded&) { return json(versionAnswer()); }));
    manager.on("/api/v1/connect", checked([](const Recorded&) { return json(tokenAnswer()); }));
    manager.on("/reconnect", checked([](const Recorded&) { return json(tokenAnswer()); }));
    manager.on("/ping", checked([nextPing](const Recorded&) { return json(pingAnswer(nextPing)); }));
    manager.on("/agents", checked([](const Recorded&) { return json(registerAnswer(), 201); }));
    manager.on("/config", checked([edit, next](const Recorded& request) {
                   return json(configAnswer(assignedBack(request.body, edit), true, "1.0.1", next));
               }));
    manager.on("/config/acknowledge", checked([](const Recorded&) { return json("{}"); }));
}

// The bodies of the acknowledgements the manager received, in order.
inline std::vector<std::string> acknowledgementsOf(const TestManager& manager)
{
    std::vector<std::string> bodies;
    for (const auto& request : manager.requests()) {
        if (TestManager::endsWith(request.path, "/config/acknowledge")) {
            bodies.push_back(request.body);
        }
    }
    return bodies;
}

// The ERROR records of the client's channels, as "channel: message".
inline std::vector<std::string> errors(const OrvaneTest::CryptoTestLog& log)
{
    std::vector<std::string> found;
    for (const auto& record : log.records()) {
        if (record.severity == 4) {
            found.push_back(record.channel + ": " + record.message);
        }
    }
    return found;
}

// The messages of the log records that contain part.
inline std::size_t loggedTimes(const OrvaneTest::CryptoTestLog& log, const std::string& part)
{
    const auto messages = log.messages();
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& message) {
        return message.find(part) != std::string::npos;
    }));
}

// The times at which the manager read the requests whose paths end with suffix.
inline std::vector<std::chrono::steady_clock::time_point> times(const TestManager& manager, const std::string& suffix)
{
    std::vector<std::chrono::steady_clock::time_point> at;
    for (const auto& request : manager.requests()) {
        if (TestManager::endsWith(request.path, suffix)) {
            at.push_back(request.at);
        }
    }
    return at;
}

// After a manager answered every request of the path with a nested answer: each ERROR names the
// refusal, there is one for each answer (the last may have been cut short by the stop), and the
// second request waited at least minimumGap after the first.
inline void expectOneErrorPerNestedAnswer(const OrvaneTest::CryptoTestLog& log, const TestManager& manager,
                                          const std::string& path, const std::string& error,
                                          std::chrono::steady_clock::duration minimumGap)
{
    const auto found = errors(log);
    for (const auto& text : found) {
        EXPECT_NE(text.find(error), std::string::npos) << text;
    }
    EXPECT_LE(found.size(), manager.count(path));
    EXPECT_GE(found.size() + 1, manager.count(path));
    const auto at = times(manager, path);
    ASSERT_GE(at.size(), 2u);
    EXPECT_GE(at[1] - at[0], minimumGap);
}

}  // namespace RemoteTest
