// The Win32-shaped registry calls over the SQLite hive: names, order, buffers, deletion, handles, forms,
// transactions and threads (how the hive file is made: RegistryToolTest).
#include "velto/platform/registry/WinRegistryApi.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>


#include <gtest/gtest.h>

#include "fakes/HeldHiveWriteLock.h"
#include "fakes/RegistryTestSupport.h"
#include "fakes/TempDir.h"

using namespace Velto::Platform;
using OrvaneTest::testKeyPath;

namespace {

// A key handle closed at the end of the scope.
class Key {
public:
    // A default Key holds null until an open call fills it through out(). If that call fails, the
    // handle stays null and the destructor has nothing to close.
    Key() = default;
    explicit Key(HKEY key) : _key(key) {}
    ~Key()
    {
        if (_key) {
            RegCloseKey(_key);
        }
    }
    // A copy would be a second owner, and closing the same handle twice gives
    // ERROR_INVALID_HANDLE.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    // Gives the open call the place to write the handle. A handle already held is not closed
    // first, so call this on an empty Key, or the old handle leaks.
    HKEY* out() { return &_key; }
    // The handle is lent: the Key still closes it, so it must not be used after the Key's scope
    // ends or passed to RegCloseKey.
    HKEY get() const { return _key; }

private:
    HKEY _key = nullptr;
};

// Creates the key with full access, along with missing keys on the way to it, and hands the open
// handle to the caller, who must close it. The tests wrap it in a Key at once. A failure is
// recorded against the path and the result is null.
HKEY create(HKEY parent, const std::string& path, DWORD* disposition = nullptr)
{
    HKEY key = nullptr;
    // An ASSERT macro can't be used here because it returns without a value, so the test goes on
    // with a null handle after a failure.
    EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExA(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                             KEY_ALL_ACCESS, nullptr, &key, disposition))
        << path;
    return key;
}

// Stores exactly data.size() bytes and adds no null. A string that is to carry its terminator
// counts it: std::string("one", 4) is three letters and the literal's null, while plain "abc" is
// stored without one. A failing ASSERT leaves this helper alone, and the calling test goes on.
void setBytes(HKEY key, const std::string& name, DWORD type, const std::string& data)
{
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                                            static_cast<DWORD>(data.size())));
}

// Opens the path under the local machine root and lets Key close the handle again. Whatever error
// the open gives reads as "not there".
bool keyExists(const std::string& path)
{
    Key key;
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.out()) == ERROR_SUCCESS;
}

// Collects names by index from 0 until a call does not succeed. An error therefore looks like the
// end of the list, so a null or refused handle gives an empty or shortened result.
std::vector<std::string> subKeys(HKEY key)
{
    std::vector<std::string> names;
    char name[256];
    for (DWORD i = 0;; ++i) {
        // The length goes in as the buffer's room, null included, and comes out as the name's
        // length without it. It has to be set again in each round: after "beta" it would be 4, too
        // little for the next name of four letters or more.
        DWORD length = sizeof name;
        if (RegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            return names;
        }
        names.emplace_back(name, length);
    }
}

// The same walk as subKeys, over values. A name of 256 characters or more does not fit the buffer
// and would end the list early, so use this on keys with short value names.
std::vector<std::string> valueNames(HKEY key)
{
    std::vector<std::string> names;
    char name[256];
    for (DWORD i = 0;; ++i) {
        DWORD length = sizeof name;
        if (RegEnumValueA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            return names;
        }
        names.emplace_back(name, length);
    }
}

// Asks twice: first with no buffer, to learn the size, then with a string of that size. The value
// must not change between the two calls, or the second may find its buffer too small.
std::string queryBytes(HKEY key, const std::string& name, DWORD* type = nullptr)
{
    DWORD size = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, name.c_str(), nullptr, type, nullptr, &size));
    std::string data(size, '\0');
    // For an empty value &data[0] still points at the string's own terminator, so the call gets a
    // real pointer with a size of 0.
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, name.c_str(), nullptr, type,
                                              reinterpret_cast<LPBYTE>(&data[0]), &size));
    data.resize(size);
    return data;
}

}  // namespace

