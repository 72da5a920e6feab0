/*
 * Implements the query, add, delete and export commands on the registry API. RegistryTool::run
 * picks the command from the first argument, and the command parses its key with parseKey before
 * it opens anything. Values are read in narrow form for display and checks, and read again as
 * UTF-16 when an export needs string bytes. Failures are thrown as ToolError from wherever they
 * occur, and run turns them into one message on the error stream and exit code 1.
 */
#include "tools/orvane-reg/RegistryTool.h"

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "velto/base/common.h"
#include "velto/platform/core/WinErrors.h"
#include "velto/platform/registry/WinRegistryApi.h"

namespace Velto {
namespace Platform {

namespace {

// Ends with a line break. Messages that append this text rely on it, since run adds a break only
// when one is missing.
const char* const kUsage =
    "Usage: orvane-reg query KEY [VALUE]\n"
    "       orvane-reg add KEY VALUE TYPE DATA\n"
    "       orvane-reg delete KEY [VALUE]\n"
    "       orvane-reg export KEY\n"
    "KEY starts with a root key: HKEY_LOCAL_MACHINE (HKLM), HKEY_CURRENT_USER (HKCU), HKEY_CLASSES_ROOT (HKCR),\n"
    "HKEY_USERS (HKU) or HKEY_CURRENT_CONFIG (HKCC), followed by \\ and the key path.\n"
    "TYPE is REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ (strings separated by \\0), REG_DWORD or REG_QWORD (decimal or\n"
    "0x hexadecimal) or REG_BINARY (hexadecimal digits).\n";

// A failure of the command, reported on stderr.
class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Changes only the ASCII letters a to z, whatever the locale, so the bytes of UTF-8 characters
// stay as they are.
std::string upper(const std::string& text)
{
    std::string result(text);
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return result;
}

// The Windows text of a registry result; a hive that cannot be opened says why.
std::string describe(LONG rc)
{
    std::string text;
    if (rc == ERROR_CANTOPEN) {
        text = registryOpenError();
    }
    // Reached with an empty text for other errors, and also when registryOpenError has nothing to
    // say. A code without a known text still shows its number, as in "registry error (error
    // 1234)".
    if (text.empty()) {
        const char* known = windowsErrorText(static_cast<DWORD>(rc));
        text = known ? known : "registry error";
    }
    return text + " (error " + std::to_string(rc) + ")";
}

// A parsed key. An empty path means the root itself. full() gives the long root name even when the
// short one was typed.
struct KeyName {
    HKEY root = nullptr;
    std::string rootName;  // the full name of the root
    std::string path;      // below the root, without a trailing '\'

