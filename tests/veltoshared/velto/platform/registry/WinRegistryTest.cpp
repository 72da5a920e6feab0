// Velto::WinRegistry over the hive: key operations, value readers and writers, the recursive delete and its
// path buffer, and the text conversions.
#include "velto/platform/registry/WinRegistry.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/RegistryTestSupport.h"

using namespace Velto::Platform;
using Velto::WinRegistry;
using OrvaneTest::testKeyPath;

namespace {

// A handle closed at the end of the scope.
class Handle {
public:
    // Takes over the handle. Null is allowed, since the open methods return it on failure, and
    // then nothing is closed.
    explicit Handle(HKEY key) : _key(key) {}
    ~Handle()
    {
        if (_key) {
            RegCloseKey(_key);
        }
    }
    // With two owners the handle would be closed twice.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HKEY get() const { return _key; }

private:
    HKEY _key;
};

// Writes through the plain registry call, past WinRegistry, so that tests can store what its
// writers would not: a string without its null, a two-byte REG_DWORD or an odd number of bytes.
void setBytes(HKEY key, const std::string& name, DWORD type, const std::string& data)
{
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                                            static_cast<DWORD>(data.size())));
}

// An empty sub-key name stands for the object's own key, so this asks whether the path itself is
// there.
bool exists(const std::string& path)
{
    return WinRegistry(HKEY_LOCAL_MACHINE, path).hasSubKey("");
}

}  // namespace

TEST(WinRegistry, RootKeyFromName)
{
    // The full names are matched with their case. The short "HKLM", lower-case "hkey_users" and
    // the empty name are not recognised and fall back to the local machine root, so a misspelt
    // name is not reported.
    const struct {
        const char* name;
        HKEY root;
    } cases[] = {
        {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT}, {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE}, {"HKEY_USERS", HKEY_USERS},
        {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG}, {"HKLM", HKEY_LOCAL_MACHINE},
        {"hkey_users", HKEY_LOCAL_MACHINE}, {"", HKEY_LOCAL_MACHINE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.root, WinRegistry::rootKeyFromName(c.name)) << c.name;
    }
    const WinRegistry registry(HKEY_USERS, "A\\B");
    EXPECT_EQ(HKEY_USERS, registry.rootKey());
    EXPECT_EQ("A\\B", registry.path());
}

TEST(WinRegistry, KeyOperations)
{
    const std::string path = testKeyPath() + "\\Layer";
    const WinRegistry registry(HKEY_LOCAL_MACHINE, path);
    // Making a WinRegistry object just keeps the root and path; the key comes into being with
    // createKey. Nor does openKey(false) create it, as the exists check below confirms.
    EXPECT_FALSE(registry.hasSubKey(""));
    EXPECT_FALSE(registry.hasSubKey("Section"));
    EXPECT_EQ(nullptr, registry.openKey(false));
    EXPECT_FALSE(exists(path));

    EXPECT_TRUE(registry.createKey(""));
    EXPECT_TRUE(registry.hasSubKey(""));
    EXPECT_TRUE(registry.subKeyExists(""));
    EXPECT_TRUE(registry.createKey("Section"));
    EXPECT_TRUE(registry.hasSubKey("SECTION"));

    const WinRegistry other(HKEY_LOCAL_MACHINE, testKeyPath() + "\\Created\\On\\Demand");
    // createKey first makes the object's own path where it is missing, here three levels, and then
    // the sub-key.
    EXPECT_TRUE(other.createKey("Sub"));
    EXPECT_TRUE(exists(testKeyPath() + "\\Created\\On\\Demand\\Sub"));

    Handle key(registry.openKey(false));
    ASSERT_NE(nullptr, key.get());
    // Starts at a value that is no success code, so the checks show that openSubKey sets it both
    // on failure and on success, where it is 0.
    LONG error = -1;
    EXPECT_EQ(nullptr, registry.openSubKey(key.get(), "Missing", &error));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, error);
    Handle section(registry.openSubKey(key.get(), "section", &error));
    EXPECT_NE(nullptr, section.get());
    EXPECT_EQ(ERROR_SUCCESS, error);
    // Both wide overloads must reach the same keys as the narrow ones: "Wide" is made here, opened
    // as "WIDE" and then found by its narrow name.
    Handle wide(registry.createSubKey(key.get(), std::u16string(u"Wide")));
    ASSERT_NE(nullptr, wide.get());
    Handle wideAgain(registry.openSubKey(key.get(), std::u16string(u"WIDE")));
    EXPECT_NE(nullptr, wideAgain.get());
    EXPECT_TRUE(registry.subKeyExists(key.get(), "Wide"));
    EXPECT_FALSE(registry.subKeyExists(key.get(), "Narrow"));

    // The stale entry must be gone afterwards: the list is replaced, not added to.
    std::vector<std::string> names{"stale"};
    EXPECT_TRUE(registry.enumerateSubKeys(key.get(), names));
    EXPECT_EQ((std::vector<std::string>{"Section", "Wide"}), names);
    EXPECT_FALSE(registry.enumerateSubKeys(nullptr, names));
}

