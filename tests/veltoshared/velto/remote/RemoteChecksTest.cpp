// The checks of what the manager sends, and the request object on its own loop.
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "veltoshared/velto/remote/RemoteTestSupport.h"
#include "velto/remote/CurlEasy.h"
#include "velto/remote/CurlMulti.h"
#include "velto/remote/RemoteChecks.h"
#include "velto/validators/Validatable.h"

namespace RemoteTest {
namespace {

TEST(RemoteChecks, DurationTextsBecomeWholeSecondsOrAreRefused)
{
    const std::vector<std::pair<std::string, std::int64_t>> good = {
        {"00:05:00", 300}, {"00:00:30.7", 30}, {"-00:00:05", -5}, {"1:2:3", 3723}, {"24:00:00", 86400}};
    for (const auto& [text, seconds] : good) {
        EXPECT_EQ(Velto::durationSeconds(text), seconds) << text;
    }
    EXPECT_EQ(Velto::durationSeconds("99999999999999999999:00:00"), std::numeric_limits<std::int64_t>::max());
    for (const std::string text : {"", "-1", "5", "00:05", "00:00:00.", "a:b:c", " 00:00:01", "00:00:01 ", "--0:0:1"}) {
        EXPECT_THROW(Velto::durationSeconds(text), std::invalid_argument) << text;
    }
}

TEST(RemoteChecks, DelaysStayBetweenASecondAndADay)
{
    EXPECT_EQ(Velto::clampDelay(-5), 1);
    EXPECT_EQ(Velto::clampDelay(0), 1);
    EXPECT_EQ(Velto::clampDelay(86401), 86400);
    EXPECT_EQ(Velto::clampDelay(std::numeric_limits<std::int64_t>::max()), 86400);
    EXPECT_EQ(Velto::randomDelay(1, 0), 1);
    for (int i = 0; i < 200; ++i) {
        const std::int64_t delay = Velto::randomDelay(600, 300);
        EXPECT_GE(delay, 300);
        EXPECT_LE(delay, 900);
    }
}

TEST(RemoteChecks, NamesTokensAndVersionsFromTheManager)
{
    EXPECT_TRUE(Velto::isValidConfigGroupName("Default Group v1.0"));
    EXPECT_TRUE(Velto::isValidConfigGroupName(std::string(255, 'g')));
    EXPECT_FALSE(Velto::isValidConfigGroupName(std::string(256, 'g')));
    EXPECT_FALSE(Velto::isValidConfigGroupName(""));
    EXPECT_FALSE(Velto::isValidConfigGroupName("a/b"));

    EXPECT_TRUE(Velto::isValidManagerToken("aZ09-._~"));
    EXPECT_TRUE(Velto::isValidManagerToken(std::string(256, 't')));
    EXPECT_FALSE(Velto::isValidManagerToken(std::string(257, 't')));
    // Any printable ASCII text: a Base64 token, and texts that would read as a path in a URL, which
    // go into it percent-encoded.
    for (const std::string token : {"a/b", "a b", "a?b", "..%2f", "QmFzZTY0+/w==", "..", "#"}) {
        EXPECT_TRUE(Velto::isValidManagerToken(token)) << token;
    }
    for (const std::string token : {"", "a\nb", "a\tb", "a\x7f", "caf\xc3\xa9"}) {
        EXPECT_FALSE(Velto::isValidManagerToken(token)) << token;
    }
    EXPECT_EQ(Velto::tokenInURL("tok-123.abc_~"), "tok-123.abc_~");
    EXPECT_EQ(Velto::tokenInURL("QmFzZTY0+/w=="), "QmFzZTY0%2B%2Fw%3D%3D");
    EXPECT_EQ(Velto::tokenInURL("a b?c#d%"), "a%20b%3Fc%23d%25");
    // A token that would be a dot segment of the path.
    EXPECT_EQ(Velto::tokenInURL(".."), "%2E%2E");
    EXPECT_EQ(Velto::tokenInURL("."), "%2E");

    EXPECT_TRUE(Velto::isValidReceivedName("Network"));
    EXPECT_TRUE(Velto::isValidReceivedName(std::string(255, 'n')));
    for (const std::string& name : std::vector<std::string>{"", "a.b", "..", "a\\b", "a\tb", std::string(256, 'n')}) {
        EXPECT_FALSE(Velto::isValidReceivedName(name)) << name;
    }

    EXPECT_TRUE(Velto::isValidUUID(kAgentID));
    EXPECT_FALSE(Velto::isValidUUID("not-a-uuid"));

    EXPECT_TRUE(Velto::isValidMasterConfigVersion("1.4.2"));
    EXPECT_THROW(Velto::isValidMasterConfigVersion("0.0.0"), Velto::ValidationException);
    EXPECT_THROW(Velto::isValidMasterConfigVersion("x"), std::exception);

    EXPECT_EQ(Velto::unsignedNumber("2"), 2u);
    EXPECT_THROW(Velto::unsignedNumber("-1"), std::invalid_argument);
    EXPECT_THROW(Velto::unsignedNumber("99999999999999999999"), std::invalid_argument);
}

TEST(RemoteChecks, StatusTexts)
{
    EXPECT_EQ(Velto::statusMarkup(""), "<p style=\"color:green;\">ACTIVE</p>");
    EXPECT_EQ(Velto::statusMarkup("Pending..."), "<p style=\"color:red;\">Pending...</p>");
    EXPECT_EQ(Velto::formatLocalTime(0).size(), 19u);
}

// The request object driven directly on a loop of the test's own.
class CurlRequestTest : public RemoteFixture {
protected:
    CurlRequestTest() : multi(io), easy(Curl::Easy::create(multi)) {}

