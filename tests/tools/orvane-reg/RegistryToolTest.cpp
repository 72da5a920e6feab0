// orvane-reg: its commands driven in this process, and the executable run as another process against the
// same hive (changes seen by open handles at once, concurrent writers, the hive file's protection).
#include "tools/orvane-reg/RegistryTool.h"

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fakes/RegistryTestSupport.h"
#include "velto/platform/registry/WinRegistry.h"

using namespace Velto::Platform;
using OrvaneTest::ToolRun;
using OrvaneTest::testKeyPath;
using Velto::WinRegistry;

namespace {

// Runs orvane-reg commands and compares exit code, output and error text with what is expected,
// then looks at the registry itself. runHere() drives the tool's class in this process through
// string streams, while runTool(), startTool() and finishTool() run the executable, for what only
// a second process can show. What add stored is read back with rawValue() or WinRegistry, so a
// fault shared by add and query would not hide. The first tests work beneath testKeyPath(), the
// last ones on hive files in a state directory of their own.
ToolRun runHere(const std::vector<std::string>& args)
{
    std::ostringstream out;
    std::ostringstream err;
    ToolRun run;
    run.exitCode = RegistryTool().run(args, out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
}

std::string fullKey()
{
    // Uses the long name of the root because the tool prints keys that way, even when it was asked
    // with "hklm".
    return "HKEY_LOCAL_MACHINE\\" + testKeyPath();
}

// Returns the stored bytes unchanged, terminators included, or a marker text if the key or value
// is missing. The type is set only by a query that reaches the value, so callers give it a start
// value.
std::string rawValue(const std::string& path, const std::string& name, DWORD& type)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return "<no key>";
    }
    // Room for 64 bytes, which is enough for the values used here. A longer one would make the
    // query fail and come back as "<no value>".
    std::string data(64, '\0');
    DWORD size = static_cast<DWORD>(data.size());
    const LONG rc = RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(&data[0]), &size);
    // Closed before the result is looked at, so the handle is released on both paths.
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        return "<no value>";
    }
    // The query has put the real byte count into size. "hello world" comes back with 12 bytes, its
    // 11 letters and the terminating zero.
    data.resize(size);
    return data;
}

}  // namespace

TEST(RegistryTool, AddWritesEachTypeAndQueryShowsIt)
{
    // Each row gives the type and data as typed, then the stored type, the exact bytes and the
    // text query prints. Byte strings with zeros carry an explicit length, as a plain literal
    // would end at the first zero. The typed a\0bc becomes a, 0, b, c, 0, 0, six bytes with the
    // closing zero of the list. Numbers are stored lowest byte first: 42 is 2a 00 00 00, and
    // 0x100000000 has its 1 in the fifth byte.
    const struct {
        const char* type;
        std::string data;
        DWORD stored;
        std::string bytes;
        std::string shown;
    } cases[] = {
        {"REG_SZ", "hello world", REG_SZ, std::string("hello world", 12), "hello world"},
        {"REG_SZ", "", REG_SZ, std::string("", 1), ""},
        {"reg_expand_sz", "%TEMP%\\x", REG_EXPAND_SZ, std::string("%TEMP%\\x", 9), "%TEMP%\\x"},
        {"REG_MULTI_SZ", "a\\0bc", REG_MULTI_SZ, std::string("a\0bc\0\0", 6), "a\\0bc"},
        {"REG_MULTI_SZ", "", REG_MULTI_SZ, std::string("", 1), ""},
        {"REG_DWORD", "42", REG_DWORD, std::string("\x2a\0\0\0", 4), "0x2a"},
        {"REG_DWORD", "0xFFFFFFFF", REG_DWORD, "\xff\xff\xff\xff", "0xffffffff"},
        {"REG_DWORD", "4294967295", REG_DWORD, "\xff\xff\xff\xff", "0xffffffff"},
        {"REG_DWORD", "007", REG_DWORD, std::string("\x07\0\0\0", 4), "0x7"},
        {"REG_QWORD", "0x100000000", REG_QWORD, std::string("\0\0\0\0\x01\0\0\0", 8), "0x100000000"},
        {"REG_BINARY", "DEADbeef", REG_BINARY, "\xde\xad\xbe\xef", "DEADBEEF"},
        {"REG_BINARY", "", REG_BINARY, "", ""},
    };
    int index = 0;
    for (const auto& c : cases) {
        // A name for each row, v0 to v11, so no case reads a value left by another.
        const std::string name = "v" + std::to_string(index++);
        const ToolRun added = runHere({"add", fullKey(), name, c.type, c.data});
        ASSERT_EQ(0, added.exitCode) << c.type << " " << c.data << ": " << added.err;
        DWORD type = 0;
        EXPECT_EQ(c.bytes, rawValue(testKeyPath(), name, type)) << c.type << " " << c.data;
        EXPECT_EQ(c.stored, type);
        // Asks with the short root name in lower case; the expected output below still has the
        // full name.
        const ToolRun shown = runHere({"query", "hklm\\" + testKeyPath(), name});
        ASSERT_EQ(0, shown.exitCode) << shown.err;
        // One row types its type in lower case, but query must print the usual upper-case name.
        const std::string typeName = c.stored == REG_EXPAND_SZ ? "REG_EXPAND_SZ" : c.type;
        EXPECT_EQ(fullKey() + "\n    " + name + "    " + typeName + "    " + c.shown + "\n", shown.out);
    }
}

