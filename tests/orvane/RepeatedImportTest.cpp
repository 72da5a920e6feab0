// Importing the same document again and again, in process and through the real executable: the
// manager key the hive keeps must open under the hive's own agent key after every import, and an
// export afterwards carries a manager key that opens under the document's agent key.
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "fakes/CryptoTestLog.h"
#include "fakes/TempDir.h"
#include "tests/orvane/ProgramTestSupport.h"
#include "velto/crypto/AES256Cipher.h"
#include "velto/crypto/AES256CipherAuth.h"
#include "velto/platform/registry/WinRegistry.h"
#include "velto/settings/RegistrySource.h"

namespace {

using OrvaneTest::ProgramRun;
namespace pt = boost::property_tree;

const char kManagerPlaceholder[] = "STOCK_LINK_WORD__MINE_BE_REVISED";

// The manager key of an exported JSON document, decrypted with the document's own agent key.
std::string documentManagerKey(const std::string& path)
{
    const pt::ptree document = OrvaneTest::parseJson(OrvaneTest::readText(path));
    const std::string agentKey = document.get<std::string>("Configuration.Config.AgentKey", "");
    const std::string stored = document.get<std::string>("Configuration.KOV.KOV1AuthKey", "");
    return AES256CipherAuth(stored, Velto::deriveKey(agentKey, 32, Velto::CipherDefaults::valueKeyMask), true)
        .getPlainText();
}

TEST(RepeatedImportTest, TheDemoImportedTwiceOrThriceKeepsItsManagerKeyReadable)
{
    for (const int imports : {2, 3}) {
        SCOPED_TRACE(std::to_string(imports) + " imports");
        OrvaneTest::TempDir dir;
        Velto::WinRegistry(Velto::Platform::HKEY_LOCAL_MACHINE, Velto::localSettingsKeyPath()).deleteKey("");
        for (int i = 0; i < imports; ++i) {
            const ProgramRun run = OrvaneTest::runInProcess({"-p", OrvaneTest::demoConfigurationPath()});
            ASSERT_EQ(run.exitCode, 0) << run.err;
        }
        OrvaneTest::CryptoTestLog log;
        const ProgramRun exported = OrvaneTest::runInProcess({"-j", dir.file("out.json")});
        ASSERT_EQ(exported.exitCode, 0) << exported.err;
        EXPECT_FALSE(log.contains("cannot be decrypted"));
        EXPECT_EQ(documentManagerKey(dir.file("out.json")), kManagerPlaceholder);
    }
}

TEST(RepeatedImportTest, TheExecutableImportingTheDemoTwiceLogsNoUndecryptableKey)
{
    OrvaneTest::TempDir dir;
    const std::string state = dir.file("state");
    for (int i = 0; i < 2; ++i) {
        const ProgramRun run = OrvaneTest::runExecutable("orvane", {"-p", OrvaneTest::demoConfigurationPath()}, state);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err.find("cannot be decrypted"), std::string::npos) << run.err;
    }
    const ProgramRun exported = OrvaneTest::runExecutable("orvane", {"-j", dir.file("out.json")}, state);
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    EXPECT_EQ(exported.err.find("cannot be decrypted"), std::string::npos) << exported.err;
    EXPECT_EQ(documentManagerKey(dir.file("out.json")), kManagerPlaceholder);
}

}  // namespace