// Three spellings of one path must lead to one key, and three spellings of one value name to one
// value. The first spelling used is the one the listings show.
TEST(WinRegistryApi, NamesCompareWithoutCaseAndKeepTheirCase)
{
    const std::string base = testKeyPath();
    DWORD disposition = 0;
    Key created(create(HKEY_LOCAL_MACHINE, base + "\\MixedCase", &disposition));
    EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
    // The disposition is what tells the two creates apart: both succeed and give a handle, but the
    // second makes no key.
    Key again(create(HKEY_LOCAL_MACHINE, base + "\\MIXEDCASE", &disposition));
    EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);

    Key lower;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExA(HKEY_LOCAL_MACHINE, (base + "\\mixedcase").c_str(), 0, KEY_ALL_ACCESS, lower.out()));
    setBytes(lower.get(), "ValueName", REG_SZ, std::string("one", 4));
    // Replaces the data written under "ValueName" through another handle of the same key. The read
    // below uses a third handle and a third spelling and must get "two".
    setBytes(created.get(), "VALUENAME", REG_SZ, std::string("two", 4));
    EXPECT_EQ(std::string("two", 4), queryBytes(again.get(), "valuename"));

    Key parent;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, base.c_str(), 0, KEY_READ, parent.out()));
    EXPECT_EQ(std::vector<std::string>{"MixedCase"}, subKeys(parent.get()));
    EXPECT_EQ(std::vector<std::string>{"ValueName"}, valueNames(created.get()));
}

TEST(WinRegistryApi, SubKeysInNameOrderValuesInCreationOrder)
{
    Key key(create(HKEY_LOCAL_MACHINE, testKeyPath()));
    // The character '_' is 0x5F, above 'Z' (0x5A) and below 'a' (0x61). Comparing in lower case
    // would therefore put "_under" first instead of last.
    for (const char* name : {"beta", "_under", "Alpha", "gamma", "Zeta"}) {
        Key sub(create(key.get(), name));
    }
    // Names are ordered as upper case, so '_' sorts after the letters.
    EXPECT_EQ((std::vector<std::string>{"Alpha", "beta", "gamma", "Zeta", "_under"}), subKeys(key.get()));

    for (const char* name : {"c", "A", "b"}) {
        setBytes(key.get(), name, REG_DWORD, std::string(4, '\0'));
    }
    setBytes(key.get(), "a", REG_SZ, std::string("x", 2));  // rewriting keeps the place and the name
    // Deleting gives up the value's place in the order. The values go from c, A, b to A, b, and
    // the "C" written next is new, so it comes last and takes its new spelling.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueA(key.get(), "c"));
    setBytes(key.get(), "C", REG_SZ, std::string("y", 2));
    EXPECT_EQ((std::vector<std::string>{"A", "b", "C"}), valueNames(key.get()));
}

TEST(WinRegistryApi, PathsAndNamesAreChecked)
{
    const std::string base = testKeyPath();
    Key root(create(HKEY_LOCAL_MACHINE, base));
    struct Case {
        std::string path;
        LONG expected;
    };
    // One backslash at the end is allowed, but an empty part elsewhere is a bad path, and so is a
    // part that is just "." or "..". "..A" merely begins with dots and is an ordinary name. A name
    // may have 255 characters; one more is an invalid parameter rather than a bad path, as is text
    // that is not UTF-8.
    const Case cases[] = {
        {"A\\B\\", ERROR_SUCCESS},
        {"A\\\\B", ERROR_BAD_PATHNAME},
        {"\\A", ERROR_BAD_PATHNAME},
        {"\\", ERROR_BAD_PATHNAME},
        {"A\\..\\B", ERROR_BAD_PATHNAME},
        {"..", ERROR_BAD_PATHNAME},
        {"A\\.", ERROR_BAD_PATHNAME},
        {"..A", ERROR_SUCCESS},
        {std::string(255, 'n'), ERROR_SUCCESS},
        {std::string(256, 'n'), ERROR_INVALID_PARAMETER},
        {"bad\xff" "utf8", ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        HKEY key = nullptr;
        EXPECT_EQ(c.expected, RegCreateKeyExA(root.get(), c.path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                              KEY_ALL_ACCESS, nullptr, &key, nullptr))
            << c.path;
        // A handle must come back exactly when the call succeeds. A refused path leaves the null
        // set above, so callers can rely on null after a failure.
        EXPECT_EQ(c.expected == ERROR_SUCCESS, key != nullptr) << c.path;
        if (key) {
            RegCloseKey(key);
        }
    }
    // The key made from "A\\B\\" is found as "a\\b": the closing backslash added no further level.
    EXPECT_TRUE(keyExists(base + "\\a\\b"));

    Key missing;
    // Opening, unlike creating, does not make the missing keys of a path.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(root.get(), "Nothing\\Here", 0, KEY_READ, missing.out()));
    EXPECT_EQ(nullptr, missing.get());

    // Value names: up to 16383 characters; the empty name is the key's default value.
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(root.get(), std::string(16383, 'v').c_str(), 0, REG_NONE, nullptr, 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              RegSetValueExA(root.get(), std::string(16384, 'v').c_str(), 0, REG_NONE, nullptr, 0));
    setBytes(root.get(), "", REG_SZ, std::string("default", 8));
    EXPECT_EQ(std::string("default", 8), queryBytes(root.get(), ""));
    DWORD size = 0;
    // A null name reaches the same default value as the empty name. Its size is 8: seven letters
    // of "default" and the null.
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(root.get(), nullptr, nullptr, nullptr, nullptr, &size));
    EXPECT_EQ(8u, size);
}