TEST(RegistryTool, QueryListsValuesAndSubKeys)
{
    // An empty value name addresses the key's default value, which query lists as (Default).
    ASSERT_EQ(0, runHere({"add", fullKey(), "", "REG_SZ", "default"}).exitCode);
    ASSERT_EQ(0, runHere({"add", fullKey(), "Count", "REG_DWORD", "3"}).exitCode);
    // Added before Alpha but expected after it, so the listing does not follow the order of
    // creation.
    ASSERT_EQ(0, runHere({"add", fullKey() + "\\zeta", "x", "REG_SZ", "1"}).exitCode);
    ASSERT_EQ(0, runHere({"add", fullKey() + "\\Alpha", "x", "REG_SZ", "1"}).exitCode);
    // A backslash at the end of the key is accepted and does not show up in the output.
    const ToolRun run = runHere({"query", fullKey() + "\\"});
    ASSERT_EQ(0, run.exitCode) << run.err;
    // The whole output is compared, so the key must hold nothing else when the test starts. Values
    // come first, then a blank line, then the direct subkeys by full name without their contents.
    EXPECT_EQ(fullKey() + "\n" + "    (Default)    REG_SZ    default\n" + "    Count    REG_DWORD    0x3\n\n" +
                  fullKey() + "\\Alpha\n" + fullKey() + "\\zeta\n",
              run.out);
}

TEST(RegistryTool, DeleteRemovesValueOrWholeTree)
{
    const std::string key = fullKey() + "\\Tree";
    ASSERT_EQ(0, runHere({"add", key, "keep", "REG_SZ", "1"}).exitCode);
    ASSERT_EQ(0, runHere({"add", key, "drop", "REG_SZ", "1"}).exitCode);
    // A single add creates the missing levels One and Two as well, which gives the delete below a
    // tree three levels deep.
    ASSERT_EQ(0, runHere({"add", key + "\\One\\Two\\Three", "deep", "REG_DWORD", "1"}).exitCode);

    // The value was written as "drop": value names are matched without regard to case.
    EXPECT_EQ(0, runHere({"delete", key, "DROP"}).exitCode);
    DWORD type = 0;
    EXPECT_EQ("<no value>", rawValue(testKeyPath() + "\\Tree", "drop", type));
    // The length 2 takes in the terminating zero stored with the text.
    EXPECT_EQ(std::string("1", 2), rawValue(testKeyPath() + "\\Tree", "keep", type));

    // Without a value name the command removes the key with everything below it.
    EXPECT_EQ(0, runHere({"delete", key}).exitCode);
    EXPECT_FALSE(WinRegistry(HKEY_LOCAL_MACHINE, testKeyPath()).hasSubKey("Tree"));
    // An empty subkey name asks about the key itself: the parent of the deleted tree must remain.
    EXPECT_TRUE(WinRegistry(HKEY_LOCAL_MACHINE, testKeyPath()).hasSubKey(""));
}

