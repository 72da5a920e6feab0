#pragma once
// The system's notification queues, as many as its limit of instances leaves room for (room, or any
// number while it is negative): past it, each queue asked for is refused as the system refuses it
// (EMFILE). The directory watch asks on its owner's thread; the test moves the limit from its own.
#include <atomic>
#include <cerrno>

#include "velto/platform/files/DirectoryWatch.h"

namespace OrvaneTest {

struct NotificationInstances {
    std::atomic<int> room{-1};
    std::atomic<int> asked{0};

    Velto::Platform::DirectoryWatch::QueueMaker maker()
    {
        return [this] {
            ++asked;
            int left = room.load();
            while (left > 0 && !room.compare_exchange_weak(left, left - 1)) {
            }
            if (left == 0) {
                errno = EMFILE;
                return -1;
            }
            return Velto::Platform::DirectoryWatch::systemQueue();
        };
    }
};

}  // namespace OrvaneTest