// The plain delete takes a single key without sub-keys, and the tree delete takes a key with all
// below it. Values do not stand in the way of the tree delete, as "Four" holds one when its tree
// goes.
TEST(WinRegistryApi, DeletingKeys)
{
    const std::string base = testKeyPath();
    { Key deep(create(HKEY_LOCAL_MACHINE, base + "\\One\\Two\\Three")); }
    Key root;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, base.c_str(), 0, KEY_ALL_ACCESS, root.out()));

    // "One" still holds "Two", and "Two" holds "Three", so both are refused and nothing is
    // removed. A missing key gives a different error, which lets a caller tell the cases apart.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyExA(root.get(), "One", 0, 0));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyExA(root.get(), "One\\Two", 0, 0));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyExA(root.get(), "Missing", 0, 0));
    // An empty path names the root itself, which can't be deleted.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyExA(HKEY_LOCAL_MACHINE, "", 0, 0));
    // The last part of the path is what goes; the keys leading to it stay, even when they are left
    // empty.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyExA(root.get(), "ONE\\two\\Three", 0, 0));
    EXPECT_TRUE(keyExists(base + "\\One\\Two"));

    { Key more(create(root.get(), "One\\Two\\Four")); setBytes(more.get(), "v", REG_SZ, std::string("x", 2)); }
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeA(root.get(), "One"));
    EXPECT_FALSE(keyExists(base + "\\One"));
    // A second tree delete reports the missing key, so callers that don't mind must accept
    // ERROR_FILE_NOT_FOUND as well as success.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteTreeA(root.get(), "One"));

    // Without a sub-key the tree delete empties the key and keeps it.
    { Key child(create(root.get(), "Child")); }
    setBytes(root.get(), "v", REG_SZ, std::string("x", 2));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeA(root.get(), nullptr));
    EXPECT_TRUE(keyExists(base));
    EXPECT_TRUE(subKeys(root.get()).empty());
    EXPECT_TRUE(valueNames(root.get()).empty());
}

// A handle is bound to the key it was opened on, not to the path. It outlives the key's deletion
// but can no longer read, write or create below it.
TEST(WinRegistryApi, HandleOfDeletedKeyFailsCleanly)
{
    const std::string path = testKeyPath() + "\\Doomed";
    Key doomed(create(HKEY_LOCAL_MACHINE, path));
    setBytes(doomed.get(), "v", REG_SZ, std::string("x", 2));
    // An open handle does not hold the deletion back, so "doomed" is stale from here on.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, 0));

    DWORD size = 0;
    // ERROR_KEY_DELETED says the handle is still open but its key is gone. A closed or null handle
    // gives ERROR_INVALID_HANDLE instead, as the end of this test shows.
    EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExA(doomed.get(), "v", nullptr, nullptr, nullptr, &size));
    EXPECT_EQ(ERROR_KEY_DELETED, RegSetValueExA(doomed.get(), "v", 0, REG_NONE, nullptr, 0));
    HKEY sub = nullptr;
    EXPECT_EQ(ERROR_KEY_DELETED, RegCreateKeyExA(doomed.get(), "Sub", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                 KEY_ALL_ACCESS, nullptr, &sub, nullptr));
    EXPECT_EQ(nullptr, sub);

    // A new key of the same name is another key.
    Key reborn(create(HKEY_LOCAL_MACHINE, path));
    // If handles were looked up by path, the old one would now reach the new key and give
    // ERROR_FILE_NOT_FOUND for the value "v".
    EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExA(doomed.get(), "v", nullptr, nullptr, nullptr, &size));

    // A plain HKEY, since the test closes it by hand and then goes on using the dead handle; a Key
    // would close it once more.
    HKEY handle = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &handle));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(handle));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(handle));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegQueryValueExA(handle, "v", nullptr, nullptr, nullptr, &size));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegQueryValueExA(nullptr, "v", nullptr, nullptr, nullptr, &size));
    // The roots are predefined handles, not opened ones, so closing one is accepted.
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_LOCAL_MACHINE));
}