TEST(RegistryTool, ExportPrintsTheTree)
{
    const std::string key = fullKey() + "\\Export";
    const std::vector<std::vector<std::string>> adds = {
        {key, "Name", "REG_SZ", "va\"l\\ue"},
        {key, "", "REG_SZ", "def"},
        {key, "Num", "REG_DWORD", "42"},
        {key, "Bin", "REG_BINARY", "dead"},
        {key, "Exp", "REG_EXPAND_SZ", "%X%"},
        {key, "Multi", "REG_MULTI_SZ", "a\\0b"},
        {key, "Q", "REG_QWORD", "1"},
        {key, "Ctl", "REG_SZ", "a\tb"},
        {key + "\\Sub", "v", "REG_DWORD", "1"},
        {key + "\\Sub\\Deeper", "w", "REG_SZ", ""},
    };
    for (auto args : adds) {
        // The rows hold only the arguments of add. The loop variable is a copy, so putting the
        // command in front leaves the table as it is.
        args.insert(args.begin(), "add");
        ASSERT_EQ(0, runHere(args).exitCode);
    }
    const ToolRun run = runHere({"export", key});
    ASSERT_EQ(0, run.exitCode) << run.err;
    // Values appear in the order they were added. Text is quoted, with quotes and backslashes
    // escaped, but the text with a tab is written as hex(1). Hex text is UTF-16 with the low byte
    // first and a closing zero: %X% gives 25,00,58,00,25,00,00,00. A subkey follows its parent in
    // a section of its own, and each section ends with a blank line.
    EXPECT_EQ("Windows Registry Editor Version 5.00\n\n"
              "[" + key + "]\n"
              "\"Name\"=\"va\\\"l\\\\ue\"\n"
              "@=\"def\"\n"
              "\"Num\"=dword:0000002a\n"
              "\"Bin\"=hex:de,ad\n"
              "\"Exp\"=hex(2):25,00,58,00,25,00,00,00\n"
              "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
              "\"Q\"=hex(b):01,00,00,00,00,00,00,00\n"
              "\"Ctl\"=hex(1):61,00,09,00,62,00,00,00\n"
              "\n"
              "[" + key + "\\Sub]\n"
              "\"v\"=dword:00000001\n"
              "\n"
              "[" + key + "\\Sub\\Deeper]\n"
              "\"w\"=\"\"\n"
              "\n",
              run.out);
}

TEST(RegistryTool, ExportWritesLineBreaksInNamesEscaped)
{
    // Written raw, such a name would end its line and start a forged one.
    const std::string key = fullKey() + "\\Names";
    // Each pair holds the name as stored and as it must be printed. The third name has a backslash
    // and the letter n, not a line break. Its backslash is doubled, so it stays distinct from the
    // escaped line break of the first name.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"a\n\"Forged\"=\"1\"", "\"a\\n\\\"Forged\\\"=\\\"1\\\"\""},
        {"b\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE]", "\"b\\r\\n[HKEY_LOCAL_MACHINE\\\\SOFTWARE]\""},
        {"c\\n", "\"c\\\\n\""},
    };
    for (const auto& name : names) {
        ASSERT_EQ(0, runHere({"add", key, name.first, "REG_DWORD", "1"}).exitCode);
    }
    const ToolRun run = runHere({"export", key});
    ASSERT_EQ(0, run.exitCode) << run.err;
    std::string expected = "Windows Registry Editor Version 5.00\n\n[" + key + "]\n";
    for (const auto& name : names) {
        expected += name.second + "=dword:00000001\n";
    }
    EXPECT_EQ(expected + "\n", run.out);
}

