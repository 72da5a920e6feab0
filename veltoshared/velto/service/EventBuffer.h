#pragma once
// The newest sent events of one kind, for the console's recent-events pages.
//
// The service keeps its buffers by name (the product's log events under "LogAudit") through the base
// `LockableBuffer`; users reach the typed buffer by a dynamic cast. Every use happens under the
// buffer's own lock: the add on the destination manager's thread (a queue reported the event sent),
// the reads on the web server's threads.
//
// The same event object is reported once for every network queue that sent it; when those reports
// follow each other directly, only the first one enters the ring. The last event given is one
// process-wide reference per event type, touched only inside add under the adding buffer's lock.
#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace Velto {

class LockableBuffer {
public:
    LockableBuffer() = default;
    virtual ~LockableBuffer();
    LockableBuffer(const LockableBuffer&) = delete;
    LockableBuffer& operator=(const LockableBuffer&) = delete;

    // Lockable: users hold the buffer across each add or read.
    void lock() { _mutex.lock(); }
    void unlock() { _mutex.unlock(); }

private:
    std::mutex _mutex;
};

template <class E>
class EventBuffer : public LockableBuffer {
public:
    static constexpr std::size_t capacity = 20;

    EventBuffer() = default;
    ~EventBuffer() override = default;

    // The caller holds the lock. A data event that is not the one given last enters the ring (the
    // oldest one leaves a full ring); every event given becomes the last one.
    void add(const std::shared_ptr<E>& event)
    {
        std::shared_ptr<E>& last = lastEvent();
        if (event != last && event && event->isDataEvent()) {
            if (_count < capacity) {
                _slots[_end] = event;
                ++_count;
            } else {
                _slots[_end] = event;
                _begin = (_begin + 1) % capacity;
            }
            _end = (_end + 1) % capacity;
        }
        last = event;
    }

    // The caller holds the lock. Oldest first.
    std::vector<std::shared_ptr<E>> items() const
    {
        std::vector<std::shared_ptr<E>> out;
        out.reserve(_count);
        for (std::size_t i = 0; i < _count; ++i) {
            out.push_back(_slots[(_begin + i) % capacity]);
        }
        return out;
    }
    std::size_t size() const { return _count; }

private:
    static std::shared_ptr<E>& lastEvent()
    {
        static std::shared_ptr<E> last;
        return last;
    }

    std::array<std::shared_ptr<E>, capacity> _slots;
    std::size_t _begin = 0;
    std::size_t _end = 0;
    std::size_t _count = 0;
};

}  // namespace Velto