// The access asked for at opening decides what a handle may do, though the key itself was created
// with full access. The checks use single rights so that a neighbouring right can't hide a missing
// check.
TEST(WinRegistryApi, HandleGrantsWhatItWasOpenedFor)
{
    const std::string path = testKeyPath();
    { Key key(create(HKEY_LOCAL_MACHINE, path + "\\Sub")); setBytes(key.get(), "v", REG_SZ, std::string("x", 2)); }
    Key reader;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, reader.out()));
    char name[16];
    DWORD length = sizeof name;
    // Listing sub-keys needs a right of its own; the right to query values does not cover it.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegEnumKeyExA(reader.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegSetValueExA(reader.get(), "w", 0, REG_NONE, nullptr, 0));
    // There is no value "w", yet the answer is access denied and not file not found: the right is
    // checked before the value is looked up.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteValueA(reader.get(), "w"));

    Key sub;
    // Opened through the reader but with a right the reader lacks. A handle's rights come from its
    // own open call and are not limited by the parent handle.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(reader.get(), "Sub", 0, KEY_SET_VALUE, sub.out()));
    DWORD size = 0;
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegQueryValueExA(sub.get(), "v", nullptr, nullptr, nullptr, &size));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueA(sub.get(), "v"));
    // That the value is now missing proves the delete before it worked, which this handle could
    // not check by reading.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueA(sub.get(), "v"));
}

// Name lengths count the terminating null on the way in and leave it out on the way out. Data
// sizes are plain bytes, and after a failure they hold the size needed.
TEST(WinRegistryApi, BuffersTooSmallGiveMoreData)
{
    Key key(create(HKEY_LOCAL_MACHINE, testKeyPath()));
    { Key sub(create(key.get(), "Sixchr")); }
    setBytes(key.get(), "Fivec", REG_BINARY, "abcdefgh");

    char name[8];
    DWORD length = 6;  // the name needs 7 with its null
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExA(key.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr));
    length = 7;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyExA(key.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(6u, length);
    EXPECT_STREQ("Sixchr", name);
    // The failed and successful calls both use this variable, so it is set again before the next
    // one. Index 1 lies past the single sub-key, and the end of the list has its own error code.
    length = 7;
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyExA(key.get(), 1, name, &length, nullptr, nullptr, nullptr, nullptr));

    // "Fivec" needs 6 with its null, so the name alone makes this call fail; no data buffer is
    // passed.
    length = 5;
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueA(key.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr));
    BYTE data[8] = {};
    // Now the name fits but the data does not: 4 bytes of room for 8. The call still reports the
    // type and the full size of 8.
    DWORD size = 4;
    DWORD type = 0;
    length = 6;
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueA(key.get(), 0, name, &length, nullptr, &type, data, &size));
    EXPECT_EQ(8u, size);
    EXPECT_EQ(REG_BINARY, type);
    length = 6;
    // The size is still the 8 that the failed call wrote, just what the buffer needs, so asking
    // and then retrying works without setting it again.
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValueA(key.get(), 0, name, &length, nullptr, &type, data, &size));
    EXPECT_EQ(0, std::memcmp(data, "abcdefgh", 8));

    size = 7;
    EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExA(key.get(), "FIVEC", nullptr, &type, data, &size));
    EXPECT_EQ(8u, size);
    // Without a buffer the size passed in does not matter: the call succeeds and reports 8. This
    // is the first step of the usual two-step read.
    size = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key.get(), "Fivec", nullptr, &type, nullptr, &size));
    EXPECT_EQ(8u, size);
    // A buffer without a size is refused, as the call could not know how much it may write.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegQueryValueExA(key.get(), "Fivec", nullptr, &type, data, nullptr));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(key.get(), "Other", nullptr, &type, nullptr, &size));
}

