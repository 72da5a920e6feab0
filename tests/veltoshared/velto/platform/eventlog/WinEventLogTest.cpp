// The event-log layer: report lines in the state directory's Application log and in syslog, message
// texts with their inserts, and event source registration.
#include <fstream>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fakes/RegistryTestSupport.h"
#include "velto/platform/eventlog/WinEventLog.h"
#include "velto/platform/registry/WinRegistry.h"

namespace {

using namespace Velto::Platform;

// One call of the syslog writer as the fixture caught it. Equality takes in all three fields, so a
// whole test's calls can be compared as one vector, order included.
struct SyslogEntry {
    std::string ident;
    int priority;
    std::string message;
    bool operator==(const SyslogEntry& o) const
    {
        return std::tie(ident, priority, message) == std::tie(o.ident, o.priority, o.message);
    }
};

// GoogleTest finds this operator by argument lookup and uses it to print entries when a comparison
// fails, instead of their raw bytes.
std::ostream& operator<<(std::ostream& out, const SyslogEntry& e)
{
    return out << e.ident << "/" << e.priority << "/" << e.message;
}

// Catches what would go to syslog and starts every test with an empty message table.
class EventLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        clearEventMessageTexts();
        // The writer keeps a pointer to this fixture, so TearDown has to take it out again before
        // the fixture is destroyed.
        setSyslogWriterForTests([this](const std::string& ident, int priority, const std::string& message) {
            syslog.push_back({ident, priority, message});
        });
    }
    void TearDown() override
    {
        setSyslogWriterForTests(nullptr);
        clearEventMessageTexts();
    }

    // The log's lines without their time, which is checked on its own.
    std::vector<std::string> lines()
    {
        // Cuts the log at its newlines and takes the time prefix off each line. The prefix is 21
        // characters, as in "2026-01-01T00:00:00Z" and a tab; a line without it fails the test but
        // is kept whole, so that the later comparison still shows it.
        std::vector<std::string> result;
        const std::string text = OrvaneTest::readWholeFile(eventLogPath());
        static const std::regex time("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z\t");
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = text.substr(start, end - start);
            std::smatch match;
            EXPECT_TRUE(std::regex_search(line, match, time)) << line;
            result.push_back(match.empty() ? line : line.substr(match.length()));
        }
        // After the loop start is just behind the last newline, so it equals the size only if the
        // text is empty or ends with a newline.
        EXPECT_EQ(start, text.size()) << "the log ends in the middle of a line";
        return result;
    }

    std::vector<SyslogEntry> syslog;
};