TEST(WinRegistry, DeleteKeyRemovesWholeTrees)
{
    const std::string path = testKeyPath() + "\\Layer";
    const WinRegistry registry(HKEY_LOCAL_MACHINE, path);
    ASSERT_TRUE(WinRegistry(HKEY_LOCAL_MACHINE, path + "\\Objective\\One\\Two").createKey("Three"));
    ASSERT_TRUE(WinRegistry(HKEY_LOCAL_MACHINE, path + "\\Objective\\One").createKey("Other"));
    {
        // In a block of its own so that the handle is closed before the tree is deleted.
        Handle deep(WinRegistry(HKEY_LOCAL_MACHINE, path + "\\Objective\\One\\Two\\Three").openKey(false));
        EXPECT_TRUE(registry.writeString(deep.get(), "v", "x"));
    }
    // The plain delete refuses a key with sub-keys; the recursive one takes all levels.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyExA(HKEY_LOCAL_MACHINE, (path + "\\Objective").c_str(), 0, 0));
    EXPECT_TRUE(registry.deleteKey("Objective"));
    EXPECT_FALSE(registry.hasSubKey("Objective"));
    EXPECT_TRUE(registry.hasSubKey(""));

    // A missing sub-key counts as deleted as long as the object's own key is there. If that key is
    // missing too, the answer is false.
    EXPECT_TRUE(registry.deleteKey("NeverThere"));
    EXPECT_FALSE(WinRegistry(HKEY_LOCAL_MACHINE, path + "\\Missing").deleteKey("Sub"));

    ASSERT_TRUE(registry.createKey("Status"));
    // With an empty name the object's own key goes, together with its "Status" sub-key, while the
    // parent key stays.
    EXPECT_TRUE(registry.deleteKey(""));
    EXPECT_FALSE(exists(path));
    EXPECT_TRUE(exists(testKeyPath()));

    // An object on a root itself never empties the root.
    EXPECT_FALSE(WinRegistry(HKEY_LOCAL_MACHINE, "").deleteKey(""));
    EXPECT_TRUE(exists(testKeyPath()));
}

