// The secrets of the settings through the real executables: neither an import nor orvane-reg lets a
// key or a password reach the hive's files in plain text, the agent seals one it finds there at its
// start, and no settings dump shows the console's password hash (only a private file export carries it).
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "fakes/TempDir.h"
#include "fakes/TestAgentSettings.h"
#include "tests/orvane/ProgramTestSupport.h"
#include "velto/crypto/AES256Cipher.h"
#include "velto/crypto/AES256CipherAuth.h"
#include "velto/crypto/PasswordAuth.h"

namespace {

using OrvaneTest::ProgramRun;
namespace pt = boost::property_tree;

// Any failure of stat counts as absent, a missing parent directory included; a directory at the
// path counts as present.
bool exists(const std::string& path)
{
    // The struct keyword is needed: the function stat hides the type of the same name.
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

// A stored key of an exported JSON document, decrypted with the document's own agent key.
std::string documentKey(const pt::ptree& document, const std::string& path)
{
    // With a default, get does not throw on a missing path, so a document without the value gives
    // an empty text here.
    const std::string agentKey = document.get<std::string>("Configuration.Config.AgentKey", "");
    // The cipher key is 32 bytes, the length AES-256 takes, derived from the agent key and the
    // value mask. Both the key and the sealed value come from the one document, so nothing of the
    // state directory is needed to open it.
    return AES256CipherAuth(document.get<std::string>(path, ""),
                            Velto::deriveKey(agentKey, 32, Velto::CipherDefaults::valueKeyMask), true)
        .getPlainText();
}

// The byte search and the export need each other: an import that simply dropped the keys would
// pass the search alone, and one that stored them unsealed could still export them.
TEST(SettingsSecretsExecutableTest, AnImportedKeyNeverReachesTheHiveFilesInPlainText)
{
    OrvaneTest::TempDir dir;
    const std::string state = dir.file("state");
    const std::string tlsKey = "TlsKeyGivenInPlain0123456789";
    const std::string managerKey = "ManagerKeyGivenInPlain9876543210";
    // The keys hold no quote and no backslash, so they can be joined into the JSON text without
    // escaping.
    OrvaneTest::writeText(dir.file("in.json"),
                          OrvaneTest::jsonDocument(R"({"Network":{"Destination1Host":"127.0.0.1",)"
                                                   R"("Destination1Port":"6514","Destination1TLSAuthKey":")" +
                                                   tlsKey + R"("},"KOV":{"KOV1IP":"10.0.0.9","KOV1AuthKey":")" +
                                                   managerKey + R"("}})"));
    const ProgramRun imported = OrvaneTest::runExecutable("orvane", {"-p", dir.file("in.json")}, state);
    ASSERT_EQ(imported.exitCode, 0) << imported.err;

    // A search in an empty text finds nothing and would pass, so the database must be shown to
    // exist first.
    ASSERT_TRUE(exists(state + "/registry.db"));
    // A committed value may still be in the write-ahead log and not yet in the database file, so
    // both are searched.
    for (const std::string name : {"registry.db", "registry.db-wal"}) {
        SCOPED_TRACE(name);
        const std::string bytes = OrvaneTest::readText(state + "/" + name);
        EXPECT_EQ(bytes.find(tlsKey), std::string::npos);
        EXPECT_EQ(bytes.find(managerKey), std::string::npos);
    }

    // Sealed, not lost: an export still carries the keys the administrator gave.
    const ProgramRun exported = OrvaneTest::runExecutable("orvane", {"-j", dir.file("out.json")}, state);
    // The export is a process of its own over the same state directory; what it prints of the
    // import must have come through the hive's files.
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    const pt::ptree document = OrvaneTest::parseJson(OrvaneTest::readText(dir.file("out.json")));
    EXPECT_EQ(documentKey(document, "Configuration.Network.Destination1TLSAuthKey"), tlsKey);
    EXPECT_EQ(documentKey(document, "Configuration.KOV.KOV1AuthKey"), managerKey);
}