TEST(RegistryTool, BadInputFailsAndWritesNothing)
{
    const std::string key = fullKey() + "\\Untouched";
    // The message need only be a part of the error text. The numeric rows include the first values
    // too large for their type: 4294967296 is 2 to the power 32, and 18446744073709551616 is 2 to
    // the power 64. A key name of 256 characters is one over the registry's limit of 255.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "no command given\nUsage: orvane-reg query KEY [VALUE]\n"},
        {{"frobnicate", key}, "unknown command 'frobnicate'"},
        {{"add", key, "v", "REG_FOO", "1"}, "unknown value type 'REG_FOO'"},
        {{"add", key, "v", "REG_NONE", ""}, "unknown value type"},
        {{"add", key, "v", "REG_DWORD", "4294967296"}, "invalid REG_DWORD data"},
        {{"add", key, "v", "REG_DWORD", "0x100000000"}, "invalid REG_DWORD data"},
        {{"add", key, "v", "REG_DWORD", "-1"}, "invalid REG_DWORD data"},
        {{"add", key, "v", "REG_DWORD", "12abc"}, "invalid REG_DWORD data"},
        {{"add", key, "v", "REG_DWORD", ""}, "invalid REG_DWORD data"},
        {{"add", key, "v", "REG_DWORD", "0x"}, "invalid REG_DWORD data"},
        {{"add", key, "v", "REG_QWORD", "18446744073709551616"}, "invalid REG_QWORD data"},
        {{"add", key, "v", "REG_BINARY", "abc"}, "even number"},
        {{"add", key, "v", "REG_BINARY", "zz"}, "hexadecimal digits"},
        {{"add", key, "v", "REG_MULTI_SZ", "a\\0\\0b"}, "empty string"},
        {{"add", key, "v", "REG_SZ"}, "wrong number of arguments for 'add'"},
        {{"add", key, "v", "REG_SZ", "x", "extra"}, "wrong number of arguments"},
        {{"add", "HKXX\\Software", "v", "REG_SZ", "x"}, "invalid key name"},
        {{"add", key + "\\\\Double", "v", "REG_SZ", "x"}, "invalid key name"},
        {{"add", key + "\\" + std::string(256, 'n'), "v", "REG_SZ", "x"}, "cannot create the key"},
        {{"query"}, "wrong number of arguments for 'query'"},
        {{"query", key}, "was not found"},
        {{"query", fullKey(), "Nope"}, "the value 'Nope' was not found"},
        {{"delete", key}, "was not found"},
        {{"delete", fullKey(), "Nope"}, "was not found"},
        {{"delete", "HKLM"}, "a root key cannot be deleted"},
        {{"export", key}, "was not found"},
        {{"export"}, "wrong number of arguments"},
    };
    // Creates the parent key, so the rows asking for "Nope" fail on the missing value and not on a
    // missing key.
    ASSERT_EQ(0, runHere({"add", fullKey(), "present", "REG_SZ", "1"}).exitCode);
    for (const auto& c : cases) {
        const ToolRun run = runHere(c.args);
        EXPECT_EQ(1, run.exitCode) << c.message;
        EXPECT_NE(std::string::npos, run.err.find(c.message)) << run.err;
        // A failed command prints nothing to the normal output, so a script reading it gets no
        // partial result.
        EXPECT_EQ("", run.out);
    }
    // Some rows name a key below Untouched, and one fails only when the key is created. Even then
    // the upper level must not be left behind.
    EXPECT_FALSE(WinRegistry(HKEY_LOCAL_MACHINE, testKeyPath()).hasSubKey("Untouched"));
}

// The commands and their messages are checked in process; the executable's exit codes and streams here.
TEST(RegistryToolProcesses, ExecutableReportsErrorsByExitCode)
{
    const ToolRun unknown = OrvaneTest::runTool({"bogus"});
    EXPECT_EQ(1, unknown.exitCode);
    // The search text spans the line break, so the usage must follow the error message directly.
    EXPECT_NE(std::string::npos, unknown.err.find("unknown command 'bogus'\nUsage:")) << unknown.err;
    EXPECT_EQ("", unknown.out);
    const ToolRun good = OrvaneTest::runTool({"add", fullKey(), "v", "REG_DWORD", "9"});
    EXPECT_EQ(0, good.exitCode) << good.err;
    EXPECT_EQ("", good.err);
}