// The recursive delete builds nested paths in a buffer that holds 519 characters. A path that does
// not fit must make it fail, not write past the end or act on a shortened path.
TEST(WinRegistry, RecursiveDeleteNeverOverrunsItsPathBuffer)
{
    const std::string base = testKeyPath();
    struct Case {
        std::size_t nameLength;
        bool deleted;
    };
    // Three levels below the key: the longest nested path is the key's path plus 3 * (name + 1).
    for (const Case c : {Case{120, true}, Case{200, false}}) {
        // With names of 120 characters the three levels add 3 * 121 = 363 to the path, which fits.
        // With 200 they add 603, more than the buffer holds by themselves.
        const std::string path = base + "\\N" + std::to_string(c.nameLength);
        const std::string name(c.nameLength, 'k');
        const std::string deepest = path + "\\" + name + "\\" + name + "\\" + name;
        ASSERT_TRUE(WinRegistry(HKEY_LOCAL_MACHINE, deepest).createKey(""));
        EXPECT_EQ(c.deleted, WinRegistry(HKEY_LOCAL_MACHINE, path).deleteKey("")) << c.nameLength;
        // After a refused delete the deepest key must still be there.
        EXPECT_EQ(!c.deleted, exists(deepest)) << c.nameLength;
    }

    // A path longer than the buffer is refused, not cut: cut to 519 characters it would name the sibling.
    const std::string parent = base + "\\Cut\\" + std::string(200, 'a') + "\\" + std::string(200, 'b');
    const std::string longName(150, 'z');
    const std::string target = parent + "\\" + longName;
    ASSERT_GT(target.size(), 519u);
    // Both keys really exist, so deleting by a shortened path would succeed on the wrong key
    // instead of failing with a missing one. That is why both are checked afterwards.
    const std::string sibling = target.substr(0, 519);
    ASSERT_TRUE(WinRegistry(HKEY_LOCAL_MACHINE, target).createKey(""));
    ASSERT_TRUE(WinRegistry(HKEY_LOCAL_MACHINE, sibling).createKey(""));
    const WinRegistry registry(HKEY_LOCAL_MACHINE, base);
    EXPECT_FALSE(registry.deleteKeyTree(HKEY_LOCAL_MACHINE, target));
    EXPECT_TRUE(exists(sibling));
    EXPECT_TRUE(exists(target));
}

TEST(WinRegistry, EnumerationBuffersLimitNameLengths)
{
    const WinRegistry registry(HKEY_LOCAL_MACHINE, testKeyPath());
    // The longest sub-key name the listing can take is 254 characters. The hive accepts 255, as
    // the next createKey shows, and such a key makes the listing return false.
    ASSERT_TRUE(registry.createKey(std::string(254, 's')));
    Handle key(registry.openKey(false));
    std::vector<std::string> names;
    EXPECT_TRUE(registry.enumerateSubKeys(key.get(), names));
    EXPECT_EQ(1u, names.size());
    ASSERT_TRUE(registry.createKey(std::string(255, 't')));
    EXPECT_FALSE(registry.enumerateSubKeys(key.get(), names));
    EXPECT_EQ(1u, names.size());  // the names found so far stay

    EXPECT_TRUE(registry.writeDword(key.get(), "first", 1));
    // Value names have a larger limit in the listing: 2047 characters fit and 2048 do not,
    // although both can be written.
    EXPECT_TRUE(registry.writeDword(key.get(), std::string(2047, 'v'), 1));
    EXPECT_TRUE(registry.enumerateValues(key.get(), names));
    EXPECT_EQ(2u, names.size());
    EXPECT_TRUE(registry.writeDword(key.get(), std::string(2048, 'w'), 1));
    EXPECT_FALSE(registry.enumerateValues(key.get(), names));
    // Values come in creation order, so the two before the overlong name are kept. A caller who
    // gets false may still hold a partial list.
    EXPECT_EQ((std::vector<std::string>{"first", std::string(2047, 'v')}), names);
}

