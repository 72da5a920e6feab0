// The upgrade flow against the test manager: a release signed by a key made in the test, the
// installer in chunks, and an installer that records how it was started.
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "veltoshared/velto/remote/RemoteTestSupport.h"
#include "velto/crypto/Digest.h"
#include "velto/remote/upgrade/Release.h"

namespace RemoteTest {
namespace {

namespace fs = boost::filesystem;

constexpr char kPrefix[] = "98765432109876543210987654321";

std::string encode(const std::string& bytes)
{
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new(BIO_s_mem());
    BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    b64 = BIO_push(b64, mem);
    BIO_write(b64, bytes.data(), static_cast<int>(bytes.size()));
    BIO_flush(b64);
    char* data = nullptr;
    const long length = BIO_get_mem_data(mem, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free_all(b64);
    return text;
}

class Signer {
public:
    Signer() : _key(EVP_RSA_gen(2048)) {}
    ~Signer() { EVP_PKEY_free(_key); }

    Velto::ReleaseSigner releaseSigner() const
    {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, _key);
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        std::string pem(data, static_cast<std::size_t>(length));
        BIO_free(bio);
        return {pem, kPrefix};
    }

    std::string metafile(const std::string& body) const
    {
        const std::string digest = Velto::verificationDigest(kPrefix, body);
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(_key, nullptr);
        EVP_PKEY_sign_init(context);
        EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING);
        std::size_t length = 0;
        EVP_PKEY_sign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
        std::string out(length, '\0');
        EVP_PKEY_sign(context, reinterpret_cast<unsigned char*>(out.data()), &length,
                      reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
        EVP_PKEY_CTX_free(context);
        out.resize(length);
        return body + "Verification-Code=" + encode(out) + "\n";
    }

private:
    EVP_PKEY* _key;
};

// What the manager offers: a release, its metafile and the installer's bytes.
struct Offer {
    std::string version = "5.9.0";
    std::string metafile;
    std::string installer;
    bool neverFinal = false;
    bool badBase64 = false;
    // Every ping offers the release, not only the first.
    bool offerAlways = false;
};

// The children of this process that have ended and were never collected.
std::size_t defunctChildren()
{
    std::size_t count = 0;
    const std::string parent = std::to_string(::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat((entry.path() / "stat").string());
        std::string text;
        if (!std::getline(stat, text)) {
            continue;
        }
        // pid (name) state ppid ...: the name may hold spaces, so read after its last ')'.
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(text.substr(close + 1));
        std::string state;
        std::string ppid;
        fields >> state >> ppid;
        if (state == "Z" && ppid == parent) {
            ++count;
        }
    }
    return count;
}

// A ping answer that offers the release and asks for the next ping after nextPing.
std::string upgradePing(const std::string& version, const std::string& nextPing)
{
    return R"({"status":"success","data":{"actionRequired":"upgrade","nextPing":")" + nextPing + R"(","version":")" +
           version + "\"}}";
}

class RemoteUpgradeTest : public RemoteFixture {
protected:
    void SetUp() override
    {
        record = scratch.file("installer-ran");
        installer = "#!/bin/sh\necho \"$@\" >> '" + record + "'\nexit 0\n" + std::string(300000, '#') + "\n";
    }

    std::string body(const std::string& product = "Test Agent", const std::string& version = "5.9.0",
                     const std::string& executable = "setup.sh", const std::string& digest = "")
    {
        return "PRODUCT_NAME=" + product + "\nPRODUCT_NAME_STATIC=myagent\nEXECUTABLE_NAME=" + executable +
               "\nVERSION=" + version + "\nBUILD_DATE=2026-01-02\nSHA512=" +
               (digest.empty() ? Velto::sha512Hex(installer) : digest) + "\n";
    }

