/*
 * Implements the Win32 registry calls on top of one SQLite database, in which keys and values are
 * rows and a sub-key path is a walk from parent to child. An exported call turns its names into
 * UTF-8, checks them, and passes to a width-neutral function that does its work inside Hive::run,
 * under the process-wide mutex and a transaction. Handles are numbers looked up in a table that
 * maps them to a key's row id and its granted rights. A RegistryTransaction keeps the mutex and an
 * outer transaction, so calls made meanwhile on its thread nest inside and are kept or undone
 * together. Failures inside travel as exceptions and leave as Win32 codes.
 */
#include "velto/platform/registry/WinRegistryApi.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>

#include <boost/locale/utf.hpp>

#include "velto/base/common.h"
#include "velto/platform/files/PrivateFile.h"
#include "velto/platform/files/StateDirectory.h"

namespace Velto {
namespace Platform {

namespace {

using boost::locale::utf::code_point;
using boost::locale::utf::utf_traits;

// Boost's decoder reports trouble through two reserved results: one for a malformed sequence and
// one for a sequence cut off by the end of the text. Both count as bad here, since a name is
// complete when it is decoded.
bool isBadCodePoint(code_point c)
{
    return c == boost::locale::utf::illegal || c == boost::locale::utf::incomplete;
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------------------
// Text helpers

enum class Form { Narrow, Wide };

constexpr std::int64_t kFirstRootId = 1;
// The schema inserts the predefined roots as rows 1 to 5 and AUTOINCREMENT numbers later keys
// above them, so deleteKey recognises a root by id <= 5. A change to the root rows must keep this
// bound in step.
constexpr std::int64_t kLastRootId = 5;

// Names must be well-formed UTF-8 (narrow calls) or UTF-16 (wide calls); this counts the UTF-16 units of
// a UTF-8 name and refuses a malformed one.
bool utf16Length(const std::string& name, std::size_t& units)
{
    units = 0;
    auto it = name.begin();
    while (it != name.end()) {
        const code_point c = utf_traits<char>::decode(it, name.end());
        // A decoded zero is refused as well: a name with an embedded null could not be handed back
        // through the null-terminated name buffers of the enumeration calls.
        if (isBadCodePoint(c) || c == 0) {
            return false;
        }
        // Code points above U+FFFF take a surrogate pair. "a" followed by U+1F600 is 5 bytes of
        // UTF-8 but 1 + 2 = 3 units, and the name limits are compared with the 3.
        units += c > 0xFFFF ? 2 : 1;
    }
    return true;
}

// Converts a null-terminated UTF-16 name and fails on an unpaired surrogate instead of replacing
// it, so two different malformed names cannot become the same key. A null pointer gives the empty
// name and succeeds; callers for which null is an error test for it themselves. After a failure
// `out` may hold the part converted so far.
bool strictUtf16ToUtf8(const char16_t* text, std::string& out)
{
    out.clear();
    if (!text) {
        return true;
    }
    const char16_t* end = text;
    while (*end) {
        ++end;
    }
    const char16_t* it = text;
    while (it != end) {
        const code_point c = utf_traits<char16_t>::decode(it, end);
        if (isBadCodePoint(c)) {
            return false;
        }
        utf_traits<char>::encode(c, std::back_inserter(out));
    }
    return true;
}

// The comparison key of a name: ASCII letters folded to upper case, as the registry orders names.
std::string foldName(const std::string& name)
{
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return folded;
}

// The limit counts UTF-16 units, not bytes, so both call widths accept the same names. Malformed
// and overlong names give the same code; the query and delete calls for values turn it into "not
// found", because such a name cannot have been stored.
LONG checkName(const std::string& name, DWORD limit)
{
    std::size_t units = 0;
    if (!utf16Length(name, units) || units > limit) {
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

// Splits a sub-key path into its names. A trailing '\' is ignored; an empty name elsewhere, "." and
// ".." are refused.
LONG splitPath(const std::string& path, std::vector<std::string>& names)
{
    names.clear();
    if (path.empty()) {
        return ERROR_SUCCESS;
    }
    std::string rest = path;
    if (rest.back() == '\\') {
        // One separator is removed, not a run of them: "A\\" becomes "A\", whose second name is
        // empty and is refused by the loop.
        rest.pop_back();
        if (rest.empty()) {
            return ERROR_BAD_PATHNAME;
        }
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t sep = rest.find('\\', start);
        std::string name = rest.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
        // "." and ".." name no key of their own: a path that holds them is refused, never walked.
        if (name.empty() || name == "." || name == "..") {
            return ERROR_BAD_PATHNAME;
        }
        if (const LONG rc = checkName(name, REG_MAX_KEY_NAME_LENGTH); rc != ERROR_SUCCESS) {
            return rc;
        }
        names.push_back(std::move(name));
        if (sep == std::string::npos) {
            return ERROR_SUCCESS;
        }
        start = sep + 1;
    }
}

bool isStringType(DWORD type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Reads each pair of bytes as one unit, low byte first, whatever the machine's byte order. The
// division drops an odd last byte: 5 bytes give 2 units.
std::string utf16BytesToUtf8(const std::string& bytes)
{
    std::u16string units(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        // The casts to unsigned char keep bytes of 0x80 and above from being sign-extended, which
        // would set the whole upper half of the unit.
        units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                         (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    }
    return utf16ToUtf8(units);
}

// The reverse of utf16BytesToUtf8, low byte first: the unit 0x20AC becomes the bytes AC 20.
std::string utf8ToUtf16Bytes(const std::string& text)
{
    const std::u16string units = utf8ToUtf16(text);
    std::string bytes(units.size() * 2, '\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        bytes[2 * i] = static_cast<char>(units[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(units[i] >> 8);
    }
    return bytes;
}

// The data of a value as the caller's form sees them: string data stored in the other form are converted.
std::string presentData(DWORD type, std::string data, bool storedWide, Form form)
{
    // Data written and read in the same form come back byte for byte, including a missing or
    // doubled terminator. Types that are not strings are never converted, even when their bytes
    // happen to be text.
    if (!isStringType(type) || storedWide == (form == Form::Wide)) {
        return data;
    }
    return storedWide ? utf16BytesToUtf8(data) : utf8ToUtf16Bytes(data);
}

// Turns the requested mask into the rights recorded with the handle. Nothing is refused here; the
// mask matters later, when handleKey tests it for the specific right an operation needs. The
// generic bits therefore have to be expanded now, since a handle carrying just GENERIC_READ would
// fail a test for KEY_QUERY_VALUE.
REGSAM grantedAccess(REGSAM desired)
{
    // The view bits select no separate store: 32-bit and 64-bit callers share the same keys, so
    // the bits are dropped from the rights.
    REGSAM granted = desired & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
    if (granted & GENERIC_READ) {
        granted |= KEY_READ;
    }
    if (granted & GENERIC_WRITE) {
        granted |= KEY_WRITE;
    }
    if (granted & GENERIC_EXECUTE) {
        granted |= KEY_EXECUTE;
    }
    if (granted & (GENERIC_ALL | MAXIMUM_ALLOWED)) {
        granted |= KEY_ALL_ACCESS;
    }
    return granted;
}

// One view flag alone is accepted and has no effect; asking for both at once contradicts itself,
// and openKey and createKey refuse it.
bool bothViews(REGSAM sam)
{
    return (sam & KEY_WOW64_32KEY) && (sam & KEY_WOW64_64KEY);
}

// ---------------------------------------------------------------------------------------------------------
// The hive

struct SqlError {
    int code;
};

// The Win32 code of a failed SQLite step. Busy is another connection holding the write lock past the
// busy wait (the hive has one connection per process, and no shared cache, so that is another process);
// anything else is a failure of the hive itself.
LONG resultOf(int sqliteResult)
{
    // The low byte is the primary code and the bits above it refine it. An extended code such as
    // 517 (5 + 2 * 256) is thus still recognised as SQLITE_BUSY, which is 5.
    const int primary = sqliteResult & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? ERROR_BUSY : ERROR_REGISTRY_IO_FAILED;
}

// What an open handle stands for: the key's row id, not its path, and the rights fixed when it was
// opened. The row may be deleted while the handle is open, so handleKey checks on each use that it
// still exists.
struct KeyHandle {
    std::int64_t key;
    REGSAM access;
};

// A cached prepared statement, borrowed for one use and reset afterwards (an unreset statement would keep
// a read snapshot open and hide other processes' writes).
class Statement {
public:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : _db(db), _stmt(stmt) {}
    ~Statement()
    {
        // The result of the reset is ignored because it repeats the error of the last step, which
        // step() has already thrown. Clearing the bindings also frees the copies of the bound text
        // and blobs.
        sqlite3_reset(_stmt);
        sqlite3_clear_bindings(_stmt);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::int64_t value)
    {
        check(sqlite3_bind_int64(_stmt, index, value));
        return *this;
    }
    Statement& bindText(int index, const std::string& text)
    {
        // SQLITE_TRANSIENT makes SQLite copy the text. This is needed because callers bind
        // temporaries such as foldName(name), which are gone before a later step() reads them.
        check(sqlite3_bind_text(_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bindBlob(int index, const std::string& bytes)
    {
        if (bytes.empty()) {
            // Binds a blob of length zero rather than NULL, which the NOT NULL data column would
            // reject. A value with no data is thus stored as a real, empty value.
            check(sqlite3_bind_zeroblob(_stmt, index, 0));
        } else {
            check(sqlite3_bind_blob(_stmt, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
        }
        return *this;
    }
    // True while a row is available.
    bool step()
    {
        const int rc = sqlite3_step(_stmt);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc == SQLITE_DONE) {
            return false;
        }
        // Busy, I/O and constraint errors all leave here, so a false result always means that the
        // rows ran out and never that the query failed.
        throw SqlError{rc};
    }
    std::int64_t integer(int column) { return sqlite3_column_int64(_stmt, column); }
    std::string text(int column)
    {
        // The text must be fetched before its size: sqlite3_column_text may convert the column,
        // and sqlite3_column_bytes then reports the length of the converted form.
        const auto* p = sqlite3_column_text(_stmt, column);
        const int n = sqlite3_column_bytes(_stmt, column);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
    }
    std::string blob(int column)
    {
        const void* p = sqlite3_column_blob(_stmt, column);
        const int n = sqlite3_column_bytes(_stmt, column);
        // SQLite returns a null pointer for a blob of length zero, so null here means empty data
        // and not an error.
        return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
    }
    // Counts the rows changed by the last completed INSERT, UPDATE or DELETE on the connection, so
    // it must be read before another such statement runs.
    int changes() const { return sqlite3_changes(_db); }

private:
    void check(int rc)
    {
        if (rc != SQLITE_OK) {
            throw SqlError{rc};
        }
    }
    sqlite3* _db;
    sqlite3_stmt* _stmt;
};

// Runs at each opening, so every statement must tolerate tables and rows that already exist.
// Uniqueness is on the folded name, which gives a parent at most one child per name regardless of
// ASCII case. AUTOINCREMENT never hands out a deleted id again; without it, a handle to a deleted
// key could come to name a newer key. `wide` records whether the data were written by a wide call.
// Nothing cascades: removeKey has to delete a key's values itself.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  parent INTEGER NOT NULL,"
    "  name TEXT NOT NULL,"
    "  fold TEXT NOT NULL,"
    "  UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS vals("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  key INTEGER NOT NULL,"
    "  name TEXT NOT NULL,"
    "  fold TEXT NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  wide INTEGER NOT NULL,"
    "  UNIQUE(key, fold));"
    "CREATE INDEX IF NOT EXISTS vals_order ON vals(key, id);"
    "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES"
    "  (1, 0, 'HKEY_CLASSES_ROOT', 'HKEY_CLASSES_ROOT'),"
    "  (2, 0, 'HKEY_CURRENT_USER', 'HKEY_CURRENT_USER'),"
    "  (3, 0, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE'),"
    "  (4, 0, 'HKEY_USERS', 'HKEY_USERS'),"
    "  (5, 0, 'HKEY_CURRENT_CONFIG', 'HKEY_CURRENT_CONFIG');";

// How long SQLite waits for another process's lock before a step gives up as busy; the caller then
// sees ERROR_BUSY.
constexpr int kBusyTimeoutMs = 30000;
constexpr int kOpenAttempts = 250;  // 20 ms apart: five seconds

// Makes a hive file private (0600) after checking that it is ours: a regular file of the agent's account
// with one link, reached without a symbolic link. A missing -wal or -shm file is fine (SQLite makes it).
bool makePrivate(const std::string& path, bool create, std::string& reason)
{
    FileProblem problem;
    OwnedFile file;
    if (!file.open(path, OwnedAccess::ReadWrite, create, problem)) {
        // Absence is accepted just for the files that are not to be created here. Any other
        // problem, such as a wrong owner or a link, refuses the hive and is described in `reason`.
        if (!create && problem.error == ENOENT) {
            return true;
        }
        reason = path + " " + problem.text;
        return false;
    }
    if (!file.setMode(0600, problem) || !file.close(problem)) {
        reason = path + ": " + problem.text;
        return false;
    }
    return true;
}

// Opens the hive's database, switches it to WAL with secure deletion and makes sure the tables exist.
// SQLITE_OK with db set, else the result of the step that failed (db closed and null).
int connect(const std::string& path, int busyWaitMs, sqlite3*& db)
{
    db = nullptr;
    // NOFOLLOW makes SQLite itself refuse a symbolic link when it opens the path again after
    // makePrivate's check. FULLMUTEX has SQLite serialise use of the connection.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, busyWaitMs);
        rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    }
    if (rc == SQLITE_OK) {
        // In WAL mode FULL syncs the log at each commit, so a change reported as successful
        // survives a power failure, at the cost of a sync per writing transaction.
        rc = sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    }
    if (rc == SQLITE_OK) {
        // The hive holds secrets: a value deleted or replaced is overwritten with zeros in its page, so
        // neither the database nor the write-ahead log keeps an old value in its free space.
        rc = sqlite3_exec(db, "PRAGMA secure_delete=ON", nullptr, nullptr, nullptr);
    }
    if (rc == SQLITE_OK) {
        // Takes the write lock before the tables are looked at, so processes starting together
        // create the schema one after the other. The roots and tables appear together or not at
        // all.
        rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK) {
                rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            }
            if (rc != SQLITE_OK) {
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            }
        }
    }
    if (rc != SQLITE_OK) {
        // SQLite usually supplies a connection object even when opening fails, so it has to be
        // closed on this path too; closing a null one does nothing.
        sqlite3_close(db);
        db = nullptr;
    }
    return rc;
}

// The one hive of the process: a single SQLite connection behind a recursive mutex (recursive so that a
// RegistryTransaction's thread can make its calls while it holds the hive), plus the table of open handles.
class Hive {
public:
    static Hive& instance()
    {
        // Never destroyed: registry calls made while other static objects are destroyed stay valid.
        static Hive* hive = new Hive;
        return *hive;
    }

    std::recursive_mutex& mutex() { return _mutex; }

    // Runs fn in a transaction (a savepoint when one is already open on this thread). A changing call
    // keeps its work only when fn returns ERROR_SUCCESS.
    template <class Fn>
    LONG run(bool write, Fn&& fn) noexcept
    {
        try {
            std::lock_guard<std::recursive_mutex> lock(_mutex);
            if (const LONG rc = open(); rc != ERROR_SUCCESS) {
                return rc;
            }
            // Declared after the lock, so it is destroyed before it: a rollback still happens
            // under the mutex. Statements made inside fn are already reset by then, which lets the
            // commit end the read snapshot.
            Scope scope(*this, write);
            const LONG rc = fn();
            // A read has nothing to undo, so it commits even when fn reports, say,
            // ERROR_FILE_NOT_FOUND. For a changing call the missing commit makes the Scope's
            // destructor roll back.
            if (rc == ERROR_SUCCESS || !write) {
                scope.commit();
            }
            return rc;
        } catch (const SqlError& e) {
            return resultOf(e.code);
        } catch (const std::bad_alloc&) {
            return ERROR_NOT_ENOUGH_MEMORY;
        } catch (...) {
            return ERROR_REGISTRY_IO_FAILED;
        }
    }

    // Outer transaction of a RegistryTransaction; the caller holds the mutex.
    LONG beginOuter() noexcept
    {
        try {
            if (const LONG rc = open(); rc != ERROR_SUCCESS) {
                return rc;
            }
            if (_depth == 0) {
                // IMMEDIATE takes the write lock at the start. The calls made inside then need not
                // upgrade a read transaction, which can fail as busy once another process has
                // written.
                exec("BEGIN IMMEDIATE");
            } else {
                // Savepoints may share one name because SQLite resolves it to the innermost one,
                // so nesting to any depth works with "reg" alone.
                exec("SAVEPOINT reg");
            }
            // Counted after the statement has succeeded. A failed beginOuter leaves the depth as
            // it was and must not be followed by endOuter.
            ++_depth;
            return ERROR_SUCCESS;
        } catch (const SqlError& e) {
            return resultOf(e.code);
        } catch (...) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
    }

    // Must be called exactly once for each successful beginOuter, with the mutex still held. A
    // failed commit is rolled back as well, so the transaction is over in either case.
    LONG endOuter(bool commit) noexcept
    {
        // The depth is lowered first, so `outermost` describes the level being closed: going from
        // 2 to 1 releases the savepoint, going from 1 to 0 commits.
        --_depth;
        const bool outermost = _depth == 0;
        if (sqlite3_get_autocommit(_db)) {
            // The transaction was already undone by SQLite after an I/O error.
            return commit ? ERROR_REGISTRY_IO_FAILED : ERROR_SUCCESS;
        }
        int rc = SQLITE_OK;
        if (commit) {
            rc = sqlite3_exec(_db, outermost ? "COMMIT" : "RELEASE reg", nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK) {
                return ERROR_SUCCESS;
            }
        }
        rollback(outermost);
        return commit ? resultOf(rc) : ERROR_SUCCESS;
    }

    // The cache is keyed by the address of the SQL, not its text, so callers must pass string
    // literals or other text that stays in place. Two Statements for the same literal must not be
    // alive together: they would share one sqlite3_stmt, and the first destroyed would reset the
    // other.
    Statement statement(const char* sql)
    {
        auto found = _statements.find(sql);
        if (found == _statements.end()) {
            sqlite3_stmt* stmt = nullptr;
            const int rc = sqlite3_prepare_v3(_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
            if (rc != SQLITE_OK) {
                throw SqlError{rc};
            }
            found = _statements.emplace(sql, stmt).first;
        }
        return Statement(_db, found->second);
    }

    // Meaningful right after an INSERT, while the caller still holds the mutex and no other insert
    // has run on the connection.
    std::int64_t lastInsertId() const { return sqlite3_last_insert_rowid(_db); }

    // Handles. The caller holds the mutex.
    LONG resolve(HKEY handle, KeyHandle& out) const
    {
        const auto value = reinterpret_cast<std::uintptr_t>(handle);
        if (value >= 0x80000000u && value <= 0x80000005u && value != 0x80000004u) {
            out.key = value == 0x80000005u ? 5 : static_cast<std::int64_t>(value - 0x80000000u) + 1;
            out.access = KEY_ALL_ACCESS;
            return ERROR_SUCCESS;
        }
        const auto found = _handles.find(value);
        if (found == _handles.end()) {
            return ERROR_INVALID_HANDLE;
        }
        out = found->second;
        return ERROR_SUCCESS;
    }

    HKEY addHandle(std::int64_t key, REGSAM access)
    {
        // Callers come here after their transaction has ended and the mutex has been released, so
        // it is taken again. Should the key be deleted in between, the new handle answers
        // ERROR_KEY_DELETED when used.
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        // Numbers only go up, starting with 0x10004, and are not given out again after closing. A
        // second close of the same handle therefore fails instead of closing someone else's.
        _nextHandle += 4;
        _handles.emplace(_nextHandle, KeyHandle{key, access});
        return reinterpret_cast<HKEY>(_nextHandle);
    }

    LONG closeHandle(HKEY handle)
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        KeyHandle unused{};
        if (!handle) {
            return ERROR_INVALID_HANDLE;
        }
        if (_handles.erase(reinterpret_cast<std::uintptr_t>(handle)) == 1) {
            return ERROR_SUCCESS;
        }
        return resolve(handle, unused);  // predefined roots close successfully
    }

    // Closes the database and forgets every handle; the next call opens the hive afresh.
    void close() noexcept
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        for (auto& entry : _statements) {
            // Statements must be finalised before the connection is closed, as sqlite3_close
            // refuses with SQLITE_BUSY while any remain. _nextHandle is left as it is, so a handle
            // from before the close cannot match one opened later.
            sqlite3_finalize(entry.second);
        }
        _statements.clear();
        _handles.clear();
        sqlite3_close(_db);
        _db = nullptr;
        _depth = 0;
    }

private:
    // One level of transaction for the length of a block: it is undone on leaving unless commit()
    // succeeded. If the constructor throws, the depth is untouched and the destructor does not
    // run.
    class Scope {
    public:
        Scope(Hive& hive, bool write) : _hive(hive)
        {
            if (_hive._depth == 0) {
                // A plain BEGIN takes no lock until the first read, so reads do not hold up a
                // writer in another process, while a writer queues for the write lock at once.
                _hive.exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
                _kind = Kind::Outer;
            } else if (sqlite3_get_autocommit(_hive._db)) {
                // An enclosing RegistryTransaction lost its transaction to an I/O error: refuse to carry on
                // outside of it.
                throw SqlError{SQLITE_ERROR};
            } else if (write) {
                _hive.exec("SAVEPOINT reg");
                _kind = Kind::Savepoint;
            }
            ++_hive._depth;
        }
        ~Scope()
        {
            --_hive._depth;
            if (!_done && _kind != Kind::None) {
                _hive.rollback(_kind == Kind::Outer);
            }
        }
        void commit()
        {
            _done = true;
            if (_kind == Kind::Outer) {
                if (const int rc = sqlite3_exec(_hive._db, "COMMIT", nullptr, nullptr, nullptr); rc != SQLITE_OK) {
                    // Puts the flag back before throwing so that the destructor rolls back.
                    // Otherwise a COMMIT that failed as busy would leave the transaction open on
                    // the connection.
                    _done = false;
                    throw SqlError{rc};
                }
            } else if (_kind == Kind::Savepoint) {
                if (const int rc = sqlite3_exec(_hive._db, "RELEASE reg", nullptr, nullptr, nullptr); rc != SQLITE_OK) {
                    _done = false;
                    throw SqlError{rc};
                }
            }
        }

    private:
        enum class Kind { None, Outer, Savepoint };
        Hive& _hive;
        Kind _kind = Kind::None;
        bool _done = false;
    };

    void exec(const char* sql)
    {
        const int rc = sqlite3_exec(_db, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            throw SqlError{rc};
        }
    }

    void rollback(bool outermost) noexcept
    {
        // Autocommit being on means SQLite has already ended the transaction by itself, and a
        // ROLLBACK would then be an error.
        if (sqlite3_get_autocommit(_db)) {
            return;
        }
        if (outermost) {
            sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
        } else {
            sqlite3_exec(_db, "ROLLBACK TO reg", nullptr, nullptr, nullptr);
            // ROLLBACK TO undoes the changes but keeps the savepoint on SQLite's stack. The
            // release removes it; otherwise the next "reg" would nest inside a leftover.
            sqlite3_exec(_db, "RELEASE reg", nullptr, nullptr, nullptr);
        }
    }

    // Opens registry.db on first use. A failure is not remembered: the next call tries again.
    LONG open()
    {
        if (_db) {
            return ERROR_SUCCESS;
        }
        std::string path;
        try {
            path = stateDirectory() + "/registry.db";
        } catch (const std::exception& e) {
            _openError = e.what();
            return ERROR_CANTOPEN;
        }
        // The hive holds the agent key and password hashes: create it 0600 ourselves, refusing a link,
        // before SQLite opens it. SQLite gives the -wal and -shm files it creates the mode of the database
        // file; ones left from before are tightened here. This must happen before SQLite holds its locks:
        // closing any descriptor of a file drops all of the process's POSIX locks on it, and a lost lock on
        // the -shm file lets another process truncate it under our mapping.
        std::string reason;
        if (!makePrivate(path, true, reason) || !makePrivate(path + "-wal", false, reason) ||
            !makePrivate(path + "-shm", false, reason)) {
            _openError = "The registry hive is refused: " + reason;
            return ERROR_CANTOPEN;
        }
        // Prepared before the attempts so that a failure needs to append only SQLite's text;
        // success clears it again.
        _openError = "The registry hive " + path + " cannot be opened";
        // Another process creating the hive or switching it to WAL at this moment makes these steps answer
        // "busy" without always waiting on the busy handler; such an open is tried again for a while.
        sqlite3* db = nullptr;
        // At most 250 pauses of 20 ms, on top of whatever each attempt spends in the busy handler.
        // Errors other than busy or locked end the loop at once, since waiting would not change
        // them.
        for (int attempt = 0;; ++attempt) {
            const int rc = connect(path, _busyWaitMs, db);
            if (rc == SQLITE_OK) {
                break;
            }
            if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || attempt >= kOpenAttempts) {
                _openError += " (" + std::string(sqlite3_errstr(rc)) + ")";
                return ERROR_CANTOPEN;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        _db = db;
        _openError.clear();
        return ERROR_SUCCESS;
    }

public:
    // Why the last attempt to open the hive failed; empty once it is open.
    std::string openError()
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        return _openError;
    }

    int setBusyWait(int milliseconds)
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        const int previous = _busyWaitMs;
        // Kept even when the hive is closed, because open() passes it to connect. An open
        // connection also has to be told directly.
        _busyWaitMs = milliseconds;
        if (_db) {
            sqlite3_busy_timeout(_db, milliseconds);
        }
        return previous;
    }

private:
    std::string _openError;
    int _busyWaitMs = kBusyTimeoutMs;

    std::recursive_mutex _mutex;
    sqlite3* _db = nullptr;
    // Open levels of transaction on the connection, guarded by _mutex; 0 means none. It decides
    // between BEGIN and a savepoint, so each increment needs its matching decrement on every path.
    int _depth = 0;
    std::unordered_map<const char*, sqlite3_stmt*> _statements;
    std::unordered_map<std::uintptr_t, KeyHandle> _handles;
    std::uintptr_t _nextHandle = 0x10000;
};

// ---------------------------------------------------------------------------------------------------------
// Operations on the hive; each runs inside Hive::run and so holds the mutex and a transaction.

bool keyAlive(Hive& hive, std::int64_t key)
{
    auto stmt = hive.statement("SELECT 1 FROM keys WHERE id = ?1");
    stmt.bind(1, key);
    return stmt.step();
}

// The handle's key, checked to exist and to grant `needed`.
LONG handleKey(Hive& hive, HKEY handle, REGSAM needed, std::int64_t& key)
{
    KeyHandle resolved{};
    if (const LONG rc = hive.resolve(handle, resolved); rc != ERROR_SUCCESS) {
        return rc;
    }
    if ((resolved.access & needed) != needed) {
        return ERROR_ACCESS_DENIED;
    }
    if (!keyAlive(hive, resolved.key)) {
        return ERROR_KEY_DELETED;
    }
    key = resolved.key;
    return ERROR_SUCCESS;
}

// At most one row can match because (parent, fold) is unique. `parent` is taken by value, which
// lets walk pass the same variable as both parent and result.
bool findChild(Hive& hive, std::int64_t parent, const std::string& name, std::int64_t& child)
{
    auto stmt = hive.statement("SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
    stmt.bind(1, parent).bindText(2, foldName(name));
    if (!stmt.step()) {
        return false;
    }
    child = stmt.integer(0);
    return true;
}

// Follows the names one level at a time and stops at the first that is missing, leaving `found`
// untouched. With no names it answers the starting key.
LONG walk(Hive& hive, std::int64_t key, const std::vector<std::string>& names, std::int64_t& found)
{
    for (const auto& name : names) {
        if (!findChild(hive, key, name, key)) {
            return ERROR_FILE_NOT_FOUND;
        }
    }
    found = key;
    return ERROR_SUCCESS;
}

bool hasChildren(Hive& hive, std::int64_t key)
{
    auto stmt = hive.statement("SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
    stmt.bind(1, key);
    return stmt.step();
}

// Deletes one key and its values but looks at no children. Callers must make sure there are none
// or delete them in the same transaction, or their rows would stay behind without a parent.
void removeKey(Hive& hive, std::int64_t key)
{
    {
        auto stmt = hive.statement("DELETE FROM vals WHERE key = ?1");
        stmt.bind(1, key).step();
    }
    auto stmt = hive.statement("DELETE FROM keys WHERE id = ?1");
    stmt.bind(1, key).step();
}

// A value as stored. `data` are the bytes as written and `wide` says in which form, so both are
// needed before string data can be presented. queryValue leaves `name` empty because its caller
// already knows it.
struct StoredValue {
    std::string name;
    DWORD type = REG_NONE;
    std::string data;
    bool wide = false;
};

// ---------------------------------------------------------------------------------------------------------
// The calls, in one form: names in UTF-8, string data presented in the caller's form.

// Runs body(key) in one transaction (a writing one when write is set) on the key that the handle names,
// once the handle is found to grant the access needed.
template <class Body>
LONG onKey(Hive& hive, bool write, HKEY handle, REGSAM needed, Body&& body)
{
    return hive.run(write, [&]() -> LONG {
        std::int64_t key = 0;
        if (const LONG r = handleKey(hive, handle, needed, key); r != ERROR_SUCCESS) {
            return r;
        }
        return body(key);
    });
}

// The same on the sub-key that names walk down to from the handle's key.
template <class Body>
LONG onSubKey(Hive& hive, bool write, HKEY handle, const std::vector<std::string>& names, Body&& body)
{
    // Asks for no right on the starting handle: the operations that come this way open or delete a
    // key and are not limited by the rights of the handle above it.
    return onKey(hive, write, handle, 0, [&](std::int64_t key) -> LONG {
        if (const LONG r = walk(hive, key, names, key); r != ERROR_SUCCESS) {
            return r;
        }
        return body(key);
    });
}

// Clears the result before the other checks, so the caller never keeps an old handle after a
// failure. The empty path gives a second, independent handle to the same key, with rights of its
// own.
LONG openKey(HKEY handle, const std::string& subKey, REGSAM sam, PHKEY result)
{
    if (!result) {
        return ERROR_INVALID_PARAMETER;
    }
    *result = nullptr;
    if (bothViews(sam)) {
        return ERROR_INVALID_PARAMETER;
    }
    std::vector<std::string> names;
    if (const LONG rc = splitPath(subKey, names); rc != ERROR_SUCCESS) {
        return rc;
    }
    Hive& hive = Hive::instance();
    std::int64_t key = 0;
    const LONG rc = onSubKey(hive, false, handle, names, [&](std::int64_t found) -> LONG {
        key = found;
        return ERROR_SUCCESS;
    });
    if (rc == ERROR_SUCCESS) {
        *result = hive.addHandle(key, grantedAccess(sam));
    }
    return rc;
}

// Creates the missing names of the path from the top down in one transaction, so a failure halfway
// leaves none of them behind. Existing keys are passed through unchanged and keep their spelling.
LONG createKey(HKEY handle, const std::string& subKey, DWORD reserved, DWORD options, REGSAM sam, PHKEY result,
               LPDWORD disposition)
{
    if (!result) {
        return ERROR_INVALID_PARAMETER;
    }
    *result = nullptr;
    if (reserved != 0 || options != REG_OPTION_NON_VOLATILE || bothViews(sam)) {
        return ERROR_INVALID_PARAMETER;
    }
    std::vector<std::string> names;
    if (const LONG rc = splitPath(subKey, names); rc != ERROR_SUCCESS) {
        return rc;
    }
    Hive& hive = Hive::instance();
    std::int64_t key = 0;
    bool created = false;
    const LONG rc = onKey(hive, true, handle, 0, [&](std::int64_t base) -> LONG {
        created = false;
        key = base;
        for (const auto& name : names) {
            std::int64_t child = 0;
            if (findChild(hive, key, name, child)) {
                key = child;
                continue;
            }
            auto stmt = hive.statement("INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)");
            stmt.bind(1, key).bindText(2, name).bindText(3, foldName(name)).step();
            key = hive.lastInsertId();
            // Once a name has been inserted, the ones below it are new too, so the flag describes
            // the last key. For "A\B" with "A" present, "B" is inserted and the caller is told
            // REG_CREATED_NEW_KEY; repeating the call reports REG_OPENED_EXISTING_KEY.
            created = true;
        }
        return ERROR_SUCCESS;
    });
    if (rc == ERROR_SUCCESS) {
        *result = hive.addHandle(key, grantedAccess(sam));
        if (disposition) {
            *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        }
    }
    return rc;
}


// Hands a value's type and data to the caller's buffers, as RegQueryValueEx does.
LONG deliverValue(const StoredValue& value, Form form, LPDWORD type, LPBYTE data, LPDWORD cbData)
{
    if (type) {
        *type = value.type;
    }
    if (!cbData) {
        return ERROR_SUCCESS;
    }
    // Converted before measuring, because the size depends on the caller's form: the same REG_SZ
    // has different byte counts for the narrow and the wide call.
    const std::string bytes = presentData(value.type, value.data, value.wide, form);
    const auto size = static_cast<DWORD>(bytes.size());
    if (data) {
        if (*cbData < size) {
            *cbData = size;
            return ERROR_MORE_DATA;
        }
        if (size > 0) {
            std::memcpy(data, bytes.data(), size);
        }
    }
    *cbData = size;
    return ERROR_SUCCESS;
}

template <class Char>
LONG deliverName(const std::basic_string<Char>& name, Char* buffer, LPDWORD cch)
{
    // The capacity includes the terminator but the length reported back does not. "Run" needs 4:
    // with 3 the call fails and leaves *cch unchanged, with 4 it writes the name and sets *cch to
    // 3.
    if (name.size() + 1 > *cch) {
        return ERROR_MORE_DATA;
    }
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = Char(0);
    *cch = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Copies the row out inside the transaction and fills the caller's buffers after it, so the mutex
// is not held during conversion. The empty name is looked up like any other and serves as the
// key's default value.
LONG queryValue(HKEY handle, const std::string& name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD cbData,
                Form form)
{
    if (reserved || (data && !cbData)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (checkName(name, REG_MAX_VALUE_NAME_LENGTH) != ERROR_SUCCESS) {
        return ERROR_FILE_NOT_FOUND;
    }
    Hive& hive = Hive::instance();
    StoredValue value;
    const LONG rc = onKey(hive, false, handle, KEY_QUERY_VALUE, [&](std::int64_t key) -> LONG {
        auto stmt = hive.statement("SELECT type, data, wide FROM vals WHERE key = ?1 AND fold = ?2");
        stmt.bind(1, key).bindText(2, foldName(name));
        if (!stmt.step()) {
            return ERROR_FILE_NOT_FOUND;
        }
        value.type = static_cast<DWORD>(stmt.integer(0));
        value.data = stmt.blob(1);
        value.wide = stmt.integer(2) != 0;
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    return deliverValue(value, form, type, data, cbData);
}

LONG setValue(HKEY handle, const std::string& name, DWORD reserved, DWORD type, const BYTE* data, DWORD cbData,
              Form form)
{
    // The database takes a value of at most INT_MAX bytes.
    if (reserved != 0 || (!data && cbData > 0) || cbData > static_cast<DWORD>(std::numeric_limits<int>::max())) {
        return ERROR_INVALID_PARAMETER;
    }
    if (const LONG rc = checkName(name, REG_MAX_VALUE_NAME_LENGTH); rc != ERROR_SUCCESS) {
        return rc;
    }
    // The data are copied before the hive is locked, and a null pointer is never handed to
    // std::string, since null is allowed together with a size of 0.
    const std::string bytes = cbData > 0 ? std::string(reinterpret_cast<const char*>(data), cbData) : std::string();
    Hive& hive = Hive::instance();
    return onKey(hive, true, handle, KEY_SET_VALUE, [&](std::int64_t key) -> LONG {
        // Replacing a value updates its row in place: id and name are left out of the update, so
        // the value keeps its place in the enumeration and its first spelling. `wide` must change
        // along with the data, or later reads would convert them wrongly.
        auto stmt = hive.statement(
            "INSERT INTO vals(key, name, fold, type, data, wide) VALUES(?1, ?2, ?3, ?4, ?5, ?6) "
            "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data, wide = excluded.wide");
        stmt.bind(1, key).bindText(2, name).bindText(3, foldName(name)).bind(4, type).bindBlob(5, bytes);
        stmt.bind(6, form == Form::Wide ? 1 : 0).step();
        return ERROR_SUCCESS;
    });
}

// Each call is a transaction of its own that skips `index` rows in folded-name order. Keys added
// or removed between calls shift the positions, so a caller that deletes while enumerating cannot
// just count upwards.
LONG enumKey(HKEY handle, DWORD index, LPDWORD reserved, std::string& name)
{
    if (reserved) {
        return ERROR_INVALID_PARAMETER;
    }
    Hive& hive = Hive::instance();
    return onKey(hive, false, handle, KEY_ENUMERATE_SUB_KEYS, [&](std::int64_t key) -> LONG {
        auto stmt = hive.statement("SELECT name FROM keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2");
        stmt.bind(1, key).bind(2, index);
        if (!stmt.step()) {
            return ERROR_NO_MORE_ITEMS;
        }
        name = stmt.text(0);
        return ERROR_SUCCESS;
    });
}

template <class Char>
void clearClass(Char* cls, LPDWORD cchClass, PFILETIME lastWriteTime)
{
    if (cls && cchClass && *cchClass > 0) {
        cls[0] = Char(0);
    }
    if (cchClass) {
        *cchClass = 0;
    }
    if (lastWriteTime) {
        *lastWriteTime = FILETIME{0, 0};
    }
}

// Values come in the order of their ids, that is, of their creation, unlike sub-keys, which come
// by name. Deleting the value at index 0 moves the one at index 1 to 0.
LONG enumValue(HKEY handle, DWORD index, LPDWORD reserved, StoredValue& value)
{
    if (reserved) {
        return ERROR_INVALID_PARAMETER;
    }
    Hive& hive = Hive::instance();
    return onKey(hive, false, handle, KEY_QUERY_VALUE, [&](std::int64_t key) -> LONG {
        auto stmt =
            hive.statement("SELECT name, type, data, wide FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2");
        stmt.bind(1, key).bind(2, index);
        if (!stmt.step()) {
            return ERROR_NO_MORE_ITEMS;
        }
        value.name = stmt.text(0);
        value.type = static_cast<DWORD>(stmt.integer(1));
        value.data = stmt.blob(2);
        value.wide = stmt.integer(3) != 0;
        return ERROR_SUCCESS;
    });
}

LONG deleteValue(HKEY handle, const std::string& name)
{
    if (checkName(name, REG_MAX_VALUE_NAME_LENGTH) != ERROR_SUCCESS) {
        return ERROR_FILE_NOT_FOUND;
    }
    Hive& hive = Hive::instance();
    return onKey(hive, true, handle, KEY_SET_VALUE, [&](std::int64_t key) -> LONG {
        auto stmt = hive.statement("DELETE FROM vals WHERE key = ?1 AND fold = ?2");
        stmt.bind(1, key).bindText(2, foldName(name)).step();
        // A DELETE that matches nothing also finishes normally, so only the row count tells a
        // missing value from a deleted one. It is read while the statement is still borrowed,
        // before the next change on the connection.
        return stmt.changes() > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
}

// The empty path deletes the handle's own key. Values go with the key, but sub-keys do not: a key
// that still has some is refused, as are the predefined roots.
LONG deleteKey(HKEY handle, const std::string& subKey, DWORD reserved)
{
    if (reserved != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    std::vector<std::string> names;
    if (const LONG rc = splitPath(subKey, names); rc != ERROR_SUCCESS) {
        return rc;
    }
    Hive& hive = Hive::instance();
    return onSubKey(hive, true, handle, names, [&](std::int64_t key) -> LONG {
        if (key <= kLastRootId || hasChildren(hive, key)) {
            return ERROR_ACCESS_DENIED;
        }
        removeKey(hive, key);
        return ERROR_SUCCESS;
    });
}

LONG deleteTree(HKEY handle, const std::string& subKey)
{
    std::vector<std::string> names;
    if (const LONG rc = splitPath(subKey, names); rc != ERROR_SUCCESS) {
        return rc;
    }
    Hive& hive = Hive::instance();
    return onSubKey(hive, true, handle, names, [&](std::int64_t key) -> LONG {
        // The ids are collected completely before anything is deleted, since removing rows from
        // the table that the recursive query is still reading would make its result unreliable.
        // The block then ends the query.
        std::vector<std::int64_t> below;
        {
            auto stmt = hive.statement(
                "WITH RECURSIVE below(id) AS (SELECT id FROM keys WHERE parent = ?1 "
                "UNION ALL SELECT keys.id FROM keys JOIN below ON keys.parent = below.id) SELECT id FROM below");
            stmt.bind(1, key);
            while (stmt.step()) {
                below.push_back(stmt.integer(0));
            }
        }
        for (const std::int64_t id : below) {
            removeKey(hive, id);
        }
        // With no path the key itself stays and just its contents go, so this branch also keeps a
        // predefined root from being deleted. A root cannot be reached by the other branch, as a
        // named key lies at least one level below it.
        if (names.empty()) {
            auto stmt = hive.statement("DELETE FROM vals WHERE key = ?1");
            stmt.bind(1, key).step();
        } else {
            removeKey(hive, key);
        }
        return ERROR_SUCCESS;
    });
}

// Null means the key itself or the default value in the calls that use this; building a
// std::string from a null pointer would be undefined.
std::string narrow(LPCSTR text)
{
    return text ? std::string(text) : std::string();
}

// Runs a call, turning an escaping allocation failure into its Win32 code.
template <class Fn>
LONG guarded(Fn&& fn) noexcept
{
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_REGISTRY_IO_FAILED;
    }
}

// A stored (UTF-8) name in the caller's width, and the form its values are delivered in.
std::string inWidth(const std::string& name, const char*)
{
    return name;
}

std::u16string inWidth(const std::string& name, const char16_t*)
{
    return utf8ToUtf16(name);
}

template <class Char>
constexpr Form formOf()
{
    return sizeof(Char) == 1 ? Form::Narrow : Form::Wide;
}

// RegEnumKeyEx in either width.
template <class Char>
LONG enumKeyAs(HKEY hKey, DWORD dwIndex, Char* lpName, LPDWORD lpcchName, LPDWORD lpReserved, Char* lpClass,
               LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) noexcept
{
    return guarded([&] {
        if (!lpName || !lpcchName) {
            return ERROR_INVALID_PARAMETER;
        }
        std::string name;
        if (const LONG rc = enumKey(hKey, dwIndex, lpReserved, name); rc != ERROR_SUCCESS) {
            return rc;
        }
        // Done before the name is delivered, so the class and time are filled in even when the
        // name buffer proves too small.
        clearClass(lpClass, lpcchClass, lpftLastWriteTime);
        return deliverName(inWidth(name, lpName), lpName, lpcchName);
    });
}

// RegEnumValue in either width.
template <class Char>
LONG enumValueAs(HKEY hKey, DWORD dwIndex, Char* lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                 LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) noexcept
{
    return guarded([&] {
        if (!lpValueName || !lpcchValueName || (lpData && !lpcbData)) {
            return ERROR_INVALID_PARAMETER;
        }
        StoredValue value;
        if (const LONG rc = enumValue(hKey, dwIndex, lpReserved, value); rc != ERROR_SUCCESS) {
            return rc;
        }
        // The name goes first. If it does not fit, neither type nor data is touched; if the data
        // do not fit, the name and type have already been written.
        if (const LONG rc = deliverName(inWidth(value.name, lpValueName), lpValueName, lpcchValueName);
            rc != ERROR_SUCCESS) {
            return rc;
        }
        return deliverValue(value, formOf<Char>(), lpType, lpData, lpcbData);
    });
}

}  // namespace

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) noexcept
{
    return guarded([&] { return openKey(hKey, narrow(lpSubKey), samDesired, phkResult); });
}

// Null opens the key itself, as an empty path does. The options argument is ignored here and in
// the narrow call.
LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) noexcept
{
    return guarded([&] {
        // Cleared here as well because a name that fails to convert returns before openKey can do
        // it.
        if (phkResult) {
            *phkResult = nullptr;
        }
        std::string subKey;
        if (!strictUtf16ToUtf8(lpSubKey, subKey)) {
            return ERROR_INVALID_PARAMETER;
        }
        return openKey(hKey, subKey, samDesired, phkResult);
    });
}

LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR, DWORD dwOptions, REGSAM samDesired,
                     LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) noexcept
{
    return guarded([&] {
        // Unlike opening, creating requires a path pointer; an empty string is accepted and opens
        // the key itself. The class and security arguments have no effect.
        if (!lpSubKey) {
            if (phkResult) {
                *phkResult = nullptr;
            }
            return ERROR_INVALID_PARAMETER;
        }
        return createKey(hKey, lpSubKey, Reserved, dwOptions, samDesired, phkResult, lpdwDisposition);
    });
}

LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR, DWORD dwOptions, REGSAM samDesired,
                     LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) noexcept
{
    return guarded([&] {
        if (phkResult) {
            *phkResult = nullptr;
        }
        std::string subKey;
        if (!lpSubKey || !strictUtf16ToUtf8(lpSubKey, subKey)) {
            return ERROR_INVALID_PARAMETER;
        }
        return createKey(hKey, subKey, Reserved, dwOptions, samDesired, phkResult, lpdwDisposition);
    });
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) noexcept
{
    return guarded(
        [&] { return queryValue(hKey, narrow(lpValueName), lpReserved, lpType, lpData, lpcbData, Form::Narrow); });
}

LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) noexcept
{
    return guarded([&] {
        std::string name;
        if (!strictUtf16ToUtf8(lpValueName, name)) {
            // A malformed name cannot be in the hive, so it is reported as absent, just as
            // queryValue does for the narrow call.
            return ERROR_FILE_NOT_FOUND;
        }
        return queryValue(hKey, name, lpReserved, lpType, lpData, lpcbData, Form::Wide);
    });
}

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                    DWORD cbData) noexcept
{
    return guarded(
        [&] { return setValue(hKey, narrow(lpValueName), Reserved, dwType, lpData, cbData, Form::Narrow); });
}

LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                    DWORD cbData) noexcept
{
    return guarded([&] {
        std::string name;
        if (!strictUtf16ToUtf8(lpValueName, name)) {
            // Writing reports a malformed name as a bad argument, where querying and deleting
            // report it as not found.
            return ERROR_INVALID_PARAMETER;
        }
        return setValue(hKey, name, Reserved, dwType, lpData, cbData, Form::Wide);
    });
}

LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPSTR lpClass,
                   LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) noexcept
{
    return enumKeyAs(hKey, dwIndex, lpName, lpcchName, lpReserved, lpClass, lpcchClass, lpftLastWriteTime);
}

LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPWSTR lpClass,
                   LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) noexcept
{
    return enumKeyAs(hKey, dwIndex, lpName, lpcchName, lpReserved, lpClass, lpcchClass, lpftLastWriteTime);
}

LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) noexcept
{
    return enumValueAs(hKey, dwIndex, lpValueName, lpcchValueName, lpReserved, lpType, lpData, lpcbData);
}

LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) noexcept
{
    return enumValueAs(hKey, dwIndex, lpValueName, lpcchValueName, lpReserved, lpType, lpData, lpcbData);
}

LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) noexcept
{
    return guarded([&] { return deleteValue(hKey, narrow(lpValueName)); });
}

LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) noexcept
{
    return guarded([&] {
        std::string name;
        if (!strictUtf16ToUtf8(lpValueName, name)) {
            return ERROR_FILE_NOT_FOUND;
        }
        return deleteValue(hKey, name);
    });
}

// The view argument is ignored since there is a single view. Null is refused, while an empty
// string means the handle's own key.
LONG RegDeleteKeyExA(HKEY hKey, LPCSTR lpSubKey, REGSAM, DWORD Reserved) noexcept
{
    return guarded([&] { return lpSubKey ? deleteKey(hKey, lpSubKey, Reserved) : ERROR_INVALID_PARAMETER; });
}

LONG RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM, DWORD Reserved) noexcept
{
    return guarded([&] {
        std::string subKey;
        if (!lpSubKey || !strictUtf16ToUtf8(lpSubKey, subKey)) {
            return ERROR_INVALID_PARAMETER;
        }
        return deleteKey(hKey, subKey, Reserved);
    });
}

