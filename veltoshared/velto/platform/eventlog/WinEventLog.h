#pragma once
// The event-log interface the product is written against, shaped like the Win32 calls: an event
// source handle, ReportEvent with the event type, the event id (a message id of the program's message
// table) and insertion strings, BOOL results with the failure code kept for GetLastError
// (WinLastError.h).
//
// Each report becomes one line of eventlog/Application.log in the platform state directory (0600, a
// regular file of the agent's account, never reached through a symbolic link):
//   <UTC time>\t<source>\t<type>\t<event id>\t<message>
// e.g. "2026-12-13T18:00:00Z\tOrvane\tInformation\t105\tThe service was started.". The event id is the
// message id's low 16 bits (the event code Windows shows); the message is the text registered for the
// message id with %1, %2 ... filled from the insertion strings, or, for an id without a text, what the
// Windows event viewer shows then. Control characters (line breaks included) are written escaped
// ("\n", "\r", "\t", "\xHH"), so a report is always exactly one line. The same report also goes to
// syslog(3) with the source as ident.
//
// Registering a source for the event viewer is what an installer does on Windows: installEventSource
// writes the key EventLog\Application\<source> below the services key. Reporting works without it.
//
// Every call may be made from any thread and never throws.
#include <functional>
#include <string>
#include <vector>

#include "velto/platform/core/WinLastError.h"
#include "velto/platform/registry/WinRegistryApi.h"
#include "velto/platform/core/WinTypes.h"

namespace Velto {
namespace Platform {

using HANDLE = void*;
using PSID = void*;

// Event types.
constexpr WORD EVENTLOG_SUCCESS = 0x0000;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// The key below HKEY_LOCAL_MACHINE that holds one sub-key per registered source of the Application log,
// and the values of a source.
inline constexpr char EventLogApplicationKeyPath[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
inline constexpr char EventMessageFileValue[] = "EventMessageFile";  // REG_EXPAND_SZ
inline constexpr char TypesSupportedValue[] = "TypesSupported";      // REG_DWORD

// A handle for reporting under lpSourceName (no control characters). lpUNCServerName must name the
// local machine (null or empty): ERROR_INVALID_NAME otherwise.
HANDLE RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName) noexcept;
HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName) noexcept;

// Writes one report (see above). wCategory, lpUserSid and the raw data are accepted and not
// recorded. An unknown type, or fewer strings than wNumStrings says, gives ERROR_INVALID_PARAMETER; a
// log file that cannot be written ERROR_ACCESS_DENIED, ERROR_PATH_NOT_FOUND or ERROR_WRITE_FAULT.
BOOL ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid, WORD wNumStrings,
                  DWORD dwDataSize, LPCSTR* lpStrings, void* lpRawData) noexcept;
BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid, WORD wNumStrings,
                  DWORD dwDataSize, LPCWSTR* lpStrings, void* lpRawData) noexcept;

BOOL DeregisterEventSource(HANDLE hEventLog) noexcept;

// The program's message table: the text of a message id (a trailing line break is dropped), used by
// every later report with that id. The table is the process's, as a message file is the executable's.
void setEventMessageText(DWORD messageId, const std::string& text);
void clearEventMessageTexts();

// A message text with its inserts filled as FormatMessage fills them: %1 ... %99 the inserts (an
// optional "!format!" after the number is skipped; a number without an insert stays as written), %%
// a percent sign, %n a line break.
std::string formatEventMessage(const std::string& text, const std::vector<std::string>& inserts);

// Writes the source's key (EventMessageFile, TypesSupported), replacing an earlier one; the registry's
// result.
LONG installEventSource(const std::string& source, const std::string& messageFile,
                        DWORD typesSupported = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE);
// Deletes the source's key; ERROR_FILE_NOT_FOUND when there was none.
LONG removeEventSource(const std::string& source);

// The log file reports are appended to.
std::string eventLogPath();

// For tests: receives what would go to syslog(3) (ident, priority, message) instead of syslog; null
// restores syslog.
using SyslogWriter = std::function<void(const std::string& ident, int priority, const std::string& message)>;
void setSyslogWriterForTests(SyslogWriter writer);

}  // namespace Platform
}  // namespace Velto
