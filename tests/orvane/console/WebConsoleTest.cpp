// The console's start and stop over the test's own hive and certificate store: switched off, the
// allowed addresses, the certificate made once and found again, and a start that fails as a whole.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "fakes/CryptoTestLog.h"
#include "orvane/OrvaneConfiguration.h"
#include "orvane/OrvaneService.h"
#include "orvane/console/AgentWebSite.h"
#include "orvane/console/WebConsole.h"
#include "velto/base/Log.h"
#include "velto/certificates/CertificateStore.h"
#include "velto/crypto/PasswordAuth.h"
#include "velto/host/System.h"
#include "velto/platform/files/StateDirectory.h"
#include "velto/settings/RegistrySource.h"
#include "velto/settings/SettingsVocabulary.h"

namespace {

namespace fs = boost::filesystem;

class WebConsoleTest : public ::testing::Test {
protected:
    WebConsoleTest()
    {
        _layers.registerWith(_config);
        _config.load(Velto::SettingsSource::ReadAll);
        // Any free port: the server reports the one it got.
        _config.lockedSetString(Velto::Section::Remote, Velto::RemoteKey::WebPort, "0");
    }

    void set(const char* key, std::uint32_t value) { _config.lockedSetNumber(Velto::Section::Remote, key, value); }
    std::string certificateId()
    {
        return _config.lockedGetString(Velto::Section::Certificate, Velto::CertificateKey::WebCertID);
    }
    std::size_t certificateCount() { return Velto::System::instance().getCertificateStore().getCertificates().size(); }
    Orvane::WebConsole& console() { return _service.webConsole(); }
    // The HTTP status the running console answers for its login page over TLS (curl); 0 for none.
    int consoleAnswer()
    {
        const unsigned short port = console().server() ? console().server()->listeningPort() : 0;
        if (port == 0) {
            return 0;
        }
        const std::string command = "curl -sk --max-time 10 -o /dev/null -w '%{http_code}' https://127.0.0.1:" +
                                    std::to_string(port) + "/auth/login";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) {
            return 0;
        }
        int status = 0;
        if (std::fscanf(pipe, "%d", &status) != 1) {
            status = 0;
        }
        ::pclose(pipe);
        return status;
    }
    // Waits until the console answers, so that it has fully started before the test goes on.
    bool answers()
    {
        for (int attempt = 0; attempt < 300; ++attempt) {
            if (consoleAnswer() != 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    Velto::RegistryLayerSources _layers;
    Orvane::OrvaneConfiguration _config;
    Orvane::OrvaneService _service{&_config};
};

TEST_F(WebConsoleTest, SwitchedOffThereIsNoSiteNoServerAndNoCertificate)
{
    set(Velto::RemoteKey::Allow, 0);
    _service.setUpWebConsole();
    EXPECT_FALSE(console().site());
    EXPECT_EQ(console().server(), nullptr);
    EXPECT_EQ(certificateId(), "");
    EXPECT_EQ(certificateCount(), 0u);
}

TEST_F(WebConsoleTest, TheConsoleStartsWithOneCertificateThatTheNextStartFindsAgain)
{
    OrvaneTest::CryptoTestLog log;
    _service.setUpWebConsole();
    ASSERT_TRUE(console().site());
    ASSERT_NE(console().server(), nullptr);
    EXPECT_TRUE(console().server()->isRunning());
    // Without a password the login page leads home.
    ASSERT_TRUE(answers());
    EXPECT_EQ(consoleAnswer(), 302);
    const std::string first = certificateId();
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(Velto::System::instance().getCertificateStore().findById(first).commonName, "Velto Agent");

    // Only the default address is admitted until the list changes.
    EXPECT_TRUE(console().site()->isAllowedAddress("127.0.0.1"));
    EXPECT_FALSE(console().site()->isAllowedAddress("10.1.2.3"));

    _service.setUpWebConsole();
    EXPECT_EQ(certificateId(), first);
    EXPECT_EQ(certificateCount(), 1u);
    ASSERT_TRUE(answers());
    _service.stopWebConsole();
    EXPECT_FALSE(console().site());
    EXPECT_EQ(console().server(), nullptr);
    for (const auto& message : log.messages()) {
        EXPECT_EQ(message.find("Unable to start Remote Web Console"), std::string::npos) << message;
    }
}

TEST_F(WebConsoleTest, WithoutRestrictionTheAllowedListStaysEmpty)
{
    set(Velto::RemoteKey::Restrict, 0);
    _service.setUpWebConsole();
    ASSERT_TRUE(console().site());
    EXPECT_TRUE(console().site()->isAllowedAddress("10.1.2.3"));
    ASSERT_TRUE(answers());
}

// Password access without a valid hash admits nobody: the start says so in one error that names both
// keys, and never shows what the hash key holds. A valid hash, or access without a password, starts
// without it.
TEST_F(WebConsoleTest, PasswordAccessWithoutAValidHashIsOneErrorAtTheStart)
{
    struct Case {
        const char* name;
        std::uint32_t accessKey;
        std::string hash;
        bool error;
    };
    const std::vector<Case> cases = {
        {"a password for the hash", 1, "MyPlainPass1", true},
        {"no hash", 1, "", true},
        {"a valid hash", 1, PasswordAuth("Console-Pass-1").serialize(), false},
        {"access without a password", 0, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set(Velto::RemoteKey::AccessKey, c.accessKey);
        _config.lockedSetString(Velto::Section::Remote, Velto::RemoteKey::AccessKeyAuth, c.hash);
        OrvaneTest::CryptoTestLog log;
        _service.setUpWebConsole();
        ASSERT_TRUE(answers());
        std::size_t errors = 0;
        for (const auto& record : log.records()) {
            if (record.severity == static_cast<int>(Velto::ERROR) &&
                record.message.find("Remote.AccessKey") != std::string::npos) {
                ++errors;
                EXPECT_NE(record.message.find("Remote.AccessKey "), std::string::npos) << record.message;
                EXPECT_NE(record.message.find("Remote.AccessKeyAuth "), std::string::npos) << record.message;
            }
        }
        EXPECT_EQ(errors, c.error ? 1u : 0u);
        if (!c.hash.empty()) {
            EXPECT_FALSE(log.contains(c.hash));
        }
        _service.stopWebConsole();
    }
}

TEST_F(WebConsoleTest, AStoreThatCannotBeReadLeavesNoServerAndSaysWhy)
{
    OrvaneTest::CryptoTestLog log;
    const fs::path store = fs::path(Velto::Platform::stateDirectory()) / "certstore";
    fs::remove_all(store);
    {
        std::ofstream file(store.string());
        file << "not a store";
    }
    _service.setUpWebConsole();
    EXPECT_EQ(console().server(), nullptr);
    bool said = false;
    for (const auto& record : log.records()) {
        if (record.message.rfind("Unable to start Remote Web Console: ", 0) == 0) {
            said = true;
            EXPECT_EQ(record.severity, static_cast<int>(Velto::ERROR));
        }
    }
    EXPECT_TRUE(said);
}

}  // namespace