// A null or empty path empties the key and keeps it; any other path removes the named key along
// with what is below it.
LONG RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) noexcept
{
    return guarded([&] { return deleteTree(hKey, narrow(lpSubKey)); });
}

LONG RegCloseKey(HKEY hKey) noexcept
{
    return guarded([&] { return Hive::instance().closeHandle(hKey); });
}

std::string registryOpenError()
{
    try {
        return Hive::instance().openError();
    } catch (...) {
        // Copying the message can run out of memory; the caller then gets no explanation rather
        // than an exception.
        return std::string();
    }
}

RegistryTransaction::RegistryTransaction() noexcept : _status(ERROR_SUCCESS), _open(false)
{
    Hive& hive = Hive::instance();
    // The lock outlives the constructor: it is held until commit() or the destructor, so other
    // threads' registry calls wait that long. The object must be finished on the thread that made
    // it, because a recursive mutex can be unlocked only by its owner.
    hive.mutex().lock();
    _status = hive.beginOuter();
    if (_status == ERROR_SUCCESS) {
        _open = true;
    } else {
        // With nothing begun the lock is given back at once and _open stays false, so the
        // destructor neither rolls back nor unlocks a second time.
        hive.mutex().unlock();
    }
}

RegistryTransaction::~RegistryTransaction()
{
    if (_open) {
        Hive& hive = Hive::instance();
        // Reached without a commit, for instance when the caller returns early or throws: the
        // changes made since the constructor are undone.
        hive.endOuter(false);
        hive.mutex().unlock();
    }
}

LONG RegistryTransaction::commit() noexcept
{
    if (!_open) {
        // A transaction that never began reports why. A second commit finds _status still
        // ERROR_SUCCESS and gets ERROR_INVALID_HANDLE instead.
        return _status != ERROR_SUCCESS ? _status : ERROR_INVALID_HANDLE;
    }
    Hive& hive = Hive::instance();
    const LONG rc = hive.endOuter(true);
    // Cleared even when the commit failed, because endOuter has already rolled back and lowered
    // the depth. Doing it again in the destructor would upset both the depth and the lock.
    _open = false;
    hive.mutex().unlock();
    return rc;
}

// Handles opened before this call become invalid, apart from the predefined roots. The data stay
// in the database file, and the next call opens it again.
void resetRegistryForTests() noexcept
{
    Hive::instance().close();
}

// Returns the previous wait so that a test can restore it.
int setRegistryBusyWaitForTests(int milliseconds) noexcept
{
    return Hive::instance().setBusyWait(milliseconds);
}

}  // namespace Platform
}  // namespace Velto