TEST(WinRegistryApi, DataKeepTheirBytesAndStringsConvertBetweenForms)
{
    Key key(create(HKEY_LOCAL_MACHINE, testKeyPath()));
    // The length has to be given because the first byte is null; taken as a C string this would be
    // empty.
    const std::string binary("\x00\xff\xfe\x80 bytes\x00", 10);
    const std::string narrowText("caf\xc3\xa9\0", 6);  // "café" in UTF-8 with its null
    setBytes(key.get(), "bin", REG_BINARY, binary);
    setBytes(key.get(), "sz", REG_SZ, narrowText);
    // A string stored without its null comes back without one, and bytes that are not UTF-8 come
    // back as stored. Narrow writing and reading neither adds nor mends anything, so readers must
    // not count on a terminator.
    setBytes(key.get(), "noNull", REG_SZ, "abc");
    setBytes(key.get(), "bad", REG_SZ, std::string("\xff\xfe", 2));
    setBytes(key.get(), "empty", REG_BINARY, "");
    EXPECT_EQ(binary, queryBytes(key.get(), "bin"));
    EXPECT_EQ(narrowText, queryBytes(key.get(), "sz"));
    EXPECT_EQ("abc", queryBytes(key.get(), "noNull"));
    EXPECT_EQ(std::string("\xff\xfe", 2), queryBytes(key.get(), "bad"));
    EXPECT_EQ("", queryBytes(key.get(), "empty"));

    // Read through the wide form, narrow strings come as UTF-16LE; binary data as they are.
    BYTE data[32] = {};
    DWORD size = sizeof data;
    DWORD type = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key.get(), u"SZ", nullptr, &type, data, &size));
    EXPECT_EQ(REG_SZ, type);
    // Four letters and the null are five UTF-16 units, so 10 bytes, against 6 bytes in UTF-8. The
    // "é" takes two bytes in either form: c3 a9 stored, e9 00 read here.
    ASSERT_EQ(10u, size);
    EXPECT_EQ(0, std::memcmp(data, "c\0a\0f\0\xe9\0\0\0", 10));
    size = sizeof data;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key.get(), u"bin", nullptr, &type, data, &size));
    EXPECT_EQ(binary, std::string(reinterpret_cast<char*>(data), size));

    // A wide multi-string keeps its bytes in the wide form and reads as UTF-8 in the narrow one.
    const char multi[] = "a\0\xe9\0\0\0b\0\0\0\0\0";  // u"a\u00e9\0b\0\0"
    // Twelve bytes are six units: a, é, null, b, null, null. Read narrow they become seven bytes,
    // since é alone takes two; the nulls between and after the strings are kept.
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(key.get(), u"Multi", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), 12));
    size = sizeof data;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key.get(), u"multi", nullptr, &type, data, &size));
    EXPECT_EQ(std::string(multi, 12), std::string(reinterpret_cast<char*>(data), size));
    EXPECT_EQ(std::string("a\xc3\xa9\0b\0\0", 7), queryBytes(key.get(), "MULTI", &type));
    EXPECT_EQ(REG_MULTI_SZ, type);

    // Wide names are stored as their UTF-8 text.
    char16_t wideName[32];
    // For wide names the length counts UTF-16 units, not bytes. Index 1 is "sz", the second value
    // this test created.
    DWORD length = 32;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(key.get(), 1, wideName, &length, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(u"sz", std::u16string(wideName, length));
    HKEY unicode = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(key.get(), u"K\u00e9y", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                             KEY_ALL_ACCESS, nullptr, &unicode, nullptr));
    RegCloseKey(unicode);
    EXPECT_EQ(std::vector<std::string>{"K\xc3\xa9y"}, subKeys(key.get()));
    // A surrogate without its partner has no UTF-8 form. The name is refused rather than stored
    // with a replacement character, which could make two different names meet.
    const char16_t loneSurrogate[] = {0xD800, u'x', 0};
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegCreateKeyExW(key.get(), loneSurrogate, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                       KEY_ALL_ACCESS, nullptr, &unicode, nullptr));
}