    void script(TestManager& manager, const Offer& offer)
    {
        scriptHappyManager(manager, "{}", "00:10:00");
        // The session goes on beside a refused upgrade: its configuration requests find nothing new.
        manager.on("/config", [](const Recorded&) { return json(configAnswer("{}", false)); });
        auto pings = std::make_shared<std::atomic<int>>(0);
        const std::string version = offer.version;
        const bool always = offer.offerAlways;
        manager.on("/ping", [pings, version, always](const Recorded&) {
            // An offer asks for the next ping after 30 of the client's seconds: a refused release is
            // no failure, so the session goes on at the manager's rhythm.
            return json(++*pings == 1 || always ? upgradePing(version, "00:00:30") : pingAnswer("00:10:00"));
        });
        const std::string metaHash = Velto::sha512Hex(offer.metafile);
        manager.on("/release/qz-test-/" + offer.version, [offer, metaHash](const Recorded&) {
            return json(R"({"status":"success","data":{"manifest-version":"1","release":{"version":")" + offer.version +
                        R"(","staticName":"MYAGENT","metaHash":[{"SHA512":")" + metaHash + "\"}]}}}");
        });
        manager.on("/download/" + metaHash, [offer](const Recorded&) {
            return json(R"({"status":"success","data":{"chunk":")" + encode(offer.metafile) + "\"}}");
        });
        manager.on("/download/" + Velto::sha512Hex(installer), [offer](const Recorded& request) {
            boost::property_tree::ptree asked;
            std::istringstream text(request.body);
            boost::property_tree::read_json(text, asked);
            const std::size_t index = asked.get<std::size_t>("index");
            const std::size_t size = 262144;
            const std::string part = index * size < offer.installer.size() ? offer.installer.substr(index * size, size) : "";
            const bool final = !offer.neverFinal && (index + 1) * size >= offer.installer.size();
            return json(R"({"status":"success","data":{"chunk":")" + (offer.badBase64 ? "@@@" : encode(part)) +
                        R"(","index":")" + std::to_string(index) + R"(","chunkSize":"262144","final":")" +
                        (final ? "true" : "false") + "\"}}");
        });
        manager.on("/upgrade", [](const Recorded&) { return json(R"({"status":"success"})"); });
    }

    // Every ping offers a release, the releases in turn, and asks for the next after nextPing.
    void offerAtEveryPing(TestManager& manager, const std::vector<std::string>& releases, const std::string& nextPing)
    {
        auto pings = std::make_shared<std::atomic<std::size_t>>(0);
        manager.on("/ping", [pings, releases, nextPing](const Recorded&) {
            return json(upgradePing(releases[(*pings)++ % releases.size()], nextPing));
        });
    }

    Velto::RemoteOptions upgradeOptions()
    {
        Velto::RemoteOptions options = this->options();
        options.releaseSigner = signer.releaseSigner();
        options.maxInstallerBytes = 4u << 20;
        return options;
    }

    std::vector<std::string> reports(TestManager& manager)
    {
        std::vector<std::string> messages;
        for (const auto& request : manager.requests()) {
            if (TestManager::endsWith(request.path, "/upgrade")) {
                boost::property_tree::ptree body;
                std::istringstream text(request.body);
                boost::property_tree::read_json(text, body);
                messages.push_back(body.get<std::string>("msg"));
            }
        }
        return messages;
    }

    fs::path upgradeDirectory() { return fs::path(settings->getUpgradePath()); }