// Every file of the hive (the database, its write-ahead log and index, any journal) holds none of
// the texts.
void expectNoneInTheHiveFiles(const std::string& state, const std::vector<std::string>& texts)
{
    // A fatal assertion in a helper ends only the helper, and the calling test goes on. Only the
    // database has to exist; which companions lie beside it depends on the journal mode and on how
    // the last connection was closed.
    ASSERT_TRUE(exists(state + "/registry.db"));
    for (const std::string name : {"registry.db", "registry.db-wal", "registry.db-shm", "registry.db-journal"}) {
        SCOPED_TRACE(name);
        const std::string bytes = OrvaneTest::readText(state + "/" + name);
        for (const auto& text : texts) {
            EXPECT_EQ(bytes.find(text), std::string::npos) << text;
        }
    }
}

// The trailing backslash lets a section name be appended directly, as in kLocalKey + "Remote". The
// HKLM prefix is for orvane-reg's arguments; the test that seeds the registry in its own process
// names the same path without it.
const std::string kLocalKey = "HKLM\\SOFTWARE\\Brenmoor\\Orvane\\";

TEST(SettingsSecretsExecutableTest, AnImportedPasswordThatIsNoHashNeverReachesTheHive)
{
    // While authentication is on, the import is refused (it would shut the console); off, the text is
    // dropped, being no less a secret.
    for (const std::string accessKey : {"1", "0"}) {
        SCOPED_TRACE("AccessKey " + accessKey);
        // Each round has its own directory, so the refused import cannot leave anything behind
        // that the accepted one would find.
        OrvaneTest::TempDir dir;
        const std::string state = dir.file("state");
        // The password carries the round's access value, for example PasswordGivenInPlain1xyz
        // while authentication is on, so a text found in a file belongs to the round that reports
        // it.
        const std::string password = "PasswordGivenInPlain" + accessKey + "xyz";
        OrvaneTest::writeText(dir.file("in.json"),
                              OrvaneTest::jsonDocument(R"({"Network":{"SyslogPriority":"5"},"Remote":{"AccessKey":")" +
                                                       accessKey + R"(","AccessKeyAuth":")" + password + R"("}})"));
        const ProgramRun imported = OrvaneTest::runExecutable("orvane", {"-p", dir.file("in.json")}, state);
        if (accessKey == "1") {
            EXPECT_EQ(imported.exitCode, 1);
            // The text is matched through to its line end: it names the setting and the reason,
            // and has no room for the rejected value.
            EXPECT_NE(imported.err.find("Invalid setting(s): Remote.AccessKeyAuth: no password hash while "
                                        "Remote.AccessKey is 1, so no login could succeed; the console's password "
                                        "is set on its access page\n"),
                      std::string::npos)
                << imported.err;
            EXPECT_EQ(imported.err.find("Import Complete."), std::string::npos) << imported.err;
        } else {
            ASSERT_EQ(imported.exitCode, 0) << imported.err;
            // The report of the replacement hides the old value; the new one is empty and is shown
            // as such.
            EXPECT_NE(imported.err.find("Import: Remote.AccessKeyAuth: \"<hidden>\" was replaced by \"\""),
                      std::string::npos)
                << imported.err;
        }
        // A message that quotes the value it rejects or drops would leak it, so both streams are
        // searched in either round.
        EXPECT_EQ(imported.err.find(password), std::string::npos);
        EXPECT_EQ(imported.out.find(password), std::string::npos);

        // Refused, the import left no Remote key to query.
        const ProgramRun query =
            OrvaneTest::runExecutable("orvane-reg", {"query", kLocalKey + "Remote", "AccessKeyAuth"}, state);
        // With AccessKey 0 the query has to succeed, since the value is there with its text
        // dropped; with 1 there is nothing to find and the tool ends with 1.
        EXPECT_EQ(query.exitCode, accessKey == "1" ? 1 : 0) << query.err;
        EXPECT_EQ(query.out.find(password), std::string::npos) << query.out;
        // Searched after the query, so that both programs have had their chance to write.
        expectNoneInTheHiveFiles(state, {password});
    }
}