// A transaction that ends its scope without commit() takes back all that was done within it; one
// that commits keeps it.
TEST(WinRegistryApi, TransactionCommitsOrUndoesTogether)
{
    const std::string base = testKeyPath();
    {
        RegistryTransaction transaction;
        ASSERT_EQ(ERROR_SUCCESS, transaction.status());
        // Declared after the transaction, so the handle is closed before the transaction is
        // undone.
        Key key(create(HKEY_LOCAL_MACHINE, base + "\\Undone\\Deep"));
        setBytes(key.get(), "v", REG_SZ, std::string("x", 2));
        // A failing call inside undoes only its own part.
        EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyExA(HKEY_LOCAL_MACHINE, (base + "\\Undone").c_str(), 0, 0));
        // Calls made while the transaction is open see its uncommitted keys. The refused delete
        // has neither removed them nor ended the transaction.
        EXPECT_TRUE(keyExists(base + "\\Undone\\Deep"));
    }
    // "Undone" was made on the way to "Deep" and goes with it.
    EXPECT_FALSE(keyExists(base + "\\Undone"));

    RegistryTransaction transaction;
    ASSERT_EQ(ERROR_SUCCESS, transaction.status());
    { Key key(create(HKEY_LOCAL_MACHINE, base + "\\Kept")); setBytes(key.get(), "v", REG_SZ, std::string("x", 2)); }
    EXPECT_EQ(ERROR_SUCCESS, transaction.commit());
    EXPECT_TRUE(keyExists(base + "\\Kept"));
    // The first commit ended the transaction, so a second has nothing to act on and reports an
    // invalid handle.
    EXPECT_EQ(ERROR_INVALID_HANDLE, transaction.commit());
}

// Another process holding the hive's write lock longer than a call waits for it makes every changing
// call and every transaction give up with ERROR_BUSY, changing nothing; reading goes on. Once the lock is
// let go, the same calls succeed.
TEST(WinRegistryApi, ChangesMeetingAnotherProcesssWriteLockAreBusy)
{
    const std::string base = testKeyPath();
    Key key(create(HKEY_LOCAL_MACHINE, base));
    // The key and its first value must be written before the lock is taken, since these writes
    // would be refused as well.
    setBytes(key.get(), "v", REG_SZ, std::string("a", 2));
    const BYTE changed[] = {'b', 0};
    {
        OrvaneTest::HeldHiveWriteLock held;
        EXPECT_EQ(ERROR_BUSY, RegSetValueExA(key.get(), "v", 0, REG_SZ, changed, sizeof changed));
        EXPECT_EQ(ERROR_BUSY, RegDeleteValueA(key.get(), "v"));
        HKEY sub = nullptr;
        EXPECT_EQ(ERROR_BUSY, RegCreateKeyExA(key.get(), "Sub", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                              nullptr, &sub, nullptr));
        EXPECT_EQ(nullptr, sub);
        {
            RegistryTransaction transaction;
            EXPECT_EQ(ERROR_BUSY, transaction.status());
            // A transaction that could not begin gives its first error again on commit, so a
            // caller who checks just the commit still learns that nothing was stored.
            EXPECT_EQ(ERROR_BUSY, transaction.commit());
        }
        // Reading works while the lock is held and finds the old data, so neither the write nor
        // the delete took effect in part.
        EXPECT_EQ(std::string("a", 2), queryBytes(key.get(), "v"));
    }
    // The handle opened before the lock is still good; a busy answer does not spoil it, and the
    // caller can simply repeat the call.
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key.get(), "v", 0, REG_SZ, changed, sizeof changed));
    EXPECT_EQ(std::string("b", 2), queryBytes(key.get(), "v"));
    RegistryTransaction transaction;
    EXPECT_EQ(ERROR_SUCCESS, transaction.status());
    EXPECT_EQ(ERROR_SUCCESS, transaction.commit());
}

