// The largest master configuration the manager client takes, from its answer's text to the remote
// settings layer: the most keys a configuration may hold, filling the answer to just under the
// 16 MiB cap (destinations that are written, and long keys the schema leaves out). It is read as the
// client reads it (the answer, then the configuration text inside it) and imported as the client
// imports it; the time and the process's peak resident size are printed. Built on the tests'
// settings fixture (a fresh state directory with the registry layers); run it from a Release build:
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_BENCH=ON
//   cmake --build build-bench --target remote_import_bench && build-bench/bin/remote_import_bench
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <sys/resource.h>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "veltoshared/velto/service/ServiceTestSupport.h"
#include "velto/remote/RemoteConfigurationImport.h"
#include "velto/remote/RemoteSession.h"
#include "velto/settings/RegistrySource.h"

namespace {

constexpr std::size_t kCap = 16u << 20;
constexpr std::size_t kKeys = Velto::remote::kMaxConfigurationKeys;
constexpr std::size_t kDestinations = 1500;

// The configuration text as the manager sends it inside its answer: quotes and backslashes escaped.
std::string escaped(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::string answerWith(std::size_t padLength)
{
    std::string settings = "{\"Configuration\":{\"Network\":{";
    for (std::size_t n = 1; n <= kDestinations; ++n) {
        const std::string group = "\"Destination" + std::to_string(n);
        settings += (n == 1 ? "" : ",") + group + "Host\":\"192.0.2." + std::to_string(n % 250 + 1) + "\"," + group +
                    "Port\":\"" + std::to_string(1000 + n) + "\"," + group + "SocketType\":\"1\"";
    }
    settings += "},\"Config\":{\"HeartBeat\":\"4\"";
    const std::string pad(padLength, 'x');
    for (std::size_t n = 3 * kDestinations + 1; n < kKeys; ++n) {
        settings += ",\"Pad" + std::to_string(n) + "\":\"" + pad + "\"";
    }
    settings += "}}}";
    return R"({"hasConfigChanged":true,"configGroup":{"ID":"1B4E28BA-2FA1-11D2-883F-B9A761BDE3FB","Name":"Group A"},)"
           R"("NextCallAfter":600,"masterConfig":{"ID":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","Name":"Master",)"
           R"("Version":"1.0.1"},"Configuration":")" +
           escaped(settings) + "\"}";
}

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

long peakKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

class RemoteImportBench : public ServiceTest::ServiceFixture {};

TEST_F(RemoteImportBench, TheLargestAcceptedAnswerThroughTheImport)
{
    ASSERT_TRUE(settings->load(Velto::SettingsSource::ReadAll)) << settings->loadFailure();
    // The longest pad that keeps the answer under the cap.
    const std::size_t overhead = answerWith(0).size();
    const std::size_t padLength = (kCap - 1 - overhead) / (kKeys - 3 * kDestinations - 1);
    std::string body = answerWith(padLength);
    ASSERT_LT(body.size(), kCap);

    const long before = residentKiB();
    const auto started = std::chrono::steady_clock::now();
    Velto::ApplyResult result;
    {
        const auto answer = Velto::remote::parseAnswer(body);
        boost::property_tree::ptree configuration =
            Velto::remote::parseConfiguration(answer.get_child("Configuration").data());
        Velto::RegistrySource remote(Velto::remoteSettingsKeyPath(), 1);
        Velto::RemoteConfigurationImport import(*settings, remote,
                                                [] { return std::make_unique<OrvaneTest::TestAgentSettings>(); });
        result = import.apply(std::move(configuration));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(result.outcome, Velto::ApplyResult::Partial);
    std::printf("answer: %zu bytes, %zu keys (%zu destinations, %zu keys of %zu bytes left out)\n", body.size(), kKeys,
                kDestinations, kKeys - 3 * kDestinations - 1, padLength);
    std::printf("outcome %d with %zu errors\n", static_cast<int>(result.outcome), result.errors.size());
    std::printf("resident before the answer is read: %ld MiB; peak: %ld MiB; time: %.2f s\n", before / 1024,
                peakKiB() / 1024, seconds);
}

}  // namespace
