// The service control manager layer: service records and their systemd units, the status query and
// controls, and the dispatcher running a service main that receives signals as controls.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fakes/RegistryTestSupport.h"
#include "velto/base/common.h"
#include "velto/platform/service/ServiceConfig.h"
#include "velto/platform/registry/WinRegistry.h"
#include "velto/platform/service/WinService.h"

namespace {

using namespace Velto::Platform;

// Sets (or, with null, removes) an environment variable for the object's life.
class ScopedEnvironment {
public:
    // The old value is copied before the change, because the pointer from getenv may no longer be
    // valid after setenv or unsetenv. The new value is used only inside the constructor, so a
    // temporary string may be passed.
    ScopedEnvironment(const char* name, const char* value) : _name(name)
    {
        if (const char* old = std::getenv(name)) {
            _had = true;
            _old = old;
        }
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnvironment()
    {
        // The flag tells a variable that was unset from one that was set to an empty text; the old
        // string alone is empty in both cases.
        if (_had) {
            ::setenv(_name.c_str(), _old.c_str(), 1);
        } else {
            ::unsetenv(_name.c_str());
        }
    }
    // A copy would restore the variable a second time, possibly after someone else had changed it.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string _name;
    bool _had = false;
    std::string _old;
};

std::string scratch()
{
    // ORVANE_TEST_TMP must be set in the environment of the tests, since a std::string cannot be
    // built from a null pointer.
    return std::getenv("ORVANE_TEST_TMP");
}

// The unit directory of a test: a fresh directory in its scratch space.
std::string unitDirectory()
{
    const std::string dir = scratch() + "/systemd";
    ::mkdir(dir.c_str(), 0700);
    // The path is returned whether or not mkdir created the directory, so another call in the same
    // test yields the same one.
    return dir;
}

std::string recordPath(const std::string& name)
{
    return std::string(ServicesKeyPath) + "\\" + name;
}

bool recordExists(const std::string& name)
{
    HKEY key = nullptr;
    // Any failure to open the key counts as no record, not just a missing key.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, recordPath(name).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

// A value of the record: its type and data (a text without its terminating null).
struct RecordValue {
    DWORD type = REG_NONE;
    std::string data;
    // Tells a value that is missing from one that is there but empty, which look alike in data.
    bool found = false;
};

RecordValue readRecordValue(const std::string& name, const char* value)
{
    RecordValue result;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, recordPath(name).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return result;
    }
    // A value above 4096 bytes does not fit, the query fails, and the value is reported as not
    // found.
    char buffer[4096];
    DWORD size = sizeof buffer;
    if (RegQueryValueExA(key, value, nullptr, &result.type, reinterpret_cast<LPBYTE>(buffer), &size) ==
        ERROR_SUCCESS) {
        result.found = true;
        result.data.assign(buffer, size);
        // One null at most is removed, so a list of strings keeps the null that ends its last
        // entry. Numbers are left out because their high bytes are often zero: 3 is stored as 03
        // 00 00 00 and would shrink to three bytes.
        if (result.type != REG_DWORD && !result.data.empty() && result.data.back() == '\0') {
            result.data.pop_back();
        }
    }
    RegCloseKey(key);
    return result;
}

DWORD readRecordDword(const std::string& name, const char* value)
{
    const RecordValue v = readRecordValue(name, value);
    // This stays the result when the value is missing, has another type or is not four bytes long,
    // so an expected 0 cannot be met by an absent value.
    DWORD number = 0xFFFFFFFF;
    if (v.found && v.type == REG_DWORD && v.data.size() == 4) {
        std::memcpy(&number, v.data.data(), 4);
    }
    return number;
}

std::vector<std::string> fileLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::string text = OrvaneTest::readWholeFile(path);
    std::size_t start = 0;
    // Only text that ends in a line feed becomes a line: "a\nb" gives just "a", so a last line
    // without its line feed is not found by hasLine.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::u16string wide(const std::string& text)
{
    return Velto::utf8ToUtf16(text);
}

// Closes a service handle at the end of a scope.
struct Handle {
    // Null is allowed, so the result of an open that may fail can be wrapped first and checked
    // afterwards.
    SC_HANDLE h = nullptr;
    explicit Handle(SC_HANDLE handle) : h(handle) {}
    ~Handle()
    {
        if (h) {
            CloseServiceHandle(h);
        }
    }
    // Two copies would close the same service handle twice.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// Installs a service the way the product's installer does (wide calls, the installer's rights).
SC_HANDLE install(SC_HANDLE manager, const std::string& name, const std::string& commandLine)
{
    // The converted strings are named locals because their buffers must last until CreateServiceW
    // returns. The one name serves as both service name and display name.
    const std::u16string n = wide(name);
    const std::u16string path = wide(commandLine);
    // The rights include stopping, which GENERIC_EXECUTE covers for services, but not DELETE; a
    // test that deletes has to open the service again. The null account and the empty dependency
    // list are what the record checks below rely on.
    return CreateServiceW(manager, n.c_str(), n.c_str(), GENERIC_READ | GENERIC_EXECUTE | SERVICE_CHANGE_CONFIG,
                          SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr,
                          nullptr, u"", nullptr, nullptr);
}

TEST(ServiceRecords, CreatingWritesTheRecordAndAUnitThatStartsServiceMode)
{
    const std::string units = unitDirectory();
    ScopedEnvironment unitDir("ORVANE_SYSTEMD_DIR", units.c_str());
    Handle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    ASSERT_NE(manager.h, nullptr);
    Handle service(install(manager.h, "Orvane", "/opt/orvane/bin/orvane"));
    ASSERT_NE(service.h, nullptr) << GetLastError();

    // The info structure only points at the text, so the string must outlive the call that reads
    // it.
    const std::u16string description = u"Orvane collects logs.";
    SERVICE_DESCRIPTIONW info{const_cast<LPWSTR>(description.c_str())};
    EXPECT_TRUE(ChangeServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, &info));