// Four threads write to keys of their own in one hive at the same time. Each round creates or
// opens the key, writes a value, reads it back and closes the handle, so a lost write, mixed-up
// data or a busy error counts as a failure.
TEST(WinRegistryApi, ThreadsShareTheHive)
{
    const std::string base = testKeyPath();
    constexpr int kThreads = 4;
    constexpr int kRounds = 20;
    // Threads add to this count instead of asserting, and it is checked once after they have been
    // joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is copied because the loop changes it while the thread runs. The rest
        // is taken by reference, which holds because the threads are joined before those variables
        // go out of scope.
        threads.emplace_back([&, t] {
            const std::string path = base + "\\Thread" + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                HKEY key = nullptr;
                if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                    KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
                    ++failures;
                    continue;
                }
                const std::string name = "v" + std::to_string(i);
                // The number differs for every thread and round: thread 2 in round 5 writes 2005.
                // Data landing in another thread's key would show as a mismatch.
                const DWORD number = static_cast<DWORD>(t * 1000 + i);
                DWORD read = 0;
                DWORD size = sizeof read;
                if (RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4) !=
                        ERROR_SUCCESS ||
                    RegQueryValueExA(key, name.c_str(), nullptr, nullptr, reinterpret_cast<LPBYTE>(&read), &size) !=
                        ERROR_SUCCESS ||
                    read != number) {
                    ++failures;
                }
                RegCloseKey(key);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, failures.load());
    for (int t = 0; t < kThreads; ++t) {
        Key key;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, (base + "\\Thread" + std::to_string(t)).c_str(), 0,
                                               KEY_READ, key.out()));
        // Names v0 to v19 are all different, so 20 values must be left under each thread's key.
        EXPECT_EQ(static_cast<std::size_t>(kRounds), valueNames(key.get()).size());
    }
}

// A value replaced or deleted is overwritten in the hive's pages: once the hive is closed, neither its
// database nor a write-ahead log left beside it holds the old bytes.
TEST(WinRegistryApi, ReplacedAndDeletedValuesLeaveNoBytesInTheHiveFiles)
{
    // Lives outside the inner block, so the directory is still there to be searched once the hive
    // in it is closed.
    OrvaneTest::TempDir dir;
    const std::vector<std::string> secrets = {"ReplacedValueBytes-0123456789", "DeletedValueBytes-9876543210"};
    {
        OrvaneTest::ScopedStateDirectory state(dir.path().string());
        // Declared after the state directory, so the handle is closed while its hive is still the
        // current one.
        Key key(create(HKEY_LOCAL_MACHINE, testKeyPath()));
        setBytes(key.get(), "replaced", REG_BINARY, secrets[0]);
        // The new data has the same length as the old, so the stored size alone would not give the
        // replacement away.
        setBytes(key.get(), "replaced", REG_BINARY, std::string(secrets[0].size(), 'x'));
        setBytes(key.get(), "deleted", REG_BINARY, secrets[1]);
        EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueA(key.get(), "deleted"));
    }
    for (const std::string name : {"registry.db", "registry.db-wal"}) {
        SCOPED_TRACE(name);
        std::ifstream in(dir.file(name), std::ios::binary);
        // A log that is no longer there after closing reads as an empty string, in which nothing
        // is found.
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        for (const auto& secret : secrets) {
            EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
        }
    }
}

// The test seam that gives each test a hive of its own: after it, the hive is the one of the state
// directory in force, and handles of the earlier hive are refused rather than reaching another key.
TEST(WinRegistryApi, ResetForTestsOpensTheHiveOfTheCurrentStateDirectory)
{
    Key old(create(HKEY_LOCAL_MACHINE, testKeyPath()));
    setBytes(old.get(), "v", REG_SZ, std::string("x", 2));
    // Copied into a string before setenv changes the variable, as the pointer from getenv may not
    // survive that. The variable must be set at this point, because a string can't be built from
    // null.
    const std::string previous = std::getenv("ORVANE_STATE_DIR");

    ::setenv("ORVANE_STATE_DIR", (previous + "/other").c_str(), 1);
    resetRegistryForTests();
    // The path is the same as before, but the other directory's hive has no such key yet.
    EXPECT_FALSE(keyExists(testKeyPath()));
    const DWORD one = 1;
    EXPECT_EQ(ERROR_INVALID_HANDLE,
              RegSetValueExA(old.get(), "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one));
    Key fresh(create(HKEY_LOCAL_MACHINE, testKeyPath()));
    // The new handle has a different value from the old one, so the stale handle can't be taken
    // for the new key.
    EXPECT_NE(fresh.get(), old.get());

    ::setenv("ORVANE_STATE_DIR", previous.c_str(), 1);
    // Returning to the first directory finds its key again: the reset drops handles and the open
    // hive, not the stored data.
    resetRegistryForTests();
    EXPECT_TRUE(keyExists(testKeyPath()));
}
