// The service's own asynchronous sink: every record reaches the callback in order with its
// attributes and formatted line, the records still queued when the sink goes are handed over, and a
// callback that throws costs only its record.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/optional/optional_io.hpp>

#include "velto/base/Log.h"
#include "velto/service/agentlog/formatted_sink.h"

namespace {

TEST(formatted_sinkTest, RecordsReachTheCallbackInOrderAndAThrowingCallbackCostsOnlyItsRecord)
{
    Velto::log::setUpConsoleLog("Orvane", "5.8.0");
    static Velto::log::Logger lg("Cert");
    std::vector<Velto::log::AgentLogRecord> records;
    std::vector<std::string> lines;
    {
        Velto::log::formatted_sink sink("Orvane", "5.8.0",
                                        [&](const Velto::log::AgentLogRecord& record, const std::string& line) {
                                            if (record.message == "boom") {
                                                throw std::runtime_error("callback failed");
                                            }
                                            records.push_back(record);
                                            lines.push_back(line);
                                        });
        VELTO_LOG(lg, WARNING) << "first";
        VELTO_LOG(lg, ERROR) << "boom";
        for (int i = 0; i < 100; ++i) {
            VELTO_LOG_CH(lg, "HEARTBEAT", TRACE) << "record " << i;
        }
        // No flush: the records still queued are handed over when the sink goes.
    }
    ASSERT_EQ(records.size(), 101u);
    EXPECT_EQ(records[0].message, "first");
    EXPECT_EQ(records[0].channel, std::string("Cert"));
    EXPECT_EQ(records[0].severity, static_cast<int>(Velto::WARNING));
    EXPECT_TRUE(records[0].timeStamp);
    EXPECT_EQ(lines[0].rfind("[Orvane 5.8.0][", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("][Cert][warning] first"), std::string::npos) << lines[0];
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(records[i + 1].message, "record " + std::to_string(i));
        EXPECT_EQ(records[i + 1].channel, std::string("HEARTBEAT"));
    }

    // Once gone, the sink receives nothing more.
    VELTO_LOG(lg, WARNING) << "after";
    EXPECT_EQ(records.size(), 101u);
}

}  // namespace