    // The numbers are the values install passed in: 0x10 for an own process, 3 for a start on
    // demand, 1 for normal error control.
    EXPECT_EQ(readRecordDword("Orvane", ServiceRecordValue::Type), 0x10u);
    EXPECT_EQ(readRecordDword("Orvane", ServiceRecordValue::Start), 3u);
    EXPECT_EQ(readRecordDword("Orvane", ServiceRecordValue::ErrorControl), 1u);
    const struct {
        const char* value;
        DWORD type;
        std::string data;
    } texts[] = {
        {ServiceRecordValue::ImagePath, REG_EXPAND_SZ, "/opt/orvane/bin/orvane"},
        {ServiceRecordValue::DisplayName, REG_SZ, "Orvane"},
        {ServiceRecordValue::Description, REG_SZ, "Orvane collects logs."},
        {ServiceRecordValue::ObjectName, REG_SZ, "LocalSystem"},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.value);
        const RecordValue v = readRecordValue("Orvane", t.value);
        EXPECT_TRUE(v.found);
        EXPECT_EQ(v.type, t.type);
        EXPECT_EQ(v.data, t.data);
    }
    // An empty dependency list writes no value at all, and a service that has not run yet has no
    // state in its record.
    EXPECT_FALSE(readRecordValue("Orvane", ServiceRecordValue::DependOnService).found);
    EXPECT_FALSE(readRecordValue("Orvane", ServiceRecordValue::CurrentState).found);
    // The account query of the settings export reads the same record.
    EXPECT_EQ(queryServiceAccount("Orvane").account, "LocalSystem");

