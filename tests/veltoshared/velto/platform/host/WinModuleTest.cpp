// The program's own path as GetModuleFileName gives it: whole, cut to a small buffer, refused for
// another module. Libraries loaded at run time and their functions, and the codes of what is missing.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "velto/base/common.h"
#include "velto/platform/host/HostQueries.h"
#include "velto/platform/host/WinModule.h"
#include "velto/platform/registry/WinRegistryApi.h"

namespace {

using namespace Velto::Platform;

TEST(ModuleFileName, ThePathWholeOrCutToTheBuffer)
{
    const std::string path = executablePath();
    ASSERT_FALSE(path.empty());
    const std::u16string wide = Velto::utf8ToUtf16(path);
    // The size counts the terminating null, so a buffer of this size is the smallest that holds
    // the whole path. Both calls share the byte count, which needs a path of plain ASCII
    // characters.
    const DWORD whole = static_cast<DWORD>(path.size()) + 1;
    // When the path fits, the result is its length without the null. When it is cut, the result is
    // the buffer size and one character less is kept: a size of 4 gives result 4 and 3 characters.
    const struct {
        DWORD size;
        DWORD result;
        DWORD error;
        std::size_t kept;
    } cases[] = {
        {whole + 10, whole - 1, 0, path.size()},
        {whole, whole - 1, 0, path.size()},
        // One short: cut, null-terminated, the size as result.
        {whole - 1, whole - 1, ERROR_INSUFFICIENT_BUFFER, path.size() - 1},
        {4, 4, ERROR_INSUFFICIENT_BUFFER, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // The filler makes a missing terminator show up as extra characters in the comparison.
        std::u16string wideBuffer(c.size, u'x');
        // A leftover code is planted so that the 0 expected on success must have been set by the
        // call itself.
        SetLastError(12345);
        EXPECT_EQ(GetModuleFileNameW(nullptr, &wideBuffer[0], c.size), c.result);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(std::u16string(wideBuffer.c_str()), wide.substr(0, c.kept));
        std::string narrowBuffer(c.size, 'x');
        EXPECT_EQ(GetModuleFileNameA(nullptr, &narrowBuffer[0], c.size), c.result);
        EXPECT_EQ(std::string(narrowBuffer.c_str()), path.substr(0, c.kept));
    }
}

TEST(ModuleFileName, OnlyTheProgramItselfIsKnown)
{
    char16_t buffer[16];
    int other = 0;
    // A null handle stands for the program itself, so the address of a local variable serves as a
    // handle that is not known.
    EXPECT_EQ(GetModuleFileNameW(&other, buffer, 16), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A buffer of size 0 has no room even for the null, so it is refused rather than treated as a
    // cut path.
    EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(LoadedLibrary, ALibraryAndItsFunctionsOrWhatIsMissing)
{
    SetLastError(12345);
    HMODULE library = LoadLibraryA("libz.so.1");
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    // Loaded twice, it is the same module.
    EXPECT_EQ(LoadLibraryA("libz.so.1"), library);

    using ZlibVersion = const char* (*)();
    // The address comes back without its real type and must be cast to the function's own
    // signature before the call.
    const FARPROC address = GetProcAddress(library, "zlibVersion");
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    const char* version = reinterpret_cast<ZlibVersion>(address)();
    ASSERT_NE(version, nullptr);
    // The major version 1 matches the .so.1 in the library's name and shows that the function
    // really ran.
    EXPECT_EQ(version[0], '1');

    // This function belongs to another library, so looking it up through the zlib handle must
    // fail.
    EXPECT_EQ(GetProcAddress(library, "curl_easy_init"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

    // A name that cannot be found and a name that is empty or null are told apart by their codes.
    const struct {
        const char* name;
        DWORD error;
    } missing[] = {
        {"liborvane-absent.so.1", ERROR_MOD_NOT_FOUND},
        {"/nonexistent/libz.so.1", ERROR_MOD_NOT_FOUND},
        {"", static_cast<DWORD>(ERROR_INVALID_PARAMETER)},
        {nullptr, static_cast<DWORD>(ERROR_INVALID_PARAMETER)},
    };
    for (const auto& c : missing) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        // Cleared for each row, so that the code left by the row before cannot pass for this
        // one's.
        SetLastError(0);
        EXPECT_EQ(LoadLibraryA(c.name), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // Either argument being null is a wrong parameter, not a function that was not found.
    EXPECT_EQ(GetProcAddress(nullptr, "zlibVersion"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetProcAddress(library, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