TEST(SettingsSecretsExecutableTest, AKeyAddedWithTheRegistryToolIsSealedBeforeItsFirstWrite)
{
    const std::string tlsKey = "TlsKeyAddedInPlain0123456789";
    const std::string managerKey = "ManagerKeyAddedInPlain9876543210";
    // On a fresh state (no agent key stored yet) and over settings an import made.
    for (const bool imported : {false, true}) {
        SCOPED_TRACE(imported ? "after an import" : "fresh state");
        OrvaneTest::TempDir dir;
        const std::string state = dir.file("state");
        if (imported) {
            OrvaneTest::writeText(dir.file("in.json"),
                                  OrvaneTest::jsonDocument(R"({"Network":{"SyslogPriority":"5"}})"));
            ASSERT_EQ(OrvaneTest::runExecutable("orvane", {"-p", dir.file("in.json")}, state).exitCode, 0);
        }
        // Each row becomes the arguments behind "add": key, value name, type and data. The second
        // one runs as add, the Network key, Destination1Port, REG_DWORD, 6514. Numbers are passed
        // as text.
        const std::vector<std::vector<std::string>> adds = {
            {kLocalKey + "Network", "Destination1Host", "REG_SZ", "127.0.0.1"},
            {kLocalKey + "Network", "Destination1Port", "REG_DWORD", "6514"},
            {kLocalKey + "Network", "Destination1SocketType", "REG_DWORD", "1"},
            {kLocalKey + "Network", "Destination1Format", "REG_DWORD", "7"},
            {kLocalKey + "Network", "Destination1TLSAuthKey", "REG_SZ", tlsKey},
            {kLocalKey + "KOV", "KOV1IP", "REG_SZ", "10.0.0.9"},
            {kLocalKey + "KOV", "KOV1AuthKey", "REG_SZ", managerKey},
        };
        for (const auto& add : adds) {
            std::vector<std::string> args{"add"};
            args.insert(args.end(), add.begin(), add.end());
            // Every add is a process of its own, so a value sealed by one run must be readable by
            // later ones through the state directory alone.
            const ProgramRun run = OrvaneTest::runExecutable("orvane-reg", args, state);
            ASSERT_EQ(run.exitCode, 0) << run.err;
            // Exit code 0 is not enough: a warning on standard error fails the row too.
            EXPECT_EQ(run.err, "");
        }
        const ProgramRun query = OrvaneTest::runExecutable("orvane-reg", {"query", kLocalKey + "Network"}, state);
        ASSERT_EQ(query.exitCode, 0) << query.err;
        // The query names no value, so it covers the whole Network key; the tool may not open the
        // sealed value for display either.
        EXPECT_EQ(query.out.find(tlsKey), std::string::npos) << query.out;
        // SQLite can leave the bytes of a replaced value in free space or in its log. A key
        // written in plain text and sealed afterwards could therefore still be found here, which
        // is why sealing has to come before the first write.
        expectNoneInTheHiveFiles(state, {tlsKey, managerKey});

        // Sealed, not lost: the agent's settings still carry the keys the administrator gave.
        const ProgramRun exported = OrvaneTest::runExecutable("orvane", {"-j", dir.file("out.json")}, state);
        ASSERT_EQ(exported.exitCode, 0) << exported.err;
        const pt::ptree document = OrvaneTest::parseJson(OrvaneTest::readText(dir.file("out.json")));
        // A tool that sealed with a key the agent does not know would fail here, above all on the
        // fresh state, where no import has run before the first add.
        EXPECT_EQ(documentKey(document, "Configuration.Network.Destination1TLSAuthKey"), tlsKey);
        EXPECT_EQ(documentKey(document, "Configuration.KOV.KOV1AuthKey"), managerKey);
    }
}