    std::vector<std::string> upgradeFiles()
    {
        std::vector<std::string> names;
        if (fs::is_directory(upgradeDirectory())) {
            for (const auto& entry : fs::directory_iterator(upgradeDirectory())) {
                names.push_back(entry.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    Signer signer;
    std::string record;
    std::string installer;
};

// The signer the client is given comes from this machine's own settings, and only when both are set;
// the same values in the manager's layer count for nothing.
TEST_F(RemoteUpgradeTest, TheReleaseSignerComesFromBothLocalSettingsOnly)
{
    const Velto::ReleaseSigner expected = signer.releaseSigner();
    load();
    EXPECT_FALSE(Velto::configuredReleaseSigner(*settings));

    OrvaneTest::RegistrySeed(Velto::remoteSettingsKeyPath(), "Config")
        .text("UpgradeSignerKey", expected.publicKeyPem)
        .text("UpgradeSignerPrefix", expected.verificationPrefix);
    load();
    EXPECT_FALSE(Velto::configuredReleaseSigner(*settings));

    OrvaneTest::RegistrySeed(ServiceTest::localLayer(), "Config").text("UpgradeSignerKey", expected.publicKeyPem);
    load();
    EXPECT_FALSE(Velto::configuredReleaseSigner(*settings));

    OrvaneTest::RegistrySeed(ServiceTest::localLayer(), "Config")
        .text("UpgradeSignerPrefix", expected.verificationPrefix);
    load();
    const auto configured = Velto::configuredReleaseSigner(*settings);
    ASSERT_TRUE(configured);
    EXPECT_EQ(configured->publicKeyPem, expected.publicKeyPem);
    EXPECT_EQ(configured->verificationPrefix, expected.verificationPrefix);
}

TEST_F(RemoteUpgradeTest, AVerifiedInstallerIsStartedOnceWithTheUpgradeArguments)
{
    TestManager& manager = startManager();
    Offer offer;
    offer.metafile = signer.metafile(body());
    offer.installer = installer;
    script(manager, offer);
    useManager(manager.port());
    startHandler(upgradeOptions());
    ASSERT_TRUE(waitUntil([&] { return fs::exists(record); }));
    std::this_thread::sleep_for(300ms);
    handler.reset();
    // The installer's end is collected while the client runs: no defunct process stays behind.
    EXPECT_TRUE(waitUntil([] { return defunctChildren() == 0; }));
    handler.reset();
    std::ifstream ran(record);
    std::string line;
    std::getline(ran, line);
    EXPECT_EQ(line, "/suppressmsgboxes /upgrade /verysilent");
    EXPECT_FALSE(std::getline(ran, line));
    EXPECT_TRUE(reports(manager).empty());
    EXPECT_EQ(manager.count("/download/" + Velto::sha512Hex(installer)), 2u);
    EXPECT_EQ(upgradeFiles(), (std::vector<std::string>{"setup-Meta.txt", "setup.sh"}));
}

TEST_F(RemoteUpgradeTest, RefusedUpgradesAreReportedOnceAndLeaveNoUnverifiedFile)
{
    Signer stranger;
    struct Case {
        const char* name;
        Offer offer;
        std::string report;  // the beginning of the one report
    };
    const auto offer = [&](const std::string& metafile, const std::string& version = "5.9.0") {
        Offer o;
        o.metafile = metafile;
        o.installer = installer;
        o.version = version;
        return o;
    };
    std::vector<Case> cases;
    cases.push_back({"a bad signature", offer(stranger.metafile(body())),
                     "MetaFile: Invalid parameters supplied by server:"});
    Offer tampered = offer(signer.metafile(body()));
    tampered.installer[20] = 'X';
    cases.push_back({"a tampered chunk", tampered, "Downloaded Upgrade files fail validation against Metafile"});
    cases.push_back({"a digest line after the code",
                     offer(signer.metafile(body()) + "SHA256=" + Velto::sha256Hex("x") + "\n"),
                     "MetaFile: Invalid parameters supplied by server:Text follows"});
    cases.push_back({"a name with ..", offer(signer.metafile(body("Test Agent", "5.9.0", "../setup.sh"))),
                     "Metafile names an installer outside the upgrade directory"});
    cases.push_back({"another product", offer(signer.metafile(body("Other Agent"))),
                     "The release is for another product"});
    cases.push_back({"the running version", offer(signer.metafile(body("Test Agent", "1.2.3")), "1.2.3"),
                     "The release is not newer than the running version"});
    cases.push_back({"an older version", offer(signer.metafile(body("Test Agent", "1.0.0")), "1.0.0"),
                     "The release is not newer than the running version"});
    Offer endless = offer(signer.metafile(body()));
    endless.neverFinal = true;
    cases.push_back({"chunks that never end", endless, "Download exceeds the largest installer this agent takes"});
    Offer badBase64 = offer(signer.metafile(body()));
    badBase64.badBase64 = true;
    cases.push_back({"bad Base64", badBase64, "Download: Invalid parameters supplied by server: invalid Base64"});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(upgradeDirectory());
        TestManager& manager = startManager();
        script(manager, c.offer);
        useManager(manager.port());
        startHandler(upgradeOptions());
        ASSERT_TRUE(waitUntil([&] { return reports(manager).size() == 1; }));
        // The session goes on with a ping after the report.
        ASSERT_TRUE(waitUntil([&] { return manager.count("/ping") >= 2; }));
        handler.reset();
        const auto messages = reports(manager);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].rfind(c.report, 0), 0u) << messages[0];
        EXPECT_FALSE(fs::exists(record));
        // Nothing of a refused download stays, its signed metafile included.
        EXPECT_EQ(upgradeFiles(), std::vector<std::string>()) << c.name;
    }
}

TEST_F(RemoteUpgradeTest, AnUpgradeDirectoryThatIsNotPrivateIsRefused)
{
    struct Case {
        const char* name;
        std::function<std::string()> make;
    };
    const std::vector<Case> cases = {
        {"mode 0777",
         [&] {
             const std::string path = scratch.file("open");
             fs::create_directories(path);
             fs::permissions(path, fs::all_all);
             return path;
         }},
        {"a symbolic link",
         [&] {
             const std::string target = scratch.file("target");
             fs::create_directories(target);
             fs::permissions(target, fs::owner_all);
             const std::string link = scratch.file("link");
             fs::create_directory_symlink(target, link);
             return link;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.make();
        OrvaneTest::RegistrySeed(ServiceTest::localLayer(), "Config").text("UpgradePath", path);
        TestManager& manager = startManager();
        Offer offer;
        offer.metafile = signer.metafile(body());
        offer.installer = installer;
        script(manager, offer);
        useManager(manager.port());
        startHandler(upgradeOptions());
        ASSERT_TRUE(waitUntil([&] { return reports(manager).size() == 1; }));
        handler.reset();
        EXPECT_EQ(reports(manager)[0].rfind("The upgrade directory is refused: ", 0), 0u) << reports(manager)[0];
        EXPECT_EQ(manager.count("/release/qz-test-/5.9.0"), 0u);
        EXPECT_FALSE(fs::exists(record));
    }
}

// The answers of the upgrade flow nested 100,000 levels deep: one ERROR each, and the flow is asked
// for again only after the client's delay.
TEST_F(RemoteUpgradeTest, ADeeplyNestedUpgradeAnswerIsRefusedWithOneErrorAndWaits)
{
    const std::string nested(100000, '[');
    Offer offer;
    offer.metafile = signer.metafile(body());
    offer.installer = installer;
    offer.offerAlways = true;
    struct Case {
        const char* name;
        std::string path;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"release", "/release/qz-test-/5.9.0", "Release: Failed reading response from UpdateProvider"},
        {"metafile", "/download/" + Velto::sha512Hex(offer.metafile),
         "MetaFile: Failed reading response from UpdateProvider"},
        {"installer chunk", "/download/" + Velto::sha512Hex(installer),
         "Download: Failed reading response from UpdateProvider"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(upgradeDirectory());
        OrvaneTest::CryptoTestLog log;
        TestManager& manager = startManager();
        script(manager, offer);
        manager.on(c.path, [nested](const Recorded&) { return json(nested); });
        useManager(manager.port());
        startHandler(upgradeOptions());
        ASSERT_TRUE(waitUntil([&] { return errors(log).size() >= 2; }));
        handler.reset();
        expectOneErrorPerNestedAnswer(log, manager, c.path, c.error, 300ms);
        EXPECT_FALSE(fs::exists(record));
    }
}

// A download cut short, then a different release offered: the new release starts a new part file at
// its first chunk and is installed.
TEST_F(RemoteUpgradeTest, ADifferentReleaseAfterAnInterruptedDownloadStartsANewPartFile)
{
    TestManager& manager = startManager();
    Offer first;
    first.metafile = signer.metafile(body());
    first.installer = installer;
    script(manager, first);
    const std::string second = installer + "# the next release\n";
    const std::string secondMetafile = signer.metafile(body("Test Agent", "6.0.0", "setup.sh", Velto::sha512Hex(second)));
    // The first ping offers 5.9.0, the second 6.0.0, the rest nothing.
    auto pings = std::make_shared<std::atomic<int>>(0);
    manager.on("/ping", [pings](const Recorded&) {
        const int n = ++*pings;
        if (n > 2) {
            return json(pingAnswer("00:10:00"));
        }
        return json(std::string(R"({"status":"success","data":{"actionRequired":"upgrade","nextPing":"00:10:00",)") +
                    R"("version":")" + (n == 1 ? "5.9.0" : "6.0.0") + "\"}}");
    });
    // The second chunk of the first release fails: the download is interrupted.
    const std::string firstInstaller = installer;
    manager.on("/download/" + Velto::sha512Hex(installer), [firstInstaller](const Recorded& request) {
        boost::property_tree::ptree asked;
        std::istringstream text(request.body);
        boost::property_tree::read_json(text, asked);
        if (asked.get<std::size_t>("index") != 0) {
            return json("<html>busy</html>", 503);
        }
        return json(R"({"status":"success","data":{"chunk":")" + encode(firstInstaller.substr(0, 262144)) +
                    R"(","index":"0","chunkSize":"262144","final":"false"}})");
    });
    const std::string secondHash = Velto::sha512Hex(secondMetafile);
    manager.on("/release/qz-test-/6.0.0", [secondHash](const Recorded&) {
        return json(R"({"status":"success","data":{"manifest-version":"1","release":{"version":"6.0.0",)"
                    R"("staticName":"MYAGENT","metaHash":[{"SHA512":")" + secondHash + "\"}]}}}");
    });
    manager.on("/download/" + secondHash, [secondMetafile](const Recorded&) {
        return json(R"({"status":"success","data":{"chunk":")" + encode(secondMetafile) + "\"}}");
    });
    auto asked = std::make_shared<std::vector<std::size_t>>();
    auto askedMutex = std::make_shared<std::mutex>();
    manager.on("/download/" + Velto::sha512Hex(second), [second, asked, askedMutex](const Recorded& request) {
        boost::property_tree::ptree question;
        std::istringstream text(request.body);
        boost::property_tree::read_json(text, question);
        const std::size_t index = question.get<std::size_t>("index");
        {
            std::lock_guard<std::mutex> hold(*askedMutex);
            asked->push_back(index);
        }
        const std::size_t size = 262144;
        const std::string part = index * size < second.size() ? second.substr(index * size, size) : "";
        const bool final = (index + 1) * size >= second.size();
        return json(R"({"status":"success","data":{"chunk":")" + encode(part) + R"(","index":")" +
                    std::to_string(index) + R"(","chunkSize":"262144","final":")" + (final ? "true" : "false") +
                    "\"}}");
    });
    useManager(manager.port());
    startHandler(upgradeOptions());
    ASSERT_TRUE(waitUntil([&] { return fs::exists(record) || !reports(manager).empty(); }));
    handler.reset();
    EXPECT_EQ(reports(manager), std::vector<std::string>());
    EXPECT_TRUE(fs::exists(record));
    std::lock_guard<std::mutex> hold(*askedMutex);
    EXPECT_EQ(*asked, (std::vector<std::size_t>{0, 1}));
}