    std::string full() const { return path.empty() ? rootName : rootName + "\\" + path; }
};

// Splits at the first backslash. "hklm\Software\App\" gives the root HKEY_LOCAL_MACHINE and the
// path "Software\App": the root is matched without regard to case, in its long or short form, and
// one trailing backslash is dropped. The spelling of the path is kept.
KeyName parseKey(const std::string& text)
{
    struct Root {
        const char* name;
        const char* shortName;
        HKEY handle;
    };
    const Root roots[] = {
        {"HKEY_LOCAL_MACHINE", "HKLM", HKEY_LOCAL_MACHINE}, {"HKEY_CURRENT_USER", "HKCU", HKEY_CURRENT_USER},
        {"HKEY_CLASSES_ROOT", "HKCR", HKEY_CLASSES_ROOT},   {"HKEY_USERS", "HKU", HKEY_USERS},
        {"HKEY_CURRENT_CONFIG", "HKCC", HKEY_CURRENT_CONFIG},
    };
    const std::size_t sep = text.find('\\');
    // Without a backslash sep is npos, and substr takes the whole text as the root.
    const std::string rootText = upper(text.substr(0, sep));
    KeyName key;
    for (const auto& root : roots) {
        if (rootText == root.name || rootText == root.shortName) {
            key.root = root.handle;
            key.rootName = root.name;
        }
    }
    if (!key.root) {
        throw ToolError("invalid key name '" + text + "': it must start with a root key such as HKLM");
    }
    if (sep != std::string::npos) {
        key.path = text.substr(sep + 1);
        if (key.path.empty()) {
            return key;  // "HKLM\" names the root itself
        }
        if (key.path.back() == '\\') {
            key.path.pop_back();
        }
        if (key.path.empty() || key.path.front() == '\\' || key.path.find("\\\\") != std::string::npos) {
            throw ToolError("invalid key name '" + text + "': empty key name in the path");
        }
    }
    return key;
}

// ---------------------------------------------------------------------------------------------------------
// Value types and data

struct TypeName {
    DWORD type;
    const char* name;
};

// Used in both directions: typeName looks up the name for display, and parseType compares the
// typed name with the same entries. It lists more types than add accepts.
const TypeName kTypeNames[] = {
    {REG_NONE, "REG_NONE"},           {REG_SZ, "REG_SZ"},
    {REG_EXPAND_SZ, "REG_EXPAND_SZ"}, {REG_BINARY, "REG_BINARY"},
    {REG_DWORD, "REG_DWORD"},         {REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN"},
    {REG_LINK, "REG_LINK"},           {REG_MULTI_SZ, "REG_MULTI_SZ"},
    {REG_QWORD, "REG_QWORD"},
};

std::string typeName(DWORD type)
{
    for (const auto& entry : kTypeNames) {
        if (entry.type == type) {
            return entry.name;
        }
    }
    // A type without a name still shows its number: 8 becomes "REG_TYPE_8".
    return "REG_TYPE_" + std::to_string(type);
}

// Decimal, or hexadecimal after "0x"; false when the text is not a number or exceeds `max`.
bool parseNumber(const std::string& text, std::uint64_t max, std::uint64_t& value)
{
    // "0x" alone has no digits; its size of 2 makes it decimal here, and the "x" is then refused
    // as a digit.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::size_t start = hex ? 2 : 0;
    const std::uint64_t base = hex ? 16 : 10;
    if (text.size() <= start) {
        return false;
    }
    value = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        const int digit = hexDigitValue(text[i]);
        // hexDigitValue also accepts a to f, so the comparison with the base is what refuses "1a"
        // as a decimal number.
        if (digit < 0 || static_cast<std::uint64_t>(digit) >= base) {
            return false;
        }
        // Tests for overflow before multiplying, because value itself could wrap. With a maximum
        // of 4294967295 and value 429496729, the digit 5 gives a limit of 429496729 and passes,
        // while 6 gives 429496728 and is refused. The maximum must not be smaller than a digit, or
        // the subtraction would wrap.
        if (value > (max - static_cast<std::uint64_t>(digit)) / base) {
            return false;
        }
        value = value * base + static_cast<std::uint64_t>(digit);
    }
    return true;
}

// Shifts the bytes out, lowest first, so the result does not depend on the byte order of the
// machine: 0x12345678 in 4 bytes becomes 78 56 34 12.
std::string littleEndian(std::uint64_t value, int bytes)
{
    std::string data;
    for (int i = 0; i < bytes; ++i) {
        data.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
    return data;
}

// The registry data for `add`, checked completely before the hive is touched.
std::string encodeData(DWORD type, const std::string& text)
{
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        if (text.find('\0') != std::string::npos) {
            throw ToolError("string data must not contain a null character");
        }
        // The terminating null is part of the stored data and counts in its size.
        return text + '\0';
    case REG_MULTI_SZ: {
        std::string data;
        std::size_t start = 0;
        // The separator is the typed pair of backslash and zero, not a null character. "a\0b"
        // becomes a, null, b, null and a final null. An empty text skips the loop and gives a
        // single null, the empty list.
        while (!text.empty()) {
            const std::size_t sep = text.find("\\0", start);
            const std::string item = text.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
            // An empty item would leave two nulls in a row, which readers take for the end of the
            // list, so the strings after it would be lost.
            if (item.empty()) {
                throw ToolError("REG_MULTI_SZ data must not contain an empty string (two \\0 in a row, or \\0 at "
                                "either end)");
            }
            data += item + '\0';
            if (sep == std::string::npos) {
                break;
            }
            start = sep + 2;
        }
        return data + '\0';
    }
    case REG_DWORD: {
        std::uint64_t value = 0;
        if (!parseNumber(text, 0xFFFFFFFFull, value)) {
            throw ToolError("invalid REG_DWORD data '" + text +
                            "': expected a decimal or 0x hexadecimal number from 0 to 4294967295");
        }
        return littleEndian(value, 4);
    }
    case REG_QWORD: {
        std::uint64_t value = 0;
        if (!parseNumber(text, ~0ull, value)) {
            throw ToolError("invalid REG_QWORD data '" + text +
                            "': expected a decimal or 0x hexadecimal number from 0 to 18446744073709551615");
        }
        return littleEndian(value, 8);
    }
    case REG_BINARY: {
        // An empty text passes and gives a value without data. Otherwise two digits make one byte:
        // "0aFF" gives 0A FF.
        if (text.size() % 2 != 0) {
            throw ToolError("invalid REG_BINARY data: expected an even number of hexadecimal digits");
        }
        std::string data;
        for (std::size_t i = 0; i < text.size(); i += 2) {
            const int high = hexDigitValue(text[i]);
            const int low = hexDigitValue(text[i + 1]);
            if (high < 0 || low < 0) {
                throw ToolError("invalid REG_BINARY data: expected hexadecimal digits only");
            }
            data.push_back(static_cast<char>(high * 16 + low));
        }
        return data;
    }
    default:
        break;
    }
    throw ToolError("unsupported value type");
}

// Accepts the name in either case, but only for the six types encodeData can build. REG_LINK, for
// example, has a name in the table and is still refused here.
DWORD parseType(const std::string& text)
{
    const std::string name = upper(text);
    for (const DWORD type : {REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY}) {
        if (name == typeName(type)) {
            return type;
        }
    }
    throw ToolError("unknown value type '" + text +
                    "': use REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD or REG_BINARY");
}

// Two styles in one function: the bytes 0A FF give "0a,ff" when separated, as exports need, and
// "0AFF" otherwise, as query shows them.
std::string hexBytes(const std::string& data, bool separated)
{
    static const char* const digits[] = {"0123456789ABCDEF", "0123456789abcdef"};
    const char* set = digits[separated ? 1 : 0];
    std::string text;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (separated && i > 0) {
            text.push_back(',');
        }
        // A plain char may be negative for bytes from 0x80 on, and would then index outside the
        // digits.
        const auto byte = static_cast<unsigned char>(data[i]);
        text.push_back(set[byte >> 4]);
        text.push_back(set[byte & 0x0F]);
    }
    return text;
}

// The reverse of littleEndian: starts at the last byte, which is the highest. Callers check for 4
// or 8 bytes first, as more would push the high ones out.
std::uint64_t fromLittleEndian(const std::string& data)
{
    std::uint64_t value = 0;
    for (std::size_t i = data.size(); i > 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(data[i - 1]);
    }
    return value;
}

// Pads with zeros up to width, and width 0 means no padding: 16 gives "00000010" with width 8 and
// "10" with width 0.
std::string hexNumber(std::uint64_t value, int width)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%0*llx", width, static_cast<unsigned long long>(value));
    return buffer;
}

// ---------------------------------------------------------------------------------------------------------
// Reading

struct Value {
    std::string name;
    DWORD type = REG_NONE;
    std::string data;  // narrow form
};

// Reads a value's data in the narrow or the wide form, growing the buffer if it grew meanwhile.
LONG readData(HKEY key, const std::string& name, bool wide, DWORD& type, std::string& data)
{
    const std::u16string wideName = utf8ToUtf16(name);
    for (;;) {
        DWORD size = 0;
        // Without a buffer the call reports just the size. The value may change before the second
        // call, so ERROR_MORE_DATA starts over with a new size.
        LONG rc = wide ? RegQueryValueExW(key, wideName.c_str(), nullptr, &type, nullptr, &size)
                       : RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size);
        if (rc != ERROR_SUCCESS) {
            return rc;
        }
        data.assign(size, '\0');
        auto* buffer = reinterpret_cast<LPBYTE>(&data[0]);
        rc = wide ? RegQueryValueExW(key, wideName.c_str(), nullptr, &type, buffer, &size)
                  : RegQueryValueExA(key, name.c_str(), nullptr, &type, buffer, &size);
        if (rc == ERROR_MORE_DATA) {
            continue;
        }
        if (rc == ERROR_SUCCESS) {
            // The value may also have shrunk between the two calls, so the string is cut to the
            // size actually read.
            data.resize(size);
        }
        return rc;
    }
}