    const std::string unit = units + "/Orvane.service";
    struct stat st {};
    // Unlike stat, lstat does not follow a link, so a symbolic link in place of the unit would
    // fail the next check.
    ASSERT_EQ(::lstat(unit.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask keeps the set-id and sticky bits besides the permissions, so an extra one of those
    // fails the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    const auto lines = fileLines(unit);
    // Each text must match a whole line somewhere in the unit; neither the order of the lines nor
    // their section is checked.
    for (const std::string& line :
         {std::string("[Service]"), std::string("ExecStart=/opt/orvane/bin/orvane"),
          std::string("Environment=ORVANE_SERVICE=Orvane"),
          "Environment=ORVANE_STATE_DIR=" + std::string(std::getenv("ORVANE_STATE_DIR")),
          std::string("KillSignal=SIGTERM"), std::string("LimitNOFILE=524288"), std::string("KillMode=process"),
          std::string("Description=Orvane")}) {
        EXPECT_TRUE(hasLine(lines, line)) << line << "\n" << OrvaneTest::readWholeFile(unit);
    }
    // A demand-start service is not started at boot.
    EXPECT_FALSE(hasLine(lines, "[Install]"));
}

TEST(ServiceRecords, AccountDependenciesAndDescriptionChanges)
{
    ScopedEnvironment unitDir("ORVANE_SYSTEMD_DIR", unitDirectory().c_str());
    Handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    // The literal's own null completes the double null that ends the list: 6 bytes for "Tcpip", 5
    // for "Dhcp" and 1 more make 12. The reader drops one, which leaves the 11 compared below.
    const char dependencies[] = "Tcpip\0Dhcp\0";
    // The display name is null here, and the record is expected to show the service name in its
    // place.
    Handle service(CreateServiceA(manager.h, "Agent", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                  SERVICE_DISABLED, SERVICE_ERROR_IGNORE, "/usr/bin/agent", nullptr, nullptr,
                                  dependencies, ".\\svc-agent", "secret"));
    ASSERT_NE(service.h, nullptr) << GetLastError();
    EXPECT_EQ(queryServiceAccount("Agent").account, ".\\svc-agent");
    EXPECT_EQ(readRecordValue("Agent", ServiceRecordValue::DisplayName).data, "Agent");
    const RecordValue depends = readRecordValue("Agent", ServiceRecordValue::DependOnService);
    EXPECT_EQ(depends.type, REG_MULTI_SZ);
    EXPECT_EQ(depends.data, std::string("Tcpip\0Dhcp\0", 11));
    // The password is kept nowhere.
    std::vector<std::string> values;
    Velto::WinRegistry record(HKEY_LOCAL_MACHINE, recordPath("Agent"));
    HKEY key = record.openKey(false);
    ASSERT_TRUE(record.enumerateValues(key, values));
    // All values present are searched, not just the known ones, so a password stored under an
    // unexpected name would be found as well.
    for (const auto& name : values) {
        EXPECT_EQ(readRecordValue("Agent", name.c_str()).data.find("secret"), std::string::npos) << name;
    }
    RegCloseKey(key);

    const struct {
        const char* description;  // null: not given
        bool present;
        const char* stored;
    } changes[] = {
        {"First text", true, "First text"},
        {nullptr, true, "First text"},
        {"", false, ""},
    };
    // The rows run in order against one service, and the second depends on the first: a null
    // description leaves "First text" standing, while an empty one removes the value.
    for (const auto& c : changes) {
        SCOPED_TRACE(c.description ? c.description : "(null)");
        SERVICE_DESCRIPTIONA info{const_cast<LPSTR>(c.description)};
        EXPECT_TRUE(ChangeServiceConfig2A(service.h, SERVICE_CONFIG_DESCRIPTION, &info)) << GetLastError();
        const RecordValue v = readRecordValue("Agent", ServiceRecordValue::Description);
        EXPECT_EQ(v.found, c.present);
        EXPECT_EQ(v.data, c.stored);
    }
    SERVICE_DESCRIPTIONA info{nullptr};
    SetLastError(0);
    // The handle and the structure are the same kind that just worked, so the level alone causes
    // the refusal.
    EXPECT_FALSE(ChangeServiceConfig2A(service.h, 2, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);
}

TEST(ServiceRecords, CreatingAnExistingServiceFailsAndChangesNothing)
{
    const std::string units = unitDirectory();
    ScopedEnvironment unitDir("ORVANE_SYSTEMD_DIR", units.c_str());
    Handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    Handle first(install(manager.h, "Orvane", "/opt/orvane/bin/orvane"));
    ASSERT_NE(first.h, nullptr);
    // Kept to compare the whole unit afterwards, since a failed creation must not rewrite it.
    const std::string unitBefore = OrvaneTest::readWholeFile(units + "/Orvane.service");

    for (const char* name : {"Orvane", "ORVANE"}) {
        SCOPED_TRACE(name);
        SetLastError(0);
        // Display name, start type and program all differ from the first service, so whichever of
        // them got through would show in the checks after the loop.
        EXPECT_EQ(CreateServiceA(manager.h, name, "Other", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, "/usr/bin/other", nullptr, nullptr, nullptr,
                                 nullptr, nullptr),
                  nullptr);
        EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
    }
    EXPECT_EQ(readRecordValue("Orvane", ServiceRecordValue::DisplayName).data, "Orvane");
    EXPECT_EQ(readRecordDword("Orvane", ServiceRecordValue::Start), SERVICE_DEMAND_START);
    EXPECT_EQ(OrvaneTest::readWholeFile(units + "/Orvane.service"), unitBefore);
}

TEST(ServiceRecords, OpeningAndDeletingAService)
{
    const std::string units = unitDirectory();
    ScopedEnvironment unitDir("ORVANE_SYSTEMD_DIR", units.c_str());
    Handle manager(OpenSCManagerW(nullptr, u"ServicesActive", SC_MANAGER_CREATE_SERVICE));
    ASSERT_NE(manager.h, nullptr);

    // The last error is cleared before such calls because a success need not reset it; the code
    // read afterwards then belongs to this call.
    SetLastError(0);
    EXPECT_EQ(OpenServiceW(manager.h, u"Orvane", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

    { Handle created(install(manager.h, "Orvane", "/opt/orvane/bin/orvane")); }
    // Names compare without regard to case; the unit keeps the name as it was created.
    Handle service(OpenServiceA(manager.h, "orvane", DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
    ASSERT_NE(service.h, nullptr) << GetLastError();
    // The file is looked up under the name used at creation, although the service was opened as
    // "orvane".
    ASSERT_TRUE(OrvaneTest::readWholeFile(units + "/Orvane.service").size() > 0);

    // Deleting needs the DELETE right asked for when the handle was opened. It removes both halves
    // of the installation, the record and the unit file, even though the handle spells the name
    // differently.
    EXPECT_TRUE(DeleteService(service.h)) << GetLastError();
    EXPECT_FALSE(recordExists("Orvane"));
    struct stat st {};
    EXPECT_NE(::lstat((units + "/Orvane.service").c_str(), &st), 0);

    SetLastError(0);
    // The handle stays open and still knows its service was deleted, so it gets another error than
    // a fresh open by name, which finds no service at all.
    EXPECT_FALSE(DeleteService(service.h));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    SetLastError(0);
    EXPECT_EQ(OpenServiceW(manager.h, u"Orvane", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

    // Installed again after the removal.
    Handle again(install(manager.h, "Orvane", "/opt/orvane/bin/orvane"));
    // The handle to the deleted service is still open here and must not keep the name occupied.
    EXPECT_NE(again.h, nullptr) << GetLastError();
}

TEST(ServiceRecords, HandlesGrantOnlyTheRightsAskedFor)
{
    ScopedEnvironment unitDir("ORVANE_SYSTEMD_DIR", unitDirectory().c_str());
    // The service is created with full rights first, so the refusals below cannot come from a
    // missing service.
    Handle admin(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    { Handle created(install(admin.h, "Orvane", "/opt/orvane/bin/orvane")); }

    Handle connectOnly(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    SetLastError(0);
    // The arguments would make a valid service; the only thing lacking is the right to create on
    // the manager handle.
    EXPECT_EQ(CreateServiceA(connectOnly.h, "Second", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/true", nullptr, nullptr, nullptr,
                             nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // A connection right is enough to open an existing service, and the service handle then
    // carries just the query right asked for here.
    Handle queryOnly(OpenServiceA(connectOnly.h, "Orvane", SERVICE_QUERY_STATUS));
    ASSERT_NE(queryOnly.h, nullptr);
    const std::string text = "x";
    SERVICE_DESCRIPTIONA info{const_cast<LPSTR>(text.c_str())};
    SERVICE_STATUS status{};
    // Each call gets arguments that are otherwise valid, so that the missing right is the one
    // reason to fail. The lambdas refer to the locals above and must run within this test.
    const struct {
        const char* call;
        std::function<BOOL()> run;
    } denied[] = {
        {"DeleteService", [&] { return DeleteService(queryOnly.h); }},
        {"ChangeServiceConfig2", [&] { return ChangeServiceConfig2A(queryOnly.h, SERVICE_CONFIG_DESCRIPTION, &info); }},
        {"ControlService", [&] { return ControlService(queryOnly.h, SERVICE_CONTROL_STOP, &status); }},
    };
    for (const auto& d : denied) {
        SCOPED_TRACE(d.call);
        SetLastError(0);
        EXPECT_FALSE(d.run());
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    // The refused DeleteService must have left the record in place.
    EXPECT_TRUE(recordExists("Orvane"));

    // A closed handle and a manager handle used as a service handle are refused, not followed.
    SC_HANDLE closed = OpenServiceA(admin.h, "Orvane", SERVICE_ALL_ACCESS);
    ASSERT_TRUE(CloseServiceHandle(closed));
    for (SC_HANDLE bad : {closed, admin.h, static_cast<SC_HANDLE>(nullptr)}) {
        SetLastError(0);
        EXPECT_FALSE(QueryServiceStatus(bad, &status));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    // A second close of the same handle reports failure instead of releasing it again.
    EXPECT_FALSE(CloseServiceHandle(closed));
}

TEST(ServiceRecords, InvalidCreationsWriteNothing)
{
    const std::string units = unitDirectory();
    ScopedEnvironment unitDir("ORVANE_SYSTEMD_DIR", units.c_str());
    Handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    // Each row departs from a valid creation in one respect, so the expected code belongs to that
    // one. Bad names give ERROR_INVALID_NAME, while a bad program, type or start gives
    // ERROR_INVALID_PARAMETER.
    const struct {
        const char* what;
        std::string name;
        std::string path;
        DWORD type;
        DWORD start;
        DWORD code;
    } cases[] = {
        {"empty name", "", "/bin/true", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, ERROR_INVALID_NAME},
        {"space in the name", "My Agent", "/bin/true", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
         ERROR_INVALID_NAME},
        {"separator in the name", "a/b", "/bin/true", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
         ERROR_INVALID_NAME},
        {"key separator in the name", "a\\b", "/bin/true", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
         ERROR_INVALID_NAME},
        {"relative program", "Agent", "bin/true", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
         static_cast<DWORD>(ERROR_INVALID_PARAMETER)},
        {"no program", "Agent", "", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
         static_cast<DWORD>(ERROR_INVALID_PARAMETER)},
        {"line break in the command line", "Agent", "/bin/true\nExecStartPre=/bin/evil", SERVICE_WIN32_OWN_PROCESS,
         SERVICE_DEMAND_START, static_cast<DWORD>(ERROR_INVALID_PARAMETER)},
        {"shared process", "Agent", "/bin/true", 0x20, SERVICE_DEMAND_START,
         static_cast<DWORD>(ERROR_INVALID_PARAMETER)},
        {"boot start", "Agent", "/bin/true", SERVICE_WIN32_OWN_PROCESS, SERVICE_BOOT_START,
         static_cast<DWORD>(ERROR_INVALID_PARAMETER)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        // The command line ends up in a line of the unit, so the row with a line break matters
        // most: its second half would otherwise become a directive of its own.
        EXPECT_EQ(CreateServiceA(manager.h, c.name.c_str(), nullptr, SERVICE_ALL_ACCESS, c.type, c.start,
                                 SERVICE_ERROR_NORMAL, c.path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr),
                  nullptr);
        EXPECT_EQ(GetLastError(), c.code);
    }
    EXPECT_FALSE(recordExists("Agent"));
    // rmdir succeeds only on an empty directory, so this one call shows that no unit or temporary
    // file remains, whatever its name.
    EXPECT_EQ(::rmdir(units.c_str()), 0) << "a unit was left behind";
}

TEST(ServiceRecords, AUnitThatCannotBeWrittenLeavesNoRecord)
{
    // The directory is deliberately not created, which makes writing the unit fail while the
    // arguments are valid.
    const std::string missing = scratch() + "/no-such-dir";
    ScopedEnvironment unitDir("ORVANE_SYSTEMD_DIR", missing.c_str());
    Handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    SetLastError(0);
    EXPECT_EQ(install(manager.h, "Orvane", "/opt/orvane/bin/orvane"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // Record and unit exist together or not at all; a record without its unit would also block a
    // later creation with ERROR_SERVICE_EXISTS.
    EXPECT_FALSE(recordExists("Orvane"));
}

TEST(ServiceRecords, TheUnitRunsTheCommandLineWordForWord)
{
    const std::string units = unitDirectory();
    ScopedEnvironment unitDir("ORVANE_SYSTEMD_DIR", units.c_str());
    Handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    // The command line holds what systemd would read differently from Windows: a quoted path with
    // a space, an escaped quote, a percent sign, a dollar sign, a lone semicolon and backslashes.
    Handle service(CreateServiceA(manager.h, "Agent", "Agent 100% \"ours\"", SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                  "\"/opt/my agent/orvane\" -d 9 \"a \\\"b\\\"\" 50%$HOME ; c:\\logs\\", nullptr,
                                  nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(service.h, nullptr) << GetLastError();
    const auto lines = fileLines(units + "/Agent.service");
    EXPECT_TRUE(hasLine(lines,
                        "ExecStart=\"/opt/my agent/orvane\" -d 9 \"a \\\"b\\\"\" \"50%%$$HOME\" \";\" "
                        "\"c:\\\\logs\\\\\""))
        << OrvaneTest::readWholeFile(units + "/Agent.service");
    // Here only the percent sign is doubled, and the quotes stay as they are.
    EXPECT_TRUE(hasLine(lines, "Description=Agent 100%% \"ours\""));
    // An automatic start is wanted at boot once enabled.
    EXPECT_TRUE(hasLine(lines, "[Install]"));
    EXPECT_TRUE(hasLine(lines, "WantedBy=multi-user.target"));
}

TEST(ServiceRecords, CommandLinesSplitAsWindowsSplitsThem)
{
    const struct {
        std::string line;
        std::vector<std::string> words;
    } cases[] = {
        {"/usr/bin/orvane", {"/usr/bin/orvane"}},
        {"  /a   b\tc ", {"/a", "b", "c"}},
        {"\"/opt/my dir/x\" --console", {"/opt/my dir/x", "--console"}},
        {"/a \"\"", {"/a", ""}},
        {"/a x\\\\\"y z\"", {"/a", "x\\y z"}},
        {"/a x\\\"y", {"/a", "x\"y"}},
        {"/a c:\\dir\\", {"/a", "c:\\dir\\"}},
        {"/a \"q\"\"q\"", {"/a", "q\"q"}},
        {"", {}},
    };
    // A backslash is special only before a quote. In x\\"y z" the pair gives one backslash and the
    // quote opens a quoted part, so the word is x\y z; in x\"y the single backslash makes the
    // quote literal. A doubled quote inside quotes gives one quote, and an empty pair of quotes
    // still counts as a word.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(splitCommandLine(c.line), c.words);
    }
}

TEST(ServiceRecords, StatusOfAServiceThatNeverRanOrDied)
{
    ScopedEnvironment unitDir("ORVANE_SYSTEMD_DIR", unitDirectory().c_str());
    Handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    Handle service(install(manager.h, "Orvane", "/opt/orvane/bin/orvane"));
    ASSERT_NE(service.h, nullptr);

    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(service.h, &status));
    // The record has no state yet, and a missing state must be read as stopped.
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(status.dwServiceType, SERVICE_WIN32_OWN_PROCESS);

    SERVICE_STATUS_PROCESS process{};
    DWORD needed = 0;
    SetLastError(0);
    // The structure has nine fields of four bytes, 36 in all, so 35 is one byte short. The call
    // must refuse it and still tell the size needed.
    EXPECT_FALSE(QueryServiceStatusEx(service.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&process), 35,
                                      &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(needed, 36u);

    // A process that reported RUNNING and then died without reporting SERVICE_STOPPED.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves at once through _exit, which skips the exit handlers and buffered output it
    // shares with the test process.
    if (child == 0) {
        ::_exit(0);
    }
    // Waiting for the child releases its process id. Before that it would remain as a zombie and
    // could still look like a live process.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    Velto::WinRegistry record(HKEY_LOCAL_MACHINE, recordPath("Orvane"));
    HKEY key = record.openKey(false);
    ASSERT_NE(key, nullptr);
    // These three values imitate what a running service leaves in its record, with the id of a
    // process that is gone.
    record.writeDword(key, ServiceRecordValue::CurrentState, SERVICE_RUNNING);
    record.writeDword(key, ServiceRecordValue::ControlsAccepted, SERVICE_ACCEPT_STOP);
    record.writeDword(key, ServiceRecordValue::ProcessId, static_cast<DWORD>(child));
    RegCloseKey(key);

    ASSERT_TRUE(QueryServiceStatusEx(service.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&process),
                                     sizeof process, &needed));
    // The recorded RUNNING must not be believed once its process is gone: the query answers
    // stopped, with ERROR_PROCESS_ABORTED as exit code and no process id.
    EXPECT_EQ(process.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(process.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
    EXPECT_EQ(process.dwProcessId, 0u);
    SetLastError(0);
    // The recorded state is RUNNING and stop is among the accepted controls, so it is the dead
    // process that makes the control fail.
    EXPECT_FALSE(ControlService(service.h, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
}

TEST(ServiceRecords, OpeningTheManagerOfAnotherMachineFails)
{
    // Any machine name is refused, with or without the leading backslashes.
    for (const char* machine : {"\\\\elsewhere", "host"}) {
        SetLastError(0);
        EXPECT_EQ(OpenSCManagerA(machine, nullptr, SC_MANAGER_CONNECT), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    }
    SetLastError(0);
    // The database name is checked as well; "ServicesActive", used in an earlier test, is
    // accepted.
    EXPECT_EQ(OpenSCManagerA(nullptr, "ServicesFailed", SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_DATABASE_DOES_NOT_EXIST);
}

// ---------------------------------------------------------------------------------------------------
// The dispatcher

// Blocks the control signals in the test's thread so that their default action never ends the test
// process, and checks at the end that every signal sent was taken.
class ServiceDispatcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Reads the mask without changing it, so TearDown can put it back.
        pthread_sigmask(SIG_SETMASK, nullptr, &_previous);
        // Threads inherit the mask of the thread that creates them, so blocking here, before
        // dispatch, also covers the threads the dispatcher starts.
        blockServiceControlSignals();
        sigset_t blocked;
        pthread_sigmask(SIG_SETMASK, nullptr, &blocked);
        for (const int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGPWR}) {
            // A fatal failure in SetUp keeps the test body from running, so no signal is sent
            // while one of them could still end the process.
            ASSERT_TRUE(sigismember(&blocked, s)) << "signal " << s;
        }
        _units = unitDirectory();
        ::setenv("ORVANE_SYSTEMD_DIR", _units.c_str(), 1);
        ::setenv("ORVANE_SERVICE", "Orvane", 1);
        // The dispatcher reports into the record of an installed service, so one is created for
        // each test; the handles can close here because the record stays.
        Handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        Handle service(install(manager.h, "Orvane", "/opt/orvane/bin/orvane"));
        ASSERT_NE(service.h, nullptr);
        std::lock_guard<std::mutex> lock(mutex);
        // The shared state is static and outlives each test object, so what the previous test saw
        // has to be wiped.
        run = Run{};
    }
    void TearDown() override
    {
        sigset_t pending;
        // While the signals are blocked, one that nobody took stays pending and shows up here.
        sigpending(&pending);
        for (const int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGPWR}) {
            EXPECT_FALSE(sigismember(&pending, s)) << "signal " << s << " still pending";
        }
        ::unsetenv("ORVANE_SERVICE");
        ::unsetenv("ORVANE_SYSTEMD_DIR");
        // The mask goes back last, after the pending check: unblocking a signal that is still
        // pending would deliver it at once.
        pthread_sigmask(SIG_SETMASK, &_previous, nullptr);
    }

public:
    // What one run saw (shared by the service main, the handler and the test).
    struct Run {
        DWORD accepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
        bool stopWhileStarting = false;        // the service main sends SIGTERM before it runs
        std::vector<int> signalsAfterRunning;  // sent by the service main once it runs, one after another
        std::vector<DWORD> controls;
        // Kept in step with controls and statesWhenHandled: the handler adds one entry to each per
        // call.
        std::vector<std::thread::id> handlerThreads;
        std::thread::id mainThread;
        std::vector<DWORD> statesWhenHandled;
        DWORD runningStateInRecord = 0;
        DWORD runningPidInRecord = 0;
        // Starts at -1, which is neither TRUE nor FALSE, so a result that was never stored is
        // noticed.
        BOOL controlServiceResult = -1;
        DWORD nestedDispatcherError = 0;
        std::vector<std::string> arguments;
    };
    // Guards run and status, which the service main and the handler use on different threads. They
    // are static because both functions are passed as plain function pointers and get no object.
    static std::mutex mutex;
    static Run run;
    static SERVICE_STATUS_HANDLE statusHandle;
    static SERVICE_STATUS status;

    // Fills the shared status under the lock, then sends a copy after releasing it, so the lock is
    // not held during SetServiceStatus. The accepted controls are left as the service main set
    // them, and callers must not hold the mutex.
    static void report(DWORD state, DWORD checkPoint = 0)
    {
        SERVICE_STATUS copy;
        {
            std::lock_guard<std::mutex> lock(mutex);
            status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
            status.dwCurrentState = state;
            status.dwWin32ExitCode = 0;
            status.dwCheckPoint = checkPoint;
            status.dwWaitHint = 0;
            copy = status;
        }
        EXPECT_TRUE(SetServiceStatus(statusHandle, &copy)) << GetLastError();
    }

    static void handler(DWORD control)
    {
        {
            // The lock ends with this block because report below takes the same mutex, which is
            // not recursive; holding it any longer would block this thread for good.
            std::lock_guard<std::mutex> lock(mutex);
            run.controls.push_back(control);
            run.handlerThreads.push_back(std::this_thread::get_id());
            run.statesWhenHandled.push_back(status.dwCurrentState);
        }
        switch (control) {
        case SERVICE_CONTROL_STOP:
            // The check point of 7 is there to be replaced: the record must show 0 again once
            // SERVICE_STOPPED is reported.
            report(SERVICE_STOP_PENDING, 7);
            report(SERVICE_STOPPED);
            break;
        case SERVICE_CONTROL_SHUTDOWN:
            report(SERVICE_STOPPED);
            break;
        case SERVICE_CONTROL_PAUSE:
            // PAUSED is reported before SIGUSR2 is sent, so the continue that follows meets a
            // paused service.
            report(SERVICE_PAUSE_PENDING, 8);
            report(SERVICE_PAUSED);
            ::kill(::getpid(), SIGUSR2);
            break;
        case SERVICE_CONTROL_CONTINUE:
            // The same chain goes on: once RUNNING is reported, SIGINT asks for the stop. One
            // SIGUSR1 thus leads through pause and continue to the end of the run.
            report(SERVICE_CONTINUE_PENDING, 9);
            report(SERVICE_RUNNING);
            ::kill(::getpid(), SIGINT);
            break;
        default:
            break;
        }
    }

    // Copies its instructions out of run under the lock, registers the handler and reports
    // START_PENDING. It then either provokes a stop before it runs, or reports RUNNING and sends
    // the planned signals. It returns without reporting a stop; that is left to the handler.
    static void serviceMain(DWORD argc, LPWSTR* argv)
    {
        std::vector<int> signals;
        bool stopWhileStarting = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            run.mainThread = std::this_thread::get_id();
            for (DWORD i = 0; i < argc; ++i) {
                std::u16string arg;
                for (LPWSTR p = argv[i]; *p; ++p) {
                    arg += *p;
                }
                run.arguments.push_back(Velto::utf16ToUtf8(arg));
            }
            signals = run.signalsAfterRunning;
            stopWhileStarting = run.stopWhileStarting;
            // Set before the first report, so each status sent in this run names the same accepted
            // controls.
            status.dwControlsAccepted = run.accepted;
        }
        // This has to precede the first report, because SetServiceStatus needs the handle it
        // returns.
        statusHandle = RegisterServiceCtrlHandlerW(u"Orvane", handler);
        ASSERT_NE(statusHandle, nullptr) << GetLastError();
        report(SERVICE_START_PENDING, 1);
        if (stopWhileStarting) {
            ::kill(::getpid(), SIGTERM);
            waitUntilTaken(SIGTERM);
            // The signal thread takes one signal after the other: once it took this one, the stop is
            // queued and the dispatcher was woken for it.
            ::kill(::getpid(), SIGUSR2);
            // SIGUSR2 adds no control to the run, as the default accepted set of stop and shutdown
            // leaves out pause and continue.
            waitUntilTaken(SIGUSR2);
            report(SERVICE_RUNNING);
            return;
        }
        report(SERVICE_RUNNING);

        const SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(u"Orvane"), serviceMain}, {nullptr, nullptr}};
        // A process can have one dispatcher at a time, so this call from inside a running service
        // must fail at once instead of waiting.
        const BOOL nested = StartServiceCtrlDispatcherW(table);
        {
            std::lock_guard<std::mutex> lock(mutex);
            run.nestedDispatcherError = nested ? 0 : GetLastError();
            // Read while the service runs, since the handler's later reports overwrite the state.
            run.runningStateInRecord = readRecordDword("Orvane", ServiceRecordValue::CurrentState);
            run.runningPidInRecord = readRecordDword("Orvane", ServiceRecordValue::ProcessId);
        }
        // Different pending signals are not taken in the order they were sent, so the next goes
        // out only after the one before was taken.
        for (const int s : signals) {
            ::kill(::getpid(), s);
            waitUntilTaken(s);
        }
    }

    // Until the dispatcher's signal thread has taken the signal (it is no longer pending).
    static void waitUntilTaken(int signal)
    {
        // The loop has no time limit and would spin on if nobody took the signal. It relies on the
        // signal being blocked in this thread too, as only a blocked signal can be seen pending.
        for (;;) {
            sigset_t pending;
            sigpending(&pending);
            if (!sigismember(&pending, signal)) {
                return;
            }
            std::this_thread::yield();
        }
    }

    // The first row names another service and has no main function, so the dispatcher must pick
    // its row by ORVANE_SERVICE and not by position. The call returns when the service has ended.
    static BOOL dispatch()
    {
        const SERVICE_TABLE_ENTRYW table[] = {
            {const_cast<LPWSTR>(u"Other"), nullptr},
            {const_cast<LPWSTR>(u"Orvane"), serviceMain},
            {nullptr, nullptr},
        };
        return StartServiceCtrlDispatcherW(table);
    }

private:
    sigset_t _previous;
    std::string _units;
};

std::mutex ServiceDispatcher::mutex;
ServiceDispatcher::Run ServiceDispatcher::run;
SERVICE_STATUS_HANDLE ServiceDispatcher::statusHandle = nullptr;
SERVICE_STATUS ServiceDispatcher::status{};

TEST_F(ServiceDispatcher, RefusesAProcessNotStartedAsTheService)
{
    // Three ways of not being started as the service: the variable is unset, empty, or names a
    // service the table does not have. "Other" would not do for the last, since dispatch lists it.
    for (const char* service : {static_cast<const char*>(nullptr), "", "Other2"}) {
        SCOPED_TRACE(service ? service : "(unset)");
        ScopedEnvironment env("ORVANE_SERVICE", service);
        SetLastError(0);
        EXPECT_FALSE(dispatch());
        EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        // The variant with narrow strings must refuse in the same way. The null main function is
        // never reached.
        const SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>("Orvane"), nullptr}, {nullptr, nullptr}};
        SetLastError(0);
        EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
        EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    }
    EXPECT_TRUE(run.controls.empty());
}

TEST_F(ServiceDispatcher, SigtermStopsTheServiceThroughItsHandler)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set before dispatch, since the service main copies the list when it begins.
        run.signalsAfterRunning = {SIGTERM};
    }
    ASSERT_TRUE(dispatch()) << GetLastError();

    std::lock_guard<std::mutex> lock(mutex);
    // As on Windows, the first argument of a service main is the service name.
    EXPECT_EQ(run.arguments, std::vector<std::string>{"Orvane"});
    EXPECT_NE(run.mainThread, std::this_thread::get_id());
    // The handler runs on the thread that called the dispatcher, as on Windows.
    ASSERT_EQ(run.controls, std::vector<DWORD>{SERVICE_CONTROL_STOP});
    EXPECT_EQ(run.handlerThreads.front(), std::this_thread::get_id());
    EXPECT_EQ(run.nestedDispatcherError, ERROR_SERVICE_ALREADY_RUNNING);
    EXPECT_EQ(run.runningStateInRecord, SERVICE_RUNNING);
    // The record names the process that runs the service; a later query needs it to tell a live
    // service from a dead one.
    EXPECT_EQ(run.runningPidInRecord, static_cast<DWORD>(::getpid()));

    const struct {
        const char* value;
        DWORD expected;
    } record[] = {
        {ServiceRecordValue::CurrentState, SERVICE_STOPPED},
        {ServiceRecordValue::CheckPoint, 0},
        {ServiceRecordValue::WaitHint, 0},
        {ServiceRecordValue::Win32ExitCode, 0},
        {ServiceRecordValue::ControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN},
        {ServiceRecordValue::ProcessId, static_cast<DWORD>(::getpid())},
    };
    // This is what the final STOPPED report leaves behind: the check point of 7 from STOP_PENDING
    // is back to 0, while the process id remains.
    for (const auto& r : record) {
        SCOPED_TRACE(r.value);
        EXPECT_EQ(readRecordDword("Orvane", r.value), r.expected);
    }
    Handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    Handle service(OpenServiceA(manager.h, "Orvane", SERVICE_QUERY_STATUS));
    SERVICE_STATUS after{};
    ASSERT_TRUE(QueryServiceStatus(service.h, &after));
    EXPECT_EQ(after.dwCurrentState, SERVICE_STOPPED);

    // The handle is the running dispatcher's only: reports after it returned are refused.
    SetLastError(0);
    EXPECT_FALSE(SetServiceStatus(statusHandle, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(ServiceDispatcher, AStopWhileStartingWaitsUntilTheServiceRuns)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        run.stopWhileStarting = true;
    }
    ASSERT_TRUE(dispatch()) << GetLastError();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(run.controls, std::vector<DWORD>{SERVICE_CONTROL_STOP});
    // The signal was taken during START_PENDING, so a control passed on at once would have
    // recorded that state instead.
    EXPECT_EQ(run.statesWhenHandled.front(), SERVICE_RUNNING);
    EXPECT_EQ(readRecordDword("Orvane", ServiceRecordValue::CurrentState), SERVICE_STOPPED);
}

TEST_F(ServiceDispatcher, EachSignalIsItsControl)
{
    // The rows show the mapping: SIGUSR1 is pause, SIGUSR2 continue, SIGINT stop and SIGPWR
    // shutdown. In the last row all three signals are sent and taken, but only the stop reaches
    // the handler.
    const struct {
        const char* what;
        std::vector<int> signals;
        DWORD accepted;
        std::vector<DWORD> controls;
    } cases[] = {
        // The test's pause handler sends SIGUSR2 and its continue handler SIGINT.
        {"pause and continue", {SIGUSR1}, SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_STOP,
         {SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_CONTINUE, SERVICE_CONTROL_STOP}},
        {"shutdown", {SIGPWR}, SERVICE_ACCEPT_SHUTDOWN, {SERVICE_CONTROL_SHUTDOWN}},
        // A service that accepts only stop never sees pause or continue.
        {"not accepted", {SIGUSR1, SIGUSR2, SIGINT}, SERVICE_ACCEPT_STOP, {SERVICE_CONTROL_STOP}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A fresh run for each row keeps the controls apart. The loop also shows that a
            // dispatcher may be started again in the same process once the previous one has
            // returned.
            run = Run{};
            run.accepted = c.accepted;
            run.signalsAfterRunning = c.signals;
        }
        ASSERT_TRUE(dispatch()) << GetLastError();
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(run.controls, c.controls);
        for (const auto& id : run.handlerThreads) {
            EXPECT_EQ(id, std::this_thread::get_id());
        }
        EXPECT_EQ(readRecordDword("Orvane", ServiceRecordValue::CurrentState), SERVICE_STOPPED);
    }
}

// A service main that stops itself through the manager, as the installer's stop does.
void stoppedThroughTheManager(DWORD, LPSTR*)
{
    // Registered in capitals on purpose, since the name must match without regard to case.
    ServiceDispatcher::statusHandle = RegisterServiceCtrlHandlerA("ORVANE", ServiceDispatcher::handler);
    ASSERT_NE(ServiceDispatcher::statusHandle, nullptr);
    ServiceDispatcher::status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    ServiceDispatcher::report(SERVICE_RUNNING);

    Handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    // The pause right is included so that the refused pause below is due to the service, which
    // accepts only stop, and not to the handle.
    Handle service(OpenServiceA(manager.h, "Orvane", SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_PAUSE_CONTINUE));
    SERVICE_STATUS seen{};
    SetLastError(0);
    EXPECT_FALSE(ControlService(service.h, SERVICE_CONTROL_PAUSE, &seen));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
    // Shutdown is not a control that a caller may send this way, so it counts as a bad parameter
    // rather than one the service does not accept.
    EXPECT_FALSE(ControlService(service.h, SERVICE_CONTROL_SHUTDOWN, &seen));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    const BOOL stopped = ControlService(service.h, SERVICE_CONTROL_STOP, &seen);
    std::lock_guard<std::mutex> lock(ServiceDispatcher::mutex);
    ServiceDispatcher::run.controlServiceResult = stopped;
    // The status handed back is expected to show RUNNING still; the stop is reported by the
    // handler, which runs on the dispatcher's thread.
    EXPECT_EQ(seen.dwCurrentState, SERVICE_RUNNING);
}

TEST_F(ServiceDispatcher, ControlServiceSignalsTheRunningService)
{
    const SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>("Orvane"), stoppedThroughTheManager},
                                          {nullptr, nullptr}};
    ASSERT_TRUE(StartServiceCtrlDispatcherA(table)) << GetLastError();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(run.controlServiceResult, 1);
    // The refused pause and shutdown must not have reached the handler.
    EXPECT_EQ(run.controls, std::vector<DWORD>{SERVICE_CONTROL_STOP});
}

void mainWithoutHandler(DWORD, LPSTR*)
{
    SetLastError(0);
    // Only the service this dispatcher runs can register a handler, so another name is refused
    // even from inside its service main.
    EXPECT_EQ(RegisterServiceCtrlHandlerA("Other", ServiceDispatcher::handler), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_IN_EXE);
    SetLastError(0);
    EXPECT_EQ(RegisterServiceCtrlHandlerA("Orvane", nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // State codes run from 1 to 7, so 9 is invalid while the service type is a proper one.
    SERVICE_STATUS bad{SERVICE_WIN32_OWN_PROCESS, 9, 0, 0, 0, 0, 0};
    SetLastError(0);
    // This run registered no handler, so the handle is null or left over from an earlier run.
    // ERROR_INVALID_DATA rather than ERROR_INVALID_HANDLE means the state is checked first.
    EXPECT_FALSE(SetServiceStatus(ServiceDispatcher::statusHandle, &bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
}

TEST_F(ServiceDispatcher, AServiceMainThatNeverRegistersEndsTheDispatcher)
{
    const SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>("Orvane"), mainWithoutHandler}, {nullptr, nullptr}};
    // Without a handler no stop could ever be reported, so the dispatcher must end when the
    // service main returns, and still counts as successful.
    EXPECT_TRUE(StartServiceCtrlDispatcherA(table));
    SetLastError(0);
    // The right name does not help once the dispatcher has returned, since no service is running
    // in this process any more.
    EXPECT_EQ(RegisterServiceCtrlHandlerA("Orvane", ServiceDispatcher::handler), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_IN_EXE);
}

}  // namespace