// An upgrade the agent refuses (here: no release signer, every fresh installation's case), offered
// at every ping: reported once for the release, and no failure of the session: the pings keep the
// manager's rhythm, and the registration and the pushed configuration go on.
TEST_F(RemoteUpgradeTest, ARefusedUpgradeIsReportedOnceAndTheSessionGoesOn)
{
    TestManager& manager = startManager();
    Offer offer;
    offer.metafile = signer.metafile(body());
    offer.installer = installer;
    offer.offerAlways = true;
    script(manager, offer);
    manager.on("/config", [](const Recorded&) { return json(configAnswer(R"({"Config":{"HeartBeat":"4"}})")); });
    useManager(manager.port());
    startHandler();
    ASSERT_TRUE(waitUntil([&] { return agent->restarts.load() == 1 && manager.count("/ping") >= 6; }));
    handler.reset();
    EXPECT_EQ(reports(manager), std::vector<std::string>{"No release signer is configured on the agent"});
    EXPECT_EQ(manager.count("/agents"), 1u);
    EXPECT_GE(manager.count("/config/acknowledge"), 1u);
    EXPECT_EQ(remoteLayer().get<std::string>("Config.HeartBeat", ""), "4");
    // No failure step: no reconnect, no second version request.
    EXPECT_EQ(manager.count("/reconnect"), 0u);
    EXPECT_EQ(manager.count("/api/version"), 1u);
    EXPECT_EQ(manager.count("/release/qz-test-/5.9.0"), 0u);
    EXPECT_EQ(manager.maxConcurrent(), 1u);
}