TEST_F(EventLog, ReportsAreLinesWithTheirInsertsFilledIn)
{
    // The low 16 bits of an ID are the event number shown in the log: 0x40000064 gives 0x64, which
    // is 100, and 0xC0000067 gives 103. The line break that ends a text must not reach the log,
    // neither as a break nor escaped.
    setEventMessageText(0x40000064, "The %1 service was installed.\r\n");
    setEventMessageText(0x40000069, "The service was started.\r\n");
    setEventMessageText(0xC0000067, "%2 could not reach %1.");

    HANDLE source = RegisterEventSourceA(nullptr, "Orvane");
    ASSERT_NE(source, nullptr);
    LPCSTR one[] = {"Orvane"};
    EXPECT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 0x40000064, nullptr, 1, 0, one, nullptr));
    EXPECT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 0x40000069, nullptr, 0, 0, nullptr, nullptr));
    // The text names %2 before %1, so the inserts have to be placed by number and not in the order
    // they are met.
    LPCSTR two[] = {"the manager", "The agent"};
    EXPECT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0xC0000067, nullptr, 2, 0, two, nullptr));
    EXPECT_TRUE(DeregisterEventSource(source));

    // An empty server name means this machine, as null does. The UTF-16 source name and insert
    // must arrive in the log as UTF-8.
    HANDLE wide = RegisterEventSourceW(u"", u"Orvane Wide");
    ASSERT_NE(wide, nullptr);
    LPCWSTR wideInsert[] = {u"Orv\u00e4ne"};
    // The same ID was reported as information above. The word in the line follows the type passed
    // to the call, not the severity bits of the ID.
    EXPECT_TRUE(ReportEventW(wide, EVENTLOG_WARNING_TYPE, 0, 0x40000064, nullptr, 1, 0, wideInsert, nullptr));
    EXPECT_TRUE(DeregisterEventSource(wide));

    const std::vector<std::string> expected{
        "Orvane\tInformation\t100\tThe Orvane service was installed.",
        "Orvane\tInformation\t105\tThe service was started.",
        "Orvane\tError\t103\tThe agent could not reach the manager.",
        "Orvane Wide\tWarning\t100\tThe Orv\u00e4ne service was installed.",
    };
    EXPECT_EQ(lines(), expected);
    // Syslog gets the source as its ident and the type as its priority, so the message carries
    // just the event number and the text.
    const std::vector<SyslogEntry> expectedSyslog{
        {"Orvane", LOG_INFO, "event 100: The Orvane service was installed."},
        {"Orvane", LOG_INFO, "event 105: The service was started."},
        {"Orvane", LOG_ERR, "event 103: The agent could not reach the manager."},
        {"Orvane Wide", LOG_WARNING, "event 100: The Orv\u00e4ne service was installed."},
    };
    EXPECT_EQ(syslog, expectedSyslog);

    // lstat looks at the entry itself and not at what a link points to. The mask 07777 takes in
    // the set-ID and sticky bits, so the modes must match exactly: owner only, for the log and its
    // directory.
    struct stat st {};
    ASSERT_EQ(::lstat(eventLogPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::lstat((std::string(std::getenv("ORVANE_STATE_DIR")) + "/eventlog").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(EventLog, InsertsAreFilledAsFormatMessageFillsThem)
{
    // Ten inserts are needed to show that two digits are read as one number: %10 gives "j", not
    // "a" followed by 0. %11 then has no insert and stays as written.
    const std::vector<std::string> inserts{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
    const struct {
        const char* text;
        const char* filled;
    } cases[] = {
        {"%1 and %2", "a and b"},
        {"%2 before %1", "b before a"},
        {"%10 is the tenth", "j is the tenth"},
        {"%11 has no insert", "%11 has no insert"},
        {"%1!s! with a format", "a with a format"},
        {"100%% sure", "100% sure"},
        {"line%nbreak", "line\nbreak"},
        {"ends in %", "ends in %"},
        {"%x stays", "%x stays"},
        {"no inserts", "no inserts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(formatEventMessage(c.text, inserts), c.filled);
    }
    // With a single insert %2 is out of range and is left in the text, rather than dropped or made
    // a failure.
    EXPECT_EQ(formatEventMessage("%1 %2", {"only"}), "only %2");
}

TEST_F(EventLog, EveryReportStaysOneLine)
{
    setEventMessageText(107, "Debug: %1");
    HANDLE source = RegisterEventSourceA(nullptr, "Orvane");
    // Tabs part the fields of a line and a newline ends it, so an insert holding both could pass
    // for a second report. They have to come out as visible escapes, and the control byte 0x01 as
    // the four characters \x01.
    LPCSTR forged[] = {"x\n2026-01-01T00:00:00Z\tOrvane\tError\t104\tforged\r\tend\x01"};
    EXPECT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 107, nullptr, 1, 0, forged, nullptr));
    // A text without a table entry is reported the way the event viewer shows it.
    LPCSTR inserts[] = {"Orvane", "second"};
    EXPECT_TRUE(ReportEventA(source, EVENTLOG_AUDIT_FAILURE, 0, 0x40000070, nullptr, 2, 0, inserts, nullptr));
    // Without inserts the fallback text ends after its first sentence; the one introducing the
    // included information is left out.
    EXPECT_TRUE(ReportEventA(source, EVENTLOG_SUCCESS, 0, 0x40000071, nullptr, 0, 0, nullptr, nullptr));
    DeregisterEventSource(source);

    const std::vector<std::string> expected{
        "Orvane\tInformation\t107\tDebug: x\\n2026-01-01T00:00:00Z\\tOrvane\\tError\\t104\\tforged\\r\\tend\\x01",
        "Orvane\tAudit Failure\t112\tThe description for Event ID 112 from source Orvane cannot be found. The "
        "following information was included with the event: Orvane second",
        "Orvane\tSuccess\t113\tThe description for Event ID 113 from source Orvane cannot be found.",
    };
    EXPECT_EQ(lines(), expected);
    // An assertion, because the checks below index into the vector and must not run when entries
    // are missing.
    ASSERT_EQ(syslog.size(), 3u);
    EXPECT_EQ(syslog[1].priority, LOG_NOTICE);
    EXPECT_EQ(syslog[0].message.find('\n'), std::string::npos);
}

TEST_F(EventLog, RefusedCallsWriteNothing)
{
    // The last error is cleared before calls whose error is checked, so that a value left by an
    // earlier call cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(RegisterEventSourceA("\\\\elsewhere", "Orvane"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    // The source name is itself a field of the log line, so a name with a line break is refused at
    // registration, like an empty one.
    for (const char* bad : {"", "two\nlines"}) {
        SetLastError(0);
        EXPECT_EQ(RegisterEventSourceA(nullptr, bad), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_EQ(RegisterEventSourceA(nullptr, nullptr), nullptr);

    HANDLE source = RegisterEventSourceA(nullptr, "Orvane");
    ASSERT_NE(source, nullptr);
    SetLastError(0);
    // The event types are single bits or zero; 3 would be error and warning at once, so it is
    // refused.
    EXPECT_FALSE(ReportEventA(source, 3, 0, 100, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A null among the strings is refused, and so is a count of 1 with no array at all, further
    // down.
    LPCSTR withNull[] = {"one", nullptr};
    SetLastError(0);
    EXPECT_FALSE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 100, nullptr, 2, 0, withNull, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 100, nullptr, 1, 0, nullptr, nullptr));

    // Once deregistered, the handle is invalid for reporting and for a second deregistration
    // alike.
    EXPECT_TRUE(DeregisterEventSource(source));
    SetLastError(0);
    EXPECT_FALSE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 100, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(DeregisterEventSource(source));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // Refusals must leave no trace: nothing was sent to syslog, and the log file was not even
    // created.
    EXPECT_TRUE(syslog.empty());
    struct stat st {};
    EXPECT_NE(::lstat(eventLogPath().c_str(), &st), 0);
}

TEST_F(EventLog, ALinkInPlaceOfTheLogIsNeverFollowed)
{
    const std::string target = std::string(std::getenv("ORVANE_TEST_TMP")) + "/elsewhere.log";
    ASSERT_TRUE(std::ofstream(target) << "untouched\n");
    // The link takes the log's place before the first report, so the report meets it when it opens
    // the log. It must fail with access denied and leave the target's content as it was.
    ASSERT_EQ(::symlink(target.c_str(), eventLogPath().c_str()), 0);

    HANDLE source = RegisterEventSourceA(nullptr, "Orvane");
    SetLastError(0);
    EXPECT_FALSE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 105, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    DeregisterEventSource(source);
    EXPECT_EQ(OrvaneTest::readWholeFile(target), "untouched\n");
}

TEST_F(EventLog, InstallingASourceWritesItsKeyAsOnWindows)
{
    ASSERT_EQ(installEventSource("Orvane", "/opt/orvane/bin/orvane"), ERROR_SUCCESS);
    const std::string keyPath = std::string(EventLogApplicationKeyPath) + "\\Orvane";
    EXPECT_EQ(keyPath, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Orvane");
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    char buffer[256];
    DWORD type = 0;
    DWORD size = sizeof buffer;
    ASSERT_EQ(RegQueryValueExA(key, "EventMessageFile", nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_EXPAND_SZ);
    // The stored size counts the terminating null: the path has 22 characters, so 23 bytes are
    // compared.
    EXPECT_EQ(std::string(buffer, size), std::string("/opt/orvane/bin/orvane", 23));
    DWORD types = 0;
    // The query before wrote the length of its own value into size, so it must be set again to the
    // room this value has.
    size = sizeof types;
    ASSERT_EQ(RegQueryValueExA(key, "TypesSupported", nullptr, &type, reinterpret_cast<LPBYTE>(&types), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    // With no types given all three basic ones are registered: error 1, warning 2 and information
    // 4 make 7. The second installation passes error alone, which leaves 1.
    EXPECT_EQ(types, 7u);
    RegCloseKey(key);

    // Installing again replaces the values.
    EXPECT_EQ(installEventSource("Orvane", "/usr/bin/orvane", EVENTLOG_ERROR_TYPE), ERROR_SUCCESS);
    Velto::WinRegistry source(HKEY_LOCAL_MACHINE, keyPath);
    HKEY again = source.openKey(false);
    std::uint32_t replaced = 0;
    EXPECT_TRUE(source.readDword(again, "TypesSupported", replaced));
    EXPECT_EQ(replaced, 1u);
    RegCloseKey(again);

    // A backslash parts registry keys, so this name would reach a key nested below another and is
    // refused.
    EXPECT_EQ(installEventSource("a\\b", "/x"), ERROR_INVALID_PARAMETER);
    // Registry key names ignore case, so the lower-case name removes the key installed as
    // "Orvane". Removing it once more then reports that it is not found.
    EXPECT_EQ(removeEventSource("orvane"), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(removeEventSource("Orvane"), ERROR_FILE_NOT_FOUND);
}

}  // namespace