std::vector<Value> listValues(HKEY key)
{
    std::vector<Value> values;
    std::vector<char> name(65536);
    for (DWORD index = 0;; ++index) {
        // The call takes the buffer size in this variable and returns the name's length in it, so
        // it must be set again for each value.
        DWORD length = static_cast<DWORD>(name.size());
        const LONG rc = RegEnumValueA(key, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) {
            return values;
        }
        if (rc != ERROR_SUCCESS) {
            throw ToolError("cannot list the values: " + describe(rc));
        }
        Value value;
        value.name.assign(name.data(), length);
        // The type comes from the same call as the data, so the two belong together even if the
        // value is being changed.
        const LONG read = readData(key, value.name, false, value.type, value.data);
        if (read == ERROR_FILE_NOT_FOUND) {
            continue;  // deleted meanwhile
        }
        if (read != ERROR_SUCCESS) {
            throw ToolError("cannot read the value '" + value.name + "': " + describe(read));
        }
        values.push_back(std::move(value));
    }
}

// Collects the names into a list of its own, so the caller can close the key before it works on
// the sub-keys.
std::vector<std::string> listSubKeys(HKEY key)
{
    std::vector<std::string> names;
    char name[1024];
    for (DWORD index = 0;; ++index) {
        DWORD length = sizeof name;
        const LONG rc = RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) {
            return names;
        }
        if (rc != ERROR_SUCCESS) {
            throw ToolError("cannot list the sub-keys: " + describe(rc));
        }
        names.emplace_back(name, length);
    }
}

