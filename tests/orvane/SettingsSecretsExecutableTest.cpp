// The secrets of the settings through the real executable: an import never lets a key reach the
// hive's files in plain text, and no settings dump shows the console's password hash.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "fakes/TempDir.h"
#include "tests/orvane/ProgramTestSupport.h"
#include "velto/crypto/AES256Cipher.h"
#include "velto/crypto/AES256CipherAuth.h"
#include "velto/crypto/PasswordAuth.h"

namespace {

using OrvaneTest::ProgramRun;
namespace pt = boost::property_tree;

bool exists(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

// A stored key of an exported JSON document, decrypted with the document's own agent key.
std::string documentKey(const pt::ptree& document, const std::string& path)
{
    const std::string agentKey = document.get<std::string>("Configuration.Config.AgentKey", "");
    return AES256CipherAuth(document.get<std::string>(path, ""),
                            Velto::deriveKey(agentKey, 32, Velto::CipherDefaults::valueKeyMask), true)
        .getPlainText();
}

TEST(SettingsSecretsExecutableTest, AnImportedKeyNeverReachesTheHiveFilesInPlainText)
{
    OrvaneTest::TempDir dir;
    const std::string state = dir.file("state");
    const std::string tlsKey = "TlsKeyGivenInPlain0123456789";
    const std::string managerKey = "ManagerKeyGivenInPlain9876543210";
    OrvaneTest::writeText(dir.file("in.json"),
                          OrvaneTest::jsonDocument(R"({"Network":{"Destination1Host":"127.0.0.1",)"
                                                   R"("Destination1Port":"6514","Destination1TLSAuthKey":")" +
                                                   tlsKey + R"("},"KOV":{"KOV1IP":"10.0.0.9","KOV1AuthKey":")" +
                                                   managerKey + R"("}})"));
    const ProgramRun imported = OrvaneTest::runExecutable("orvane", {"-p", dir.file("in.json")}, state);
    ASSERT_EQ(imported.exitCode, 0) << imported.err;

    ASSERT_TRUE(exists(state + "/registry.db"));
    for (const std::string name : {"registry.db", "registry.db-wal"}) {
        SCOPED_TRACE(name);
        const std::string bytes = OrvaneTest::readText(state + "/" + name);
        EXPECT_EQ(bytes.find(tlsKey), std::string::npos);
        EXPECT_EQ(bytes.find(managerKey), std::string::npos);
    }

    // Sealed, not lost: an export still carries the keys the administrator gave.
    const ProgramRun exported = OrvaneTest::runExecutable("orvane", {"-j", dir.file("out.json")}, state);
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    const pt::ptree document = OrvaneTest::parseJson(OrvaneTest::readText(dir.file("out.json")));
    EXPECT_EQ(documentKey(document, "Configuration.Network.Destination1TLSAuthKey"), tlsKey);
    EXPECT_EQ(documentKey(document, "Configuration.KOV.KOV1AuthKey"), managerKey);
}

TEST(SettingsSecretsExecutableTest, NoSettingsDumpShowsTheConsolePasswordHash)
{
    PasswordAuth::setNewHashIterations(1000);
    const std::string hash = PasswordAuth("console password").serialize();
    PasswordAuth::setNewHashIterations(PasswordAuth::defaultIterations);
    ASSERT_FALSE(hash.empty());

    OrvaneTest::TempDir dir;
    const std::string state = dir.file("state");
    OrvaneTest::writeText(dir.file("in.json"),
                          OrvaneTest::jsonDocument(R"({"Network":{"SyslogPriority":"5"},)"
                                                   R"("Remote":{"AccessKey":"1","AccessKeyAuth":")" +
                                                   hash + R"("}})"));
    const ProgramRun imported = OrvaneTest::runExecutable("orvane", {"-p", dir.file("in.json")}, state);
    ASSERT_EQ(imported.exitCode, 0) << imported.err;

    struct Dump {
        std::vector<std::string> args;
        std::string file;  // where the dump goes; standard output when empty
    };
    const std::vector<Dump> dumps = {
        {{"--stdout"}, ""},
        {{"-j", dir.file("out.json")}, dir.file("out.json")},
        {{"-x", dir.file("out.inf")}, dir.file("out.inf")},
    };
    for (const auto& dump : dumps) {
        SCOPED_TRACE(dump.args[0]);
        const ProgramRun run = OrvaneTest::runExecutable("orvane", dump.args, state);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::string text = dump.file.empty() ? run.out : OrvaneTest::readText(dump.file);
        EXPECT_NE(text.find("AccessKeyAuth"), std::string::npos) << text;
        EXPECT_NE(text.find("<hidden>"), std::string::npos) << text;
        EXPECT_EQ(text.find(hash), std::string::npos) << text;
        EXPECT_EQ(run.out.find(hash), std::string::npos);
        EXPECT_EQ(run.err.find(hash), std::string::npos);
    }
}

}  // namespace