// A refused upgrade's report that the manager does not take (answered 404): the session goes on at
// the manager's rhythm meanwhile (pings, the registration, a pushed configuration applied), and the
// report is sent again after the upgrade's back-off (30 of the client's seconds); once taken, it is
// not sent again.
TEST_F(RemoteUpgradeTest, AReportTheManagerDoesNotTakeIsSentAgainAfterTheBackOffWhileTheSessionGoesOn)
{
    TestManager& manager = startManager();
    Offer offer;
    offer.metafile = signer.metafile(body());
    offer.installer = installer;
    script(manager, offer);
    offerAtEveryPing(manager, {"5.9.0"}, "00:00:05");
    manager.on("/config", [](const Recorded&) { return json(configAnswer(R"({"Config":{"HeartBeat":"4"}})")); });
    auto answered = std::make_shared<std::atomic<int>>(0);
    manager.on("/upgrade", [answered](const Recorded&) {
        return ++*answered == 1 ? json("<html>Not Found</html>", 404) : json(R"({"status":"success"})");
    });
    useManager(manager.port());
    // Seconds long enough for the registration, the configuration and several pings to pass within the
    // back-off, even where each exchange of the sanitizer build takes half a second.
    Velto::RemoteOptions handlerOptions = options();
    handlerOptions.second = 200ms;
    startHandler(std::move(handlerOptions));
    ASSERT_TRUE(waitUntil([&] { return reports(manager).size() >= 2 && agent->restarts.load() == 1; }));
    // The release is offered at every ping; past the next back-off too, it is not reported again.
    const std::size_t pings = manager.count("/ping");
    ASSERT_TRUE(waitUntil([&] { return manager.count("/ping") >= pings + 20; }));
    handler.reset();

    EXPECT_EQ(reports(manager), std::vector<std::string>(2, "No release signer is configured on the agent"));
    const auto reported = times(manager, "/upgrade");
    ASSERT_GE(reported.size(), 2u);
    EXPECT_GE(reported[1] - reported[0], 30 * 200ms);
    const auto between = [&](const std::string& path) {
        const auto at = times(manager, path);
        return std::count_if(at.begin(), at.end(), [&](const auto& t) { return t > reported[0] && t < reported[1]; });
    };
    // The session goes on between the two reports: pings, the registration and the configuration,
    // whose restart of the services may come before the back-off ends (the new client then sends the
    // owed report at once).
    EXPECT_GE(between("/ping"), 1);
    EXPECT_EQ(between("/agents"), 1);
    EXPECT_GE(between("/config"), 1);
    EXPECT_EQ(remoteLayer().get<std::string>("Config.HeartBeat", ""), "4");
    // No failure step of the session: no reconnect, no second version request.
    EXPECT_EQ(manager.count("/reconnect"), 0u);
    EXPECT_EQ(manager.count("/api/version"), 1u);
    EXPECT_EQ(manager.maxConcurrent(), 1u);
}