// An open key, closed when it goes out of scope.
class OpenKey {
public:
    // Throws when the key cannot be opened. The destructor then does not run, so it closes only a
    // key that was really opened.
    OpenKey(const KeyName& name, REGSAM access)
    {
        const LONG rc = RegOpenKeyExA(name.root, name.path.c_str(), 0, access, &_key);
        if (rc == ERROR_FILE_NOT_FOUND) {
            throw ToolError("the key " + name.full() + " was not found");
        }
        if (rc != ERROR_SUCCESS) {
            throw ToolError("cannot open the key " + name.full() + ": " + describe(rc));
        }
    }
    ~OpenKey() { RegCloseKey(_key); }
    // A copy would close the same handle a second time.
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    HKEY get() const { return _key; }

private:
    HKEY _key = nullptr;
};

// How `query` shows data, as reg does.
std::string displayData(const Value& value)
{
    switch (value.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        // Stops at the first null. Data stored without one is shown whole, since find then gives
        // npos.
        return value.data.substr(0, value.data.find('\0'));
    case REG_MULTI_SZ: {
        std::string items = value.data;
        // Drops the nulls at the end and shows the others as the typed pair of backslash and zero,
        // so a, null, b, null, null reads "a\0b", the form that add accepts.
        while (!items.empty() && items.back() == '\0') {
            items.pop_back();
        }
        std::string text;
        for (const char c : items) {
            if (c == '\0') {
                text += "\\0";
            } else {
                text.push_back(c);
            }
        }
        return text;
    }
    case REG_DWORD:
        // A number of the wrong size is legal in the registry; it falls through to the plain bytes
        // instead of being shown as a number.
        if (value.data.size() == 4) {
            return "0x" + hexNumber(fromLittleEndian(value.data), 0);
        }
        break;
    case REG_QWORD:
        if (value.data.size() == 8) {
            return "0x" + hexNumber(fromLittleEndian(value.data), 0);
        }
        break;
    default:
        break;
    }
    return hexBytes(value.data, false);
}

