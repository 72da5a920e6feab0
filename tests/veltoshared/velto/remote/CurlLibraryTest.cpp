// libcurl loaded at run time: a library that cannot be loaded, or one without libcurl's functions, is
// reported once by name, and the client then makes no request, waits between its passes and stops
// cleanly.
#include <gtest/gtest.h>

#include "veltoshared/velto/remote/RemoteTestSupport.h"
#include "velto/remote/CurlLibrary.h"

namespace RemoteTest {
namespace {

std::size_t errorsNaming(const OrvaneTest::CryptoTestLog& log, const std::string& text)
{
    std::size_t count = 0;
    for (const auto& record : log.records()) {
        if (record.severity == static_cast<int>(boost::log::trivial::error) &&
            record.message.find(text) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

const struct {
    const char* library;
    // What the error names.
    const char* named;
} kUnusable[] = {
    {"liborvane-absent-curl.so.4", "libcurl could not be loaded (liborvane-absent-curl.so.4)"},
    // A real library without libcurl's functions: the first one looked up is named.
    {"libz.so.1", "libcurl function curl_global_init is missing in libz.so.1"},
};

TEST(CurlLibrary, AnUnusableLibraryIsReportedOnceByNameAndNotTriedAgain)
{
    for (const auto& c : kUnusable) {
        SCOPED_TRACE(c.library);
        OrvaneTest::CryptoTestLog log;
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                Curl::Library::get(c.library);
                ADD_FAILURE() << "loaded";
            } catch (const Curl::LoadError& e) {
                EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
            }
        }
        EXPECT_EQ(errorsNaming(log, c.named), 1u);
    }
}

TEST(CurlLibrary, TheSystemLibraryGivesEveryFunction)
{
    const Curl::Library& curl = Curl::Library::get();
    EXPECT_EQ(&curl, &Curl::Library::get(Curl::kLibraryName));
    EXPECT_EQ(Curl::Library::loaded(), &curl);
    // The variadic option call through the table behaves as the direct one.
    CURL* handle = curl.easy_init();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(curl.easy_setopt(handle, CURLOPT_TIMEOUT_MS, 1500L), CURLE_OK);
    EXPECT_EQ(curl.easy_setopt(handle, CURLOPT_URL, "https://127.0.0.1:1/"), CURLE_OK);
    EXPECT_EQ(curl.easy_setopt(handle, static_cast<CURLoption>(999999), 1L), CURLE_UNKNOWN_OPTION);
    long code = -1;
    EXPECT_EQ(curl.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code), CURLE_OK);
    EXPECT_EQ(code, 0);
    EXPECT_STREQ(curl.easy_strerror(CURLE_OK), curl_easy_strerror(CURLE_OK));
    curl.easy_cleanup(handle);
}

class CurlLibraryClientTest : public RemoteFixture {};

TEST_F(CurlLibraryClientTest, WithoutAUsableLibraryTheClientMakesNoRequestAndWaitsBetweenPasses)
{
    // Names of their own, so that each is reported in this test.
    const struct {
        const char* library;
        const char* named;
    } cases[] = {
        {"liborvane-absent-client.so.4", "libcurl could not be loaded (liborvane-absent-client.so.4)"},
        {"libm.so.6", "libcurl function curl_global_init is missing in libm.so.6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library);
        OrvaneTest::CryptoTestLog log;
        TestManager& manager = startManager();
        useManager(manager.port());
        Velto::RemoteOptions handlerOptions = options();
        handlerOptions.curlLibrary = c.library;
        startHandler(std::move(handlerOptions));

        // Each failed pass waits as any failed pass does (30, then 60 seconds of 10 ms) and is noted.
        const auto passes = [&] {
            std::size_t count = 0;
            for (const auto& message : log.messages()) {
                count += message.find("no request without libcurl") != std::string::npos ? 1 : 0;
            }
            return count;
        };
        ASSERT_TRUE(waitUntil([&] { return passes() >= 2; })) << ::testing::PrintToString(log.messages());
        handler.reset();

        EXPECT_TRUE(manager.requests().empty());
        EXPECT_EQ(errorsNaming(log, c.named), 1u);
        EXPECT_LT(passes(), 50u) << "the client retries without waiting";
    }
}

}  // namespace
}  // namespace RemoteTest