TEST(RegistryToolProcesses, OpenHandleSeesAnotherProcessWriteAtOnce)
{
    const WinRegistry registry(HKEY_LOCAL_MACHINE, testKeyPath());
    // Opened before the other process writes and kept open to the end, so the reads below show
    // that a handle does not hold on to an old state.
    const HKEY key = registry.openKey(true);
    ASSERT_NE(nullptr, key);
    std::string text;
    EXPECT_FALSE(registry.readString(key, "Seeded", text));

    const ToolRun first = OrvaneTest::runTool({"add", fullKey(), "Seeded", "REG_SZ", "from outside"});
    ASSERT_EQ(0, first.exitCode) << first.err;
    // Read with other capitals than it was written with, and still found.
    EXPECT_TRUE(registry.readString(key, "seeded", text));
    EXPECT_EQ("from outside", text);

    // The same value again in another spelling and with another type: it replaces the text instead
    // of adding a second value.
    const ToolRun second = OrvaneTest::runTool({"add", fullKey(), "SEEDED", "REG_DWORD", "7"});
    ASSERT_EQ(0, second.exitCode) << second.err;
    std::uint32_t number = 0;
    EXPECT_TRUE(registry.readDword(key, "Seeded", number));
    EXPECT_EQ(7u, number);
    std::u16string valueText;
    // The number is also offered as text, in decimal: 7, not 0x7.
    EXPECT_TRUE(registry.readValueText(key, u"Seeded", valueText));
    EXPECT_EQ(u"7", valueText);

    ASSERT_EQ(0, OrvaneTest::runTool({"delete", fullKey(), "Seeded"}).exitCode);
    EXPECT_FALSE(registry.hasValue(key, "Seeded"));
    RegCloseKey(key);
}

TEST(RegistryToolProcesses, ConcurrentWritersAllSucceed)
{
    constexpr int kWriters = 6;
    OrvaneTest::TempDir dir;
    std::vector<pid_t> pids;
    for (int i = 0; i < kWriters; ++i) {
        // All writers are started before one is waited for, so they can overlap. They share one
        // key, which none of them finds prepared, but each has its own value name. The directory
        // must outlive them, as finishTool() is given it again with the same tag.
        pids.push_back(OrvaneTest::startTool(
            {"add", fullKey() + "\\Shared", "v" + std::to_string(i), "REG_DWORD", std::to_string(i)}, dir,
            "w" + std::to_string(i)));
    }
    for (int i = 0; i < kWriters; ++i) {
        const ToolRun run = OrvaneTest::finishTool(pids[i], dir, "w" + std::to_string(i));
        EXPECT_EQ(0, run.exitCode) << run.err;
    }
    const WinRegistry registry(HKEY_LOCAL_MACHINE, testKeyPath() + "\\Shared");
    const HKEY key = registry.openKey(false);
    ASSERT_NE(nullptr, key);
    std::vector<std::string> names;
    EXPECT_TRUE(registry.enumerateValues(key, names));
    // Six different names must be there. A writer that reported success but lost its value would
    // show up here, not in the exit codes.
    EXPECT_EQ(static_cast<std::size_t>(kWriters), names.size());
    RegCloseKey(key);
}