TEST(WinRegistry, NarrowValueReadersAndWriters)
{
    const WinRegistry registry(HKEY_LOCAL_MACHINE, testKeyPath());
    Handle key(registry.openKey(true));
    ASSERT_NE(nullptr, key.get());

    EXPECT_TRUE(registry.writeDword(key.get(), "Number", 4294967295u));
    // The writer stops at the first null and stores "cut" with a terminator. The raw read below
    // confirms it with 4 bytes, not the 8 passed in.
    EXPECT_TRUE(registry.writeString(key.get(), "Text", std::string("cut\0here", 8)));
    setBytes(key.get(), "Expand", REG_EXPAND_SZ, std::string("%TEMP%\\x", 9));
    setBytes(key.get(), "NoNull", REG_SZ, "abc");
    setBytes(key.get(), "Empty", REG_SZ, "");
    setBytes(key.get(), "Short", REG_DWORD, std::string("\x07\x00", 2));
    // One byte over the limit of 0x100000 bytes that readString accepts; "Limit" lies exactly on
    // it and is still read.
    setBytes(key.get(), "Huge", REG_SZ, std::string(0x100001, 'h'));
    setBytes(key.get(), "Limit", REG_SZ, std::string(0x100000, 'l'));

    std::uint32_t number = 0;
    EXPECT_TRUE(registry.readDword(key.get(), "number", number));
    EXPECT_EQ(4294967295u, number);
    // The type is right but two bytes are too few for a number. "Text" fails for its type instead.
    EXPECT_FALSE(registry.readDword(key.get(), "Short", number));
    EXPECT_FALSE(registry.readDword(key.get(), "Text", number));
    EXPECT_TRUE(registry.hasValue(key.get(), "TEXT"));
    EXPECT_FALSE(registry.hasValue(key.get(), "Nothing"));

    struct Case {
        const char* name;
        bool ok;
        std::string text;
    };
    const Case strings[] = {
        {"Text", true, "cut"},
        {"NoNull", true, "abc"},  // data without a null end at the buffer's end
        {"Empty", true, ""},
        {"Limit", true, std::string(0x100000, 'l')},
        {"Huge", false, ""},
        {"Expand", false, ""},
        {"Number", false, ""},
        {"Missing", false, ""},
    };
    for (const auto& c : strings) {
        // Starts with old text to show that a failed read empties the result, so no caller goes on
        // with an earlier value.
        std::string text = "stale";
        EXPECT_EQ(c.ok, registry.readString(key.get(), c.name, text)) << c.name;
        EXPECT_EQ(c.text, text) << c.name;
    }

    std::string raw;
    // The raw read does not ask for a type: it takes the REG_EXPAND_SZ that readString refuses,
    // and keeps the null that readString drops.
    EXPECT_TRUE(registry.readRawValue(key.get(), "Expand", raw));
    EXPECT_EQ(std::string("%TEMP%\\x", 9), raw);
    EXPECT_TRUE(registry.readRawValue(key.get(), "Text", raw));
    EXPECT_EQ(std::string("cut", 4), raw);
    EXPECT_TRUE(registry.readRawValue(key.get(), "Empty", raw));
    EXPECT_EQ("", raw);
    EXPECT_FALSE(registry.readRawValue(key.get(), "Missing", raw));

    EXPECT_TRUE(registry.deleteValue(key.get(), "Text"));
    // Deleting a value that is gone is false, unlike deleteKey, which accepts a missing sub-key.
    EXPECT_FALSE(registry.deleteValue(key.get(), "Text"));
}

