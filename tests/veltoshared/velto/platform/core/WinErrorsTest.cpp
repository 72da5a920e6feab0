/*
 * Checks that a Windows error code gets the same words from the general lookup and from the
 * certificate layer, and that errno numbers get the C library's words.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "velto/platform/certstore/WinCertificateStore.h"
#include "velto/platform/core/WinErrors.h"

namespace {

TEST(WinErrors, OneTableWordsEveryLayersCodes)
{
    const struct {
        std::uint32_t code;
        const char* text;
    } cases[] = {
        {0, "The operation completed successfully."},
        {2, "The system cannot find the file specified."},
        {5, "Access is denied."},
        {29, "The system cannot write to the specified device."},
        {234, "More data is available."},
        {1011, "The configuration registry key could not be opened."},
        {1073, "The specified service already exists."},
        {0x80090016, "Keyset does not exist"},
        {0x800B010F, "The certificate's CN name does not match the passed value."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        ASSERT_NE(nullptr, Velto::Platform::windowsErrorText(c.code));
        EXPECT_STREQ(c.text, Velto::Platform::windowsErrorText(c.code));
        // The certificate layer's texts are the same table's.
        EXPECT_EQ(c.text, Velto::Platform::WinCrypt::errorText(c.code));
    }
    // A miss is a null pointer here but an empty text from the certificate layer, so callers of
    // this one must test the result before using it.
    EXPECT_EQ(nullptr, Velto::Platform::windowsErrorText(0x12345678));
    EXPECT_EQ("", Velto::Platform::WinCrypt::errorText(0x12345678));
}

TEST(WinErrors, SystemTextsOfErrorNumbers)
{
    EXPECT_EQ(std::strerror(ETIMEDOUT), Velto::Platform::systemErrorText(ETIMEDOUT));
    // strerror commonly makes up a text for a number it does not know; this lookup has to give an
    // empty one instead.
    EXPECT_EQ("", Velto::Platform::systemErrorText(4000));
}

}  // namespace