void printValue(std::ostream& out, const Value& value)
{
    out << "    " << (value.name.empty() ? "(Default)" : value.name) << "    " << typeName(value.type) << "    "
        << displayData(value) << "\n";
}

// ---------------------------------------------------------------------------------------------------------
// Export

// A name or text between double quotes, a backslash before each backslash and double quote, and a
// carriage return or line feed written as \r or \n: a value name may hold line breaks, and written
// raw they would start lines of their own that read as keys or values.
std::string quoted(const std::string& text)
{
    std::string result = "\"";
    for (const char c : text) {
        if (c == '\r') {
            result += "\\r";
        } else if (c == '\n') {
            result += "\\n";
        } else {
            if (c == '\\' || c == '"') {
                result.push_back('\\');
            }
            result.push_back(c);
        }
    }
    return result + "\"";
}

// A REG_SZ is written as a quoted string when it is one well-formed UTF-8 text with exactly one terminating
// null and no control characters; anything else is written as hex(1) so that nothing is lost or garbled.
bool plainString(const std::string& data)
{
    // Empty data has no terminating null, so it goes out as hex too. A null further inside is
    // caught below as a control character.
    if (data.empty() || data.back() != '\0') {
        return false;
    }
    const std::string text = data.substr(0, data.size() - 1);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return false;
        }
    }
    // Bytes that are not well-formed UTF-8 do not survive the conversion to UTF-16 and back, so a
    // difference reveals them.
    return utf16ToUtf8(utf8ToUtf16(text)) == text;
}

// Writes one line, using the readable forms for plain strings and 4-byte numbers and hex for the
// rest. The open key is needed because value holds narrow data, while a string in hex form must be
// read again.
void exportValue(std::ostream& out, HKEY key, const Value& value)
{
    out << (value.name.empty() ? std::string("@") : quoted(value.name)) << "=";
    if (value.type == REG_SZ && plainString(value.data)) {
        out << quoted(value.data.substr(0, value.data.size() - 1)) << "\n";
        return;
    }
    if (value.type == REG_DWORD && value.data.size() == 4) {
        // Eight digits are written: 16 becomes "dword:00000010". A REG_DWORD of another size ends
        // up below as hex(4).
        out << "dword:" << hexNumber(fromLittleEndian(value.data), 8) << "\n";
        return;
    }
    std::string data = value.data;
    if (value.type == REG_SZ || value.type == REG_EXPAND_SZ || value.type == REG_MULTI_SZ) {
        // A .reg document holds strings as UTF-16LE bytes.
        DWORD type = REG_NONE;
        const LONG rc = readData(key, value.name, true, type, data);
        if (rc != ERROR_SUCCESS) {
            throw ToolError("cannot read the value '" + value.name + "': " + describe(rc));
        }
    }
    // Binary data has the short prefix; other types carry their number in hexadecimal, so
    // REG_MULTI_SZ is "hex(7):" and REG_QWORD, type 11, is "hex(b):".
    if (value.type == REG_BINARY) {
        out << "hex:";
    } else {
        out << "hex(" << hexNumber(value.type, 0) << "):";
    }
    out << hexBytes(data, true) << "\n";
}