// A release the agent refuses, offered at every ping, while two pushed configurations are applied,
// each followed by a restart of the services (a new client): the refusal is reported once for the
// process, not once for each client. Each version of the configuration leaves out a key of this
// machine's own, named once for that version, also by the client of the restart it caused.
TEST_F(RemoteUpgradeTest, ARefusedReleaseIsReportedOnceAcrossRestartsOfTheServices)
{
    OrvaneTest::CryptoTestLog log;
    TestManager& manager = startManager();
    Offer offer;
    offer.metafile = signer.metafile(body());
    offer.installer = installer;
    script(manager, offer);
    offerAtEveryPing(manager, {"5.9.0"}, "00:00:05");
    auto generation = std::make_shared<std::atomic<int>>(1);
    manager.on("/config", [generation](const Recorded&) {
        const std::string n = std::to_string(generation->load());
        return json(configAnswer(R"({"Config":{"Clientname":"x","HeartBeat":")" + n + "\"}}", true, "1.0." + n));
    });
    useManager(manager.port());
    // Each ping with no upgrade taken up asks for the configuration too: the one in force is
    // acknowledged again and again, and the manager has taken every acknowledgement once none is
    // owed.
    const auto acknowledgedAfter = [&](std::size_t before) {
        return manager.count("/config/acknowledge") > before && agent->state(Velto::StateKey::PendingAckBody).empty();
    };
    startHandler();
    ASSERT_TRUE(waitUntil([&] { return agent->restarts.load() == 1 && acknowledgedAfter(0); }));
    ASSERT_EQ(reports(manager).size(), 1u);

    // The restart puts the first version in force; the new client receives the second.
    *generation = 2;
    restartServices();
    ASSERT_TRUE(waitUntil([&] { return agent->restarts.load() == 2 && acknowledgedAfter(0); }));
    // The restart puts the second in force; the new client receives it again, in force now.
    const std::size_t pings = manager.count("/ping");
    const std::size_t acknowledgements = manager.count("/config/acknowledge");
    restartServices();
    ASSERT_TRUE(waitUntil([&] { return acknowledgedAfter(acknowledgements) && manager.count("/ping") >= pings + 3; }));
    handler.reset();

    EXPECT_EQ(reports(manager), std::vector<std::string>{"No release signer is configured on the agent"});
    EXPECT_EQ(loggedTimes(log, "The received setting Config/Clientname"), 2u);
    EXPECT_EQ(agent->restarts.load(), 2);
    EXPECT_EQ(remoteLayer().get<std::string>("Config.HeartBeat", ""), "2");
}

// A manager that offers two releases in turn, one at each ping: it is told of each refusal once,
// not at every offer.
TEST_F(RemoteUpgradeTest, TwoReleasesOfferedInTurnAreEachReportedOnce)
{
    registered();
    TestManager& manager = startManager();
    Offer offer;
    offer.metafile = signer.metafile(body());
    offer.installer = installer;
    script(manager, offer);
    offerAtEveryPing(manager, {"5.9.0", "5.9.1"}, "00:00:02");
    useManager(manager.port());
    startHandler();
    // Past several back-offs of each release (30 s, then growing).
    ASSERT_TRUE(waitUntil([&] { return manager.count("/ping") >= 100; }));
    handler.reset();
    EXPECT_EQ(reports(manager), std::vector<std::string>(2, "No release signer is configured on the agent"));
    EXPECT_EQ(manager.count("/reconnect"), 0u);
    EXPECT_EQ(manager.maxConcurrent(), 1u);
}

}  // namespace
}  // namespace RemoteTest
