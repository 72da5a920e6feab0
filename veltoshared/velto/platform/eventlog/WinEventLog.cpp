/*
 * Offers the Windows event-log calls on top of syslog and a text file. Registering a source yields
 * a handle; reporting resolves it, builds the message from a registered text or a stock sentence,
 * and sends it to syslog and then to Application.log as one tab-separated line. The narrow and
 * wide calls convert to UTF-8 and meet in registerSource and report. Handles, message texts,
 * syslog and the file have a mutex each, and the code here takes them one after another, never
 * nested. Installing or removing a source only edits the registry; reporting does not look there.
 */
#include "velto/platform/eventlog/WinEventLog.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <syslog.h>

#include "velto/base/common.h"
#include "velto/platform/files/PrivateFile.h"
#include "velto/platform/files/StateDirectory.h"

namespace Velto {
namespace Platform {

namespace {

struct EventSource {
    std::string name;
};

BOOL fail(DWORD code)
{
    SetLastError(code);
    return 0;
}

std::mutex sourcesMutex;
// The handles given out and not yet closed. A handle is looked up here by address before it is
// used, so a closed or made-up one is refused without being dereferenced.
std::unordered_set<EventSource*> liveSources;

std::mutex messagesMutex;
// Keyed by the full 32-bit event ID, not by the 16-bit number shown in the log.
std::map<DWORD, std::string> messageTexts;

std::mutex syslogMutex;
SyslogWriter syslogWriter;

// Keeps the lines of this process's reports whole and in order.
std::mutex fileMutex;

bool hasControlCharacter(const std::string& text)
{
    for (const char c : text) {
        // The cast matters where char is signed: UTF-8 bytes above 0x7F would be negative and
        // count as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

// Null for a type that is not exactly one of these values; report refuses such an event before
// anything is written.
const char* typeName(WORD type)
{
    switch (type) {
    case EVENTLOG_SUCCESS:
        return "Success";
    case EVENTLOG_ERROR_TYPE:
        return "Error";
    case EVENTLOG_WARNING_TYPE:
        return "Warning";
    case EVENTLOG_INFORMATION_TYPE:
        return "Information";
    case EVENTLOG_AUDIT_SUCCESS:
        return "Audit Success";
    case EVENTLOG_AUDIT_FAILURE:
        return "Audit Failure";
    default:
        return nullptr;
    }
}

int syslogPriority(WORD type)
{
    switch (type) {
    case EVENTLOG_ERROR_TYPE:
        return LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
        return LOG_WARNING;
    case EVENTLOG_AUDIT_SUCCESS:
    case EVENTLOG_AUDIT_FAILURE:
        return LOG_NOTICE;
    default:
        return LOG_INFO;
    }
}

// Control characters spelled out, so that no insert can end the line or forge another one.
std::string escapeControls(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else if (c == '\t') {
            escaped += "\\t";
        } else if (u < 0x20 || u == 0x7f) {
            char hex[8];
            // Byte 0x1B becomes the four characters \x1B, which with the terminator fit easily
            // into hex.
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            escaped += hex;
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string utcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string messageOf(const std::string& source, DWORD eventId, const std::vector<std::string>& inserts)
{
    std::string text;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(messagesMutex);
        const auto it = messageTexts.find(eventId);
        if (it != messageTexts.end()) {
            // Copied, so that formatting runs without the lock while another thread may replace or
            // clear the texts.
            text = it->second;
            found = true;
        }
    }
    if (found) {
        return formatEventMessage(text, inserts);
    }
    // Only the low 16 bits are shown, as they hold the event number: 0xC00003E9 appears as 1001.
    std::string message = "The description for Event ID " + std::to_string(eventId & 0xFFFF) + " from source " +
                          source + " cannot be found.";
    if (!inserts.empty()) {
        message += " The following information was included with the event:";
        for (const auto& insert : inserts) {
            message += " " + insert;
        }
    }
    return message;
}

void toSyslog(const std::string& ident, int priority, const std::string& message)
{
    // The lock also covers an installed writer, so that writer must not report events or call
    // setSyslogWriterForTests, which would take the same mutex again. Without it, openlog and
    // closelog, which act on the whole process, could mix the idents of two threads.
    std::lock_guard<std::mutex> lock(syslogMutex);
    if (syslogWriter) {
        syslogWriter(ident, priority, message);
        return;
    }
    // openlog keeps the ident's pointer: it stays valid until closelog, all under the lock.
    ::openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
    ::syslog(priority, "%s", message.c_str());
    ::closelog();
}


HANDLE registerSource(const std::string& server, const std::string& source)
{
    // Only the local log is served, so naming a server is an error.
    if (!server.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // The source name is written to the log line unescaped; a tab or line break in it would break
    // the line's fields.
    if (source.empty() || hasControlCharacter(source)) {
        SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        return nullptr;
    }
    auto handle = std::make_unique<EventSource>();
    handle->name = source;
    std::lock_guard<std::mutex> lock(sourcesMutex);
    // Inserted while the unique_ptr still owns the object, so a failing insert frees it.
    liveSources.insert(handle.get());
    return handle.release();
}

BOOL report(HANDLE handle, WORD type, DWORD eventId, const std::vector<std::string>& inserts)
{
    std::string source;
    {
        std::lock_guard<std::mutex> lock(sourcesMutex);
        const auto it = liveSources.find(static_cast<EventSource*>(handle));
        if (!handle || it == liveSources.end()) {
            return fail(static_cast<DWORD>(ERROR_INVALID_HANDLE));
        }
        // Copied under the lock, so the source may be deregistered by another thread while this
        // report goes on.
        source = (*it)->name;
    }
    const char* typeText = typeName(type);
    if (!typeText) {
        return fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    // Escaping comes after the inserts and %n are expanded, so line breaks from the message text
    // itself are spelled out too, and the tabs in the finished line are separators only.
    const std::string message = escapeControls(messageOf(source, eventId, inserts));
    const std::string code = std::to_string(eventId & 0xFFFF);

    // Syslog comes first: if the file then fails, the call returns 0 although the event has
    // already reached syslog.
    toSyslog(source, syslogPriority(type), "event " + code + ": " + message);

    const std::string line = utcNow() + "\t" + source + "\t" + typeText + "\t" + code + "\t" + message + "\n";
    std::string path;
    try {
        path = eventLogPath();
    } catch (const std::exception&) {
        return fail(static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    std::lock_guard<std::mutex> lock(fileMutex);
    OwnedFile file;
    FileProblem problem;
    // One write of the whole line on an O_APPEND file: another process's reports never cut into it.
    if (!file.open(path, OwnedAccess::Append, true, problem) || !file.write(line, problem) ||
        !file.close(problem)) {
        return fail(fileError(problem.error));
    }
    return 1;
}

std::string utf8Of(const char* text)
{
    return text;
}

std::string utf8Of(const char16_t* text)
{
    return utf16ToUtf8(text);
}

// ReportEvent in either width: every insert must be there.
template <class Char>
BOOL reportAs(HANDLE handle, WORD type, DWORD eventId, WORD count, const Char* const* strings) noexcept
{
    // With a count of 0, strings may be null. The callers are noexcept, so whatever is thrown
    // below ends here and is reported as ERROR_NOT_ENOUGH_MEMORY.
    try {
        std::vector<std::string> inserts;
        for (WORD i = 0; i < count; ++i) {
            if (!strings || !strings[i]) {
                return fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            }
            inserts.push_back(utf8Of(strings[i]));
        }
        return report(handle, type, eventId, inserts);
    } catch (...) {
        return fail(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    }
}

}  // namespace

std::string eventLogPath()
{
    return stateSubdirectory("eventlog") + "/Application.log";
}

// Expands %%, %n and the numbered inserts %1 to %99 in a single pass. Inserted text is not scanned
// again, so a %2 inside an insert stays as it is. A % before anything else is kept.
std::string formatEventMessage(const std::string& text, const std::vector<std::string>& inserts)
{
    std::string out;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (text[i] != '%' || i + 1 >= n) {
            out += text[i];
            continue;
        }
        const char next = text[i + 1];
        if (next == '%') {
            out += '%';
            ++i;
        } else if (next == 'n') {
            out += '\n';
            ++i;
        } else if (next >= '1' && next <= '9') {
            std::size_t j = i + 1;
            std::size_t number = 0;
            // At most two digits are read: %123 is insert 12 followed by the character 3. The
            // first digit is 1 to 9, so number - 1 cannot wrap below zero.
            while (j < n && j < i + 3 && text[j] >= '0' && text[j] <= '9') {
                number = number * 10 + static_cast<std::size_t>(text[j] - '0');
                ++j;
            }
            std::size_t end = j;
            // A format such as the !s! in %1!s! is skipped, not applied. Without a closing mark,
            // the ! is ordinary text.
            if (end < n && text[end] == '!') {
                const std::size_t close = text.find('!', end + 1);
                if (close != std::string::npos) {
                    end = close + 1;
                }
            }
            if (number <= inserts.size()) {
                out += inserts[number - 1];
            } else {
                // A number beyond the inserts keeps its placeholder: with two inserts, %3!d! comes
                // out unchanged.
                out.append(text, i, end - i);
            }
            // The loop's own ++i then lands on the first character after the placeholder.
            i = end - 1;
        } else {
            out += '%';
        }
    }
    return out;
}

void setEventMessageText(DWORD messageId, const std::string& text)
{
    std::string trimmed = text;
    // A trailing line break would otherwise show up as a spelled-out \r\n at the end of the log
    // line.
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) {
        trimmed.pop_back();
    }
    std::lock_guard<std::mutex> lock(messagesMutex);
    messageTexts[messageId] = trimmed;
}

void clearEventMessageTexts()
{
    std::lock_guard<std::mutex> lock(messagesMutex);
    messageTexts.clear();
}

void setSyslogWriterForTests(SyslogWriter writer)
{
    std::lock_guard<std::mutex> lock(syslogMutex);
    syslogWriter = std::move(writer);
}

// A null server means the local machine; a null source name becomes empty and is refused.
HANDLE RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName) noexcept
{
    try {
        return registerSource(lpUNCServerName ? lpUNCServerName : "", lpSourceName ? lpSourceName : "");
    } catch (...) {
        SetLastError(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
        return nullptr;
    }
}

HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName) noexcept
{
    try {
        return registerSource(utf16ToUtf8(lpUNCServerName), utf16ToUtf8(lpSourceName));
    } catch (...) {
        SetLastError(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
        return nullptr;
    }
}

// The category, user SID and raw data are accepted for the call's shape but not recorded.
BOOL ReportEventA(HANDLE hEventLog, WORD wType, WORD /*wCategory*/, DWORD dwEventID, PSID /*lpUserSid*/,
                  WORD wNumStrings, DWORD /*dwDataSize*/, LPCSTR* lpStrings, void* /*lpRawData*/) noexcept
{
    return reportAs(hEventLog, wType, dwEventID, wNumStrings, lpStrings);
}

BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD /*wCategory*/, DWORD dwEventID, PSID /*lpUserSid*/,
                  WORD wNumStrings, DWORD /*dwDataSize*/, LPCWSTR* lpStrings, void* /*lpRawData*/) noexcept
{
    return reportAs(hEventLog, wType, dwEventID, wNumStrings, lpStrings);
}

BOOL DeregisterEventSource(HANDLE hEventLog) noexcept
{
    // Declared before the lock so that it is destroyed after it: the source is deleted once the
    // mutex is free again.
    std::unique_ptr<EventSource> source;
    std::lock_guard<std::mutex> lock(sourcesMutex);
    const auto it = liveSources.find(static_cast<EventSource*>(hEventLog));
    if (!hEventLog || it == liveSources.end()) {
        return fail(static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    source.reset(*it);
    liveSources.erase(it);
    return 1;
}

LONG installEventSource(const std::string& source, const std::string& messageFile, DWORD typesSupported)
{
    // A backslash separates registry keys, so a name with one would create a nested key instead of
    // a source.
    if (source.empty() || hasControlCharacter(source) || source.find('\\') != std::string::npos) {
        return ERROR_INVALID_PARAMETER;
    }
    const std::string path = std::string(EventLogApplicationKeyPath) + "\\" + source;
    RegistryTransaction transaction;
    if (transaction.status() != ERROR_SUCCESS) {
        return transaction.status();
    }
    HKEY key = nullptr;
    LONG result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    // Registry strings are stored with their terminating zero, which the size has to include:
    // "a.dll" is written as 6 bytes.
    const std::string file = messageFile + std::string(1, '\0');
    result = RegSetValueExA(key, EventMessageFileValue, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.data()),
                            static_cast<DWORD>(file.size()));
    if (result == ERROR_SUCCESS) {
        result = RegSetValueExA(key, TypesSupportedValue, 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&typesSupported), sizeof typesSupported);
    }
    RegCloseKey(key);
    // Commit is reached only when both values were written and the key is closed; an earlier error
    // is returned without committing.
    return result == ERROR_SUCCESS ? transaction.commit() : result;
}

LONG removeEventSource(const std::string& source)
{
    // An empty name would stand for the Application key itself, and with it the entries of the
    // other sources.
    if (source.empty() || source.find('\\') != std::string::npos) {
        return ERROR_INVALID_PARAMETER;
    }
    HKEY application = nullptr;
    LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, EventLogApplicationKeyPath, 0, KEY_ALL_ACCESS, &application);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    HKEY probe = nullptr;
    // Opened only to learn whether the source exists: if not, the caller gets this call's error
    // and nothing is deleted.
    result = RegOpenKeyExA(application, source.c_str(), 0, KEY_READ, &probe);
    if (result == ERROR_SUCCESS) {
        RegCloseKey(probe);
        result = RegDeleteTreeA(application, source.c_str());
    }
    RegCloseKey(application);
    return result;
}

}  // namespace Platform
}  // namespace Velto