// Writes the key's heading and values first and then its sub-keys, depth first, so a parent stands
// before its children in the document.
void exportKey(std::ostream& out, const KeyName& name)
{
    std::vector<std::string> subKeys;
    {
        // The inner block closes this key before the recursion, so a deep tree does not hold one
        // open handle per level.
        const OpenKey key(name, KEY_READ);
        out << "[" << name.full() << "]\n";
        for (const auto& value : listValues(key.get())) {
            exportValue(out, key.get(), value);
        }
        out << "\n";
        subKeys = listSubKeys(key.get());
    }
    for (const auto& subKey : subKeys) {
        KeyName child = name;
        // Below a root the path is the name alone; a leading backslash would not name the same
        // key.
        child.path = name.path.empty() ? subKey : name.path + "\\" + subKey;
        try {
            exportKey(out, child);
        } catch (const ToolError&) {
            // A sub-key deleted while the export runs is left out; any other failure is reported.
            HKEY probe = nullptr;
            // Opening the key again tells the two cases apart. If it is gone, the export goes on
            // with the next sub-key. If it opens or fails in another way, the probe is closed and
            // the first error is thrown on with its own message.
            const LONG rc = RegOpenKeyExA(child.root, child.path.c_str(), 0, KEY_READ, &probe);
            if (rc != ERROR_FILE_NOT_FOUND) {
                if (probe) {
                    RegCloseKey(probe);
                }
                throw;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Commands

void requireArguments(const std::vector<std::string>& args, std::size_t least, std::size_t most)
{
    // args[0] is the command, so it is not counted. The caller has to make sure that args is not
    // empty, or the subtraction would wrap.
    if (args.size() - 1 < least || args.size() - 1 > most) {
        throw ToolError("wrong number of arguments for '" + args[0] + "'\n" + kUsage);
    }
}

void query(const std::vector<std::string>& args, std::ostream& out)
{
    requireArguments(args, 1, 2);
    const KeyName name = parseKey(args[1]);
    const OpenKey key(name, KEY_READ);
    // With a third argument one value is shown. An empty text there names the default value.
    if (args.size() == 3) {
        Value value;
        value.name = args[2];
        const LONG rc = readData(key.get(), value.name, false, value.type, value.data);
        if (rc == ERROR_FILE_NOT_FOUND) {
            throw ToolError("the value '" + value.name + "' was not found in " + name.full());
        }
        if (rc != ERROR_SUCCESS) {
            throw ToolError("cannot read the value '" + value.name + "': " + describe(rc));
        }
        out << name.full() << "\n";
        printValue(out, value);
        return;
    }
    // Both lists are read before the first line is printed, so an error while listing leaves no
    // half output.
    const std::vector<Value> values = listValues(key.get());
    const std::vector<std::string> subKeys = listSubKeys(key.get());
    out << name.full() << "\n";
    for (const auto& value : values) {
        printValue(out, value);
    }
    if (!subKeys.empty()) {
        out << "\n";
        for (const auto& subKey : subKeys) {
            out << name.full() << "\\" << subKey << "\n";
        }
    }
}

// Checks the arguments first, then opens the transaction, writes the key and the value, and
// commits last. An error on the way throws past commit().
void add(const std::vector<std::string>& args, const RegistryTool::ValueForm& form)
{
    requireArguments(args, 4, 4);
    const KeyName name = parseKey(args[1]);
    const std::string& valueName = args[2];
    DWORD type = parseType(args[3]);
    std::string data = encodeData(type, args[4]);

    RegistryTransaction transaction;
    if (transaction.status() != ERROR_SUCCESS) {
        throw ToolError("cannot open the registry: " + describe(transaction.status()));
    }
    // The caller's hook is optional. It runs before the key is created, so if it throws, the
    // command ends with neither the key nor the value written.
    if (form) {
        form(name.rootName, name.path, valueName, type, data);
    }
    HKEY key = nullptr;
    // Opens the key if it exists and creates it otherwise, so add also works on keys that are
    // already there.
    LONG rc = RegCreateKeyExA(name.root, name.path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) {
        throw ToolError("cannot create the key " + name.full() + ": " + describe(rc));
    }
    rc = RegSetValueExA(key, valueName.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                        static_cast<DWORD>(data.size()));
    // Closed before the result is checked, so the handle is released on failure too, and before
    // the commit.
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        throw ToolError("cannot write the value '" + valueName + "': " + describe(rc));
    }
    rc = transaction.commit();
    if (rc != ERROR_SUCCESS) {
        throw ToolError("cannot save the change: " + describe(rc));
    }
}

void remove(const std::vector<std::string>& args)
{
    requireArguments(args, 1, 2);
    const KeyName name = parseKey(args[1]);
    if (args.size() == 3) {
        // Asks for no more than the right to change values, which is what deleting one needs.
        const OpenKey key(name, KEY_SET_VALUE);
        const LONG rc = RegDeleteValueA(key.get(), args[2].c_str());
        if (rc == ERROR_FILE_NOT_FOUND) {
            throw ToolError("the value '" + args[2] + "' was not found in " + name.full());
        }
        if (rc != ERROR_SUCCESS) {
            throw ToolError("cannot delete the value '" + args[2] + "': " + describe(rc));
        }
        return;
    }
    // Without this check an empty path would reach the call below, which deletes a key together
    // with everything under it.
    if (name.path.empty()) {
        throw ToolError("a root key cannot be deleted");
    }
    const LONG rc = RegDeleteTreeA(name.root, name.path.c_str());
    if (rc == ERROR_FILE_NOT_FOUND) {
        throw ToolError("the key " + name.full() + " was not found");
    }
    if (rc != ERROR_SUCCESS) {
        throw ToolError("cannot delete the key " + name.full() + ": " + describe(rc));
    }
}

void exportTree(const std::vector<std::string>& args, std::ostream& out)
{
    requireArguments(args, 1, 1);
    const KeyName name = parseKey(args[1]);
    // Built completely before it is printed, so a failure part-way prints no partial document.
    std::ostringstream document;
    // The heading line that marks a .reg document, followed by a blank line.
    document << "Windows Registry Editor Version 5.00\n\n";
    exportKey(document, name);
    out << document.str();
}

}  // namespace

// The hook may be empty; add tests it before calling it.
RegistryTool::RegistryTool(ValueForm form) : _form(std::move(form)) {}

// Returns 0 on success and 1 on failure. Other standard exceptions, such as a failed allocation,
// are reported in the same way as ToolError.
int RegistryTool::run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) const
{
    try {
        if (args.empty()) {
            throw ToolError(std::string("no command given\n") + kUsage);
        }
        const std::string command = args[0];
        if (command == "query") {
            query(args, out);
        } else if (command == "add") {
            add(args, _form);
        } else if (command == "delete") {
            remove(args);
        } else if (command == "export") {
            exportTree(args, out);
        } else {
            throw ToolError("unknown command '" + command + "'\n" + kUsage);
        }
        // Flushes first so that a failed write, for example on a full disk, shows in the stream
        // state and ends in exit code 1 instead of passing as success.
        out.flush();
        if (!out) {
            throw ToolError("cannot write the output");
        }
        return 0;
    } catch (const std::exception& e) {
        err << "orvane-reg: error: " << e.what();
        // Messages with the usage text already end in a line break and get no second one. The
        // first test keeps back() from being called on an empty string.
        if (e.what()[0] != '\0' && std::string(e.what()).back() != '\n') {
            err << "\n";
        }
        return 1;
    }
}

}  // namespace Platform
}  // namespace Velto