TEST(WinRegistry, WideReadersAndValueText)
{
    const WinRegistry registry(HKEY_LOCAL_MACHINE, testKeyPath());
    Handle key(registry.openKey(true));
    ASSERT_NE(nullptr, key.get());
    EXPECT_TRUE(registry.writeDword(key.get(), "Dword", 7));
    EXPECT_TRUE(registry.writeString(key.get(), "Text", "caf\xc3\xa9"));
    setBytes(key.get(), "Binary", REG_BINARY, std::string("A\0B\0", 4));
    setBytes(key.get(), "Odd", REG_BINARY, std::string("A\0B", 3));
    // Lowest byte first: the 1 in the fifth byte is worth 2 to the power of 32, hence the text
    // "4294967296" below.
    setBytes(key.get(), "Qword", REG_QWORD, std::string("\x00\x00\x00\x00\x01\x00\x00\x00", 8));
    setBytes(key.get(), "Multi", REG_MULTI_SZ, std::string("a\0b\0\0", 5));
    setBytes(key.get(), "Expand", REG_EXPAND_SZ, std::string("%X%\0", 4));
    setBytes(key.get(), "None", REG_NONE, "");
    const char16_t wideText[] = u"w\u00fcde";
    // The size is in bytes and includes the null: five units, so 10.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key.get(), u"Wide", 0, REG_SZ, reinterpret_cast<const BYTE*>(wideText),
                                            sizeof wideText));

    struct Case {
        const char16_t* name;
        bool ok;
        std::u16string text;
    };
    // readValueText turns a value of whatever type is listed here into text: numbers in decimal,
    // strings without their null, and binary data taken as UTF-16 units. For "Multi" the five
    // units lose one, so the null after "b" stays in the result.
    const Case cases[] = {
        {u"Dword", true, u"7"},
        {u"Binary", true, u"AB"},                         // four bytes are two UTF-16 units
        {u"Odd", true, std::u16string(u"A\u0042", 2)},    // an odd last byte fills a unit of its own
        {u"Qword", true, u"4294967296"},
        {u"Text", true, u"caf\u00e9"},
        {u"Wide", true, u"w\u00fcde"},
        {u"Multi", true, std::u16string(u"a\0b\0", 4)},  // all but the last unit
        {u"Expand", true, u"%X%"},                        // not expanded
        {u"None", true, u""},
        {u"Missing", false, u""},
    };
    for (const auto& c : cases) {
        std::u16string text = u"stale";
        EXPECT_EQ(c.ok, registry.readValueText(key.get(), c.name, text)) << Velto::utf16ToUtf8(c.name);
        EXPECT_EQ(c.text, text) << Velto::utf16ToUtf8(c.name);
    }

    std::uint32_t number = 0;
    EXPECT_TRUE(registry.readDword(key.get(), std::u16string(u"DWORD"), number));
    EXPECT_EQ(7u, number);
    std::u16string text;
    // The readers for one type refuse another: a REG_DWORD is neither a string nor a 64-bit
    // number, though readValueText above accepts it.
    EXPECT_FALSE(registry.readWideString(key.get(), u"Dword", text));
    EXPECT_FALSE(registry.readQwordText(key.get(), u"Dword", text));
    EXPECT_TRUE(registry.readRawValue(key.get(), std::u16string(u"Text"), text));
    // The raw wide read converts the text but keeps its null, so there are five units where
    // readValueText gives four.
    EXPECT_EQ(std::u16string(u"caf\u00e9", 5), text);
}

TEST(WinRegistry, TextConversions)
{
    // The emoji is four bytes in UTF-8 and a surrogate pair, two units, in UTF-16. The last case
    // has explicit lengths so that the null inside is converted and does not end the text.
    const struct {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"plain", u"plain"},
        {"caf\xc3\xa9", u"caf\u00e9"},
        {"\xf0\x9f\x98\x80", u"\U0001F600"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.utf16, Velto::utf8ToUtf16(c.utf8));
        EXPECT_EQ(c.utf8, Velto::utf16ToUtf8(c.utf16));
    }
    // A byte that can't be UTF-8 becomes U+FFFD and the text around it is kept. The literal is
    // split because 'b' is a hex digit and would be read as part of the escape.
    EXPECT_EQ(u"a\uFFFDb", Velto::utf8ToUtf16("a\xff" "b"));
    // 0xDC00 is the second half of a surrogate pair with no first half before it. It becomes
    // U+FFFD, ef bf bd in UTF-8, so broken text does not survive a conversion there and back.
    const char16_t lone[] = {u'a', 0xDC00, u'b', 0};
    EXPECT_EQ("a\xef\xbf\xbd" "b", Velto::utf16ToUtf8(lone));
}