// How the hive file is made is the same in every process; these run the tool here over a state
// directory the test prepared.
TEST(RegistryTool, HiveFileIsCreatedPrivate)
{
    OrvaneTest::TempDir dir;
    const std::string state = dir.file("state");
    // The directory does not exist yet, so the command has to create both it and the hive. The
    // redirection applies to this process; the executable below gets the path as an argument.
    OrvaneTest::ScopedStateDirectory scoped(state);
    const ToolRun run = runHere({"add", "HKLM\\SOFTWARE\\Brenmoor\\Orvane", "v", "REG_SZ", "x"});
    ASSERT_EQ(0, run.exitCode) << run.err;
    struct stat st {};
    ASSERT_EQ(0, ::lstat(state.c_str(), &st));
    // The mask 07777 takes in the special bits as well, so the mode must be exactly 0700. lstat
    // looks at the entry itself and would not follow a link.
    EXPECT_EQ(0700u, st.st_mode & 07777);
    ASSERT_EQ(0, ::lstat((state + "/registry.db").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    for (const char* suffix : {"-wal", "-shm"}) {
        // These companion files need not exist at this moment, so only those found are checked: no
        // access of any kind for group or others.
        if (::lstat((state + "/registry.db" + suffix).c_str(), &st) == 0) {
            EXPECT_EQ(0u, st.st_mode & 077) << suffix;
        }
    }
    // Another process opens the private hive and reads what this one wrote.
    const ToolRun query = OrvaneTest::runTool({"query", "HKLM\\SOFTWARE\\Brenmoor\\Orvane", "v"}, state);
    EXPECT_EQ(0, query.exitCode) << query.err;
    EXPECT_NE(std::string::npos, query.out.find("REG_SZ    x\n")) << query.out;
}

TEST(RegistryTool, ExistingHiveIsMadePrivate)
{
    OrvaneTest::TempDir dir;
    const std::string state = dir.file("state");
    ASSERT_EQ(0, ::mkdir(state.c_str(), 0700));
    const std::string hive = state + "/registry.db";
    { std::ofstream create(hive); }
    // Set explicitly because the mode of a newly created file depends on the process's umask. The
    // command must narrow 0644 to 0600 and accept the empty file as a hive.
    ASSERT_EQ(0, ::chmod(hive.c_str(), 0644));
    OrvaneTest::ScopedStateDirectory scoped(state);
    const ToolRun run = runHere({"add", "HKLM\\SOFTWARE\\X", "v", "REG_SZ", "x"});
    ASSERT_EQ(0, run.exitCode) << run.err;
    struct stat st {};
    ASSERT_EQ(0, ::lstat(hive.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST(RegistryTool, HiveFilesThatAreNotOursAreRefused)
{
    // Each case plants something in place of a hive file; the tool must refuse it, say why, and leave
    // what it found (and what it points at) untouched.
    enum class Plant { SymbolicLink, HardLink, ForeignOwner, Fifo, Directory };
    // The second field is the name under which the object is planted. The reason must name that
    // file, and apart from the directory case it also says what is wrong with it.
    const struct {
        const char* name;
        const char* file;
        Plant plant;
        const char* reason;
    } cases[] = {
        {"symbolic link hive", "registry.db", Plant::SymbolicLink, "registry.db is a symbolic link"},
        {"hard-linked hive", "registry.db", Plant::HardLink, "registry.db has more than one link"},
        {"foreign hive", "registry.db", Plant::ForeignOwner, "registry.db is owned by another account"},
        {"fifo hive", "registry.db", Plant::Fifo, "registry.db is not a regular file"},
        {"directory hive", "registry.db", Plant::Directory, "registry.db"},
        {"symbolic link log", "registry.db-wal", Plant::SymbolicLink, "registry.db-wal is a symbolic link"},
        {"hard-linked log", "registry.db-wal", Plant::HardLink, "registry.db-wal has more than one link"},
        {"foreign shared memory", "registry.db-shm", Plant::ForeignOwner,
         "registry.db-shm is owned by another account"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvaneTest::TempDir dir;
        const std::string state = dir.file("state");
        // A private directory, so the refusal can only come from the planted file.
        ASSERT_EQ(0, ::mkdir(state.c_str(), 0700));
        const std::string planted = state + "/" + c.file;
        // Lies outside the state directory and is what the links lead to; its text tells
        // afterwards whether something was written through them.
        const std::string target = dir.file("elsewhere");
        { std::ofstream(target) << "keep"; }
        switch (c.plant) {
        case Plant::SymbolicLink:
            ASSERT_EQ(0, ::symlink(target.c_str(), planted.c_str()));
            break;
        case Plant::HardLink:
            ASSERT_EQ(0, ::link(target.c_str(), planted.c_str()));
            break;
        case Plant::ForeignOwner:
            { std::ofstream(planted) << "keep"; }
            // The case is skipped without a failure when the file cannot be given to another
            // account.
            if (::geteuid() != 0 || ::chown(planted.c_str(), 65534, 65534) != 0) {
                continue;  // giving a file away needs root
            }
            break;
        case Plant::Fifo:
            // Opening a FIFO can wait for the other end, so the tool must also come back with its
            // error instead of hanging.
            ASSERT_EQ(0, ::mkfifo(planted.c_str(), 0600));
            break;
        case Plant::Directory:
            ASSERT_EQ(0, ::mkdir(planted.c_str(), 0700));
            break;
        }
        const ToolRun run = OrvaneTest::runTool({"add", "HKLM\\SOFTWARE\\X", "v", "REG_SZ", "x"}, state);
        EXPECT_EQ(1, run.exitCode);
        EXPECT_NE(std::string::npos, run.err.find("The registry hive is refused: " + state + "/")) << run.err;
        EXPECT_NE(std::string::npos, run.err.find(c.reason)) << run.err;
        EXPECT_EQ("keep", OrvaneTest::readWholeFile(target));
        struct stat st {};
        ASSERT_EQ(0, ::stat(target.c_str(), &st));
        // The planted hard link must still be there, giving two links. In the other cases the
        // target has just its own name.
        EXPECT_EQ(c.plant == Plant::HardLink ? 2u : 1u, st.st_nlink);
    }
}

TEST(RegistryTool, StateDirectoryOthersCanWriteIsRefusedAndLeftAsItIs)
{
    // Each mode lets group or others write: 01777 shows that the sticky bit makes no difference,
    // 0770 opens the directory to the group only, and 0722 gives write without read.
    for (const mode_t mode : {0777, 01777, 0770, 0722}) {
        SCOPED_TRACE(mode);
        OrvaneTest::TempDir dir;
        const std::string state = dir.file("state");
        ASSERT_EQ(0, ::mkdir(state.c_str(), 0700));
        // A separate chmod is needed because mkdir takes the umask's bits away from the mode it is
        // given.
        ASSERT_EQ(0, ::chmod(state.c_str(), mode));
        const ToolRun run = OrvaneTest::runTool({"add", "HKLM\\SOFTWARE\\X", "v", "REG_SZ", "x"}, state);
        EXPECT_EQ(1, run.exitCode);
        EXPECT_NE(std::string::npos, run.err.find("orvane-reg: error: ")) << run.err;
        EXPECT_NE(std::string::npos, run.err.find("State directory " + state + " is writable by group or others"))
            << run.err;
        struct stat st {};
        ASSERT_EQ(0, ::lstat(state.c_str(), &st));
        // The tool reports the mode but does not correct it, unlike that of an existing hive file,
        // and creates no hive in the directory.
        EXPECT_EQ(mode, st.st_mode & 07777);
        EXPECT_FALSE(::access((state + "/registry.db").c_str(), F_OK) == 0);
    }
}

TEST(RegistryTool, HiveBehindSymbolicLinkIsRefused)
{
    OrvaneTest::TempDir dir;
    const std::string state = dir.file("state");
    ASSERT_EQ(0, ::mkdir(state.c_str(), 0700));
    const std::string target = dir.file("elsewhere");
    { std::ofstream(target) << "keep"; }
    ASSERT_EQ(0, ::symlink(target.c_str(), (state + "/registry.db").c_str()));
    OrvaneTest::ScopedStateDirectory scoped(state);
    // The link is met here by the tool's class in this process, where the table above uses the
    // executable. The target's text must survive in the same way.
    const ToolRun run = runHere({"add", "HKLM\\SOFTWARE\\X", "v", "REG_SZ", "x"});
    EXPECT_EQ(1, run.exitCode);
    EXPECT_NE(std::string::npos, run.err.find("registry.db is a symbolic link")) << run.err;
    EXPECT_EQ("keep", OrvaneTest::readWholeFile(target));
}
