#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velto/service/EventBuffer.h"

namespace {

// A sent event: data events enter the buffer, others do not.
struct SentEvent {
    SentEvent(int n, bool data) : number(n), data(data) {}
    bool isDataEvent() const { return data; }
    int number;
    bool data;
};

using Buffer = Velto::EventBuffer<SentEvent>;

std::vector<int> numbers(Buffer& buffer)
{
    std::lock_guard<Buffer> hold(buffer);
    std::vector<int> out;
    for (const auto& event : buffer.items()) {
        out.push_back(event->number);
    }
    return out;
}

void add(Buffer& buffer, const std::shared_ptr<SentEvent>& event)
{
    std::lock_guard<Buffer> hold(buffer);
    buffer.add(event);
}

TEST(EventBufferTest, KeepsTheNewestTwentyOldestFirst)
{
    Buffer buffer;
    EXPECT_TRUE(numbers(buffer).empty());
    for (int n = 1; n <= 25; ++n) {
        add(buffer, std::make_shared<SentEvent>(n, true));
    }
    std::vector<int> expected;
    for (int n = 6; n <= 25; ++n) {
        expected.push_back(n);
    }
    EXPECT_EQ(numbers(buffer), expected);
}

TEST(EventBufferTest, RepeatedReportsOfOneEventAreHeldOnce)
{
    Buffer buffer;
    const auto a = std::make_shared<SentEvent>(1, true);
    const auto b = std::make_shared<SentEvent>(2, true);
    // Three network queues report the same event in a row.
    add(buffer, a);
    add(buffer, a);
    add(buffer, a);
    EXPECT_EQ(numbers(buffer), (std::vector<int>{1}));
    // An event that comes back after another one was given is added again.
    add(buffer, b);
    add(buffer, a);
    EXPECT_EQ(numbers(buffer), (std::vector<int>{1, 2, 1}));
}

TEST(EventBufferTest, OnlyDataEventsEnterButEveryEventBecomesTheLast)
{
    Buffer buffer;
    const auto data = std::make_shared<SentEvent>(1, true);
    add(buffer, data);
    add(buffer, std::make_shared<SentEvent>(2, false));
    EXPECT_EQ(numbers(buffer), (std::vector<int>{1}));
    // The non-data event in between made the data event new again.
    add(buffer, data);
    EXPECT_EQ(numbers(buffer), (std::vector<int>{1, 1}));
}

}  // namespace