    void prepare(const std::string& path)
    {
        easy->reset();
        const std::string url = "https://127.0.0.1:" + std::to_string(manager->port()) + path;
        curl_easy_setopt(easy->handle(), CURLOPT_URL, url.c_str());
        easy->setTrustAnchors({pemOf(authority.certificate.get())});
        easy->verifyFunction = [](X509_STORE_CTX*) { return true; };
    }

    boost::system::error_code performAndWait()
    {
        boost::system::error_code result;
        bool done = false;
        easy->perform([&](const boost::system::error_code& error) {
            result = error;
            done = true;
        });
        io.restart();
        while (!done && io.run_one_for(std::chrono::seconds(10)) != 0) {
        }
        EXPECT_TRUE(done);
        return result;
    }

    void SetUp() override
    {
        manager = &startManager();
        manager->on("/echo", [](const Recorded& r) { return json(r.method + ":" + r.body, 404); });
    }

    boost::asio::io_context io;
    Curl::Multi multi;
    std::shared_ptr<Curl::Easy> easy;
    TestManager* manager = nullptr;
};

TEST_F(CurlRequestTest, AnyStatusIsASuccessOfTheTransfer)
{
    prepare("/echo");
    EXPECT_FALSE(performAndWait());
    EXPECT_EQ(easy->responseCode(), 404);
    EXPECT_EQ(easy->responseBody(), "GET:");
}

TEST_F(CurlRequestTest, ABodyIsSentUpToItsFirstNulAndTheNextRequestSetsItsOwnMethod)
{
    prepare("/echo");
    easy->setJsonRequest(std::string("ab\0cd", 5), "POST");
    EXPECT_FALSE(performAndWait());
    EXPECT_EQ(easy->responseBody(), "POST:ab");

    prepare("/echo");
    EXPECT_FALSE(performAndWait());
    EXPECT_EQ(easy->responseBody(), "GET:");
}

// The first answer is held until the test lets it go, after the second transfer has ended: the
// first is in flight (its request read by the server) when the second perform ends it.
TEST_F(CurlRequestTest, ASecondPerformEndsTheFirstWithOperationAborted)
{
    // The server stops the test's loop once it has read the first request. It is stopped before the
    // loop goes, whatever the outcome.
    struct StopServer {
        TestManager* server;
        ~StopServer() { server->stop(); }
    } stopServer{manager};
    manager->on("/slow", [this](const Recorded&) {
        boost::asio::post(io, [this] { io.stop(); });
        Answer answer = json("late");
        answer.held = true;
        return answer;
    });
    prepare("/slow");
    boost::system::error_code first;
    bool firstDone = false;
    easy->perform([&](const boost::system::error_code& error) {
        first = error;
        firstDone = true;
    });
    io.restart();
    io.run_for(std::chrono::seconds(30));
    ASSERT_EQ(manager->count("/slow"), 1u);
    ASSERT_FALSE(firstDone) << first.message();
    EXPECT_TRUE(easy->isRunning());
    prepare("/echo");
    EXPECT_FALSE(performAndWait());
    EXPECT_EQ(easy->responseBody(), "GET:");
    EXPECT_TRUE(firstDone);
    EXPECT_EQ(first, boost::asio::error::operation_aborted);
    manager->releaseHeld();
}

// A finished transfer's handler is posted to the loop; until it has run the transfer counts as in
// flight, and what it reads is the answer of its own transfer even when the handle was replaced
// meanwhile (as the next request's preparation does).
TEST_F(CurlRequestTest, AFinishedTransferIsInFlightUntilItsHandlerHasReadTheAnswer)
{
    prepare("/echo");
    bool done = false;
    long status = -1;
    std::string body;
    easy->perform([&](const boost::system::error_code& error) {
        EXPECT_FALSE(error);
        status = easy->responseCode();
        body = easy->responseBody();
        done = true;
    });
    std::size_t idleBeforeHandler = 0;
    io.restart();
    while (!done && io.run_one_for(std::chrono::seconds(10)) != 0) {
        if (!done && !easy->isRunning()) {
            ++idleBeforeHandler;
            easy->reset();
        }
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(idleBeforeHandler, 0u);
    EXPECT_EQ(status, 404);
    EXPECT_EQ(body, "GET:");
    EXPECT_FALSE(easy->isRunning());
}

TEST_F(CurlRequestTest, ARefusedCertificateFailsTheTransfer)
{
    prepare("/echo");
    easy->verifyFunction = [](X509_STORE_CTX*) { return false; };
    const auto error = performAndWait();
    EXPECT_TRUE(error);
    EXPECT_EQ(&error.category(), &Curl::curlcode_category());
    EXPECT_TRUE(manager->requests().empty());

    prepare("/echo");
    easy->verifyFunction = nullptr;
    EXPECT_TRUE(performAndWait());
}

TEST_F(CurlRequestTest, AnUnresolvableHostFailsWithLibcurlsCode)
{
    easy->reset();
    curl_easy_setopt(easy->handle(), CURLOPT_URL, "https://no-such-host.invalid:1/");
    easy->verifyFunction = [](X509_STORE_CTX*) { return true; };
    const auto error = performAndWait();
    EXPECT_TRUE(error);
    EXPECT_EQ(error.value(), CURLE_COULDNT_RESOLVE_HOST);
}

}  // namespace
}  // namespace RemoteTest