TEST(SettingsSecretsExecutableTest, TheRegistryToolTakesOnlyAHashAsTheConsolePassword)
{
    // The iteration count is shared by the whole test process. It is put back as soon as the hash
    // is made, or later tests would hash with 1000 iterations as well.
    PasswordAuth::setNewHashIterations(1000);
    const std::string hash = PasswordAuth("console password").serialize();
    PasswordAuth::setNewHashIterations(PasswordAuth::defaultIterations);
    OrvaneTest::TempDir dir;
    const std::string state = dir.file("state");
    const std::string key = kLocalKey + "Remote";

    const ProgramRun refused =
        OrvaneTest::runExecutable("orvane-reg", {"add", key, "AccessKeyAuth", "REG_SZ", "console password"}, state);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("AccessKeyAuth takes a password hash"), std::string::npos) << refused.err;
    // The refusal names the value but must not repeat the data it was given.
    EXPECT_EQ(refused.err.find("console password"), std::string::npos) << refused.err;
    expectNoneInTheHiveFiles(state, {"console password"});
    // The refused add leaves no value behind, not even an empty one, so the query has nothing to
    // find.
    EXPECT_EQ(OrvaneTest::runExecutable("orvane-reg", {"query", key, "AccessKeyAuth"}, state).exitCode, 1);

    // The same state directory is used again: a refusal must not keep a proper hash from being
    // taken afterwards.
    const ProgramRun taken = OrvaneTest::runExecutable("orvane-reg", {"add", key, "AccessKeyAuth", "REG_SZ", hash}, state);
    EXPECT_EQ(taken.exitCode, 0) << taken.err;
    const ProgramRun query = OrvaneTest::runExecutable("orvane-reg", {"query", key, "AccessKeyAuth"}, state);
    // Unlike the agent's printed dumps, the tool's query shows the hash as it is stored.
    EXPECT_NE(query.out.find(hash), std::string::npos) << query.out;
}

// A key found in plain text in the local layer (written there by some other means) is sealed by the
// start that finds it, not only at the agent's stop: the first start, and the restart that a change
// of the settings makes while the agent runs.
TEST(SettingsSecretsExecutableTest, TheAgentSealsAKeyItFindsInPlainTextAtTheStartThatFindsIt)
{
    const std::string local = "SOFTWARE\\Brenmoor\\Orvane";
    // Called before the launch and again while the agent runs. The second call differs only in the
    // key, so the key is the one setting that changes. It belongs to the second destination, while
    // the first has none.
    const auto seed = [&local](const std::string& tlsKey) {
        OrvaneTest::RegistrySeed(local, "Network")
            .text("Destination1Host", "127.0.0.1")
            .dword("Destination1Port", 1)
            .dword("Destination1SocketType", 1)
            .dword("Destination1Format", 7)
            .text("Destination2Host", "127.0.0.2")
            .dword("Destination2Port", 2)
            .dword("Destination2SocketType", 1)
            .dword("Destination2Format", 7)
            .text("Destination2TLSAuthKey", tlsKey);
    };
    // The agent key is read anew at each call, because seed writes none and an earlier read could
    // miss the one the agent stores.
    const auto opens = [&local](const std::string& stored, const std::string& tlsKey) {
        const std::string agentKey = OrvaneTest::registryText(local, "Config", "AgentKey").value_or("");
        return AES256CipherAuth(stored, Velto::deriveKey(agentKey, 32, Velto::CipherDefaults::valueKeyMask), true)
                   .getPlainText() == tlsKey;
    };
    const std::string firstKey = "TlsKeyFoundAtTheFirstStart0123";
    const std::string laterKey = "TlsKeyFoundAtARestart456789";

    OrvaneTest::Launch launch;
    // The agent gets the state directory of the test process, so seed and registryText work on the
    // hive the agent opens. The variable must be set, since getenv gives null otherwise.
    launch.stateDir = std::getenv("ORVANE_STATE_DIR");
    // Network/CheckTime allows 600 seconds at least; the test checks every second.
    launch.environment.emplace_back("ORVANE_CHECK_TIME", "1");
    seed(firstKey);
    OrvaneTest::RunningProgram agent("orvane", {"-c"}, launch);
    // The stored value is read while the agent still runs, so the sealing seen here cannot be the
    // work of its stop.
    ASSERT_TRUE(agent.waitForErr("[---][info] Service started\n")) << agent.errSoFar();
    const auto first = OrvaneTest::registryText(local, "Network", "Destination2TLSAuthKey");
    ASSERT_TRUE(first);
    EXPECT_TRUE(opens(*first, firstKey)) << *first;

    seed(laterKey);
    // The first start's line stays in the collected output and would satisfy a plain wait at once;
    // the 2 asks for the second such line, which the restart writes.
    ASSERT_TRUE(agent.waitForErr("[---][info] Service started\n", 2)) << agent.errSoFar();
    const auto later = OrvaneTest::registryText(local, "Network", "Destination2TLSAuthKey");
    ASSERT_TRUE(later);
    EXPECT_TRUE(opens(*later, laterKey)) << *later;

    agent.signal(SIGTERM);
    const ProgramRun run = agent.wait();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The stop may save again but must not seal twice: a key sealed twice would open to sealed
    // text and not to laterKey. A missing value becomes an empty text and fails the check.
    EXPECT_TRUE(opens(OrvaneTest::registryText(local, "Network", "Destination2TLSAuthKey").value_or(""), laterKey));
}

// What is printed never shows the console's password hash; an export to a file (0600) carries it, so
// that the document restores the console.
TEST(SettingsSecretsExecutableTest, NoSettingsDumpShowsTheConsolePasswordHashAndAFileExportCarriesIt)
{
    PasswordAuth::setNewHashIterations(1000);
    const std::string hash = PasswordAuth("console password").serialize();
    PasswordAuth::setNewHashIterations(PasswordAuth::defaultIterations);
    // An empty hash would be found at position 0 of any text, and the checks of the file exports
    // would then prove nothing.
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
    // Each format is dumped once without a file name and once with one. Where args names a file,
    // the file member has to repeat the same path, since it decides which checks apply.
    const std::vector<Dump> dumps = {
        {{"--stdout"}, ""},
        {{"-j"}, ""},
        {{"-x"}, ""},
        {{"-j", dir.file("out.json")}, dir.file("out.json")},
        {{"-x", dir.file("out.inf")}, dir.file("out.inf")},
    };
    for (const auto& dump : dumps) {
        SCOPED_TRACE(dump.args[0] + (dump.file.empty() ? " printed" : " to a file"));
        const ProgramRun run = OrvaneTest::runExecutable("orvane", dump.args, state);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::string text = dump.file.empty() ? run.out : OrvaneTest::readText(dump.file);
        // The setting's name must be there in every dump; otherwise a dump that left the setting
        // out would pass as one that hides it.
        EXPECT_NE(text.find("AccessKeyAuth"), std::string::npos) << text;
        if (dump.file.empty()) {
            EXPECT_NE(text.find("<hidden>"), std::string::npos) << text;
            EXPECT_EQ(text.find(hash), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find(hash), std::string::npos) << text;
            struct stat status {};
            ASSERT_EQ(::stat(dump.file.c_str(), &status), 0);
            // The mask removes the file type bits: a regular file's 0100600 becomes 0600, readable
            // and writable by its owner only.
            EXPECT_EQ(status.st_mode & 0777, 0600u);
        }
        // Checked for the file exports too, whose hash belongs in the file and not on the streams.
        EXPECT_EQ(run.out.find(hash), std::string::npos);
        EXPECT_EQ(run.err.find(hash), std::string::npos);
    }
}

}  // namespace
